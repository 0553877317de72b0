// Where a Windows program's own content ends (the scan start for the
// firmware blocks appended to it), on synthetic PE files: the furthest of
// headers, section raw data, COFF symbols with their string table and the
// signature; malformed files give no answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/executable.hpp"

namespace isp::platform {
namespace {

constexpr std::uint32_t kPeAt = 0x40;
constexpr std::uint32_t kOptionalAt = kPeAt + 24;
constexpr std::uint32_t kOptionalSize = 240;  // PE32+ with 16 data directories
constexpr std::uint32_t kSectionsAt = kOptionalAt + kOptionalSize;
constexpr std::uint32_t kHeadersSize = 0x400;

struct Layout {
  std::uint32_t textOffset = 0x400, textSize = 0x200;
  std::uint32_t dataOffset = 0x600, dataSize = 0x100;
  std::uint32_t symbolsAt = 0, symbols = 0, stringsSize = 0;
  std::uint32_t certAt = 0, certSize = 0;
  std::uint32_t fileSize = 0x700;
  std::uint16_t magic = 0x20B;
  bool peSignature = true;
};

void Put(std::vector<std::uint8_t>& f, std::uint32_t at, std::uint32_t v, int bytes) {
  if (f.size() < at + bytes) f.resize(at + bytes);
  for (int i = 0; i < bytes; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> Build(const Layout& l) {
  std::vector<std::uint8_t> f(l.fileSize, 0xCC);
  std::fill(f.begin(), f.begin() + std::min<std::size_t>(f.size(), kHeadersSize), 0);
  f[0] = 'M';
  f[1] = 'Z';
  Put(f, 0x3C, kPeAt, 4);
  Put(f, kPeAt, l.peSignature ? 0x00004550 : 0x00004551, 4);  // "PE\0\0"
  const std::uint32_t coff = kPeAt + 4;
  Put(f, coff, 0x8664, 2);           // machine
  Put(f, coff + 2, 3, 2);            // sections: text, bss, data
  Put(f, coff + 8, l.symbolsAt, 4);  // COFF symbol table
  Put(f, coff + 12, l.symbols, 4);
  Put(f, coff + 16, kOptionalSize, 2);
  Put(f, kOptionalAt, l.magic, 2);
  Put(f, kOptionalAt + 60, kHeadersSize, 4);
  Put(f, kOptionalAt + 108, 16, 4);                // data directories
  Put(f, kOptionalAt + 112 + 4 * 8, l.certAt, 4);  // the security directory
  Put(f, kOptionalAt + 112 + 4 * 8 + 4, l.certSize, 4);
  auto section = [&](int i, std::uint32_t size, std::uint32_t offset) {
    const std::uint32_t at = kSectionsAt + 40 * i;
    Put(f, at + 16, size, 4);
    Put(f, at + 20, offset, 4);
  };
  section(0, l.textSize, l.textOffset);
  section(1, 0, 0);  // uninitialised data: nothing in the file
  section(2, l.dataSize, l.dataOffset);
  if (l.stringsSize != 0) Put(f, l.symbolsAt + l.symbols * 18, l.stringsSize, 4);
  f.resize(l.fileSize, 0xCC);
  return f;
}

std::string Write(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  const std::filesystem::path p = std::filesystem::temp_directory_path() / ("isp-pe-" + name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

struct EndCase {
  const char* what;
  Layout layout;
  std::optional<std::uint64_t> end;
};

TEST(PeContentEnd, TheFurthestOfHeadersSectionsSymbolsAndSignature) {
  Layout plain;
  Layout symbols = plain;
  symbols.symbolsAt = 0x700;
  symbols.symbols = 3;
  symbols.stringsSize = 10;
  symbols.fileSize = 0x800;
  Layout signed_ = plain;
  signed_.certAt = 0x720;
  signed_.certSize = 0x30;
  signed_.fileSize = 0x800;
  Layout dataFirst = plain;  // the last section in the table is not the last in the file
  dataFirst.textOffset = 0x500;
  dataFirst.dataOffset = 0x400;
  dataFirst.fileSize = 0x900;
  Layout pe32 = plain;
  pe32.magic = 0x10B;

  Layout beyond = plain;
  beyond.dataSize = 0x200;  // runs past the file's end
  Layout noSignature = plain;
  noSignature.peSignature = false;
  Layout badMagic = plain;
  badMagic.magic = 0x107;
  Layout symbolsBeyond = symbols;
  symbolsBeyond.symbols = 1000;
  Layout certBeyond = signed_;
  certBeyond.certSize = 0x1000;

  const EndCase cases[] = {
      {"sections only, bytes appended", plain, 0x700},
      {"COFF symbols and strings", symbols, 0x700 + 3 * 18 + 10},
      {"a signature after the sections", signed_, 0x750},
      {"sections out of table order", dataFirst, 0x700},
      {"section data past the end", beyond, std::nullopt},
      {"no PE signature", noSignature, std::nullopt},
      {"unknown optional header", badMagic, std::nullopt},
      {"symbols past the end", symbolsBeyond, std::nullopt},
      {"signature past the end", certBeyond, std::nullopt},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = Build(c.layout);
    if (c.end) bytes.resize(bytes.size() + 0x123, 0x5A);  // appended blocks
    const std::string path = Write(bytes, "case");
    EXPECT_EQ(PeContentEnd(path), c.end);
    EXPECT_EQ(ExecutableContentEnd(path), c.end);
  }
  // A PE32 optional header has its directories 16 bytes earlier; the
  // security entry then lies elsewhere and reads as none here.
  SCOPED_TRACE("PE32");
  EXPECT_EQ(PeContentEnd(Write(Build(pe32), "pe32")), 0x700u);
}

TEST(PeContentEnd, FilesThatAreNoProgram) {
  EXPECT_EQ(PeContentEnd(Write({'M', 'Z'}, "short")), std::nullopt);
  std::vector<std::uint8_t> bytes = Build(Layout{});
  bytes[0] = 'N';
  EXPECT_EQ(PeContentEnd(Write(bytes, "nomz")), std::nullopt);
  bytes = Build(Layout{});
  Put(bytes, 0x3C, 0x7FFFFFF0, 4);  // the PE header far past the end
  EXPECT_EQ(PeContentEnd(Write(bytes, "farpe")), std::nullopt);
  EXPECT_EQ(PeContentEnd("/nonexistent/isp-pe-none"), std::nullopt);
}

}  // namespace
}  // namespace isp::platform
