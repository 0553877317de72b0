/*
 * Gives the host name, a UTC timestamp and a single-write file append through POSIX calls.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/host.hpp"

namespace isp::platform {

std::string HostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so a name cut to fit is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string UtcTimestamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool AppendWholeLine(const std::string& path, std::string_view line, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot append to " + path + ": " + std::strerror(errno);
    return false;
  }
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may change errno.
  const int writeErrno = errno;
  ::close(fd);
  // A short write is reported and not continued, since the rest could land behind another
  // program's line.
  if (n != static_cast<ssize_t>(line.size())) {
    error = "the line to " + path + " was not written whole: " +
            (n < 0 ? std::string(std::strerror(writeErrno)) : std::string("short write"));
    return false;
  }
  return true;
}

}  // namespace isp::platform
