// The update sequence end to end: the shell's unattended start-up runs one
// update of a simulated device over the in-process serial line, on the
// virtual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "bench.hpp"

namespace isp::update::test {
namespace {

using bench::Bench;

std::string ExePath() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "/sequence_" + info->name() + ".bin";
}

constexpr std::uint8_t kWriteBlock = '#';  // boot loaders below version 5.00
constexpr std::uint8_t kErase = 'k';
constexpr std::uint8_t kBlankCheck = 0x95;

TEST(UpdateSequenceTest, ADeviceWithOtherFirmwareIsWrittenVerifiedAndReportsUpdated) {
  Bench b(ExePath(), Bench::Flash::Older);
  ASSERT_FALSE(b.FlashHoldsImage());

  const std::int32_t code = b.Run();

  EXPECT_EQ(code, app::exit_code::kUpdated);  // no region read: letter 0
  EXPECT_TRUE(b.FlashHoldsImage());
  EXPECT_GT(b.CommandsStarting(kErase), 0);
  EXPECT_EQ(b.CommandsStarting(kBlankCheck), 1);
  EXPECT_GT(b.CommandsStarting(kWriteBlock), 0);
  EXPECT_TRUE(b.HasLine(UpdateSequence::kSuccess));
  EXPECT_TRUE(b.HasLine("Verifying"));
  EXPECT_TRUE(b.HasLine("Restarting"));
  EXPECT_EQ(b.model.Restarts(), 1u);
  EXPECT_TRUE(b.app->state().IspReached);
  EXPECT_TRUE(b.app->state().QuitWhenDone);
  EXPECT_TRUE(b.ui.TerminationRequested());
}

TEST(UpdateSequenceTest, AnUnattendedRunGivesUpWhenTheIdentificationNeverComes) {
  // The boot loader answers everything but its identification block: an
  // attended run would ask again until the user stops; an unattended one
  // must end, as a failure, without touching the flash.
  Bench b(ExePath(), Bench::Flash::Older);
  b.device.answersIdBlock = false;

  const std::int32_t code = b.Run();

  // The run ends before the programming cycle, where the exit code still
  // holds the entry's value: a failure code, never 5 or 6.
  EXPECT_EQ(code & 0xFF, app::exit_code::kNoBootLoader);
  EXPECT_TRUE(b.HasLine("Firmware version in hardware"));
  EXPECT_EQ(b.CommandsStarting(kErase), 0);
  EXPECT_EQ(b.CommandsStarting(kWriteBlock), 0);
  EXPECT_FALSE(b.HasLine(UpdateSequence::kSuccess));
  EXPECT_LT(b.clock.NowMs(), 120'000u);
}

TEST(UpdateSequenceTest, ADeviceThatHoldsTheImageIsComparedAndNotWritten) {
  Bench b(ExePath(), Bench::Flash::Same);

  const std::int32_t code = b.Run();

  EXPECT_EQ(code, app::exit_code::kAlreadyEqual);
  EXPECT_TRUE(b.FlashHoldsImage());
  EXPECT_EQ(b.CommandsStarting(kErase), 0);
  EXPECT_EQ(b.CommandsStarting(kWriteBlock), 0);
  EXPECT_TRUE(b.HasLine("Comparing"));
  EXPECT_FALSE(b.HasLine(UpdateSequence::kSuccess));
  // The device is restarted all the same.
  EXPECT_EQ(b.model.Restarts(), 1u);
}

TEST(UpdateSequenceTest, ASilentDeviceEndsTheRunWithTheEntryExitCode) {
  // The device answers nothing at all (powered off, cable unplugged).
  Bench b(ExePath(), Bench::Flash::Older, /*silent=*/true);
  const std::uint64_t start = b.clock.NowMs();

  const std::int32_t code = b.Run();

  EXPECT_EQ(code, app::exit_code::kNoBootLoader);
  EXPECT_FALSE(b.app->state().IspReached);
  EXPECT_TRUE(b.model.Commands().empty());
  // It gave up within the readiness wait, not after a long hang.
  EXPECT_LT(b.clock.NowMs() - start, 10'000u);
  EXPECT_EQ(b.app->status().StatusWord(), "?");
}

TEST(UpdateSequenceTest, StopDuringTheWriteEndsTheRunAsAUserStop) {
  Bench b(ExePath(), Bench::Flash::Older);
  bool pressed = false;
  b.ui.OnProcessMessages([&] {
    if (!pressed && b.CommandsStarting(kWriteBlock) >= 20) {
      pressed = true;
      b.app->form().IstopClick();
    }
  });

  const std::int32_t code = b.Run();

  ASSERT_TRUE(pressed);
  EXPECT_EQ(code, app::exit_code::kError);
  EXPECT_EQ(b.recorder->runs, 1);
  EXPECT_TRUE(b.recorder->userStopped);
  EXPECT_FALSE(b.FlashHoldsImage());
  EXPECT_FALSE(b.HasLine(UpdateSequence::kSuccess));
  // Nothing was sent after the stop: no restart, no second attempt.
  EXPECT_EQ(b.model.Restarts(), 0u);
  EXPECT_EQ(b.CommandsStarting(kBlankCheck), 1);
}

TEST(UpdateSequenceTest, TheRegionLetterTravelsInTheSecondByteOfTheExitCode) {
  struct Case {
    Bench::Flash flash;
    std::int32_t result;
  };
  for (const Case& c : {Case{Bench::Flash::Older, app::exit_code::kUpdated},
                        Case{Bench::Flash::Same, app::exit_code::kAlreadyEqual}}) {
    Bench b(ExePath(), c.flash);
    // The region steps report the "W" region.
    b.sequence->regionSteps = [](std::string& text, std::uint32_t& letter) {
      text = "0100000000000000 = W";
      letter = 'W';
      return true;
    };
    EXPECT_EQ(b.Run(), c.result + 256 * 'W');
    EXPECT_TRUE(b.HasLine("2.10 / 0100000000000000 = W"));
    EXPECT_TRUE(b.FlashHoldsImage());
  }
}

TEST(UpdateSequenceTest, ModulesFromVersion5ReportTheirRegion) {
  struct Case {
    std::array<std::uint8_t, 8> bytes;
    const char* shown;  // the module line's result
    std::uint32_t letter;
  };
  const Case cases[] = {
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "5.10 / 0100000000000000 = W", 'W'},
      {{0x00, 0x00, 0xFC, 0xFF, 0x07, 0, 0, 0}, "5.10 / 0000FCFF07000000 = G", 'G'},
      {{0x12, 0x34, 0, 0, 0, 0, 0, 0}, "5.10 / 1234000000000000", '?'},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "5.10", 0},
  };
  for (const Case& c : cases) {
    devsim::DeviceProfile profile = Bench::Profile();
    profile.version = "5.10";
    profile.region = c.bytes;
    Bench b(ExePath(), Bench::Flash::Older, false, profile);
    EXPECT_EQ(b.Run(), app::exit_code::kUpdated + static_cast<std::int32_t>(256 * c.letter))
        << c.shown;
    bool found = false;
    for (const std::string& l : b.Lines())
      found = found ||
              (l.rfind("ISP module version", 0) == 0 && l.size() >= std::string(c.shown).size() &&
               l.compare(l.size() - std::string(c.shown).size(), std::string::npos, c.shown) == 0);
    EXPECT_TRUE(found) << c.shown;
    EXPECT_TRUE(b.FlashHoldsImage()) << c.shown;
  }
}

TEST(UpdateSequenceTest, ASelfProgrammingDeviceIsAwaitedInTheSecondPass) {
  // Device 102 copies the written image into its flash after the restart
  // and reports "run" when it has finished; it is entered by a restart.
  devsim::DeviceProfile profile = Bench::Profile();
  profile.deviceCode = 102;
  Bench b(ExePath(), Bench::Flash::Older, false, profile);
  b.device.doneText = "..run";
  b.model.UserStartsBootLoader(2'000'000, /*restart=*/true);

  const std::int32_t code = b.Run();

  EXPECT_EQ(code, app::exit_code::kUpdated);
  EXPECT_TRUE(b.FlashHoldsImage());
  EXPECT_TRUE(b.HasLine("Waiting for end of programming"));
  EXPECT_TRUE(b.sequence->SecondPass);
  // Restarted once after the write; the second pass does not restart it again.
  EXPECT_EQ(b.model.Restarts(), 1u);
  EXPECT_EQ(b.recorder->runs, 1);
}

TEST(UpdateSequenceTest, TheCardAddressIsAskedForCardDevicesAndItsCancelEndsTheRun) {
  devsim::DeviceProfile profile = Bench::Profile();
  profile.deviceCode = 20;  // a line card on a bus address
  Bench b(ExePath(), Bench::Flash::Older, false, profile);
  std::vector<app::ComboEntry> shown;
  std::optional<std::size_t> preselected;
  b.ui.QueueDialog([&](platform::Dialog& d) {
    auto& adr = dynamic_cast<app::TISP_ADR&>(d);
    shown = adr.CBadr.items;
    preselected = adr.CBadr.itemIndex;
    adr.BcancelClick();
  });

  const std::int32_t code = b.Run();

  ASSERT_EQ(b.ui.dialogs(), std::vector<std::string>{"TISP_ADR"});
  ASSERT_EQ(shown.size(), 17u);
  ASSERT_TRUE(preselected);
  EXPECT_EQ(shown[*preselected].text, "auto");
  EXPECT_EQ(shown[*preselected].number, 255);
  std::vector<int> numbers;
  for (const app::ComboEntry& e : shown) numbers.push_back(e.number);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 15), 1);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 0), 1);
  // Nothing reached the device and no result was claimed.
  EXPECT_TRUE(b.model.Commands().empty());
  EXPECT_NE(code & 0xFF, app::exit_code::kUpdated);
  EXPECT_NE(code & 0xFF, app::exit_code::kAlreadyEqual);
}

TEST(UpdateSequenceTest, PowerLostDuringTheWriteIsNeverReportedAsSuccess) {
  Bench b(ExePath(), Bench::Flash::Older);
  devsim::FaultPlan plan;
  plan.powerLossAtBlock = 40;
  b.model.SetFaults(plan);
  const std::uint64_t start = b.clock.NowMs();

  const std::int32_t code = b.Run();

  EXPECT_EQ(code, app::exit_code::kError);
  EXPECT_FALSE(b.FlashHoldsImage());
  EXPECT_FALSE(b.HasLine(UpdateSequence::kSuccess));
  // The unanswered block ends the run in bounded time.
  EXPECT_LT(b.clock.NowMs() - start, 120'000u);
}

TEST(UpdateSequenceTest, APortThatCannotBeOpenedGivesExitCode2) {
  Bench b(ExePath(), Bench::Flash::Older);
  // Another program holds the port.
  platform::SerialOpenResult other = b.backend.Open(bench::kPort);
  ASSERT_TRUE(other.line);

  EXPECT_EQ(b.Run(), app::exit_code::kPortNotOpened);
  EXPECT_TRUE(b.model.Commands().empty());
}

}  // namespace
}  // namespace isp::update::test
