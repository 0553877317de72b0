#include "platform/executable.hpp"

#include <filesystem>

namespace isp::platform {

bool BinaryFile::Open(const std::string& path) {
  Close();
  // The name is UTF-8 (as SelfExecutablePath and the command line give it);
  // on Windows a narrow name would be read in the ANSI code page.
  stream_.open(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  if (!stream_.is_open()) return false;
  stream_.seekg(0, std::ios::end);
  auto end = stream_.tellg();
  if (end < 0) {
    Close();
    return false;
  }
  size_ = static_cast<std::uint64_t>(end);
  stream_.seekg(0);
  pos_ = 0;
  return true;
}

void BinaryFile::Close() {
  if (stream_.is_open()) stream_.close();
  stream_.clear();
  size_ = 0;
  pos_ = 0;
}

bool BinaryFile::Seek(std::uint64_t offset) {
  if (!stream_.is_open() || offset > size_) return false;
  stream_.clear();
  stream_.seekg(static_cast<std::streamoff>(offset));
  if (!stream_) return false;
  pos_ = offset;
  return true;
}

bool BinaryFile::Read(void* dest, std::size_t n) {
  if (!stream_.is_open() || n > size_ - pos_) return false;
  stream_.read(static_cast<char*>(dest), static_cast<std::streamsize>(n));
  if (static_cast<std::size_t>(stream_.gcount()) != n) return false;
  pos_ += n;
  return true;
}

bool BinaryFile::ReadByte(std::uint8_t& b) {
  return Read(&b, 1);
}

}  // namespace isp::platform
