// Whole updates of the device families through the update sequence against
// the simulated device: the first run writes the image and ends with
// "updated", a second run finds the same image and writes nothing.
#include <gtest/gtest.h>

#include <functional>

#include "family_bench.hpp"

namespace isp::simproof {
namespace {

std::string ExePath(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "/simproof_" + info->name() + "_" + tag + ".bin";
}

struct Family {
  const char* name;
  FamilySetup setup;
  // The run ends on the success line (a self-programming device that its
  // second pass finds ready ends on "Waiting for end of programming").
  bool successLine = true;
};

// A plain image of a raw kind for a device.
FamilySetup Plain(std::uint16_t device, std::uint32_t rawKind) {
  FamilySetup s{devsim::DeviceProfile{.deviceCode = device, .rawKind = rawKind},
                PlainImage(rawKind)};
  s.profile.recordOffset = CodeRecordOffset(rawKind);
  return s;
}

// `beforeEach` prepares the device for each run (a user who switches it on).
// `afterFirst` checks what the first run left.
void RunTwice(const Family& f, const std::function<void(FamilyBench&)>& beforeEach = {},
              const std::function<void(FamilyBench&)>& afterFirst = {}) {
  FamilyBench b(ExePath(f.name), f.setup);
  ASSERT_FALSE(b.FlashHoldsImage()) << f.name;

  if (beforeEach) beforeEach(b);
  const std::int32_t first = b.Run();
  EXPECT_EQ(first, app::exit_code::kUpdated) << f.name << "\n" << b.Transcript();
  EXPECT_TRUE(b.FlashHoldsImage()) << f.name;
  EXPECT_EQ(b.HasLine(update::UpdateSequence::kSuccess), f.successLine) << f.name << "\n"
                                                                        << b.Transcript();
  EXPECT_GT(b.CommandsStarting(b.model.ModuleVersion() >= "500" ? 0x83 : '#'), 0) << f.name;

  if (afterFirst) afterFirst(b);
  if (beforeEach) beforeEach(b);
  const std::int32_t second = b.Run();
  EXPECT_EQ(second, app::exit_code::kAlreadyEqual) << f.name << "\n" << b.Transcript();
  EXPECT_EQ(b.CommandsStarting('#'), 0) << f.name;
  EXPECT_EQ(b.CommandsStarting(0x83), 0) << f.name;
  EXPECT_TRUE(b.HasLine("the same")) << f.name;
  EXPECT_FALSE(b.timedOut) << f.name;
}

TEST(SimFamilyUpdateTest, Stm32TableKind) {
  RunTwice({"stm32", Plain(139, 0x3DE44)});
}

TEST(SimFamilyUpdateTest, Stm8Kind) {
  RunTwice({"stm8", Plain(139, 0x214B)});
}

TEST(SimFamilyUpdateTest, Stm32KindWithReadOutProtection) {
  // A part without read-out protection: the cycle protects it first.
  FamilySetup setup = Plain(139, 0x103E44);
  setup.profile.readProtected = false;
  RunTwice({"stm32-protected", setup}, {}, [](FamilyBench& b) {
    EXPECT_TRUE(b.model.ReadProtected());
    EXPECT_EQ(b.CommandsStarting(0xA5), 1);
    EXPECT_TRUE(b.HasLine("Option registers"));
  });
}

TEST(SimFamilyUpdateTest, SelfProgrammingDeviceInItsSecondPass) {
  // Device 102 copies the image into its flash after the restart and
  // reports "run"; the user starts it by a restart for each run.
  FamilySetup setup = Plain(102, 0x8004);
  RunTwice({"self-programming", setup, false}, [](FamilyBench& b) {
    b.device.doneText = "..run";
    b.model.UserStartsBootLoader(b.backend.NowUs() + 2'000'000, /*restart=*/true);
  });
}

TEST(SimFamilyUpdateTest, SelfProgrammingDeviceIsAwaitedInTheSecondPassAfterTheWrite) {
  FamilyBench b(ExePath("pass"), Plain(102, 0x8004));
  b.device.doneText = "..run";
  b.model.UserStartsBootLoader(b.backend.NowUs() + 2'000'000, /*restart=*/true);

  EXPECT_EQ(b.Run(), app::exit_code::kUpdated) << b.Transcript();

  EXPECT_TRUE(b.sequence->SecondPass);
  const std::vector<std::string> lines = b.Lines();
  ASSERT_FALSE(lines.empty());
  // The wait comes after the restart that started the copying.
  EXPECT_EQ(lines.back().rfind("Waiting for end of programming", 0), 0u) << b.Transcript();
  EXPECT_TRUE(b.HasLine("Writing to memory"));
}

}  // namespace
}  // namespace isp::simproof
