#include "link/scrambler.hpp"

#include <gtest/gtest.h>

namespace isp::link {
namespace {

TEST(Scrambler, OffIsTheIdentityAndKeepsTheState) {
  Scrambler s(0x10000000);
  s.SetScrambleState(0xDEADBEEF);
  for (unsigned x : {0x00u, 0x5Au, 0xFFu})
    EXPECT_EQ(s.ScrambleByte(static_cast<std::uint8_t>(x)), x);
  EXPECT_EQ(s.ScrambleState(), 0xDEADBEEFu);
}

TEST(Scrambler, StepsWorkedByHand) {
  Scrambler s(0x10000000);
  s.SetScrambleState(0x04030201);
  s.SetScrambleOn(true);
  // y = ((0 ^ 01) + 02) ^ 03) + 04; S = rol3(~S + addend) + x.
  EXPECT_EQ(s.ScrambleByte(0x00), 0x04);
  EXPECT_EQ(s.ScrambleState(), 0x5FE7EFF0u);
  // The unscrambled byte is added to the state; the top bits rotate round.
  EXPECT_EQ(s.ScrambleByte(0xFF), 0x78);
  EXPECT_EQ(s.ScrambleState(), 0x80C0817Cu);
}

TEST(Scrambler, StartOfUpdateSeedsFromTickAndRandom) {
  Scrambler s(1);
  s.SetScrambleOn(true);
  s.StartUpdate(0xABCD1234, 0x5678);
  EXPECT_FALSE(s.ScrambleOn());
  EXPECT_EQ(s.ScrambleState(), 0x12345678u);
}

}  // namespace
}  // namespace isp::link
