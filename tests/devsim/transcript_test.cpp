/*
 * Checks the log a device model keeps of its line traffic: which entries a session leaves, how a
 * damaged frame appears, and how entries print as text. The first two tests attach a Transcript to
 * the simulated device before any traffic; the last fills one by hand.
 */
#include <gtest/gtest.h>

#include "devsim/transcript.hpp"
#include "sim_harness.hpp"

namespace isp::devsim::test {
namespace {

using What = Transcript::What;

// Gives the braced list a type, which EXPECT_EQ cannot deduce by itself.
std::vector<std::uint8_t> Bytes(std::initializer_list<std::uint8_t> b) {
  return b;
}

TEST(DevsimTranscriptTest, RecordsDecodedFramesAndAnswersInBothDirections) {
  SimLink sim(DeviceProfile{.deviceCode = 0x0101, .rawKind = 0x8004, .version = "2.10"});
  Transcript t;
  sim.device.SetTranscript(&t);
  ASSERT_TRUE(sim.SessionSetup());
  sim.Send(ByteStr("Y"));  // scrambled on the wire, plain in the transcript
  ASSERT_EQ(sim.Collect(600, 8).size(), 8u);

  const auto& e = t.Entries();
  // Three resets, the set-up frame and its "+", then 'Y' and its answer; the indexes below rely on
  // this count.
  ASSERT_EQ(e.size(), 7u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e[i].what, What::LinkReset);
    EXPECT_EQ(e[i].direction, LineDirection::ToDevice);
  }
  EXPECT_EQ(e[3].what, What::Frame);
  EXPECT_EQ(e[3].bytes.at(0), 0xC4);
  EXPECT_EQ(e[4].what, What::Answer);
  EXPECT_EQ(e[4].direction, LineDirection::ToTool);
  EXPECT_EQ(e[4].bytes, Bytes({'+'}));
  EXPECT_EQ(e[5].bytes, Bytes({'Y'}));
  EXPECT_EQ(e[6].what, What::Answer);
  EXPECT_EQ(e[6].bytes.size(), 8u);
  EXPECT_EQ(e[6].bytes[0], 'Y');
  EXPECT_EQ(e[6].bytes[5], 0x01);  // the device code, high byte first
  EXPECT_EQ(e[6].bytes[6], 0x01);
  EXPECT_LT(e[3].atUs, e[4].atUs);  // the answer comes after its command

  EXPECT_EQ(t.Frames().size(), 2u);
}

TEST(DevsimTranscriptTest, AFrameHitByNoiseIsRecordedAsAChecksumError) {
  SimLink sim(DeviceProfile{.deviceCode = 40, .rawKind = 0x8004});
  Transcript t;
  sim.device.SetTranscript(&t);
  ASSERT_TRUE(sim.SessionSetup());
  // Drops the set-up entries, so the damaged frame comes first.
  t.Clear();
  sim.backend.FlipBitToDevice(kPort, 5);  // a payload byte
  // The first attempt is lost to the flipped bit; the second goes through after a new session
  // set-up.
  EXPECT_EQ(sim.SendAcked(ByteStr{0x8A, 0x80, 0xC1}), 2);
  ASSERT_FALSE(t.Entries().empty());
  EXPECT_EQ(t.Entries().front().what, What::ChecksumError);
  EXPECT_EQ(t.Frames().back(), Bytes({0x8A, 0x80, 0xC1}));
}

TEST(DevsimTranscriptTest, TextHasOneLinePerEntryWithTimeDirectionKindAndBytes) {
  Transcript t;
  t.Add(1'234'567, LineDirection::ToDevice, What::Frame, Bytes({0x59, 0x0A}));
  t.Add(2'000'001, LineDirection::ToTool, What::Answer, Bytes({0x2B}));
  t.Add(3'000'000, LineDirection::ToDevice, What::Malformed);
  EXPECT_EQ(t.Text(),
            "1.234567 > frame 59 0A\n"
            "2.000001 < answer 2B\n"
            "3.000000 > malformed\n");
}

}  // namespace
}  // namespace isp::devsim::test
