/*
 * Exercises the option-byte commands on devices with and without stored complements: '5' reads the
 * protection and option bytes, '4' writes the protection and '3' writes the options. Writes need
 * both key commands acknowledged first, so the tests send those and then read everything back
 * through ExpectOptionAnswer or look into the device model.
 */
#include <gtest/gtest.h>

#include "sim_harness.hpp"

namespace isp::devsim::test {
namespace {

std::uint8_t At(const std::string& s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// The "5" answer: the protection byte, the option bytes (each with its
// complement on STM8S), and the pair from 0x9B 0x45 over all of them.
void ExpectOptionAnswer(const std::string& a, bool isL, std::uint8_t rop,
                        const std::array<std::uint8_t, 7>& options) {
  // One protection byte, seven options and two pair bytes make 10; seven complements more make 17.
  // A wrong size leaves only this helper, and the caller goes on.
  ASSERT_EQ(a.size(), isL ? 10u : 17u);
  EXPECT_EQ(At(a, 0), rop);
  for (std::size_t i = 0; i < 7; ++i) {
    if (isL) {
      EXPECT_EQ(At(a, 1 + i), options[i]);
    } else {
      EXPECT_EQ(At(a, 1 + 2 * i), options[i]);
      EXPECT_EQ(At(a, 2 + 2 * i), static_cast<std::uint8_t>(~options[i]));
    }
  }
  link::Pair p{0x9B, 0x45};
  // The last two bytes are the pair itself and stay out of the fold.
  for (std::size_t i = 0; i + 2 < a.size(); ++i) p = link::PairStep(p, At(a, i));
  EXPECT_EQ(At(a, a.size() - 2), p.c1);
  EXPECT_EQ(At(a, a.size() - 1), p.c2);
}

TEST(DevsimStm8Test, OptionReadProtectionAndOptionWrite) {
  struct Case {
    std::uint32_t rawKind;
    bool isL;
    ByteStr key1, key2;
    // The two kinds use opposite values: 0xAA reads as unprotected on the first, while on the
    // second it is what turns protection on.
    std::uint8_t unprotectedRop, protectWrite;
  };
  const Case cases[] = {
      {0x844B, true, ByteStr{0x31, 0x50, 0x53, 0xAE, 0x50, 0x53, 0x56},
       ByteStr{0x31, 0x50, 0x52, 0x56, 0x50, 0x52, 0xAE}, 0xAA, 0x00},
      {0x2188B, false, ByteStr{0x31, 0x50, 0x64, 0xAE, 0x50, 0x64, 0x56},
       ByteStr{0x31, 0x50, 0x62, 0x56, 0x50, 0x62, 0xAE}, 0x00, 0xAA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rawKind);
    DeviceProfile p{.deviceCode = 40, .rawKind = c.rawKind};
    p.stm8Options = {1, 2, 3, 4, 5, 6, 7};
    SimLink sim(p);
    ASSERT_TRUE(sim.SessionSetup());
    sim.Send(ByteStr("5"));
    ExpectOptionAnswer(sim.Collect(1200, c.isL ? 10 : 17), c.isL, c.unprotectedRop, p.stm8Options);

    // Protection and option writes need the two key commands first.
    sim.Send(ByteStr{'4', c.protectWrite});
    EXPECT_EQ(sim.Collect(1200, 1), "-");
    // Attempt 1 is required, since a retry would set the session up again and hide a lost answer.
    ASSERT_EQ(sim.SendAcked(c.key1), 1);
    ASSERT_EQ(sim.SendAcked(c.key2), 1);
    EXPECT_TRUE(sim.device.Stm8OptionsUnlocked());
    ASSERT_EQ(sim.SendAcked(ByteStr{'4', c.protectWrite}), 1);

    const std::array<std::uint8_t, 7> next{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    ByteStr write{'3'};
    for (std::uint8_t o : next) {
      write.push_back(o);
      if (!c.isL) write.push_back(static_cast<std::uint8_t>(~o));
    }
    ASSERT_EQ(sim.SendAcked(write), 1);
    sim.Send(ByteStr("5"));
    ExpectOptionAnswer(sim.Collect(1200, c.isL ? 10 : 17), c.isL, c.protectWrite, next);
    ASSERT_EQ(sim.SendAcked(ByteStr("2")), 1);
  }
}

TEST(DevsimStm8Test, AnOptionByteWithoutItsComplementIsRefused) {
  SimLink sim(DeviceProfile{.deviceCode = 40, .rawKind = 0x214B});
  ASSERT_EQ(sim.SendAcked(ByteStr{0x31, 0x50, 0x64, 0xAE, 0x50, 0x64, 0x56}), 1);
  ASSERT_EQ(sim.SendAcked(ByteStr{0x31, 0x50, 0x62, 0x56, 0x50, 0x62, 0xAE}), 1);
  ByteStr write{'3'};
  for (int i = 0; i < 7; ++i) {
    write.push_back(0x11);
    // The fourth option comes with 0x11 where its complement 0xEE belongs.
    write.push_back(i == 3 ? 0x11 : 0xEE);
  }
  sim.Send(write);
  EXPECT_EQ(sim.Collect(1200, 1), "-");
  EXPECT_EQ(sim.device.Stm8Options()[3], 0x00);
}

}  // namespace
}  // namespace isp::devsim::test
