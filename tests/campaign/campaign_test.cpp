// Updates under 1 % character loss and 1 % bit flips on both directions,
// for many seeds: each either ends with exit status 6 and a flash equal to
// the image, or with a failure status; never 5 or 6 with a flash that
// differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "campaign.hpp"

namespace isp::campaign {
namespace {

std::string ExePath() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "/campaign_" + info->name() + ".bin";
}

TEST(FaultCampaignTest, UnderLossAndFlipsAnUpdateIsWrittenOrFailsNeverFalselyClaimed) {
  constexpr std::uint32_t kSeeds = 200;
  unsigned updated = 0;
  unsigned failed = 0;
  for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
    // 1 % lost and 1 % flipped; every fourth run at 0.03 %, where
    // some updates get through.
    const std::uint32_t ppm = seed % 4 == 0 ? 300 : 10'000;
    Plan plan;
    plan.seed = seed;
    plan.fault = Fault::LossAndFlips;
    plan.target = &kTargets[seed % 2];  // the old and the new command set
    plan.faults.seed = seed;
    plan.faults.lossPpm = ppm;
    plan.faults.flipPpm = ppm;
    const Outcome o = RunPlan(plan, ExePath());
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(ppm) + " ppm, exit " +
                 std::to_string(o.code));
    ASSERT_TRUE(o.crash.empty()) << o.crash;
    ASSERT_FALSE(o.stopped);
    if (o.Low() == app::exit_code::kUpdated) {
      EXPECT_TRUE(o.flashEqual);
      ++updated;
    } else {
      // The flash started older than the image: "already equal" is false.
      EXPECT_NE(o.Low(), app::exit_code::kAlreadyEqual);
      EXPECT_GE(o.Low(), app::exit_code::kNoImage);
      EXPECT_LE(o.Low(), app::exit_code::kError);
      ++failed;
    }
  }
  // The faults are strong enough to make some runs fail and weak enough to
  // let others through: both halves of the rule are exercised.
  EXPECT_GT(updated, 0u);
  EXPECT_GT(failed, 0u);
}

TEST(FaultCampaignTest, ACleanLineUpdatesEveryTarget) {
  // The baseline of the campaign: without faults each target ends with its
  // success code, so every failure under faults comes from the faults.
  for (const Target& t : kTargets) {
    Plan plan;
    plan.target = &t;
    const Outcome o = RunPlan(plan, ExePath());
    EXPECT_EQ(o.Wrong(plan), "") << t.name;
    EXPECT_EQ(o.Low(), t.flash == update::bench::Bench::Flash::Same ? app::exit_code::kAlreadyEqual
                                                                    : app::exit_code::kUpdated)
        << t.name;
    EXPECT_TRUE(o.flashEqual) << t.name;
  }
}

TEST(FaultCampaignTest, ACleanBusUpdatesEveryUsbDeviceAndEveryExpanderTarget) {
  for (const UsbTarget& t : kUsbTargets) {
    Plan plan;
    plan.target = nullptr;
    plan.usb = &t;
    const Outcome o = RunPlan(plan, ExePath());
    EXPECT_EQ(o.Wrong(plan), "") << t.name;
    EXPECT_EQ(o.Low(), app::exit_code::kUpdated) << t.name;
    EXPECT_TRUE(o.flashEqual) << t.name;
  }
  for (const ExpanderTarget& t : kExpanderTargets) {
    Plan plan;
    plan.target = nullptr;
    plan.expanders = &t;
    const Outcome o = RunPlan(plan, ExePath());
    EXPECT_EQ(o.Wrong(plan), "") << t.name;
    EXPECT_EQ(o.Low(), app::exit_code::kUpdated) << t.name;
    // Every expander on the bus was chosen and holds its image.
    ASSERT_EQ(o.expanders.size(), t.bus.size()) << t.name;
    for (const Outcome::ExpanderResult& e : o.expanders) {
      EXPECT_TRUE(e.flashEqual) << t.name << " " << e.address;
      EXPECT_TRUE(e.Claimed()) << t.name << " " << e.address;
    }
  }
}

