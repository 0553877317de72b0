#include "link/checksums.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace isp::link {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Checksums, CrcCheckValues) {
  // CRC-16/AUG-CCITT and CRC-32/MPEG-2 of the standard check text.
  EXPECT_EQ(Fold(kCrc16Start, Bytes("123456789"), Crc16Step), 0xE5CC);
  EXPECT_EQ(Crc32Of(Bytes("123456789")), 0x0376E6E7u);
  // No final inversion: the empty text leaves the start value.
  EXPECT_EQ(Crc32Of({}), 0xFFFFFFFFu);
}

TEST(Checksums, RotatingSumsWrapAndRotate) {
  // 0xFF + 0x01 wraps to 0x00; 0x80 rotates into bit 0.
  EXPECT_EQ(SumRotate8(0xFF, 0x01), 0x00);
  EXPECT_EQ(SumRotate8(0x7F, 0x01), 0x01);
  EXPECT_EQ(SumRotate8(0x01, 0x02), 0x06);
  EXPECT_EQ(SumRotate16(0xFFFF, 0x01), 0x0000);
  EXPECT_EQ(SumRotate16(0x7FFF, 0x01), 0x0001);
  EXPECT_EQ(SumRotate16(0x1357, 0x01), 0x26B0);
}

TEST(Checksums, PairStepFromItsStart) {
  // Worked by hand: one step over 0x01 from 0x31/0xF7.
  EXPECT_EQ(PairStep(kPairStart, 0x01), (Pair{0x6C, 0xA6}));
  // c1 wraps modulo 256; c2 adds 0x5B before the XOR.
  EXPECT_EQ(PairStep(Pair{0x80, 0xA5}, 0xFF), (Pair{0x09, 0xFF}));
}

}  // namespace
}  // namespace isp::link
