/*
 * Checks the device's end of the escaped link against the tool's own scrambler and frame builder,
 * so that both must agree byte for byte. Frames built by link::FrameLayer go one byte at a time
 * into an EscapedReceiver and are judged by the events that come out. Both ends hold a scrambler
 * state that moves on with scrambled traffic, so such tests start them from the same state and
 * feed frames in the order they were built.
 */
#include <gtest/gtest.h>

#include <vector>

#include "devsim/escaped_link.hpp"
#include "link/frame_layer.hpp"
#include "link/scrambler.hpp"

namespace isp::devsim {
namespace {

constexpr std::uint32_t kAddend = 0xA0968A61;
using Event = EscapedReceiver::Event;

// Event::None is left out, so comparing with a one-element list also proves that no other event
// came before or after it.
std::vector<Event> FeedAll(EscapedReceiver& rx, const std::vector<std::uint8_t>& bytes) {
  std::vector<Event> events;
  for (std::uint8_t b : bytes) {
    Event e = rx.Feed(b);
    if (e != Event::None) events.push_back(e);
  }
  return events;
}

std::vector<std::uint8_t> Frame(const ByteStr& payload, link::Scrambler& s) {
  return link::FrameLayer::EscapedFrameBytes(payload, s);
}

TEST(DeviceDescramblerTest, UndoesTheToolsScramblerAndStaysInStep) {
  for (std::uint32_t start : {0x00000000u, 0x12345678u, 0xFFFFFFFFu, 0x80000001u}) {
    link::Scrambler tool(kAddend);
    tool.SetScrambleState(start);
    tool.SetScrambleOn(true);
    DeviceDescrambler dev(kAddend);
    dev.SetState(start);
    dev.SetOn(true);
    for (unsigned i = 0; i < 600; ++i) {
      // The sum is cut to 8 bits, so i = 8 gives 296 + 1 = 297, stored as 41. The shift keeps the
      // pattern from repeating exactly after 256 bytes.
      auto x = static_cast<std::uint8_t>(i * 37 + (i >> 3));
      ASSERT_EQ(dev.Unscramble(tool.ScrambleByte(x)), x) << start << " byte " << i;
      ASSERT_EQ(dev.State(), tool.ScrambleState());
    }
  }
}

// SetOn is not called here, so this also fixes that a new descrambler starts switched off.
TEST(DeviceDescramblerTest, OffIsTheIdentityAndKeepsTheState) {
  DeviceDescrambler dev(kAddend);
  dev.SetState(0xCAFEBABE);
  EXPECT_EQ(dev.Unscramble(0x42), 0x42);
  EXPECT_EQ(dev.State(), 0xCAFEBABEu);
}

// The second payload holds the same five bytes that the reset test below feeds in raw; inside a
// frame they must come out as data, not as Event::LinkReset. An empty payload still counts as a
// frame.
TEST(EscapedReceiverTest, AcceptsFramesWithEscapedZerosClearAndScrambled) {
  const ByteStr payloads[] = {
      ByteStr{0x59},
      ByteStr{0x00, 0x00, 0x01, 0x00, 0xBA},  // zeros inside a payload are escaped
      ByteStr{},
      ByteStr{0x00},
  };
  for (bool scrambled : {false, true}) {
    link::Scrambler tool(kAddend);
    tool.SetScrambleState(0x0BADF00D);
    tool.SetScrambleOn(scrambled);
    EscapedReceiver rx(kAddend);
    rx.Scrambler().SetState(0x0BADF00D);
    rx.Scrambler().SetOn(scrambled);
    for (const ByteStr& p : payloads) {
      EXPECT_EQ(FeedAll(rx, Frame(p, tool)), std::vector<Event>{Event::Frame});
      EXPECT_EQ(rx.Payload(), p);
    }
    EXPECT_EQ(rx.Stats().frames, 4u);
  }
}

TEST(EscapedReceiverTest, GarbageBeforeAFrameIsSkipped) {
  link::Scrambler tool(kAddend);
  EscapedReceiver rx(kAddend);
  std::vector<std::uint8_t> bytes{'x', 0x00, 0x13, 0x00, 0x00, 'i', 0xFF, 0x00, 0x00, 0x00, 0x00};
  auto f = Frame(ByteStr{0x95}, tool);
  bytes.insert(bytes.end(), f.begin(), f.end());
  auto events = FeedAll(rx, bytes);
  ASSERT_FALSE(events.empty());
  // The garbage may raise events of its own, so only the last event is pinned.
  EXPECT_EQ(events.back(), Event::Frame);
  EXPECT_EQ(rx.Payload(), ByteStr{0x95});
}

TEST(EscapedReceiverTest, AWrongPairIsDroppedAndTheNextFrameAccepted) {
  link::Scrambler tool(kAddend);
  EscapedReceiver rx(kAddend);
  auto bad = Frame(ByteStr{0x59, 0x01}, tool);
  bad[5] ^= 0x20;  // the second payload byte
  EXPECT_EQ(FeedAll(rx, bad), std::vector<Event>{Event::ChecksumError});
  EXPECT_EQ(FeedAll(rx, Frame(ByteStr{0xF4}, tool)), std::vector<Event>{Event::Frame});
  EXPECT_EQ(rx.Stats().checksumErrors, 1u);
  EXPECT_EQ(rx.Stats().frames, 1u);
}

TEST(EscapedReceiverTest, FramesOfTheWrongLengthAreMalformed) {
  link::Scrambler tool(kAddend);
  EscapedReceiver rx(kAddend);
  auto f = Frame(ByteStr{0x59, 0x02}, tool);
  auto shortFrame = f;
  shortFrame.erase(shortFrame.begin() + 5);  // one payload byte lost
  EXPECT_EQ(FeedAll(rx, shortFrame), std::vector<Event>{Event::Malformed});
  auto longFrame = f;
  longFrame.insert(longFrame.begin() + 5, 0x33);
  EXPECT_EQ(FeedAll(rx, longFrame), std::vector<Event>{Event::Malformed});
  EXPECT_EQ(FeedAll(rx, f), std::vector<Event>{Event::Frame});
}

TEST(EscapedReceiverTest, TheResetSequenceSwitchesScramblingOff) {
  EscapedReceiver rx(kAddend);
  rx.Scrambler().SetOn(true);
  // In the middle of a frame as well, which is lost.
  EXPECT_EQ(FeedAll(rx, {0x00, 0x00, 0x00, 0x03, 0x41, 0x00, 0x00, 0x01, 0x00, 0xBA}),
            (std::vector<Event>{Event::Malformed, Event::LinkReset}));
  EXPECT_FALSE(rx.Scrambler().On());
  link::Scrambler tool(kAddend);
  // This tool scrambler was not switched on, so the frame is accepted only if the reset really
  // took effect.
  EXPECT_EQ(FeedAll(rx, Frame(ByteStr{0x59}, tool)), std::vector<Event>{Event::Frame});
}

}  // namespace
}  // namespace isp::devsim
