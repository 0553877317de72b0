// Single-line faults of the loader and the identification that the rest of
// the suite let pass: each case here fails when its line is broken.
#include <gtest/gtest.h>

#include <memory>

#include "firmware/identify.hpp"
#include "firmware/images.hpp"
#include "fixtures.hpp"
#include "platform/scripted_ui.hpp"

namespace isp::firmware {
namespace {

// A format-2 record: version at 1, a blank, the date at 6, the sum of
// bytes 1..15 at 16.
std::string Format2(const std::string& version, const std::string& date) {
  std::string r(64, '\0');
  r[0] = 2;
  r.replace(1, 4, version);
  r[5] = ' ';
  r.replace(6, 10, date);
  std::uint8_t sum = 0;
  for (int i = 1; i <= 15; ++i)
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(r[i]));
  r[16] = static_cast<char>(sum);
  return r;
}

TEST(PlantedFaults, FormatTwoNeedsItsDate) {
  const struct {
    const char* date;
    bool identified;
  } cases[] = {
      {"2020-01-01", true}, {"2020/01/01", false}, {"20x0-01-01", false}, {"2020-01-0 ", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IdentifyRecord(Format2("1.00", c.date)).type() == kIdentified, c.identified)
        << c.date;
}

// The last three bytes of `image` chosen so that the tail sum of its last
// 128 bytes is `sum`. LegacyTailSum of the first 125 bytes gives the state
// the last three continue; the result is checked with LegacyTailSum itself.
bool SetTailSum(std::vector<std::uint8_t>& image, std::uint16_t sum) {
  const std::size_t s = image.size();
  const std::uint16_t start = LegacyTailSum(std::span(image).subspan(s - 128, 125));
  auto rol = [](std::uint8_t v) { return static_cast<std::uint8_t>((v << 1) | (v >> 7)); };
  auto step = [&](std::uint8_t& a, std::uint8_t& b, std::uint8_t x) {
    a = static_cast<std::uint8_t>(rol(a) + x + 9);
    b = rol(static_cast<std::uint8_t>((b + 91) ^ x));
  };
  for (int z = 0; z < 256; ++z)
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) {
        auto a = static_cast<std::uint8_t>(start >> 8), b = static_cast<std::uint8_t>(start);
        step(a, b, static_cast<std::uint8_t>(z));
        step(a, b, static_cast<std::uint8_t>(y));
        step(a, b, static_cast<std::uint8_t>(x));
        if (a * 256 + b != sum) continue;
        image[s - 3] = static_cast<std::uint8_t>(z);
        image[s - 2] = static_cast<std::uint8_t>(y);
        image[s - 1] = static_cast<std::uint8_t>(x);
        return LegacyTailSum(std::span(image).subspan(s - 128)) == sum;
      }
  return false;
}

TEST(PlantedFaults, TheLegacyTailSumCoversExactlyTheLast128Bytes) {
  std::vector<std::uint8_t> image(0x8000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
  ASSERT_TRUE(SetTailSum(image, 0x1234));
  const LegacyTable table{{{0x1234, 0x0345}}, 0x9BBE};
  const LegacyIdentification li = IdentifyLegacyImage(image, table);
  EXPECT_EQ(std::string(li.id.readable()), "3.45 12MHz");
  EXPECT_FALSE(li.clock24);
  // A byte just before the window changes nothing; one inside changes all.
  image[image.size() - 129] ^= 0x5A;
  EXPECT_EQ(IdentifyLegacyImage(image, table).id.type(), kLegacyVersion);
  image[image.size() - 128] ^= 0x5A;
  EXPECT_EQ(IdentifyLegacyImage(image, table).id.type(), kUnknown);
}

class LoaderFaults : public test::SetFixture {};

TEST_F(LoaderFaults, ADamagedResourceIsARefusedLoad) {
  const std::vector<std::uint8_t> module =
      test::Payload(0x8000, test::Format3(40, "1.10", "2010-10-10", "MODULE"), 0x8000 - 64);
  const std::vector<std::uint8_t> good = BuildResource(module, test::Seeds());
  std::vector<std::uint8_t> damaged = good;
  damaged[1000] ^= 0x01;  // one payload byte: only the checksum can tell
  resources.Add("GOOD", good);
  resources.Add("DAMAGED", damaged);
  FirmwareImages& f = Start({BuildBlock(0, test::Image7004(20), test::Seeds())});
  f.OpenFile("good", 0x8004, 0);
  EXPECT_FALSE(f.LoadError);
  EXPECT_EQ(f.DeviceCode, 40);
  f.OpenFile("damaged", 0x8004, 0);
  EXPECT_TRUE(f.LoadError);
  EXPECT_EQ(f.versionLine(), FirmwareImages::kReadError);
}

TEST_F(LoaderFaults, ALegacyImageOfA12MHzVersionLoadsWithItsClockFlagCleared) {
  // The product data's table: one 12 MHz and one 24 MHz version.
  const auto& table = pd.firmware().legacyTable;
  std::optional<std::uint16_t> mhz12, mhz24;
  for (const auto& [sum, version] : table) {
    if ((version & 0x8000) == 0 && !mhz12) mhz12 = sum;
    if ((version & 0x8000) != 0 && !mhz24) mhz24 = sum;
  }
  ASSERT_TRUE(mhz12 && mhz24);
  for (const auto& [sum, clock24] : {std::pair{*mhz12, false}, std::pair{*mhz24, true}}) {
    std::vector<std::uint8_t> image(0x8000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
    ASSERT_TRUE(SetTailSum(image, sum));
    // The image names no device: the user picks one, at the enumeration and
    // at the load.
    for (int i = 0; i < 4; ++i) ui.QueueChoice({true, std::size_t{0}});
    FirmwareImages& f = Start({BuildBlock(0, image, test::Seeds())});
    f.FirmwareIndex = 1;
    f.ImageClock24 = !clock24;
    f.OpenFile("", 0, 0);
    ASSERT_FALSE(f.LoadError);
    EXPECT_EQ(f.ImageClock24, clock24) << sum;
  }
}

TEST_F(LoaderFaults, SlotsKeepTheImagesOwnCodesAndOverwriteTakesTheLastSlot) {
  // Two panels of a slot-stored family, loaded with "OVERWRITE": the user's
  // device replaces the loaded image's code, never the slot's.
  ui.QueueChoice({true, std::size_t{0}});
  FirmwareImages& f = Start({BuildBlock(0, test::Image7004(166), test::Seeds()),
                             BuildBlock(0, test::Image7004(167), test::Seeds())},
                            "overwrite");
  ASSERT_EQ(f.SlotCount(), 2);
  ASSERT_NE(f.UserDevice, 166);
  EXPECT_EQ(f.ImageSlots[0].device, 166);
  EXPECT_EQ(f.ImageSlots[1].device, 167);
  // Every slot matches a request in overwrite mode: the last one is taken.
  f.OpenFile("", 0, 166);
  ASSERT_FALSE(f.LoadError);
  EXPECT_EQ(f.ImageDeviceCode, 167);
  EXPECT_EQ(f.DeviceCode, f.UserDevice);
}

}  // namespace
}  // namespace isp::firmware