TEST(FaultCampaignTest, AFailingExpanderIsNeverClaimedAndTheOthersKeepTheirResults) {
  // One expander goes silent or loses its power. It is never counted as
  // updated and the update never claims success. A bus-wide update goes on
  // without it once the expanders are prepared (before, it ends: all must
  // take part); after a failed run of the one-by-one update the next
  // chosen expanders are updated, and the update ends with 4.
  struct Case {
    const char* what;
    std::size_t target;
    std::uint16_t victim;
    ExpanderFailure failure;
    unsigned at;
    bool victimHoldsImage;
    std::vector<std::uint16_t> updated;  // the expanders with result 5 or 6
    std::int32_t exit;
  };
  const Case cases[] = {
      {"silent once prepared",
       0,
       17,
       ExpanderFailure::Silent,
       7,
       true,
       {5, 40},
       app::exit_code::kError},
      {"silent when asked to prepare",
       0,
       17,
       ExpanderFailure::Silent,
       6,
       false,
       {},
       app::exit_code::kNoBootLoader},
      {"power lost at the fourth write",
       0,
       17,
       ExpanderFailure::PowerLoss,
       3,
       false,
       {5, 40},
       app::exit_code::kError},
      // The one-by-one update goes on with the next chosen expanders.
      {"the first one silent while it is identified",
       1,
       3,
       ExpanderFailure::Silent,
       12,
       false,
       {20, 700},
       app::exit_code::kError},
      {"the last one loses its power",
       1,
       700,
       ExpanderFailure::PowerLoss,
       3,
       false,
       {3, 20},
       app::exit_code::kError},
      // Its run compared it "the same" and then failed at the restart: the
      // update never reached 700, so it is no success either.
      {"the up-to-date one silent when told to restart",
       1,
       20,
       ExpanderFailure::Silent,
       13,
       true,
       {3},
       app::exit_code::kError},
  };
  for (const Case& c : cases) {
    Plan plan;
    plan.target = nullptr;
    plan.fault =
        c.failure == ExpanderFailure::Silent ? Fault::ExpanderSilent : Fault::ExpanderPowerLoss;
    plan.expanders = &kExpanderTargets[c.target];
    plan.victim = c.victim;
    plan.failure = c.failure;
    plan.failAt = c.at;
    const Outcome o = RunPlan(plan, ExePath());
    SCOPED_TRACE(std::string(c.what) + ": " + plan.Describe());
    EXPECT_EQ(o.Wrong(plan), "");
    EXPECT_EQ(o.Low(), c.exit);
    ASSERT_EQ(o.expanders.size(), plan.expanders->bus.size());
    for (const Outcome::ExpanderResult& e : o.expanders) {
      const bool updated =
          std::find(c.updated.begin(), c.updated.end(), e.address) != c.updated.end();
      EXPECT_EQ(e.Claimed(), updated) << e.address;
      EXPECT_TRUE(e.flashEqual || !updated) << e.address;
      EXPECT_TRUE(e.address != c.victim || e.flashEqual == c.victimHoldsImage);
    }
  }
}

const Target& TargetNamed(const std::string& name) {
  for (const Target& t : kTargets)
    if (name == t.name) return t;
  ADD_FAILURE() << "no target " << name;
  return kTargets[0];
}

TEST(FaultCampaignTest, TheJudgeReadsEveryModuleAndBothProcessorsFlash) {
  // A clean update leaves every module of a panel holding its part; a
  // single module that differs (the last one) makes the image unequal.
  {
    simproof::PanelSetup setup;
    setup.deviceCode = 168;
    setup.parts = 3;
    MultiPartBench b(ExePath(), setup, false);
    ASSERT_EQ(b.Run(), app::exit_code::kUpdated) << b.AllLines();
    ASSERT_TRUE(b.FlashHoldsImage());
    b.panel.LoadFlash(2, simproof::PanelBench::PartData(b.older, 2));
    EXPECT_FALSE(b.FlashHoldsImage());
    b.panel.LoadFlash(2, simproof::PanelBench::PartData(b.image, 2));
    EXPECT_TRUE(b.FlashHoldsImage());
  }
  // One byte of a block that goes to the second processor.
  TwoProcessorBench b(ExePath(), 241, FlashState::Same, false);
  ASSERT_TRUE(b.FlashHoldsImage());
  std::vector<std::uint8_t> changed = b.image.payload;
  changed[std::size_t{2000} * firmware::kBlockSize + 3] ^= 0x40;
  b.model.LoadFlash(changed);
  EXPECT_FALSE(b.FlashHoldsImage());
}

