// Access to the program's own executable file, where the firmware blocks
// are appended.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace isp::platform {

// Full path of the running executable (/proc/self/exe resolved); empty when
// it cannot be found.
std::string SelfExecutablePath();

// Where the file's own content ends: for an ELF file, the end of its last
// section, segment or section header table, whichever lies furthest; nullopt
// for a file that is not a well-formed ELF file. Anything past this offset
// was appended to the program after it was linked.
std::optional<std::uint64_t> ElfContentEnd(const std::string& path);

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
