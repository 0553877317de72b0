// The read-back comparison and the protection check of the tool against
// the simulated boot loader's flash, check values and option registers.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim_boot.hpp"

namespace isp::simproof {
namespace {

using devsim::DeviceProfile;

TEST(SimCompareTest, TheDeviceHoldingTheImageIsTheSameAndOneChangedBlockIsNew) {
  struct Case {
    std::uint32_t rawKind;  // one kind per check-value method
    const char* method;
    std::uint32_t changed;  // a block the device holds differently
  };
  const Case cases[] = {
      {0x63C8, "table", 100},
      {0x8004, "checksum pair", 7},
      {0x194B, "rolling value", 49},
  };
  for (const Case& c : cases) {
    SimBoot s(DeviceProfile{.deviceCode = 40, .rawKind = c.rawKind});
    const std::vector<std::uint8_t> image = DemoPayload(c.rawKind, 40, 9, s.pd);
    s.LoadImage(image);
    s.model.LoadFlash(image);
    ASSERT_TRUE(s.Identify());
    s.boot.SessionSetup();

    EXPECT_TRUE(s.boot.Compare_uP("Comparing", false, 0, true)) << c.method;
    EXPECT_EQ(s.status.StatusWord(), "the same") << c.method;
    EXPECT_TRUE(s.boot.Compare_uP("Verifying", true, 0, false)) << c.method;

    std::vector<std::uint8_t> other = image;
    other[std::size_t{c.changed} * 128 + 17] ^= 0x40;
    s.model.LoadFlash(other);
    EXPECT_FALSE(s.boot.Compare_uP("Comparing", false, 0, true)) << c.method;
    EXPECT_EQ(s.status.StatusWord(), "new") << c.method;
    EXPECT_FALSE(s.boot.Compare_uP("Verifying", true, 0, false)) << c.method;
    EXPECT_FALSE(s.ex.StopFlag());
  }
}

TEST(SimCompareTest, ASilentDeviceRestartsTheComparisonUntilStop) {
  SimBoot s(DeviceProfile{.deviceCode = 40, .rawKind = 0x63C8});
  const std::vector<std::uint8_t> image = DemoPayload(0x63C8, 40, 9, s.pd);
  s.LoadImage(image);
  s.model.LoadFlash(image);
  ASSERT_TRUE(s.Identify());
  s.boot.SessionSetup();
  // The device goes silent after the session: every read-back is missing.
  devsim::FaultPlan plan;
  plan.silentAfter = static_cast<std::uint32_t>(s.model.Commands().size());
  s.SetFaults(plan);
  s.onMessages = [&] {
    if (s.CommandsStarting('L').size() >= 12 && !s.ex.StopFlag()) s.ex.StopCommand();
  };

  EXPECT_FALSE(s.boot.Compare_uP("Comparing", false, 0, true));

  EXPECT_TRUE(s.ex.StopFlag());
  EXPECT_EQ(s.LinesStarting("Comparing"), 3);
  // Five tries of block 0 per start, the third start cut short by Stop.
  const auto reads = s.CommandsStarting('L');
  EXPECT_EQ(reads.size(), 12u);
  for (const ByteStr& r : reads) EXPECT_EQ(r, (ByteStr{'L', 0x00, 0x00, 0x00}));
  EXPECT_NE(s.status.StatusWord(), "new");
  EXPECT_NE(s.status.StatusWord(), "the same");
}

// The option block of an STM8 image: 7 bytes from L - 11.
void SetStm8Options(std::vector<std::uint8_t>& image, std::uint32_t rawKind,
                    std::array<std::uint8_t, 7> options) {
  std::copy(options.begin(), options.end(), image.begin() + (rawKind - 11));
}

TEST(SimProtectionTest, EveryResultFromADeviceState) {
  struct Case {
    const char* name;
    DeviceProfile profile;
    bool writeAllowed;
    bool silent;
    int result;
    bool optionLine;
  };
  DeviceProfile stm8 = {.deviceCode = 40, .rawKind = 0x214B, .readProtected = false};
  stm8.stm8Options = {0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  DeviceProfile wordOff = {.deviceCode = 40, .rawKind = 0x3FFC8};
  wordOff.optionWord = {0xA5, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF};  // a fresh part
  const Case cases[] = {
      {"no section", {.deviceCode = 40, .rawKind = 0x8004}, true, false, 0, false},
      {"protected",
       {.deviceCode = 40, .rawKind = 0x100C44, .readProtected = true},
       true,
       false,
       1,
       true},
      {"protected here", {.deviceCode = 40, .rawKind = 0x100C44}, true, false, 1, true},
      {"option word in order", {.deviceCode = 40, .rawKind = 0x3FFC8}, true, false, 1, true},
      {"write not allowed", {.deviceCode = 40, .rawKind = 0x100C44}, false, false, 2, true},
      {"silent", {.deviceCode = 40, .rawKind = 0x3FFC8}, true, true, 2, true},
      {"stm8 must restart", stm8, true, false, 3, true},
      {"option word written", wordOff, true, false, 4, true},
  };
  for (const Case& c : cases) {
    SimBoot s(c.profile);
    std::vector<std::uint8_t> image = DemoPayload(c.profile.rawKind, 40, 4, s.pd);
    if (c.profile.rawKind == 0x214B) SetStm8Options(image, 0x214B, {0x10, 0x22, 0, 0, 0, 0, 0});
    s.LoadImage(image);
    ASSERT_TRUE(s.Identify()) << c.name;
    s.boot.SessionSetup();
    if (c.silent) {
      devsim::FaultPlan plan;
      plan.silentAfter = static_cast<std::uint32_t>(s.model.Commands().size());
      s.SetFaults(plan);
    }

    EXPECT_EQ(s.boot.ProtectionCheck(c.writeAllowed), c.result) << c.name;
    EXPECT_EQ(s.LinesStarting("Option registers") > 0, c.optionLine) << c.name;

    const std::string name = c.name;
    if (name == "protected") {
      EXPECT_TRUE(s.CommandsStarting(0xA5).empty());
    }
    if (name == "protected here" || name == "protected") {
      EXPECT_TRUE(s.model.ReadProtected()) << c.name;
    }
    if (name == "write not allowed") {
      EXPECT_FALSE(s.model.ReadProtected());
      EXPECT_TRUE(s.CommandsStarting(0xA5).empty());
    }
    if (name == "stm8 must restart") {
      // Protected in this call, then the image's options written: the
      // device now holds them, and the user was told to start again.
      EXPECT_EQ(s.model.Stm8Rop(), 0xAA);
      EXPECT_EQ(s.model.Stm8Options()[0], 0x10);
      EXPECT_EQ(s.model.Stm8Options()[1], 0x22);
      ASSERT_EQ(s.ui.messages().size(), 1u);
      EXPECT_EQ(s.ui.messages()[0].text, isp_proto::BootLoader::kUnprotectNotice);
    }
    if (name == "option word written") {
      EXPECT_TRUE(s.boot.RestartMode);
      // The write is not acknowledged: let it reach the device (a wait
      // that reads nothing leaves the in-process line undelivered).
      s.ex.WaitMs(200, false);
      s.backend.Pump();
      EXPECT_EQ(s.model.OptionWord()[0], 0xD9);
      EXPECT_EQ(s.model.SelfRestarts(), 1u);
      EXPECT_EQ(s.model.CurrentState(), devsim::DeviceModel::State::Running);
      EXPECT_TRUE(s.LinesStarting("Restarting") > 0);
    }
    if (name == "option word in order") {
      EXPECT_TRUE(s.CommandsStarting(0xB1).empty());
    }
  }
}

TEST(SimTwoProcessorTest, TheImageIsSplitAtBlock1985AndVerifiedOnBothProcessors) {
  // A boot loader reporting code 241 carries a second processor behind its
  // relay: erase, blank check, write and read-back reach it on route 1.
  SimBoot s(DeviceProfile{.deviceCode = 241, .rawKind = 0x143E44});
  const std::vector<std::uint8_t> image = DemoPayload(0x143E44, 241, 6, s.pd);
  s.LoadImage(image);
  s.model.LoadFlash(DemoPayload(0x143E44, 241, 7, s.pd));
  ASSERT_TRUE(s.Identify());
  ASSERT_TRUE(s.boot.TwoBank());
  isp_proto::IdentAnswer second;
  ASSERT_TRUE(s.boot.IspReadyQuery(second, 1, 3, 48));
  EXPECT_EQ(second.code, 241);

  ASSERT_TRUE(s.boot.Erase());
  EXPECT_EQ(s.boot.BlankCheck(), isp_proto::BlankResult::Blank);
  EXPECT_EQ(s.LinesStarting("Erasing 2/2"), 1);
  EXPECT_EQ(s.LinesStarting("Blank checking 2/2"), 1);
  ASSERT_TRUE(s.boot.WriteBlocks());
  EXPECT_TRUE(s.boot.Compare_uP("Verifying", true, 0, false));
  s.boot.Restart(1);
  EXPECT_FALSE(s.ex.StopFlag());

  // Block 1984 on the first processor at its own address, block 1985 at
  // address 0 of the second one, the last written block at its end.
  const auto f1 = s.model.Flash();
  const auto f2 = s.model.SecondFlash();
  auto holds = [&](std::span<const std::uint8_t> flash, std::size_t at, std::uint32_t block) {
    return std::equal(flash.begin() + static_cast<std::ptrdiff_t>(at),
                      flash.begin() + static_cast<std::ptrdiff_t>(at + 128),
                      image.begin() + std::ptrdiff_t{block} * 128);
  };
  EXPECT_TRUE(holds(f1, 1984 * 128, 1984));
  EXPECT_TRUE(holds(f2, 0, 1985));
  EXPECT_TRUE(holds(f2, (10049 - 1985) * 128, 10049));
  std::size_t writes1 = 0, writes2 = 0;
  for (const ByteStr& c : s.model.Commands()) writes1 += c[0] == '#';
  for (const ByteStr& c : s.model.SecondCommands()) writes2 += c[0] == '#';
  EXPECT_GT(writes1, 0u);
  EXPECT_GT(writes2, 0u);
  EXPECT_LE(writes1, 1985u);
  EXPECT_LE(writes2, 10050u - 1985u);
  // Erased, blank checked and restarted on the second processor too.
  std::size_t erase2 = 0, blank2 = 0, restart2 = 0;
  for (const ByteStr& c : s.model.SecondCommands()) {
    erase2 += c[0] == 'k';
    blank2 += c[0] == 0x95;
    restart2 += c[0] == 0xF4;
  }
  EXPECT_EQ(erase2, 1u);
  EXPECT_EQ(blank2, 1u);
  EXPECT_EQ(restart2, 1u);

  // One block that differs on the second processor fails the verification.
  std::vector<std::uint8_t> whole = image;
  whole[5000 * 128 + 3] ^= 0x01;
  s.model.LoadFlash(whole);
  EXPECT_FALSE(s.boot.Compare_uP("Verifying", true, 0, false));
}

}  // namespace
}  // namespace isp::simproof