TEST(FaultCampaignTest, ASilentPanelOrDeviceIsNeverClaimed) {
  // Silent from the start, or after some commands: no claim, and no hang
  // beyond the tool's own waits (a CRC-32 panel that never answers is
  // queried until the user switches it on, which Stop ends).
  struct Case {
    const char* target;  // a serial target, or an expander target's name
    bool silent;
    std::optional<std::uint32_t> silentAfter;
    bool userWait;
  };
  const Case cases[] = {
      {"166 kind 2, 2 parts older", true, std::nullopt, true},
      {"168 kind 2, 3 parts older", false, 40, false},
      {"166 kind 2, 2 parts older", false, 300, false},  // while the parts are written
      {"241 two processors older", true, std::nullopt, false},
      {"exp 159 bus-wide", true, std::nullopt, false},
      {"exp 159 bus-wide", false, 100, false},
      {"exp 195/196 one by one", false, 150, false},
  };
  for (const Case& c : cases) {
    Plan plan;
    plan.fault = c.silent ? Fault::SilentDevice : Fault::SilentAfter;
    plan.silentDevice = c.silent;
    plan.faults.silentAfter = c.silentAfter;
    for (const ExpanderTarget& t : kExpanderTargets)
      if (std::string(t.name) == c.target) plan.expanders = &t;
    plan.target = plan.expanders ? nullptr : &TargetNamed(c.target);
    const Outcome o = RunPlan(plan, ExePath());
    SCOPED_TRACE(plan.Describe());
    EXPECT_EQ(o.Wrong(plan), "");
    EXPECT_FALSE(o.Claimed());
    EXPECT_EQ(o.stopped, c.userWait);
    EXPECT_EQ(o.WaitedForUser(plan), c.userWait);
    for (const Outcome::ExpanderResult& e : o.expanders) EXPECT_FALSE(e.Claimed()) << e.address;
  }
}

TEST(FaultCampaignTest, AStoppedSecondPassCountsAsAUserWaitOnlyWhileItAwaitsTheRestart) {
  Plan plan;
  plan.fault = Fault::Noise;
  plan.target = &TargetNamed("241 two processors older");
  struct Case {
    unsigned commands;
    std::vector<std::string> lines;
    bool wrong;
  };
  const Case cases[] = {
      {0, {"Starting ISP mode   ?"}, false},
      {120, {"Comparing      new", "Restarting", "Restarting       ?"}, false},
      {120, {"Comparing      new", "Writing to memory   ?"}, true},
      {120, {"Restarting", "Erasing"}, true},
  };
  for (const Case& c : cases) {
    Outcome o;
    o.code = app::exit_code::kNoBootLoader;
    o.stopped = true;
    o.deviceCommands = c.commands;
    o.lines = c.lines;
    EXPECT_EQ(!o.Wrong(plan).empty(), c.wrong) << c.lines.back();
  }
  // Not for a device that is not entered again by its restart.
  Outcome o;
  o.code = app::exit_code::kNoBootLoader;
  o.stopped = true;
  o.deviceCommands = 120;
  o.lines = {"Restarting       ?"};
  plan.target = &TargetNamed("139 0x8004 bl2.10 older");
  EXPECT_FALSE(o.Wrong(plan).empty());
}

