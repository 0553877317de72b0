// Access to the program's own executable file, where the firmware blocks
// are appended.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace isp::platform {

// Full path of the running executable (/proc/self/exe resolved on Linux, the
// module file name on Windows) in UTF-8; empty when it cannot be found.
std::string SelfExecutablePath();

// Where the file's own content ends: for an ELF file, the end of its last
// section, segment or section header table, whichever lies furthest; nullopt
// for a file that is not a well-formed ELF file. Anything past this offset
// was appended to the program after it was linked.
std::optional<std::uint64_t> ElfContentEnd(const std::string& path);

// The same for a Windows executable (PE/COFF): the end of its headers, of
// its last section's raw data or of its COFF symbol table, whichever lies
// furthest; nullopt for a file that is not a well-formed PE file.
std::optional<std::uint64_t> PeContentEnd(const std::string& path);

// The content end of an executable of either kind this platform knows: ELF
// or PE on Linux (the packer also packs Windows programs), PE on Windows.
std::optional<std::uint64_t> ExecutableContentEnd(const std::string& path);

// A file opened for reading (others may read it too), with the few
// operations the loader needs. Every operation reports failure instead of
// throwing.
class BinaryFile {
 public:
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return stream_.is_open(); }
  std::uint64_t Size() const { return size_; }
  std::uint64_t Position() const { return pos_; }
  bool Seek(std::uint64_t offset);
  // Reads exactly n bytes; false (and position unspecified) when fewer remain.
  bool Read(void* dest, std::size_t n);
  // Reads one byte; false at the end of the file.
  bool ReadByte(std::uint8_t& b);

 private:
  std::ifstream stream_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

}  // namespace isp::platform
