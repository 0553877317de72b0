/*
 * Finds the path of the running program and the offset where an executable's own content stops.
 * ExecutableContentEnd tries ELF first and PE second; the ELF path checks the identification
 * bytes, then runs one template for 32-bit and 64-bit files. That template takes the furthest end
 * among the headers, segments and sections, and gives up on a table or range that leaves the file.
 */
#include "platform/executable.hpp"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace isp::platform {

std::string SelfExecutablePath() {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // readlink adds no terminating zero, so the string is built from the returned length.
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

namespace {

template <typename Ehdr, typename Phdr, typename Shdr>
std::optional<std::uint64_t> ContentEnd(BinaryFile& f) {
  Ehdr eh{};
  if (!f.Seek(0) || !f.Read(&eh, sizeof eh)) return std::nullopt;
  const std::uint64_t size = f.Size();
  std::uint64_t end = sizeof eh;
  auto within = [size](std::uint64_t off, std::uint64_t len) {
    // Subtracting avoids the overflow that off + len could have: with size 1000, off 900 and len
    // 200 the test is 200 <= 100 and fails.
    return off <= size && len <= size - off;
  };
  if (eh.e_phnum > 0) {
    if (eh.e_phentsize != sizeof(Phdr) ||
        !within(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Phdr)))
      return std::nullopt;
    end = std::max<std::uint64_t>(end, eh.e_phoff + std::uint64_t{eh.e_phnum} * sizeof(Phdr));
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
      Phdr ph{};
      if (!f.Seek(eh.e_phoff + std::uint64_t{i} * sizeof(Phdr)) || !f.Read(&ph, sizeof ph))
        return std::nullopt;
      if (!within(ph.p_offset, ph.p_filesz)) return std::nullopt;
      end = std::max<std::uint64_t>(end, ph.p_offset + ph.p_filesz);
    }
  }
  if (eh.e_shnum > 0) {
    if (eh.e_shentsize != sizeof(Shdr) ||
        !within(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Shdr)))
      return std::nullopt;
    end = std::max<std::uint64_t>(end, eh.e_shoff + std::uint64_t{eh.e_shnum} * sizeof(Shdr));
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      Shdr sh{};
      if (!f.Seek(eh.e_shoff + std::uint64_t{i} * sizeof(Shdr)) || !f.Read(&sh, sizeof sh))
        return std::nullopt;
      // Such a section, .bss for one, has a size but no bytes in the file; counting it would move
      // the end too far or reject the file.
      if (sh.sh_type == SHT_NOBITS) continue;
      if (!within(sh.sh_offset, sh.sh_size)) return std::nullopt;
      end = std::max<std::uint64_t>(end, sh.sh_offset + sh.sh_size);
    }
  }
  return end;
}

}  // namespace

std::optional<std::uint64_t> ElfContentEnd(const std::string& path) {
  BinaryFile f;
  if (!f.Open(path)) return std::nullopt;
  unsigned char ident[EI_NIDENT];
  if (!f.Read(ident, sizeof ident)) return std::nullopt;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;  // only little-endian hosts
  if (ident[EI_CLASS] == ELFCLASS64) return ContentEnd<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(f);
  if (ident[EI_CLASS] == ELFCLASS32) return ContentEnd<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(f);
  return std::nullopt;
}

std::optional<std::uint64_t> ExecutableContentEnd(const std::string& path) {
  if (auto end = ElfContentEnd(path)) return end;
  return PeContentEnd(path);
}

}  // namespace isp::platform
