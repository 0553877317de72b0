// A directory whose regular files are served to a device: held open while
// the server runs (POSIX: a directory descriptor, so that a rename of the
// path does not redirect the reads), listed and read without following
// symbolic links and without ever reading anything but a regular file (a
// FIFO or device would block or never end).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace isp::platform {

class ServedDirectory {
 public:
  enum class ReadStatus { Missing, TooLarge, Read };
  struct ReadResult {
    ReadStatus status = ReadStatus::Missing;
    std::vector<std::uint8_t> bytes;
    std::uint64_t bytesRead = 0;  // also when the file turned out too large
  };

  // Opens the directory; IsOpen() tells whether that worked.
  explicit ServedDirectory(const std::filesystem::path& directory);
  ~ServedDirectory();
  ServedDirectory(const ServedDirectory&) = delete;
  ServedDirectory& operator=(const ServedDirectory&) = delete;

  bool IsOpen() const;
  // Calls `each` with the name and size of every regular file (no links).
  void ForEachRegularFile(const std::function<void(const std::string&, std::uint64_t)>& each) const;
  // Reads the regular file `name` (a plain name, no separators) if it holds
  // at most maxSize bytes; a file that grows past maxSize while it is read
  // is TooLarge too.
  ReadResult ReadRegularFile(const std::string& name, std::uint64_t maxSize) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace isp::platform
