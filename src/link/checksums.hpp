// The per-byte checksum steps of the device families' frames. Every step
// wraps in its own width; "rotate" is a one-bit left rotation in that width.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/wrap.hpp"

namespace isp::link {

// s = rotate8(s + x)
inline constexpr std::uint8_t SumRotate8(std::uint8_t s, std::uint8_t x) {
  return Rol8(static_cast<std::uint8_t>(s + x));
}

// s = rotate16(s + x)
inline constexpr std::uint16_t SumRotate16(std::uint16_t s, std::uint8_t x) {
  return Rol16(static_cast<std::uint16_t>(s + x));
}

namespace detail {

inline constexpr std::array<std::uint16_t, 256> kCrc16Table = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    auto c = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b)
      c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[i] = c;
  }
  return t;
}();

inline constexpr std::array<std::uint32_t, 256> kCrc32Table = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}();

}  // namespace detail

// CRC-16, polynomial 0x1021, most significant bit first, no reflection
// (CRC-16/AUG-CCITT when started at 0x1D0F).
inline constexpr std::uint16_t Crc16Step(std::uint16_t crc, std::uint8_t x) {
  return static_cast<std::uint16_t>((crc << 8) ^ detail::kCrc16Table[((crc >> 8) ^ x) & 0xFF]);
}

// CRC-32, polynomial 0x04C11DB7, most significant bit first, no reflection,
// no final inversion (CRC-32/MPEG-2 when started at 0xFFFFFFFF).
inline constexpr std::uint32_t Crc32Step(std::uint32_t crc, std::uint8_t x) {
  return (crc << 8) ^ detail::kCrc32Table[((crc >> 24) ^ x) & 0xFF];
}

// The two-byte checksum of the escaped frame.
struct Pair {
  std::uint8_t c1;
  std::uint8_t c2;
  friend bool operator==(const Pair&, const Pair&) = default;
};
inline constexpr Pair kPairStart{0x31, 0xF7};

// c1 = rotate8(c1) + x + 9; c2 = rotate8((c2 + 0x5B) XOR x)
inline constexpr Pair PairStep(Pair p, std::uint8_t x) {
  return {static_cast<std::uint8_t>(Rol8(p.c1) + x + 9),
          Rol8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(p.c2 + 0x5B) ^ x))};
}

// Runs a step over a run of bytes.
template <typename State, typename Step>
constexpr State Fold(State s, std::span<const std::uint8_t> bytes, Step step) {
  for (std::uint8_t b : bytes) s = step(s, b);
  return s;
}

inline constexpr std::uint16_t kSumRotate16Start = 0x1357;
inline constexpr std::uint16_t kCrc16Start = 0x1D0F;
inline constexpr std::uint32_t kCrc32Start = 0xFFFFFFFFu;
inline constexpr std::uint8_t kSumRotate8Start = 7;

inline std::uint32_t Crc32Of(std::span<const std::uint8_t> bytes,
                             std::uint32_t start = kCrc32Start) {
  return Fold(start, bytes, Crc32Step);
}

}  // namespace isp::link
