#include "interrupts.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace isp::term {

SignalInterrupts::SignalInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) == 0)
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

SignalInterrupts::~SignalInterrupts() {
  // A press that is still pending would otherwise end the process by its
  // default action the moment the signals are unblocked.
  Take();
  if (fd_ >= 0) ::close(fd_);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int SignalInterrupts::Take() {
  if (fd_ < 0) return 0;
  int presses = 0;
  signalfd_siginfo info;
  while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGHUP) {
      // Ends the program like a second press: counted twice. A hang-up
      // (the terminal closed) is a request to end as well.
      terminated_ = true;
      presses += 2;
    } else {
      ++presses;
    }
  }
  return presses;
}

}  // namespace isp::term
