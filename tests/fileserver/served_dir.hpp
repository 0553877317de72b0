// A temporary directory for the file server: root/served is what the
// server serves, root/secret.gcd lies beside it (its bytes must never
// reach the panel). Removed with everything in it at the end.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace isp::fileserver_test {

namespace fs = std::filesystem;

inline constexpr std::string_view kSecret = "TOP-SECRET-BYTES-OUTSIDE";

class ServedDir {
 public:
  ServedDir() {
    std::string pattern = (fs::temp_directory_path() / "isp_fileserver_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directory(served());
    WriteText(root_ / "secret.gcd", std::string(kSecret) + std::string(500, '*'));
  }
  ~ServedDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ServedDir(const ServedDir&) = delete;
  ServedDir& operator=(const ServedDir&) = delete;

  const fs::path& root() const { return root_; }
  fs::path served() const { return root_ / "served"; }

  // A file of the served directory whose byte i is (i * 7 + 3) mod 256.
  std::vector<std::uint8_t> AddPattern(const std::string& name, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Add(name, bytes);
    return bytes;
  }
  void Add(const std::string& name, std::span<const std::uint8_t> bytes) {
    std::ofstream out(served() / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // A file of `size` bytes that takes no room (a hole).
  void AddSparse(const std::string& name, std::uintmax_t size) {
    WriteText(served() / name, "");
    fs::resize_file(served() / name, size);
  }
  static void WriteText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  fs::path root_;
};

inline bool ContainsSecret(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find(kSecret) != std::string_view::npos;
}

// The 41 request bytes.
inline std::vector<std::uint8_t> Request(std::string_view name, std::uint32_t offset,
                                         std::uint32_t length) {
  std::vector<std::uint8_t> r{0xFD};
  for (std::uint32_t v : {offset, length})
    for (int shift = 24; shift >= 0; shift -= 8) r.push_back(static_cast<std::uint8_t>(v >> shift));
  std::string n(name.substr(0, 32));
  n.resize(32, '\0');
  r.insert(r.end(), n.begin(), n.end());
  return r;
}

}  // namespace isp::fileserver_test
