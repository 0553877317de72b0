// The fuzz input as a file on disk, for the parsers that read files. One
// file per process (libFuzzer may run several jobs side by side).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace isp::fuzz {

// The file is removed when the process ends.
inline std::string WriteInputFile(const char* stem, const std::uint8_t* data, std::size_t size) {
  struct TempFile {
    std::filesystem::path path;
    ~TempFile() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  static const TempFile file{std::filesystem::temp_directory_path() /
                             (std::string(stem) + "_" + std::to_string(getpid()) + ".bin")};
  std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return file.path.string();
}

}  // namespace isp::fuzz
