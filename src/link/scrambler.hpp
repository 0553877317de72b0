// Link scrambling: the byte-wise stream scrambler that the tool and the boot
// loader run in step over the payload of every escaped frame once they share
// a 32-bit state.
#pragma once

#include <cstdint>

namespace isp::link {

class Scrambler {
 public:
  // addend: the fixed 32-bit addend of the state update (product data).
  explicit Scrambler(std::uint32_t addend) : addend_(addend) {}

  bool ScrambleOn() const { return on_; }
  void SetScrambleOn(bool on) { on_ = on; }
  std::uint32_t ScrambleState() const { return state_; }
  void SetScrambleState(std::uint32_t s) { state_ = s; }

  // Start of an update: scrambling off, the state seeded from the low 16
  // bits of the millisecond tick (high half) and a random 16-bit number (low
  // half).
  void StartUpdate(std::uint32_t tickCount, std::uint16_t random);

  // Scrambles one byte and advances the state; the identity (and no state
  // change) while scrambling is off.
  std::uint8_t ScrambleByte(std::uint8_t x);

 private:
  std::uint32_t addend_;
  bool on_ = false;
  std::uint32_t state_ = 0;
};

}  // namespace isp::link
