// The automatic modes end to end: no version-rule question is asked, and
// the run asks the program to end also when it stops early.
#include <gtest/gtest.h>

#include "family_bench.hpp"

namespace isp::simproof {
namespace {

std::string ExePath(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "/simproof_" + info->name() + "_" + tag + ".bin";
}

FamilySetup Module(std::vector<std::string> params) {
  return FamilySetup{devsim::DeviceProfile{.deviceCode = 139, .rawKind = 0x8004},
                     PlainImage(0x8004), std::move(params)};
}

TEST(SimAutomaticModeTest, NewerFirmwareInTheDeviceIsOverwrittenWithoutAQuestion) {
  struct Case {
    const char* mode;  // empty: an attended run
    bool asks;
  };
  for (const Case& c : {Case{"AUTO", false}, Case{"FULLAUTO", false}, Case{"", true}}) {
    std::vector<std::string> params{bench::kPort};
    if (*c.mode != '\0') params.emplace_back(c.mode);
    FamilyBench b(ExePath(*c.mode ? c.mode : "attended"), Module(params));
    // The device holds a newer build than the file.
    b.model.LoadFlash(b.Build("1.30", 9).payload);

    const std::int32_t code = b.Run();

    EXPECT_TRUE(b.HasLine("Firmware version in hardware")) << c.mode;
    if (c.asks) {
      // The attended run asks, and the safe answer "No" keeps the newer firmware.
      EXPECT_FALSE(b.ui->messages().empty());
      EXPECT_NE(code, app::exit_code::kUpdated);
      EXPECT_FALSE(b.FlashHoldsImage());
      EXPECT_FALSE(b.app->state().QuitWhenDone);
    } else {
      EXPECT_TRUE(b.ui->messages().empty()) << c.mode << ": " << b.ui->messages()[0].text;
      EXPECT_EQ(code, app::exit_code::kUpdated) << c.mode << "\n" << b.Transcript();
      EXPECT_TRUE(b.FlashHoldsImage()) << c.mode;
      EXPECT_TRUE(b.app->state().QuitWhenDone) << c.mode;
      EXPECT_TRUE(b.ui->TerminationRequested()) << c.mode;
    }
  }
}

TEST(SimAutomaticModeTest, ARunThatEndsEarlyStillEndsTheProgram) {
  for (const char* mode : {"AUTO", "FULLAUTO", "AUTODEFAULT"}) {
    FamilyBench b(ExePath(mode), Module({bench::kPort, mode}));
    // The boot loader is entered but never tells its identity.
    devsim::FaultPlan plan;
    plan.ignoreCommand = 'Y';
    plan.ignoreCount = 100000;
    b.model.SetFaults(plan);

    const std::int32_t code = b.Run();

    EXPECT_TRUE(b.app->state().IspReached) << mode;
    EXPECT_TRUE(b.HasLine("ISP module version")) << mode;
    EXPECT_NE(code, app::exit_code::kUpdated) << mode;
    EXPECT_NE(code, app::exit_code::kAlreadyEqual) << mode;
    EXPECT_EQ(b.CommandsStarting('#'), 0) << mode;
    EXPECT_TRUE(b.app->state().QuitWhenDone) << mode << "\n" << b.Transcript();
    EXPECT_TRUE(b.ui->TerminationRequested()) << mode;
    EXPECT_FALSE(b.timedOut) << mode;
    EXPECT_TRUE(b.ui->messages().empty()) << mode;
  }
}

}  // namespace
}  // namespace isp::simproof
