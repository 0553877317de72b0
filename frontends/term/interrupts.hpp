// Ctrl+C for the terminal program. SIGINT is not handled by a signal
// handler: it is blocked and read from a signalfd, so that the program's
// message processing sees it as one more event (and a wait for input wakes
// up on it) without any state shared with a handler.
#pragma once

#include <cstdint>
#include <optional>

namespace isp::term {

// A source of Ctrl+C presses that can be polled.
class InterruptSource {
 public:
  virtual ~InterruptSource() = default;
  // A descriptor that becomes readable when a press is pending.
  virtual int Fd() const = 0;
  // The presses that arrived since the last call (never blocks).
  virtual int Take() = 0;
};

// SIGINT (and SIGTERM or SIGHUP, which count as a press that ends the
// program) through a signalfd. Blocks the three signals for the process
// while it lives.
class SignalInterrupts final : public InterruptSource {
 public:
  SignalInterrupts();
  ~SignalInterrupts() override;
  SignalInterrupts(const SignalInterrupts&) = delete;
  SignalInterrupts& operator=(const SignalInterrupts&) = delete;

  int Fd() const override { return fd_; }
  int Take() override;
  // A SIGTERM or SIGHUP arrived: the program is asked to end, as a second Ctrl+C.
  bool Terminated() const { return terminated_; }

 private:
  int fd_ = -1;
  bool terminated_ = false;
};

// What a press does: the first one is the Stop command; another within
// kWindowMs of it ends the program.
class InterruptPolicy {
 public:
  static constexpr std::uint64_t kWindowMs = 2000;
  enum class Action { Stop, Exit };

  Action OnPress(std::uint64_t nowMs) {
    if (last_ && nowMs - *last_ < kWindowMs) return Action::Exit;
    last_ = nowMs;
    return Action::Stop;
  }

 private:
  std::optional<std::uint64_t> last_;
};

}  // namespace isp::term
