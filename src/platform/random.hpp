// Injectable randomness: nonces, challenge bytes and session keys are drawn
// from a RandomSource so that tests can fix the sequence.
#pragma once

#include <cstdint>
#include <random>

namespace isp::platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Reseeds from the clock (a real source) or does nothing (a fixed one).
  virtual void SeedFromClock() = 0;
  // A value in 0..bound-1 (bound > 0).
  virtual std::uint32_t Next(std::uint32_t bound) = 0;
};

// Pseudo-random numbers seeded from the system's entropy and clock.
class SystemRandom : public RandomSource {
 public:
  SystemRandom();
  void SeedFromClock() override;
  std::uint32_t Next(std::uint32_t bound) override;

 private:
  std::mt19937 engine_;
};

// A deterministic generator for tests and simulations.
class SeededRandom : public RandomSource {
 public:
  explicit SeededRandom(std::uint32_t seed) : engine_(seed) {}
  void SeedFromClock() override {}
  std::uint32_t Next(std::uint32_t bound) override {
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(engine_);
  }

 private:
  std::mt19937 engine_;
};

}  // namespace isp::platform
