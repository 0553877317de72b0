// The expander file server's request handling over a directory of its own.
// Next to the served directory lies a secret file, and the served
// directory holds a link to it: no reply and no slot may ever carry its
// bytes, and every piece served must be the named file's own bytes.
//
// Input: the requests one after another, 41 bytes each (a shorter rest is
// handed over as it is and must be ignored).
#include <unistd.h>
#include <cctype>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "components/status_display.hpp"
#include "isp/file_server.hpp"

namespace fs = std::filesystem;
using isp::isp_proto::FileServer;

namespace {

constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-SERVED-DIRECTORY";

struct Fixture {
  fs::path root;
  fs::path served;
  std::map<std::string, std::vector<std::uint8_t>> files;

  Fixture() {
    root = fs::temp_directory_path() / ("fuzz_file_server_" + std::to_string(getpid()));
    served = root / "served";
    fs::create_directories(served / "sub.gcd");
    Write(root / "secret.gcd", std::string(kSecret) + std::string(400, '#'));
    Write(root / "served" / "sub.gcd" / "inner.gcd", std::string(kSecret));
    fs::create_symlink("../secret.gcd", served / "link.gcd");
    fs::create_symlink("/etc/passwd", served / "passwd.gcd");
    std::vector<std::uint8_t> a(1000);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Add("a.gcd", a);
    Add("B.GCD", std::vector<std::uint8_t>(300, 0x5A));
    Add("empty.gcd", {});
    // Identified expander files: a format-3 record at offset 320 (the
    // status line shows their version), one of them in another case.
    Add("exp159.gcd", Identified(159, 1200));
    Add("Exp195.GCD", Identified(195, 640));
    Add("notes.txt", std::vector<std::uint8_t>(50, 'n'));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static std::vector<std::uint8_t> Identified(std::uint8_t code, std::size_t size) {
    std::vector<std::uint8_t> f(size);
    for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(i * 11 + code);
    std::string r(64, '\0');
    r[0] = 3;
    r[1] = static_cast<char>(code);
    r.replace(2, 16, "1.20 2025-06-02 ");
    r.replace(18, 32, "Bus expander ENGLISH            ");
    std::uint8_t sum = 0;
    for (int i = 1; i <= 17; ++i)
      sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(r[i]));
    r[50] = static_cast<char>(sum);
    std::copy(r.begin(), r.end(), f.begin() + 320);
    return f;
  }
  // The file a name serves: its own, or the one file that matches it
  // without regard to case.
  const std::vector<std::uint8_t>* Served(const std::string& name) const {
    if (auto f = files.find(name); f != files.end()) return &f->second;
    const std::vector<std::uint8_t>* found = nullptr;
    int matches = 0;
    for (const auto& [n, bytes] : files) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(n[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        ++matches;
        found = &bytes;
      }
    }
    return matches == 1 ? found : nullptr;
  }
  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  void Add(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(served / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    files[name] = bytes;
  }
};

bool HasSecret(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find(kSecret.substr(0, 8)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  isp::components::TVTStatus status;
  FileServer server(status, fixture.served);
  server.Start();

  const std::span<const std::uint8_t> input(data, size);
  for (std::size_t at = 0; at < size; at += isp::isp_proto::kFileRequestSize) {
    const auto request = input.subspan(at, std::min(isp::isp_proto::kFileRequestSize, size - at));
    const auto parsed = isp::isp_proto::ParseFileRequest(request);
    const auto reply = server.HandleRequest(request);
    if (parsed.has_value() != reply.has_value()) __builtin_trap();
    if (!reply) continue;
    if (reply->size() < 9 || reply->size() > 9 + isp::isp_proto::kMaxFilePiece) __builtin_trap();
    if ((*reply)[0] != isp::isp_proto::kFileRequestMark) __builtin_trap();
    if (HasSecret(reply->span())) __builtin_trap();
    const auto piece = reply->span().subspan(9);
    if (piece.empty()) continue;
    // A piece is served only from a file of the directory, at the offset asked.
    const std::vector<std::uint8_t>* file = fixture.Served(parsed->name);
    if (file == nullptr || !isp::isp_proto::ServableFileName(parsed->name)) __builtin_trap();
    if (piece.size() != parsed->length ||
        std::uint64_t{parsed->offset} + piece.size() > file->size() ||
        !std::equal(piece.begin(), piece.end(), file->begin() + parsed->offset))
      __builtin_trap();
  }
  for (const FileServer::FileSlot& slot : server.Slots()) {
    if (HasSecret(slot.contents)) __builtin_trap();
    if (slot.contents.size() > isp::isp_proto::kMaxServedFileSize) __builtin_trap();
  }
  return 0;
}
