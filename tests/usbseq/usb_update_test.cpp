// Whole updates of simulated USB devices through the tool's USB HID link on
// the virtual clock: a chunked module through its entry passes and its
// return after programming itself, single-report devices awaited on the
// bus in their second pass, a device pulled out while it is written, and
// two identical devices that the user must choose between.
#include <gtest/gtest.h>

#include "sim_usb_bench.hpp"

namespace isp::update::usbtest {
namespace {

std::string ExePath() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "/usbupd_" + info->name() + ".bin";
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(UsbSequenceUpdateTest, AChunkedModuleIsEnteredWrittenAndAwaitedUntilItComesBack) {
  for (std::uint16_t code : {std::uint16_t{41}, std::uint16_t{105}}) {
    SimUsbBench b(ExePath(), code, SimUsbBench::Flash::Older);
    ASSERT_FALSE(b.FlashHoldsImage());

    const std::int32_t exit = b.Run();

    EXPECT_EQ(exit, app::exit_code::kUpdated) << code << "\n" << b.AllLines();
    EXPECT_TRUE(b.FlashHoldsImage()) << code;
    EXPECT_GE(b.Device().BootCommandsTaken(), 1u) << code;
    // The restart made it leave the bus; the second pass waited for it.
    EXPECT_TRUE(EndsWith(b.LineStarting(UpdateSequence::kEndOfProgramming), "ok")) << code << "\n"
                                                                                   << b.AllLines();
    EXPECT_GE(b.Device().Arrivals(), 3u) << code;
    EXPECT_TRUE(b.HasLine(UpdateSequence::kSuccess)) << code;
    // The Program command let go of the device.
    EXPECT_FALSE(b.runtime->usbLink().DeviceSelected());
  }
}

TEST(UsbSequenceUpdateTest, AChunkedModuleThatHoldsTheImageIsNotWritten) {
  SimUsbBench b(ExePath(), 41, SimUsbBench::Flash::Same);

  const std::int32_t exit = b.Run();

  EXPECT_EQ(exit, app::exit_code::kAlreadyEqual) << b.AllLines();
  EXPECT_TRUE(b.FlashHoldsImage());
  EXPECT_FALSE(b.HasLine(UpdateSequence::kSuccess));
}

TEST(UsbSequenceUpdateTest, ASingleReportDeviceIsWrittenAndAwaitedOnTheBusInItsSecondPass) {
  struct Case {
    std::uint16_t code;
    // Waits for the device to leave the bus and to come back (it stays on
    // the bus for a while after its restart).
    bool awaited;
  };
  for (const Case& c : {Case{138, false}, Case{189, true}}) {
    SimUsbBench b(ExePath(), c.code, SimUsbBench::Flash::Older);

    const std::int32_t exit = b.Run();

    EXPECT_EQ(exit, app::exit_code::kUpdated) << c.code << "\n" << b.AllLines();
    EXPECT_TRUE(b.FlashHoldsImage()) << c.code;
    EXPECT_TRUE(b.sequence->SecondPass) << c.code;
    EXPECT_EQ(b.recorder->runs, 1);
    const std::string selfDown = b.LineStarting(UpdateSequence::kUsbSelfDown);
    const std::string back = b.LineStarting(UpdateSequence::kEndOfProgramming);
    if (c.awaited) {
      EXPECT_TRUE(EndsWith(selfDown, "ok")) << b.AllLines();
      EXPECT_TRUE(EndsWith(back, "ok")) << b.AllLines();
    } else {
      EXPECT_TRUE(selfDown.empty()) << b.AllLines();
    }
  }
}

TEST(UsbSequenceUpdateTest,
     ASingleReportDeviceThatDoesNotComeBackEndsTheSecondPassAfterItsTimeOut) {
  // Device 189 leaves the bus 2 s after its restart and stays away.
  SimUsbBench b(ExePath(), 189, SimUsbBench::Flash::Older, 1, std::nullopt,
                [](devsim::SimUsbOptions& o) { o.offBusUs = 600'000'000; });
  std::uint64_t waitStart = 0;
  b.ui.OnProcessMessages([&] {
    if (waitStart == 0 && b.HasLine(UpdateSequence::kEndOfProgramming)) waitStart = b.clock.NowMs();
  });

  const std::int32_t exit = b.Run();

  ASSERT_NE(waitStart, 0u) << b.AllLines();
  const std::uint64_t waited = b.clock.NowMs() - waitStart;
  EXPECT_GE(waited, 45'000u);
  EXPECT_LT(waited, 46'000u);
  EXPECT_TRUE(EndsWith(b.LineStarting(UpdateSequence::kUsbSelfDown), "ok")) << b.AllLines();
  // The waiting line keeps no status word.
  EXPECT_EQ(b.LineStarting(UpdateSequence::kEndOfProgramming).find("ok"), std::string::npos)
      << b.AllLines();
  EXPECT_NE(exit & 0xFF, app::exit_code::kUpdated);
  EXPECT_NE(exit & 0xFF, app::exit_code::kAlreadyEqual);
  EXPECT_FALSE(b.HasLine(UpdateSequence::kSuccess));
}

TEST(UsbSequenceUpdateTest, AnEthernetModuleReportsWhatItUpdatedAndGetsTheClosingTransfer) {
  struct Case {
    std::uint16_t code;
    const char* word;
  };
  for (const Case& c :
       {Case{131, "ETH updated"}, Case{154, "KQ updated"}, Case{191, "KORAL updated"}}) {
    SimUsbBench b(ExePath(), c.code, SimUsbBench::Flash::Older);

    const std::int32_t exit = b.Run();

    EXPECT_EQ(exit, app::exit_code::kUpdated) << c.code << "\n" << b.AllLines();
    EXPECT_TRUE(b.FlashHoldsImage()) << c.code;
    // The report lands on the waiting line, an empty line follows.
    const std::string waiting = b.LineStarting(UpdateSequence::kEndOfProgramming);
    EXPECT_NE(waiting.find(c.word), std::string::npos) << b.AllLines();
    EXPECT_TRUE(b.HasLine(UpdateSequence::kSuccess)) << b.AllLines();
    // The run ends with an empty transfer that carries the length marker.
    const auto& transfers = b.Device().Transfers();
    ASSERT_FALSE(transfers.empty());
    EXPECT_TRUE(transfers.back().lengthMarker) << c.code;
    EXPECT_TRUE(transfers.back().data.empty()) << c.code;
  }
}

TEST(UsbSequenceUpdateTest,
     AnUpToDateModuleHandsOverToItsCommunicatorWhichIsProbedThroughTheRelay) {
  // Module 41 holds its image; the container also carries the image of
  // communicator 100 behind it, which is then written through the relay
  // and, after its restart, probed until it runs again.
  SimUsbBench b(ExePath(), 41, SimUsbBench::Flash::Same, 1,
                SimUsbBench::Module{100, SimUsbBench::Flash::Older});
  std::uint64_t waitStart = 0;
  std::uint64_t readyAt = 0;
  b.ui.OnProcessMessages([&] {
    const std::string line = b.LineStarting(UpdateSequence::kEndOfProgramming);
    if (waitStart == 0 && !line.empty()) waitStart = b.clock.NowMs();
    if (readyAt == 0 && EndsWith(line, "ok")) readyAt = b.clock.NowMs();
  });

  const std::int32_t exit = b.Run();

  EXPECT_EQ(exit, app::exit_code::kUpdated) << b.AllLines();
  EXPECT_TRUE(b.FlashHoldsImage());
  EXPECT_TRUE(b.ModuleHoldsImage()) << b.AllLines();
  EXPECT_TRUE(b.HasLine(UpdateSequence::kSuccess)) << b.AllLines();
  EXPECT_EQ(b.recorder->runs, 1);
  // Ready at the third probe at the earliest: the first answer has no
  // earlier one to equal, each equal one counts 3, and the wait needs more
  // than 5.
  ASSERT_NE(waitStart, 0u) << b.AllLines();
  ASSERT_NE(readyAt, 0u) << b.AllLines();
  EXPECT_GE(readyAt - waitStart, 6'000u);

  // Each probe goes to the relay unframed, a framed "Y" follows it.
  const std::vector<std::uint8_t> probe{0xE1, 0x00, 0x00, 0x00, 0x01, 0x00, 0xBA};
  const auto& transfers = b.Device().Transfers();
  int probes = 0;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (transfers[i].data != probe) continue;
    ++probes;
    ASSERT_LT(i + 1, transfers.size());
    const auto& next = transfers[i + 1].data;
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next[0], 0xE1);
    EXPECT_NE(next, probe);
  }
  EXPECT_GE(probes, 3);
  // The communicator's restart goes through the relay in a boot frame; the
  // module itself then gets its own restart, unframed.
  ASSERT_GE(transfers.size(), 2u);
  EXPECT_EQ(transfers.back().data, std::vector<std::uint8_t>{0xF4});
  const auto& framed = transfers[transfers.size() - 2].data;
  ASSERT_FALSE(framed.empty());
  EXPECT_EQ(framed[0], 0xE1);
  EXPECT_NE(std::find(framed.begin(), framed.end(), 0xF4), framed.end());
}

TEST(UsbSequenceUpdateTest, ADevicePulledOutWhileItIsWrittenEndsTheRunAtOnceAsAUserStop) {
  SimUsbBench b(ExePath(), 41, SimUsbBench::Flash::Older);
  std::uint64_t goneAt = 0;
  b.ui.OnProcessMessages([&] {
    // Pulled out once the write has begun.
    if (goneAt == 0 && b.HasLine("Writing")) {
      goneAt = b.clock.NowMs();
      b.Device().UnplugAt(b.hid.NowUs());
    }
  });

  const std::int32_t exit = b.Run();

  ASSERT_NE(goneAt, 0u) << b.AllLines();
  EXPECT_NE(exit & 0xFF, app::exit_code::kAlreadyEqual);
  EXPECT_NE(exit & 0xFF, app::exit_code::kUpdated);
  EXPECT_TRUE(b.recorder->userStopped);
  EXPECT_EQ(b.recorder->runs, 1);
  // No waiting out of time-outs: the removal ends the wait it happens in.
  EXPECT_LT(b.clock.NowMs() - goneAt, 1'000u) << b.AllLines();
  EXPECT_FALSE(b.FlashHoldsImage());
  EXPECT_FALSE(b.HasLine(UpdateSequence::kSuccess));
  // After the stop the list is the bus as it is now, with nothing selected.
  EXPECT_FALSE(b.runtime->usbLink().DeviceSelected());
  EXPECT_EQ(b.runtime->usbLink().ListedCount(), 0u);
}

TEST(UsbSequenceUpdateTest, TwoIdenticalDevicesWaitForTheUsersChoiceAndOnlyTheChosenOneIsWritten) {
  // Attended: the user presses Program, picks from the list and answers
  // the questions before writing with Yes.
  SimUsbBench b(ExePath(), 41, SimUsbBench::Flash::Older, 2, std::nullopt, {},
                /*unattended=*/false);
  for (int i = 0; i < 8; ++i) b.ui.QueueAnswer(platform::BoxAnswer::Yes);
  app::TispFORM& form = b.app->form();
  std::vector<std::string> offered;
  std::string asked;
  b.ui.OnProcessMessages([&] {
    if (offered.empty() && form.LBhiddevs.visible && form.LBhiddevs.items.size() == 2) {
      offered = form.LBhiddevs.items;
      asked = std::string(b.app->status().Line(b.app->status().Cursor()));
      // The second device, by its serial number.
      for (std::size_t i = 0; i < offered.size(); ++i)
        if (offered[i].find("SIM41-2") != std::string::npos) form.LBhiddevs.itemIndex = i;
      form.LBhiddevsKeyPress(app::TispFORM::kEnter);
    }
  });

  const std::int32_t exit = b.Run();

  ASSERT_EQ(offered.size(), 2u) << b.AllLines();
  EXPECT_NE(offered[0], offered[1]);
  EXPECT_EQ(asked.rfind(UpdateSequence::kSelectUsb, 0), 0u) << asked;
  // Asked once: the second pass goes on with the device chosen.
  EXPECT_EQ(b.recorder->runs, 1);
  EXPECT_EQ(exit, app::exit_code::kUpdated) << b.AllLines();
  EXPECT_TRUE(b.FlashHoldsImage(1));
  EXPECT_FALSE(b.FlashHoldsImage(0));
  EXPECT_EQ(b.Device(0).BootCommandsTaken(), 0u);
}

TEST(UsbSequenceUpdateTest, AnUnattendedRunGivesUpWhenNoSingleDeviceIsThereToUpdate) {
  // The window is locked in an unattended run: nobody can pick from the
  // list or press Stop, so the wait for one device ends after 30 s as an
  // error.
  for (int copies : {0, 2}) {
    SimUsbBench b(ExePath(), 41, SimUsbBench::Flash::Older, copies);

    const std::int32_t exit = b.Run();

    EXPECT_EQ(exit, app::exit_code::kError) << copies << "\n" << b.AllLines();
    EXPECT_GE(b.clock.NowMs(), 30'000u);
    EXPECT_LT(b.clock.NowMs(), 32'000u);
    const char* waiting = copies == 0 ? UpdateSequence::kPlugUsb : UpdateSequence::kSelectUsb;
    EXPECT_EQ(b.LineStarting(waiting).find("ok"), std::string::npos) << b.AllLines();
    EXPECT_NE(b.LineStarting(waiting).find("ERROR"), std::string::npos) << b.AllLines();
    EXPECT_FALSE(b.HasLine("Starting ISP mode"));
    for (int i = 0; i < copies; ++i) EXPECT_EQ(b.Device(i).BootCommandsTaken(), 0u);
  }
}

}  // namespace
}  // namespace isp::update::usbtest
