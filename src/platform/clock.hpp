// Time source for every wait: the real monotonic clock, or a virtual clock
// that tests advance so that long time-outs take no real time.
#pragma once

#include <cstdint>

namespace isp::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start; never goes backwards.
  virtual std::uint64_t NowMs() const = 0;
  // Microseconds on the same time line, for pacing finer than a millisecond.
  virtual std::uint64_t NowUs() const { return NowMs() * 1000; }
  // Blocks (or, for a virtual clock, advances) for the given time.
  virtual void SleepMs(std::uint32_t ms) = 0;
};

class MonotonicClock : public Clock {
 public:
  std::uint64_t NowMs() const override;
  std::uint64_t NowUs() const override;
  void SleepMs(std::uint32_t ms) override;
};

class VirtualClock : public Clock {
 public:
  std::uint64_t NowMs() const override { return now_; }
  void SleepMs(std::uint32_t ms) override { now_ += ms; }
  void Advance(std::uint64_t ms) { now_ += ms; }

 private:
  std::uint64_t now_ = 0;
};

}  // namespace isp::platform
