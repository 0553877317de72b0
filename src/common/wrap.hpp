// Wrap-around arithmetic on 8-, 16- and 32-bit targets, as every checksum,
// key state and counter of the system uses it.
#pragma once

#include <cstdint>

namespace isp {

inline void AddByte(std::uint8_t& t, unsigned n) {
  t = static_cast<std::uint8_t>(t + n);
}
inline void AddWord(std::uint16_t& t, unsigned n) {
  t = static_cast<std::uint16_t>(t + n);
}
inline void AddLong(std::uint32_t& t, std::uint32_t n) {
  t += n;
}
inline void SubByte(std::uint8_t& t, unsigned n) {
  t = static_cast<std::uint8_t>(t - n);
}
inline void SubWord(std::uint16_t& t, unsigned n) {
  t = static_cast<std::uint16_t>(t - n);
}
inline void SubLong(std::uint32_t& t, std::uint32_t n) {
  t -= n;
}

// Rotate left by one bit; the top bit comes back as bit 0.
inline constexpr std::uint8_t Rol8(std::uint8_t v) {
  return static_cast<std::uint8_t>((v << 1) | (v >> 7));
}
inline constexpr std::uint16_t Rol16(std::uint16_t v) {
  return static_cast<std::uint16_t>((v << 1) | (v >> 15));
}
inline constexpr std::uint32_t Rol32(std::uint32_t v) {
  return (v << 1) | (v >> 31);
}

inline void RolByte(std::uint8_t& t) {
  t = Rol8(t);
}
inline void RolWord(std::uint16_t& t) {
  t = Rol16(t);
}
inline void RolLong(std::uint32_t& t) {
  t = Rol32(t);
}

}  // namespace isp
