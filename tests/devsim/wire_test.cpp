#include <gtest/gtest.h>

#include "devsim/wire.hpp"

namespace isp::devsim {
namespace {

using platform::SerialParity;

TEST(WireTest, CharacterTakesTenBitsOrElevenWithParity) {
  struct Case {
    SerialLineSettings s;
    unsigned bits;
    std::uint64_t us;
  };
  const Case cases[] = {
      {{115200, SerialParity::None}, 10, 87},
      {{115200, SerialParity::Even}, 11, 96},
      {{9600, SerialParity::None}, 10, 1042},
      {{1200, SerialParity::Odd}, 11, 9167},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BitsPerCharacter(c.s), c.bits) << c.s.baud;
    EXPECT_EQ(CharacterTimeUs(c.s), c.us) << c.s.baud;
  }
}

TEST(WireTest, MatchingSettingsPassEveryByte) {
  const SerialLineSettings s{38400, SerialParity::Even};
  for (unsigned b = 0; b < 256; ++b)
    EXPECT_EQ(SampleCharacter(static_cast<std::uint8_t>(b), s, s), b);
}

TEST(WireTest, MismatchedSettingsGarbleOrDropCharacters) {
  struct Case {
    SerialLineSettings tx;
    SerialLineSettings rx;
  };
  const Case cases[] = {
      {{57600, SerialParity::None}, {115200, SerialParity::None}},
      {{115200, SerialParity::None}, {57600, SerialParity::None}},
      {{115200, SerialParity::None}, {9600, SerialParity::None}},
      {{115200, SerialParity::Even}, {115200, SerialParity::None}},
      {{115200, SerialParity::None}, {115200, SerialParity::Even}},
  };
  for (const Case& c : cases) {
    int intact = 0;
    for (unsigned b = 0; b < 256; ++b)
      if (SampleCharacter(static_cast<std::uint8_t>(b), c.tx, c.rx) == b) ++intact;
    // Some characters may survive by chance (a parity bit that happens to
    // look like a stop bit), never most of them.
    EXPECT_LE(intact, 128) << c.tx.baud << " -> " << c.rx.baud;
    // The frame start of the escaped frames never gets through.
    EXPECT_NE(SampleCharacter(0x00, c.tx, c.rx), std::optional<std::uint8_t>(0x00));
  }
}

TEST(WireTest, SlowSenderSeenByFastReceiverIsAFramingError) {
  // At twice the sender's speed the receiver's stop bit falls on the
  // sender's fourth data bit: a zero byte is a framing error.
  EXPECT_EQ(SampleCharacter(0x00, {57600, SerialParity::None}, {115200, SerialParity::None}),
            std::nullopt);
  // 0xFF: start bit, then all ones; the receiver reads data bits 0..7 from
  // the sender's bits 0.75 .. 4.25: the start bit becomes data bit 0.
  EXPECT_EQ(SampleCharacter(0xFF, {57600, SerialParity::None}, {115200, SerialParity::None}),
            std::optional<std::uint8_t>(0xFE));
}

TEST(WireTest, ChannelDeliversBackToBackAtTheSendersSpeed) {
  WireChannel ch;
  const SerialLineSettings s{9600, SerialParity::None};
  const std::uint8_t bytes[] = {1, 2, 3};
  ch.Transmit(bytes, 1000, s);
  EXPECT_FALSE(ch.Take(1000 + 1041, s));
  auto first = ch.Take(1000 + 1042, s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->byte, 1);
  EXPECT_FALSE(ch.Take(1000 + 2083, s));
  // A later send queues behind the characters still on the line.
  const std::uint8_t more[] = {4};
  ch.Transmit(more, 1500, s);
  EXPECT_EQ(ch.NextArrivalUs(), std::optional<std::uint64_t>(1000 + 2 * 1042));
  std::vector<std::uint8_t> rest;
  while (auto r = ch.Take(1000 + 4 * 1042, s)) rest.push_back(r->byte);
  EXPECT_EQ(rest, (std::vector<std::uint8_t>{2, 3, 4}));
}

}  // namespace
}  // namespace isp::devsim
