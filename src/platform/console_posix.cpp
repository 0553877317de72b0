#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.hpp"

namespace isp::platform {

void PrepareStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  // A closed output (a pager that quit) must not end an update halfway:
  // writes fail with EPIPE instead, and the run goes on.
  ::signal(SIGPIPE, SIG_IGN);
}

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

int TerminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
}

bool EnableColourSequences(int) {
  return true;  // every terminal these programs meet reads them
}

// SIGINT (and SIGTERM, SIGHUP) is not handled by a signal handler: it is
// blocked and read from a
// signalfd, so that a wait for input wakes up on it without any state
// shared with a handler.
ConsoleInterrupts::ConsoleInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) == 0)
    handle_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

ConsoleInterrupts::~ConsoleInterrupts() {
  // A press that is still pending would otherwise end the process by its
  // default action the moment the signals are unblocked.
  bool terminated = false;
  Take(terminated);
  if (handle_ >= 0) ::close(handle_);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int ConsoleInterrupts::Take(bool& terminated) {
  if (handle_ < 0) return 0;
  int presses = 0;
  signalfd_siginfo info;
  while (::read(handle_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGHUP) {
      // Ends the program like a second press: counted twice. A hang-up
      // (the terminal closed) is a request to end as well.
      terminated = true;
      presses += 2;
    } else {
      ++presses;
    }
  }
  return presses;
}

InputReady WaitForInput(int fd, int interruptHandle, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {interruptHandle, POLLIN, 0}};
  InputReady r;
  const int ready = ::poll(fds, 2, timeoutMs);
  if (ready < 0 && errno != EINTR) r.failed = true;
  if (ready <= 0) return r;
  r.input = (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  r.interrupt = (fds[1].revents & POLLIN) != 0;
  return r;
}

long ReadInput(int fd, char* buffer, std::size_t size) {
  const ssize_t n = ::read(fd, buffer, size);
  if (n > 0) return static_cast<long>(n);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return -1;
  return 0;
}

}  // namespace isp::platform
