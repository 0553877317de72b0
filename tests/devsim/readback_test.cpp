/*
 * Reads 128-byte flash blocks back from the simulated device and compares its four-byte answers
 * with values worked out on the test side. The first test loads a made-up image, asks for one
 * block with 'L' and again with 'C', and picks the expected value by raw kind: a pair folded over
 * the block, a word kept in a table inside the image, or a rolling value. The second changes a
 * block over the link and folds the same bytes itself.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/wrap.hpp"
#include "firmware/check_values.hpp"
#include "firmware/image_layout.hpp"
#include "sim_harness.hpp"

namespace isp::devsim::test {
namespace {

std::vector<std::uint8_t> PseudoImage(std::uint32_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> image(length);
  // Seed 0 starts from 1; a zero state would stay zero through the shifts and give an all-zero
  // image.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : image) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return image;
}

// The rolling value of the smallest STM8 kind, written out from its
// definition.
std::uint32_t Rolling(std::uint32_t v, std::span<const std::uint8_t> block) {
  // Each step works on the result of the one before, so their order matters. From 0x8A80 with a
  // zero first byte, the masked bits 0x0A80 become 0x0150, the exclusive or gives 0x8BD0 and the
  // rotation 0x117A0.
  for (std::uint32_t k = 0; k < 128; ++k) {
    v += block[k];
    v ^= (v & 0x7F80) >> 3;
    v += k % 7;
    v = (v << 1) | (v >> 31);
  }
  return v;
}

enum class Expect { Pair, Table, Rolling };

TEST(DevsimReadBackTest, BlockAnswersAreWhatTheToolComparesWith) {
  struct Case {
    std::uint32_t rawKind;
    std::uint32_t block;
    std::vector<std::uint8_t> address;  // after the command letter
    std::uint32_t deviceAddress;
    Expect expect;
    std::uint32_t tableOffset;
  };
  // Pair kinds take the address low byte first, so 0x80 0x7F is 0x7F80; the others take it high
  // byte first.
  const Case cases[] = {
      {0x8004, 0, {0x00, 0x00}, 0x0000, Expect::Pair, 0},
      {0x8004, 255, {0x80, 0x7F}, 0x7F80, Expect::Pair, 0},
      {0x1E004, 959, {0x80, 0xDF, 0x01}, 0x1DF80, Expect::Pair, 0},
      {0x7004, 2, {0x00, 0x81}, 0x8100, Expect::Pair, 0},
      {0x63C8, 0, {0x00, 0x00, 0x00}, 0x0000, Expect::Table, 0x6080},
      {0x63C8, 191, {0x00, 0x5F, 0x80}, 0x5F80, Expect::Table, 0x6080},
      {0x2188B, 1030, {0x00, 0x43, 0x00}, 0x4300, Expect::Table, 0x20800},
      {0x194B, 7, {0x00, 0x8A, 0x80}, 0x8A80, Expect::Rolling, 0},
  };
  const auto params = firmware::ReadbackParams::Load(ProductData::Embedded());
  for (const Case& c : cases) {
    // The raw kind is also the image length, and each block and table entry of the cases ends
    // inside it.
    std::vector<std::uint8_t> image = PseudoImage(c.rawKind, c.rawKind ^ c.block);
    const auto block = std::span(image).subspan(c.block * 128, 128);
    std::uint32_t tableValue = 0;
    if (c.expect == Expect::Table) {
      // What the packer stores: the value of block i at the table offset + 4i.
      tableValue = firmware::BlockCheckValue(params, c.deviceAddress, block);
      // Stored low byte first: the entry of block 191 starts at 0x6080 + 764 = 0x637C. The answer
      // carries it high byte first.
      for (int k = 0; k < 4; ++k)
        image[c.tableOffset + 4 * c.block + k] = static_cast<std::uint8_t>(tableValue >> (8 * k));
    }
    SimLink sim(DeviceProfile{.deviceCode = 40, .rawKind = c.rawKind});
    sim.device.LoadFlash(image);
    ASSERT_TRUE(sim.SessionSetup());
    ByteStr query;
    query.push_back('L');
    query.Append(std::span<const std::uint8_t>(c.address));
    sim.Send(query);
    const std::string a = sim.Collect(1200, 4);
    ASSERT_EQ(a.size(), 4u) << std::hex << c.rawKind << " block " << std::dec << c.block;
    auto b = [&](int i) { return static_cast<std::uint8_t>(a[static_cast<std::size_t>(i)]); };
    switch (c.expect) {
      case Expect::Pair: {
        link::Pair p{0x9B, 0x45};
        for (std::uint8_t x : block) p = link::PairStep(p, x);
        EXPECT_EQ(b(0), p.c1) << std::hex << c.rawKind;
        EXPECT_EQ(b(1), p.c2) << std::hex << c.rawKind;
        break;
      }
      case Expect::Table:
        for (int k = 0; k < 4; ++k)
          EXPECT_EQ(b(k), image[c.tableOffset + 4 * c.block + 3 - k]) << std::hex << c.rawKind;
        break;
      case Expect::Rolling: {
        const std::uint32_t v = Rolling(c.deviceAddress, block);
        EXPECT_EQ(b(0), static_cast<std::uint8_t>(v >> 24));
        EXPECT_EQ(b(3), static_cast<std::uint8_t>(v));
        break;
      }
    }
    // The verify letter reads the same value.
    query[0] = 'C';
    sim.Send(query);
    EXPECT_EQ(sim.Collect(1200, 4), a);
  }
}

TEST(DevsimReadBackTest, AWrittenBlockReadsBackAndAnErasedOneDiffers) {
  SimLink sim(DeviceProfile{.deviceCode = 40, .rawKind = 0x8004});
  ASSERT_TRUE(sim.SessionSetup());
  const ByteStr read{'L', 0x00, 0x01};  // block 2
  sim.Send(read);
  const std::string erased = sim.Collect(1200, 4);
  // The block holds the bytes 0x40 to 0xBF, the same run that is folded below.
  sim.Send(Block('#', std::vector<std::uint8_t>{0x00, 0x01}, 0x40));
  ASSERT_EQ(sim.Collect(1200, 1), "+");
  sim.Send(read);
  const std::string written = sim.Collect(1200, 4);
  ASSERT_EQ(written.size(), 4u);
  EXPECT_NE(written, erased);
  link::Pair p{0x9B, 0x45};
  for (int i = 0; i < 128; ++i) p = link::PairStep(p, static_cast<std::uint8_t>(0x40 + i));
  EXPECT_EQ(static_cast<std::uint8_t>(written[0]), p.c1);
  EXPECT_EQ(static_cast<std::uint8_t>(written[1]), p.c2);
  // No answer for an address outside the flash.
  sim.Send(ByteStr{'L', 0x00, 0x90});
  EXPECT_EQ(sim.Collect(1200), "");
}

}  // namespace
}  // namespace isp::devsim::test