TEST(FaultCampaignTest, AUsbDevicePulledOutOrNeverBackIsNoClaimAndNoHang) {
  struct Case {
    std::size_t target;
    std::optional<std::uint32_t> afterTransfers;
    std::optional<std::uint64_t> atUs;
    bool noReturn;
  };
  const Case cases[] = {
      {0, 100, std::nullopt, false},         {1, std::nullopt, 3'000'000, false},
      {2, 60, std::nullopt, false},          {0, std::nullopt, std::nullopt, true},
      {1, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Plan plan;
    plan.target = nullptr;
    plan.usb = &kUsbTargets[c.target];
    plan.fault = c.noReturn ? Fault::UsbNoReturn : Fault::UsbUnplug;
    plan.usbUnplugAfterTransfers = c.afterTransfers;
    plan.usbUnplugAtUs = c.atUs;
    plan.usbNoReturn = c.noReturn;
    const Outcome o = RunPlan(plan, ExePath());
    SCOPED_TRACE(plan.Describe());
    EXPECT_EQ(o.Wrong(plan), "");
    EXPECT_FALSE(o.Claimed());
    EXPECT_FALSE(o.stopped);
    // The waits for a device that went are bounded by their own time-outs.
    EXPECT_LT(o.virtualMs, 120'000u);
  }
}

TEST(FaultCampaignTest, AVanishedPortEndsTheRunInsteadOfWaitingForStop) {
  // The adapter goes away during the verification (the comparison would
  // restart without end) and while the tool waits for a device's USB-serial
  // port to come back after its restart (the wait's time-out must fire).
  struct Case {
    const char* target;
    std::uint64_t unplugAtUs;
    const char* line;  // a status line the run must leave
  };
  const Case cases[] = {
      {"139 0x1E004 bl5.10 older", 15'896'000, "port gone"},
      {"139 0x73C4 stm32 erased", 4'077'000, "port gone"},
      {"116 0x8004 fixed command", 6'843'000, "Waiting for end of programming"},
  };
  for (const Case& c : cases) {
    Plan plan;
    plan.fault = Fault::PortVanishes;
    for (const Target& t : kTargets)
      if (std::string(t.name) == c.target) plan.target = &t;
    ASSERT_EQ(std::string(plan.target->name), c.target);
    plan.faults.unplugAtUs = c.unplugAtUs;
    const Outcome o = RunPlan(plan, ExePath());
    SCOPED_TRACE(plan.Describe());
    EXPECT_FALSE(o.stopped);
    EXPECT_EQ(o.Wrong(plan), "");
    EXPECT_EQ(o.Low(), app::exit_code::kError);
    bool found = false;
    for (const std::string& l : o.lines) found = found || l.find(c.line) != std::string::npos;
    EXPECT_TRUE(found) << c.line;
  }
}

TEST(FaultCampaignTest, TheFlashCountsAsEqualWhenEveryWrittenBlockHoldsTheImage) {
  // The blocks the update writes decide: an STM8 image's first 20 blocks and
  // the blocks after a table kind's end are never written.
  struct Case {
    std::uint32_t rawKind;
    std::uint32_t changedBlock;  // flash block made to differ
    bool equal;
  };
  const Case cases[] = {
      {0x8004, 0, false},  {0x8004, 255, false}, {0x214B, 0, true},    {0x214B, 19, true},
      {0x214B, 20, false}, {0x214B, 63, false},  {0xE744, 447, false}, {0xE744, 448, true},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> image(c.rawKind - 4);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> flash = image;
    flash[std::size_t{c.changedBlock} * firmware::kBlockSize + 5] ^= 0x10;
    EXPECT_EQ(WrittenBlocksEqual(flash, image, c.rawKind, 139), c.equal)
        << std::hex << c.rawKind << " block " << std::dec << c.changedBlock;
  }
  // A flash shorter than the written range does not hold the image.
  const std::vector<std::uint8_t> image(0x8000, 0x5A);
  const std::vector<std::uint8_t> shorter(image.begin(), image.end() - 128);
  EXPECT_FALSE(WrittenBlocksEqual(shorter, image, 0x8004, 139));
}

TEST(FaultCampaignTest, AClaimWithAFlashThatDiffersIsAWrongOutcome) {
  // The campaign's judge itself: the cases it must flag.
  Plan loss = MakePlan(1);
  ASSERT_EQ(loss.fault, Fault::Loss);
  struct Case {
    std::int32_t code;
    bool flashEqual;
    bool stopped;
    bool wrong;
  };
  const Case cases[] = {
      {app::exit_code::kUpdated, true, false, false},
      {app::exit_code::kUpdated, false, false, true},
      {app::exit_code::kAlreadyEqual + 256 * 'W', false, false, true},
      {app::exit_code::kError, false, false, false},
      {app::exit_code::kNoBootLoader, true, false, false},
      {app::exit_code::kError, false, true, true},
      {app::exit_code::kNothingFailed, false, false, true},
      {app::exit_code::kUpdated, true, true, true},
  };
  for (const Case& c : cases) {
    Outcome o;
    o.code = c.code;
    o.flashEqual = c.flashEqual;
    o.stopped = c.stopped;
    EXPECT_EQ(!o.Wrong(loss).empty(), c.wrong) << c.code << " " << c.flashEqual;
  }
  Outcome failedClean;
  failedClean.code = app::exit_code::kError;
  EXPECT_FALSE(failedClean.Wrong(MakePlan(0)).empty());  // seed 0: no fault

  // Stopped at the deadline: a hang, unless the device's entry waits for the
  // user's power cycle and its boot loader never answered.
  Plan silent = MakePlan(5);
  ASSERT_EQ(silent.fault, Fault::SilentDevice);
  Outcome stopped;
  stopped.code = app::exit_code::kNoBootLoader;
  stopped.stopped = true;
  EXPECT_FALSE(stopped.Wrong(silent).empty());
  silent.target = &kTargets[4];
  ASSERT_TRUE(silent.target->waitsForUser);
  EXPECT_EQ(stopped.Wrong(silent), "");
  stopped.deviceCommands = 3;
  EXPECT_FALSE(stopped.Wrong(silent).empty());
}

TEST(FaultCampaignTest, AnExpanderClaimNeedsEveryChosenExpanderUpdatedWithItsImage) {
  Plan plan;
  plan.target = nullptr;
  plan.expanders = &kExpanderTargets[0];
  plan.fault = Fault::ExpanderSilent;
  using R = Outcome::ExpanderResult;
  struct Case {
    const char* what;
    std::int32_t code;
    std::vector<R> expanders;
    bool wrong;
  };
  const Case cases[] = {
      {"all updated", 6, {{5, 6, true}, {17, 5, true}}, false},
      {"one not updated, error exit", 4, {{5, 6, true}, {17, 4, false}}, false},
      {"one not updated, yet exit 6", 6, {{5, 6, true}, {17, 4, false}}, true},
      {"an error result on an equal flash, yet exit 6", 6, {{5, 6, true}, {17, 4, true}}, true},
      {"updated but the flash differs", 4, {{5, 6, false}, {17, 4, false}}, true},
      {"the same but the flash differs", 4, {{5, 5, false}}, true},
      {"exit 6 with nothing chosen", 6, {}, true},
  };
  for (const Case& c : cases) {
    Outcome o;
    o.code = c.code;
    o.expanders = c.expanders;
    o.flashEqual = !c.expanders.empty() && std::all_of(c.expanders.begin(), c.expanders.end(),
                                                       [](const R& e) { return e.flashEqual; });
    EXPECT_EQ(!o.Wrong(plan).empty(), c.wrong) << c.what << ": " << o.Wrong(plan);
  }
}

TEST(FaultCampaignTest, AStopInTheRestartingComparisonCountsOnlyForADeviceThatFellSilent) {
  // The comparison restarts until the user stops when the device no longer
  // answers; any other stopped run is a hang.
  const std::vector<std::string> restarting{"Programming                ok", "Verifying    0%",
                                            "Verifying    0%", "Verifying    0%", "      ?"};
  Plan silentAfter = MakePlan(6);
  ASSERT_EQ(silentAfter.fault, Fault::SilentAfter);
  const Plan loss = MakePlan(1);
  struct Case {
    const Plan* plan;
    std::vector<std::string> lines;
    bool wrong;
  };
  const Case cases[] = {
      {&silentAfter, restarting, false},
      {&loss, restarting, true},  // the device still answers
      {&silentAfter, {"Verifying    0%", "Verifying    0%", "      ?"}, true},  // two tries
      {&silentAfter, {"Verifying    0%", "Verifying    0%", "Verifying 0%", "Erasing"}, true},
  };
  for (const Case& c : cases) {
    Outcome o;
    o.code = app::exit_code::kError;
    o.stopped = true;
    o.lines = c.lines;
    EXPECT_EQ(!o.Wrong(*c.plan).empty(), c.wrong) << c.plan->Describe() << ", " << c.lines.back();
  }
}

}  // namespace
}  // namespace isp::campaign
