/*
 * Draws numbers below a caller's bound from one engine, seeded at construction and restarted by
 * each later SeedFromClock.
 */
#include "platform/random.hpp"

#include <chrono>

namespace isp::platform {

SystemRandom::SystemRandom() {
  SeedFromClock();
}

void SystemRandom::SeedFromClock() {
  std::random_device rd;
  auto t = static_cast<std::uint32_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  std::seed_seq seq{rd(), t};
  engine_.seed(seq);
}

std::uint32_t SystemRandom::Next(std::uint32_t bound) {
  // Both ends count: bound 6 gives 0 to 5.
  return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(engine_);
}

}  // namespace isp::platform
