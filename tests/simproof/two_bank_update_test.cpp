// Whole updates of a device with two processors behind one boot loader
// (boot code 241, the image split at block 1985): the encrypted entry and
// the key agreement bring its boot loader up, the first run writes both
// processors and ends with "updated", a second run finds both the same.
#include <gtest/gtest.h>

#include "family_bench.hpp"
#include "sim_boot.hpp"

namespace isp::simproof {
namespace {

std::string ExePath(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "/simproof_" + info->name() + "_" + tag + ".bin";
}

FamilySetup TwoBank(std::uint16_t device) {
  constexpr std::uint32_t kRawKind = 0x143E44;
  FamilySetup s{devsim::DeviceProfile{.deviceCode = device, .rawKind = kRawKind},
                PlainImage(kRawKind)};
  s.profile.recordOffset = CodeRecordOffset(kRawKind);
  // It copies the image into its flash itself after the restart, reports
  // "rdy" at 115200 and starts its boot loader again for the second pass.
  s.profile.selfProgramming = "rdy";
  s.profile.selfProgrammingUs = 6'000'000;
  s.profile.serviceSpeed = 115200;
  s.profile.bootLoaderAfterSelfProgramming = true;
  return s;
}

int Starting(const std::vector<ByteStr>& commands, std::uint8_t first) {
  int n = 0;
  for (const ByteStr& c : commands) n += !c.empty() && c[0] == first;
  return n;
}

TEST(SimTwoBankSessionTest, TheSessionRunsUnscrambledAfterTheEntrysKeyAgreement) {
  // The entry's key agreement leaves scrambling on; the session of a device
  // without link scrambling switches it off, so that a frame relayed to the
  // second processor reaches it as it was built.
  SimBoot s(devsim::DeviceProfile{.deviceCode = 241, .rawKind = 0x143E44});
  s.scrambler.SetScrambleState(0x12345678);
  s.scrambler.SetScrambleOn(true);
  ASSERT_TRUE(s.boot.SessionSetup());
  EXPECT_FALSE(s.scrambler.ScrambleOn());
  isp_proto::IdentAnswer second;
  EXPECT_TRUE(s.boot.IspReadyQuery(second, 1, 3, 9));
  EXPECT_EQ(second.code, 241);
}

TEST(SimTwoBankUpdateTest, BothProcessorsAreWrittenThenTheSecondRunFindsThemTheSame) {
  FamilyBench b(ExePath("241"), TwoBank(241));
  ASSERT_FALSE(b.FlashHoldsImage());

  // The user switches the device on for each start of the program.
  b.model.PowerCycle();
  EXPECT_EQ(b.Run(), app::exit_code::kUpdated) << b.Transcript();
  EXPECT_FALSE(b.timedOut);
  EXPECT_TRUE(b.FlashHoldsImage()) << b.Transcript();
  // The encrypted entry reached the boot loader, which agreed the key.
  EXPECT_EQ(b.model.Agreements(), 2u) << b.Transcript();
  for (const char* line : {"ISP module version 2/2", "Erasing 2/2", "Blank checking 2/2"})
    EXPECT_TRUE(b.HasLine(line)) << line << "\n" << b.Transcript();
  EXPECT_TRUE(b.HasLine(update::UpdateSequence::kSuccess)) << b.Transcript();
  // The blocks from 1985 on went to the second processor, which was
  // restarted on its own.
  const std::vector<ByteStr> second = b.model.SecondCommands();
  EXPECT_GT(Starting(second, '#'), 0);
  EXPECT_EQ(Starting(second, 0xF4), 2);
  const std::size_t secondBefore = second.size();

  b.model.PowerCycle();
  EXPECT_EQ(b.Run(), app::exit_code::kAlreadyEqual) << b.Transcript();
  EXPECT_FALSE(b.timedOut);
  EXPECT_EQ(b.model.Agreements(), 3u);
  EXPECT_EQ(b.CommandsStarting('#'), 0);
  const std::vector<ByteStr> again(
      b.model.SecondCommands().begin() + static_cast<std::ptrdiff_t>(secondBefore),
      b.model.SecondCommands().end());
  EXPECT_EQ(Starting(again, '#'), 0);
  // The comparison read the second processor's blocks there.
  EXPECT_GT(Starting(again, 'L'), 0);
  EXPECT_TRUE(b.HasLine("the same"));
  EXPECT_TRUE(b.FlashHoldsImage());
}

}  // namespace
}  // namespace isp::simproof
