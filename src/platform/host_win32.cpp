/*
 * Gives the host name, a UTC timestamp and a single-write file append through Win32 calls, with
 * text converted between UTF-8 and wide strings on the way.
 */
#include <windows.h>

#include <ctime>

#include "platform/host.hpp"
#include "platform/text_win32.hpp"

namespace isp::platform {

std::string HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // Going in, n counts the terminator; on success it comes back as the length without it, which is
  // what Utf8 is given.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &n)) return {};
  return win32::Utf8(buf, static_cast<int>(n));
}

std::string UtcTimestamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool AppendWholeLine(const std::string& path, std::string_view line, std::string& error) {
  // FILE_APPEND_DATA alone: every write goes to the end of the file as one
  // piece, also when other programs append at the same time.
  HANDLE h =
      ::CreateFileW(win32::Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // OPEN_ALWAYS creates a missing file, so a missing directory or denied access are typical
  // reasons to end here.
  if (h == INVALID_HANDLE_VALUE) {
    error = "cannot append to " + path + ": " + win32::ErrorText(::GetLastError());
    return false;
  }
  DWORD written = 0;
  const BOOL ok = ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  // Taken before CloseHandle, which may change the last error; it is used only when WriteFile
  // failed.
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok || written != line.size()) {
    error = "the line to " + path +
            " was not written whole: " + (ok ? std::string("short write") : win32::ErrorText(code));
    return false;
  }
  return true;
}

}  // namespace isp::platform
