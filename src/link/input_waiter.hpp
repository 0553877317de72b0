// How a waiting loop idles when nothing is pending: it blocks on the link's
// input for a short bound instead of spinning.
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
};

}  // namespace isp::link
