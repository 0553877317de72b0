#include "child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace isp::station {

namespace {

constexpr std::size_t kErrorTail = 4096;
// A line longer than this is cut: no event is that long.
constexpr std::size_t kMaxLine = 1 << 20;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<Child> Child::Start(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, std::string& error) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int report[2] = {-1, -1};  // exec failure: errno from the child
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1], report[0], report[1]})
      if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  // Everything the child needs is prepared before fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1], report[0], report[1]}) ::close(fd);
    return std::nullopt;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // The station blocks the signals it reads; the child starts clean. A
    // closed pipe must not kill a child that is writing a device: with
    // SIGPIPE ignored its output writes fail instead.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const std::string& e : env) {
      const auto eq = e.find('=');
      if (eq == std::string::npos)
        ::unsetenv(e.c_str());
      else
        ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    ::execv(args[0], args.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    error = std::string("cannot run ") + argv[0] + ": " + std::strerror(childErrno);
    ::close(out[0]);
    ::close(err[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return std::nullopt;
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  Child c;
  c.pid_ = pid;
  c.out_ = out[0];
  c.err_ = err[0];
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      out_(o.out_),
      err_(o.err_),
      reaped_(o.reaped_),
      partial_(std::move(o.partial_)),
      errTail_(std::move(o.errTail_)) {
  o.pid_ = -1;
  o.out_ = o.err_ = -1;
  o.reaped_ = true;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Close();
    pid_ = o.pid_;
    out_ = o.out_;
    err_ = o.err_;
    reaped_ = o.reaped_;
    partial_ = std::move(o.partial_);
    errTail_ = std::move(o.errTail_);
    o.pid_ = -1;
    o.out_ = o.err_ = -1;
    o.reaped_ = true;
  }
  return *this;
}

Child::~Child() {
  Close();
}

void Child::Close() {
  CloseFd(out_);
  CloseFd(err_);
  // A child still running when its owner goes is left to finish (it may be
  // writing a device); it is reaped by nobody only when the station itself
  // ends, and then by init.
}

std::vector<std::string> Child::ReadLines() {
  std::vector<std::string> lines;
  char buf[8192];
  while (out_ >= 0) {
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) {
      partial_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    CloseFd(out_);  // end of output or an error
  }
  std::size_t start = 0;
  for (;;) {
    const auto nl = partial_.find('\n', start);
    if (nl == std::string::npos) break;
    lines.push_back(partial_.substr(start, nl - start));
    start = nl + 1;
  }
  partial_.erase(0, start);
  if (partial_.size() > kMaxLine || (out_ < 0 && !partial_.empty())) {
    lines.push_back(partial_);
    partial_.clear();
  }
  return lines;
}

void Child::ReadErrors() {
  char buf[4096];
  while (err_ >= 0) {
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n > 0) {
      errTail_.append(buf, static_cast<std::size_t>(n));
      if (errTail_.size() > kErrorTail) errTail_.erase(0, errTail_.size() - kErrorTail);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    CloseFd(err_);
  }
}

void Child::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool Child::Reap(int& status, int& sig) {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r != pid_) return false;
  reaped_ = true;
  if (WIFEXITED(st)) {
    status = WEXITSTATUS(st);
    sig = 0;
  } else {
    status = -1;
    sig = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  }
  return true;
}

}  // namespace isp::station
