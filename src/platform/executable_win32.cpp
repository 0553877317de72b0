// The running program's own file on Windows.
#include <vector>

#include "platform/executable.hpp"
#include "platform/text_win32.hpp"

namespace isp::platform {

std::string SelfExecutablePath() {
  // Long paths: grow the buffer while the name was cut.
  std::vector<wchar_t> buf(MAX_PATH);
  for (int i = 0; i < 6; ++i) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return win32::Utf8(buf.data(), static_cast<int>(n));
    buf.resize(buf.size() * 4);
  }
  return {};
}

// Windows programs carry no ELF content; only the PE rule applies.
std::optional<std::uint64_t> ElfContentEnd(const std::string&) {
  return std::nullopt;
}

std::optional<std::uint64_t> ExecutableContentEnd(const std::string& path) {
  return PeContentEnd(path);
}

}  // namespace isp::platform
