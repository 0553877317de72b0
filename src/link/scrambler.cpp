/*
 * While scrambling is on, each byte is combined with the four state bytes, lowest first, and the
 * state then moves on for the next byte.
 */
#include "link/scrambler.hpp"

#include "common/wrap.hpp"

namespace isp::link {

void Scrambler::StartUpdate(std::uint32_t tickCount, std::uint16_t random) {
  on_ = false;
  state_ = ((tickCount & 0xFFFFu) << 16) | random;
}

std::uint8_t Scrambler::ScrambleByte(std::uint8_t x) {
  if (!on_) return x;
  std::uint32_t s = state_;
  auto y = static_cast<std::uint8_t>(x ^ (s & 0xFF));
  y = static_cast<std::uint8_t>(y + ((s >> 8) & 0xFF));
  y = static_cast<std::uint8_t>(y ^ ((s >> 16) & 0xFF));
  y = static_cast<std::uint8_t>(y + ((s >> 24) & 0xFF));

  s = ~s;
  AddLong(s, addend_);
  for (int i = 0; i < 3; ++i) RolLong(s);
  // The input x, not the result y, feeds the next state.
  AddLong(s, x);
  state_ = s;
  return y;
}

}  // namespace isp::link
