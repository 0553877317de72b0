/*
 * Opens one directory in the constructor and keeps its descriptor until the destructor. Listing
 * and reading look names up relative to that descriptor, and both do nothing when the open failed.
 * A read checks the type and size on the descriptor it has just opened, so the file that was
 * checked is the file that is read.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/served_directory.hpp"

namespace isp::platform {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct ServedDirectory::Impl {
  int dirFd = -1;
};

ServedDirectory::ServedDirectory(const std::filesystem::path& directory)
    : impl_(std::make_unique<Impl>()) {
  impl_->dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ServedDirectory::~ServedDirectory() {
  if (impl_->dirFd >= 0) ::close(impl_->dirFd);
}

bool ServedDirectory::IsOpen() const {
  return impl_->dirFd >= 0;
}

void ServedDirectory::ForEachRegularFile(
    const std::function<void(const std::string&, std::uint64_t)>& each) const {
  if (impl_->dirFd < 0) return;
  // A second descriptor for the listing: closedir closes it.
  const int listFd = ::dup(impl_->dirFd);
  // The duplicate shares its read position with dirFd, so without the rewind below a second
  // listing would start where the last one ended.
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  // A failed fdopendir leaves the descriptor with the caller.
  if (dir == nullptr && listFd >= 0) ::close(listFd);
  if (dir == nullptr) return;
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    // A link is reported as a link and fails the next test; an entry deleted since readdir is
    // skipped.
    if (::fstatat(impl_->dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    each(e->d_name, static_cast<std::uint64_t>(st.st_size));
  }
  ::closedir(dir);
}

ServedDirectory::ReadResult ServedDirectory::ReadRegularFile(const std::string& name,
                                                             std::uint64_t maxSize) const {
  ReadResult r;
  if (impl_->dirFd < 0 || name.find('/') != std::string::npos) return r;  // this folder only
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, before fstat can reject it.
  const Fd fd(::openat(impl_->dirFd, name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return r;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return r;
  if (static_cast<std::uint64_t>(st.st_size) > maxSize) {
    r.status = ReadStatus::TooLarge;
    return r;
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return r;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  r.bytesRead = got;
  // With maxSize 100, a file of 100 bytes that has grown to 101 by now is TooLarge, with bytesRead
  // 100.
  if (got == maxSize && ::fstat(fd.get(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > maxSize) {
    r.status = ReadStatus::TooLarge;
    return r;
  }
  r.bytes = std::move(data);
  r.status = ReadStatus::Read;
  return r;
}

}  // namespace isp::platform
