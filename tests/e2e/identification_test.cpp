// The simulated boot loader identifies the device from what its flash
// holds: the 64-byte record block ("W") where the image kind keeps its
// record, and the old devices' tail checksum (0x4C 0x80 0xFF), as the
// update's version rules read them.
#include <gtest/gtest.h>

#include <string>

#include "../devsim/sim_harness.hpp"
#include "common/product_data.hpp"
#include "demo.hpp"
#include "firmware/check_values.hpp"
#include "firmware/identify.hpp"
#include "link/checksums.hpp"

namespace isp::devsim::test {
namespace {

constexpr std::uint16_t kDevice = 139;  // escaped frames, no entry dialogue
constexpr std::size_t kIdBlockAnswer = 65;

DeviceProfile ProfileFor(std::uint32_t rawKind) {
  DeviceProfile p;
  p.deviceCode = kDevice;
  p.rawKind = rawKind;
  return p;
}

pack::DemoImage Demo(std::uint32_t rawKind, int format, const std::string& version) {
  pack::DemoSpec spec;
  spec.rawKind = rawKind;
  spec.format = format;
  spec.record.deviceCode = kDevice;
  spec.record.version = version;
  spec.record.date = "2025-05-20";
  spec.record.description = "Bench module ENGLISH";
  spec.seed = 5;
  return pack::BuildDemoImage(spec, firmware::ReadbackParams::Load(ProductData::Embedded()));
}

std::string AskIdBlock(SimLink& sim) {
  EXPECT_TRUE(sim.SessionSetup());
  sim.Send(ByteStr("W"));
  return sim.Collect(1200, kIdBlockAnswer + 1);
}

TEST(BootLoaderIdentificationTest, TheIdBlockIsTheRecordOfTheImageInTheFlash) {
  // One kind of each record place: the legacy search's last bytes, a fixed
  // offset, the last bytes and the place seven bytes before the end.
  struct Case {
    std::uint32_t rawKind;
    int format;
  };
  for (const Case c : {Case{0x8004, 3}, Case{0x1E004, 5}, Case{0x73C4, 4}, Case{0x886B, 6}}) {
    SCOPED_TRACE(c.rawKind);
    const pack::DemoImage image = Demo(c.rawKind, c.format, "1.20");
    SimLink sim(ProfileFor(c.rawKind));
    sim.device.LoadFlash(image.payload);

    const std::string answer = AskIdBlock(sim);

    ASSERT_EQ(answer.size(), kIdBlockAnswer);
    const std::string record(image.payload.begin() + image.recordOffset,
                             image.payload.begin() + image.recordOffset + firmware::kRecordSize);
    EXPECT_EQ(answer.substr(0, firmware::kRecordSize), record);
    std::uint8_t sum = 13;
    for (char ch : record) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(ch));
    EXPECT_EQ(static_cast<std::uint8_t>(answer.back()), sum);
    const firmware::Identification id = firmware::IdentifyRecord(record);
    EXPECT_EQ(id.type(), firmware::kIdentified);
    EXPECT_EQ(id.deviceCode, kDevice);
  }
}

TEST(BootLoaderIdentificationTest, TheIdBlockFollowsAWrittenFlash) {
  // After an update the device reports the new record, not the one it
  // started with.
  const pack::DemoImage older = Demo(0x8004, 3, "1.10");
  const pack::DemoImage newer = Demo(0x8004, 3, "1.20");
  SimLink sim(ProfileFor(0x8004));
  sim.device.LoadFlash(older.payload);
  const std::string before = AskIdBlock(sim);
  sim.device.LoadFlash(newer.payload);
  const std::string after = AskIdBlock(sim);

  ASSERT_EQ(before.size(), kIdBlockAnswer);
  ASSERT_EQ(after.size(), kIdBlockAnswer);
  EXPECT_NE(firmware::IdentifyRecord(before.substr(0, 64)).fileId,
            firmware::IdentifyRecord(after.substr(0, 64)).fileId);
  EXPECT_NE(firmware::IdentifyRecord(after.substr(0, 64)).fileId.find("1.20"), std::string::npos);
}

TEST(BootLoaderIdentificationTest, TheTailQueryAnswersTheLastBlocksChecksumAndItsComplement) {
  // The sizes of the old devices' images; the checksum of the last 128
  // bytes is the frame checksum pair over them.
  for (const std::uint32_t rawKind : {0x8004u, 0x10004u}) {
    SCOPED_TRACE(rawKind);
    std::vector<std::uint8_t> image(rawKind - 4);
    for (std::size_t i = 0; i < image.size(); ++i)
      image[i] = static_cast<std::uint8_t>(i * 37 + (i >> 7));
    SimLink sim(ProfileFor(rawKind));
    sim.device.LoadFlash(image);
    ASSERT_TRUE(sim.SessionSetup());

    sim.Send(ByteStr{0x4C, 0x80, 0xFF});
    const std::string a = sim.Collect(1200, 5);

    ASSERT_EQ(a.size(), 4u);
    const auto tail = std::span(image).last(128);
    const link::Pair pair = link::Fold(link::Pair{0x9B, 0x45}, tail, link::PairStep);
    EXPECT_EQ(static_cast<std::uint8_t>(a[0]), pair.c1);
    EXPECT_EQ(static_cast<std::uint8_t>(a[1]), pair.c2);
    EXPECT_EQ(static_cast<std::uint8_t>(a[2]), static_cast<std::uint8_t>(~pair.c1));
    EXPECT_EQ(static_cast<std::uint8_t>(a[3]), static_cast<std::uint8_t>(~pair.c2));
    EXPECT_EQ(firmware::LegacyTailSum(tail), pair.c1 * 256 + pair.c2);
  }
}

TEST(BootLoaderIdentificationTest, KindsWithARecordOfTheirOwnDoNotKnowTheTailQuery) {
  SimLink sim(ProfileFor(0x73C4));
  sim.device.LoadFlash(Demo(0x73C4, 4, "1.20").payload);
  ASSERT_TRUE(sim.SessionSetup());
  sim.Send(ByteStr{0x4C, 0x80, 0xFF});
  EXPECT_EQ(sim.Collect(600, 4), "");
}

}  // namespace
}  // namespace isp::devsim::test
