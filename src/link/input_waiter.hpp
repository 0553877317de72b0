// How a waiting loop idles when nothing is pending: it blocks until link
// input arrives, the front end has an event or the loop's next deadline,
// instead of spinning.
#pragma once

#include <cstdint>

namespace isp::link {

class InputWaiter {
 public:
  virtual ~InputWaiter() = default;
  // Waits at most `ms` milliseconds for link input: in the operating system
  // where the link can wait (a real port, or a front end that also watches
  // its own event source), otherwise by letting the clock pass the time. true
  // as soon as a byte is waiting.
  virtual bool WaitInput(std::uint32_t ms) = 0;
  // Whether waits block in the operating system until an event (a real
  // port is open): a waiting loop then blocks until its next deadline. When
  // false (an in-memory line, whose input comes from message processing, or
  // no port) loops step a millisecond at a time on the clock.
  virtual bool BlocksUntilInput() const { return false; }
  // Blocks at most `ms` milliseconds until at least `linkBytes` bytes of
  // link input are waiting (0: the link is not watched) or `wakeFd` (the
  // front end's event source, -1 for none) is readable; true when link
  // input is waiting. Asked only while BlocksUntilInput holds.
  virtual bool WaitEvents(std::uint32_t ms, std::uint32_t linkBytes, int /*wakeFd*/) {
    return linkBytes != 0 && WaitInput(ms);
  }
};

}  // namespace isp::link
