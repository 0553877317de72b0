// Ctrl+C for the terminal program. The press is not acted on where it
// arrives (a signal or console control handler): the program's message
// processing sees it as one more event, and a wait for input wakes up on it
// (platform/console.hpp: a signalfd on POSIX, a control handler on Windows).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/console.hpp"

namespace isp::term {

// A source of Ctrl+C presses that can be polled.
class InterruptSource {
 public:
  virtual ~InterruptSource() = default;
  // What a wait for input wakes on when a press is pending (a descriptor
  // that becomes readable on POSIX); -1 when there is none.
  virtual int Fd() const = 0;
  // The presses that arrived since the last call (never blocks).
  virtual int Take() = 0;
};

// Ctrl+C (and SIGTERM, SIGHUP or closing the console window, which count as
// a press that ends the program) from the platform's console.
class SignalInterrupts final : public InterruptSource {
 public:
  SignalInterrupts();
  ~SignalInterrupts() override;
  SignalInterrupts(const SignalInterrupts&) = delete;
  SignalInterrupts& operator=(const SignalInterrupts&) = delete;

  int Fd() const override { return signals_.WaitHandle(); }
  int Take() override;
  // A SIGTERM or SIGHUP arrived: the program is asked to end, as a second Ctrl+C.
  bool Terminated() const { return terminated_; }

 private:
  platform::ConsoleInterrupts signals_;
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
