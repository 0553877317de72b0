/*
 * Reads the steady clock, which changes of the system time do not move, and puts the calling
 * thread to sleep.
 */
#include "platform/clock.hpp"

#include <chrono>
#include <thread>

namespace isp::platform {

std::uint64_t MonotonicClock::NowMs() const {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t MonotonicClock::NowUs() const {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void MonotonicClock::SleepMs(std::uint32_t ms) {
  // The sleep can last longer than asked, depending on the scheduler.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace isp::platform
