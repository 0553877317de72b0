// Multi-part images whose part headers point outside the image are refused
// when they are loaded, and a load never lets bytes of an earlier, larger
// image show through.
#include <gtest/gtest.h>

#include <memory>

#include "firmware/image_layout.hpp"
#include "firmware/images.hpp"
#include "fixtures.hpp"
#include "platform/scripted_ui.hpp"

namespace isp::firmware {
namespace {

// A two-part image of layout `layout`: two headers, then two parts of two
// blocks each.
std::vector<std::uint8_t> TwoParts(std::uint8_t layout = 0, std::uint16_t code = 166) {
  std::vector<std::uint8_t> p =
      test::Payload(2 * kPartHeaderSize + 4 * kBlockSize,
                    test::Format5(code, 0, "1.20", "2025-01-01", "PANEL"), kPartRecordOffset);
  EXPECT_TRUE(WritePartHeader(p, 0, {256, 2, 0, {1, 2}}));
  EXPECT_TRUE(WritePartHeader(p, 1, {512, 2, 0, {3}}));
  p[kPartLayoutByte] = layout;
  return p;
}

void Put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(PartHeadersTest, EveryHeaderMustFitThePayload) {
  struct Case {
    const char* what;
    std::size_t at;  // where a field is changed (SIZE_MAX: nothing)
    std::uint32_t value;
    std::uint8_t layout;
    bool fits;
  };
  constexpr std::size_t kNone = SIZE_MAX;
  const Case cases[] = {
      {"sound image, layout 0", kNone, 0, 0, true},
      {"sound image, layout 2", kNone, 0, 2, true},
      {"second part's data offset beyond the payload", 128 + 0, 5000, 0, false},
      {"second part's data offset just too far for its blocks", 128 + 0, 513, 0, false},
      {"second part's data offset inside the headers", 128 + 0, 64, 0, false},
      {"first part with more blocks than the payload holds", 4, 6, 0, false},
      {"second part's blocks past the end, layout 2", 128 + 4, 3, 2, false},
      {"a huge block count does not wrap", 4, 0x40000000, 0, false},
      {"an erase list longer than 50 bytes", 128 + 12, 51, 0, false},
      {"a part count whose headers run past the payload", 0, 200 * 128, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> p = TwoParts(c.layout);
    if (c.at != kNone) {
      if (c.at % 128 == 12)
        p[c.at] = static_cast<std::uint8_t>(c.value);
      else
        Put32(p, c.at, c.value);
    }
    EXPECT_EQ(PartHeadersFit(p), c.fits) << c.what;
  }
  // Layout 1: the last part's end, read from the header named by the first.
  std::vector<std::uint8_t> l1 = TwoParts(1);
  Put32(l1, 0, 3 * 128);  // header 1 holds the end: data 256 + 4 blocks
  Put32(l1, 128, 256);
  Put32(l1, 128 + 4, 4);
  EXPECT_TRUE(PartHeadersFit(l1));
  Put32(l1, 128 + 4, 5);
  EXPECT_FALSE(PartHeadersFit(l1));
}

class LoadTest : public test::SetFixture {};

TEST_F(LoadTest, AMultiPartImageWhosePartPointsOutsideItIsARefusedLoad) {
  std::vector<std::uint8_t> bad = TwoParts();
  Put32(bad, 128, 5000);  // the second part's data lie beyond the payload
  FirmwareImages& f = Start({BuildBlock(2, bad, test::Seeds())});
  f.FirmwareIndex = 1;
  f.OpenFile("", 0, 0);
  EXPECT_TRUE(f.LoadError);
  EXPECT_EQ(f.versionLine(), FirmwareImages::kReadError);
  EXPECT_EQ(f.DeviceCode, 0);
}

TEST_F(LoadTest, ASmallerImageShowsNothingOfALargerOneLoadedBefore) {
  const std::vector<std::uint8_t> small =
      test::Payload(500, test::Format3(20, "2.00", "2022-02-02", "K1"), 500 - 64);
  const std::vector<std::uint8_t> module =
      test::Payload(0x8000, test::Format3(40, "1.10", "2010-10-10", "MODULE"), 0x8000 - 64);
  const std::vector<std::uint8_t> resource = BuildResource(module, test::Seeds());
  resources.Add("RXBOOT", resource);
  FirmwareImages& f = Start({BuildBlock(1, small, test::Seeds())});
  f.OpenFile("rxboot", 0x8004, 0);
  ASSERT_FALSE(f.LoadError);
  f.FirmwareIndex = 1;
  f.OpenFile("", 0, 0);
  ASSERT_FALSE(f.LoadError);
  ASSERT_EQ(f.ImageKind, 1);
  for (std::size_t i :
       {std::size_t{500}, std::size_t{501}, std::size_t{0x4000}, std::size_t{0x7FFF}})
    EXPECT_EQ(f.WorkImage.At(i), 0) << i;
  EXPECT_EQ(f.WorkImage.Text(496, 8),
            std::string(small.end() - 4, small.end()) + std::string(4, '\0'));
}

}  // namespace
}  // namespace isp::firmware
