// The content end of a PE/COFF executable, read from its headers with plain
// byte reads (no system header: the packer on Linux reads Windows programs).
#include <algorithm>
#include <array>
#include <vector>

#include "platform/executable.hpp"

namespace isp::platform {

namespace {

// Offsets and sizes of the PE/COFF format.
constexpr std::uint64_t kDosNewHeaderField = 0x3C;  // file offset of the "PE\0\0" signature
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::size_t kSymbolSize = 18;
constexpr unsigned kSecurityDirectory = 4;  // its address is a file offset, not an RVA

std::uint32_t Le(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::optional<std::uint64_t> PeContentEnd(const std::string& path) {
  BinaryFile f;
  if (!f.Open(path)) return std::nullopt;
  const std::uint64_t size = f.Size();
  auto within = [size](std::uint64_t off, std::uint64_t len) {
    return off <= size && len <= size - off;
  };
  std::array<std::uint8_t, 64> dos{};
  if (!f.Read(dos.data(), dos.size()) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const std::uint64_t peOffset = Le(dos.data() + kDosNewHeaderField, 4);
  std::array<std::uint8_t, 4 + kCoffHeaderSize> pe{};
  if (!within(peOffset, pe.size()) || !f.Seek(peOffset) || !f.Read(pe.data(), pe.size()))
    return std::nullopt;
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return std::nullopt;
  const std::uint8_t* coff = pe.data() + 4;
  const unsigned sections = Le(coff + 2, 2);
  const std::uint64_t symbolTable = Le(coff + 8, 4);
  const std::uint64_t symbols = Le(coff + 12, 4);
  const std::size_t optionalSize = Le(coff + 16, 2);

  const std::uint64_t optionalOffset = peOffset + pe.size();
  std::vector<std::uint8_t> opt(optionalSize);
  if (optionalSize < 2 || !within(optionalOffset, optionalSize) || !f.Read(opt.data(), opt.size()))
    return std::nullopt;
  const std::uint32_t magic = Le(opt.data(), 2);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) return std::nullopt;
  const std::size_t directoriesAt = magic == kMagicPe32 ? 96 : 112;
  if (optionalSize < directoriesAt) return std::nullopt;
  const std::uint64_t headersSize = Le(opt.data() + 60, 4);
  if (!within(0, headersSize)) return std::nullopt;
  std::uint64_t end = std::max<std::uint64_t>(headersSize, optionalOffset + optionalSize);

  const std::uint64_t tableOffset = optionalOffset + optionalSize;
  if (!within(tableOffset, std::uint64_t{sections} * kSectionHeaderSize)) return std::nullopt;
  end = std::max<std::uint64_t>(end, tableOffset + std::uint64_t{sections} * kSectionHeaderSize);
  for (unsigned i = 0; i < sections; ++i) {
    std::array<std::uint8_t, kSectionHeaderSize> sh{};
    if (!f.Seek(tableOffset + std::uint64_t{i} * kSectionHeaderSize) ||
        !f.Read(sh.data(), sh.size()))
      return std::nullopt;
    const std::uint64_t rawSize = Le(sh.data() + 16, 4);
    const std::uint64_t rawOffset = Le(sh.data() + 20, 4);
    if (rawSize == 0) continue;  // uninitialised data: nothing in the file
    if (!within(rawOffset, rawSize)) return std::nullopt;
    end = std::max(end, rawOffset + rawSize);
  }

  // The COFF symbols and the string table after them (MinGW keeps them in
  // programs that are not stripped); the string table starts with its size.
  if (symbolTable != 0) {
    const std::uint64_t symbolsSize = symbols * kSymbolSize;
    if (!within(symbolTable, symbolsSize)) return std::nullopt;
    std::uint64_t tableEnd = symbolTable + symbolsSize;
    std::array<std::uint8_t, 4> stringsSize{};
    if (within(tableEnd, 4) && f.Seek(tableEnd) && f.Read(stringsSize.data(), 4)) {
      const std::uint64_t n = Le(stringsSize.data(), 4);
      if (n >= 4 && within(tableEnd, n)) tableEnd += n;
    }
    end = std::max(end, tableEnd);
  }

  // A signature (the security directory) lies outside the sections.
  const std::uint32_t directories = Le(opt.data() + directoriesAt - 4, 4);
  const std::size_t security = directoriesAt + kSecurityDirectory * 8;
  if (directories > kSecurityDirectory && optionalSize >= security + 8) {
    const std::uint64_t certOffset = Le(opt.data() + security, 4);
    const std::uint64_t certSize = Le(opt.data() + security + 4, 4);
    if (certSize != 0) {
      if (!within(certOffset, certSize)) return std::nullopt;
      end = std::max(end, certOffset + certSize);
    }
  }
  return end;
}

}  // namespace isp::platform
