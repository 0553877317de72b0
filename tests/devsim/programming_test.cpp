#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "firmware/image_layout.hpp"
#include "sim_harness.hpp"

namespace isp::devsim::test {
namespace {

std::vector<std::uint8_t> DemoCode(std::uint32_t length) {
  std::vector<std::uint8_t> image(length, 0xFF);
  // Code in the first 150 blocks, erased flash above (blocks left out).
  for (std::uint32_t i = 0; i < 150 * 128; ++i)
    image[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
  return image;
}

ByteStr BlockMessage(const std::vector<std::uint8_t>& image, std::uint32_t n) {
  ByteStr m{'#', static_cast<std::uint8_t>(n * 128), static_cast<std::uint8_t>((n * 128) >> 8)};
  m.Append(std::span(image).subspan(n * 128, 128));
  return m;
}

// The whole programming cycle of a 32 KiB image, the tool's order of
// commands, with one character of a block write hit by line noise.
TEST(DevsimProgrammingTest, AnImageIsErasedWrittenAndVerifiedDespiteLineNoise) {
  SimLink sim(DeviceProfile{.deviceCode = 40, .rawKind = 0x8004});
  const std::vector<std::uint8_t> image = DemoCode(0x8004);
  std::vector<std::uint8_t> old(0x8004, 0x3C);
  sim.device.LoadFlash(old);

  sim.scrambler.StartUpdate(0x1A2B, 0x3C4D);
  ASSERT_TRUE(sim.SessionSetup());
  for (int i = 0; i < 3; ++i) {
    sim.Send(ByteStr("Y"));
    ASSERT_EQ(sim.Collect(600, 8).size(), 8u);
  }
  ASSERT_EQ(sim.SendAcked(ByteStr{0x8A, 0x80, 0xC1}), 1);  // timer 16000
  ASSERT_EQ(sim.SendAcked(ByteStr("k"), 1200), 1);
  ASSERT_EQ(sim.SendAcked(ByteStr{0x8A, 0xFB, 0xFF}), 1);  // timer 5
  sim.Send(ByteStr{0x95});
  const std::string blank = sim.Collect(2200);
  ASSERT_FALSE(blank.empty());
  ASSERT_EQ(blank.back(), '+');
  ASSERT_EQ(sim.SendAcked(ByteStr{0x8A, 0xBF, 0xFF}), 1);  // timer 65

  int retried = 0;
  for (std::uint32_t n = 0; n < 256; ++n) {
    const ByteStr m = BlockMessage(image, n);
    if (std::all_of(m.begin() + 3, m.end(), [](std::uint8_t b) { return b == 0xFF; })) continue;
    // Noise in the data of block 77.
    if (n == 77) sim.backend.FlipBitToDevice(kPort, 60);
    const int attempt = sim.SendAcked(m);
    ASSERT_GE(attempt, 1) << "block " << n;
    if (attempt > 1) ++retried;
  }
  EXPECT_EQ(retried, 1);
  EXPECT_EQ(sim.device.Receiver().Stats().checksumErrors, 1u);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 256 * 128, sim.device.Flash().begin()));

  // Verify: every block's pair answer matches the image.
  for (std::uint32_t n = 0; n < 256; ++n) {
    sim.Send(ByteStr{'C', static_cast<std::uint8_t>(n * 128),
                     static_cast<std::uint8_t>((n * 128) >> 8)});
    const std::string a = sim.Collect(1200, 4);
    ASSERT_EQ(a.size(), 4u) << n;
    link::Pair p{0x9B, 0x45};
    for (std::uint32_t i = 0; i < 128; ++i) p = link::PairStep(p, image[n * 128 + i]);
    ASSERT_EQ(static_cast<std::uint8_t>(a[0]), p.c1) << n;
    ASSERT_EQ(static_cast<std::uint8_t>(a[1]), p.c2) << n;
  }

  ASSERT_EQ(sim.SendAcked(ByteStr{0xF4}), 1);
  EXPECT_EQ(sim.device.CurrentState(), DeviceModel::State::Running);
  // 150 blocks of 135 characters and their answers take seconds of line
  // time, none of it real.
  EXPECT_GE(sim.clock.NowMs(), 150u * 137 * 87 / 1000);
}

}  // namespace
}  // namespace isp::devsim::test
