// The USB link choice of the update: the wait for a device, the user's pick
// among several, the list box, the log controls, a stop while waiting, and
// device 159's choice between its USB and its serial interface.
#include <gtest/gtest.h>

#include "fake_usb_bench.hpp"

namespace isp::update::usbtest {
namespace {

// Each test gets its own executable, named after it, so tests running side by side do not
// overwrite each other's file. Cases in a loop within one test reuse the path one after another.
std::string ExePath() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "/usbseq_" + info->name() + ".bin";
}

// The size check must come first: with a shorter string the subtraction would wrap round and
// compare would throw.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A run for this device reaches the USB choice without the port dialog that device 159 opens.
constexpr std::uint16_t kSingleReportDevice = 138;

TEST(UsbLinkChoiceTest, AnAttendedRunWithAnEmptyListAsksForTheCableAndWaitsWithoutATimeOut) {
  FakeUsbBench b(ExePath(), kSingleReportDevice);
  // Plugged in long after any time-out of the sequence would have run out.
  const std::uint64_t plugged = b.clock.NowMs() + 300'000;
  // The end time keeps its default, so the device stays listed for good once it has appeared.
  b.usb.devices.push_back({NameOf("A"), plugged});
  std::vector<std::string> order;
  // Program() returns only when the run is over, so the hook must be in place beforehand. It plays
  // the user and also observes states that are gone by the end.
  b.WhilePolling([&] {
    // What the user sees while nothing is plugged in.
    if (b.usb.ListedCount() == 0) {
      EXPECT_FALSE(b.app->form().LBhiddevs.visible);
    }
    // Stop once the run has gone past the link choice.
    if (!b.usb.selected.empty()) b.app->form().IstopClick();
  });

  const std::int32_t code = b.Program();

  // The clock must have passed the moment of plugging in: the run neither gave up earlier nor
  // selected something before.
  EXPECT_GE(b.clock.NowMs(), plugged);
  const std::string line = b.LineStarting(UpdateSequence::kPlugUsb);
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(EndsWith(line, "ok")) << line;
  // A single device needs no pick; the sequence takes it by itself.
  ASSERT_EQ(b.usb.selections, std::vector<std::string>{NameOf("A")});
  EXPECT_EQ(b.app->form().SelectedHidName, NameOf("A"));
  // The low byte holds the result. A run that was stopped must not report either form of success.
  EXPECT_NE(code & 0xFF, app::exit_code::kAlreadyEqual);
  EXPECT_NE(code & 0xFF, app::exit_code::kUpdated);
}

TEST(UsbLinkChoiceTest, ASelectionLeftFromAnEarlierRunIsReleasedBeforeTheDeviceIsTaken) {
  FakeUsbBench b(ExePath(), kSingleReportDevice);
  b.usb.devices.push_back({NameOf("A")});
  b.usb.selected = "a device of the last run";
  // Minus one means that no new selection has been seen yet.
  int releasesAtSelection = -1;
  // The old selection is ignored. The number of releases is noted when the new name first shows,
  // before the stop, so a release made later in the run cannot satisfy the check.
  b.WhilePolling([&] {
    if (!b.usb.selected.empty() && releasesAtSelection < 0 &&
        b.usb.selected != "a device of the last run") {
      releasesAtSelection = b.usb.releases;
      b.app->form().IstopClick();
    }
  });

  b.Program();

  EXPECT_GE(releasesAtSelection, 1);
  // The leftover name was set directly and not through SelectListed, so the recorded selections
  // hold only the one made by this run.
  EXPECT_EQ(b.usb.selections, std::vector<std::string>{NameOf("A")});
  // One device listed: taken at once, with no waiting line.
  EXPECT_TRUE(b.LineStarting(UpdateSequence::kPlugUsb).empty());
  EXPECT_TRUE(b.LineStarting(UpdateSequence::kSelectUsb).empty());
}

TEST(UsbLinkChoiceTest, SeveralDevicesAreOfferedInTheListBoxAndTheUsersPickIsSelected) {
  struct Case {
    std::size_t devices;
    int height;
  };
  // The laid-out height of 32 holds two entries; each further one adds 14, so three need 46.
  for (const Case& c : {Case{2, 32}, Case{3, 46}}) {
    FakeUsbBench b(ExePath(), kSingleReportDevice);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.devices; ++i) {
      names.push_back(NameOf("SN" + std::to_string(i)));
      b.usb.devices.push_back({names.back()});
    }
    app::TispFORM& form = b.app->form();
    app::ListBox seen;
    std::string focus;
    bool picked = false;
    // The first pass that sees the box records it and picks. A later pass, once the selection is
    // there, stops the run so that it does not go on to the update.
    b.WhilePolling([&] {
      if (!picked && form.LBhiddevs.visible) {
        // A copy is needed because the run hides and disables the box again after the pick.
        seen = form.LBhiddevs;
        focus = form.FocusedControl;
        // Enter on the last entry.
        form.LBhiddevs.itemIndex = c.devices - 1;
        // The key reaches the same handler as a double click, which the bench has wired to select
        // the marked entry on the USB link.
        form.LBhiddevsKeyPress(app::TispFORM::kEnter);
        picked = true;
      } else if (picked && !b.usb.selected.empty()) {
        b.app->form().IstopClick();
      }
    });

    b.Program();

    ASSERT_TRUE(picked) << c.devices;
    EXPECT_EQ(seen.items, names);
    // No entry is marked in advance, so the device taken is one the user pointed at.
    EXPECT_FALSE(seen.itemIndex.has_value());
    EXPECT_TRUE(seen.enabled);
    EXPECT_EQ(focus, "LBhiddevs");
    EXPECT_EQ(seen.place.height, c.height) << c.devices;
    // The bottom stays where the window laid the list out.
    EXPECT_EQ(seen.place.top + seen.place.height, form.HidListTop + 32);
    EXPECT_TRUE(EndsWith(b.LineStarting(UpdateSequence::kSelectUsb), "ok"));
    ASSERT_EQ(b.usb.selections, std::vector<std::string>{names.back()});
    EXPECT_FALSE(form.LBhiddevs.visible);
    EXPECT_FALSE(form.LBhiddevs.enabled);
  }
}

TEST(UsbLinkChoiceTest, AListThatGrowsToTwoWhileTheCableIsAwaitedIsOfferedToo) {
  FakeUsbBench b(ExePath(), kSingleReportDevice);
  // Both devices appear at the same moment. If one came first, it would be alone in the list and
  // be taken at once without an offer.
  const std::uint64_t t = b.clock.NowMs() + 10'000;
  b.usb.devices.push_back({NameOf("A"), t});
  b.usb.devices.push_back({NameOf("B"), t});
  app::TispFORM& form = b.app->form();
  b.WhilePolling([&] {
    if (form.LBhiddevs.visible && b.usb.selected.empty()) {
      form.LBhiddevs.itemIndex = 0;
      form.LBhiddevsKeyPress(app::TispFORM::kEnter);
    } else if (!b.usb.selected.empty()) {
      form.IstopClick();
    }
  });

  b.Program();

  // The line that asks for the cable still ends in ok, although a pick was needed afterwards.
  EXPECT_TRUE(EndsWith(b.LineStarting(UpdateSequence::kPlugUsb), "ok"));
  EXPECT_EQ(b.usb.selections, std::vector<std::string>{NameOf("A")});
}

TEST(UsbLinkChoiceTest, StopWhileWaitingEndsTheRunAtOnceWithoutASelection) {
  FakeUsbBench b(ExePath(), kSingleReportDevice);
  app::TispFORM& form = b.app->form();
  b.usb.devices.push_back({NameOf("A")});
  b.usb.devices.push_back({NameOf("B")});
  const std::uint64_t stopAt = b.clock.NowMs() + 5'000;
  std::uint64_t stoppedAt = 0;
  b.WhilePolling([&] {
    // The zero test makes this a single click, and the time noted is the moment of that click.
    if (stoppedAt == 0 && b.clock.NowMs() >= stopAt) {
      stoppedAt = b.clock.NowMs();
      form.IstopClick();
    }
  });

  const std::int32_t code = b.Program();

  ASSERT_NE(stoppedAt, 0u);
  // Measured on the bench's clock: the wait must notice the stop in less than a second.
  EXPECT_LT(b.clock.NowMs() - stoppedAt, 1'000u);
  EXPECT_TRUE(b.usb.selections.empty());
  const std::string line = b.LineStarting(UpdateSequence::kSelectUsb);
  ASSERT_FALSE(line.empty());
  // The line that asks for a choice was shown but never completed, since no device was picked.
  EXPECT_FALSE(EndsWith(line, "ok")) << line;
  EXPECT_FALSE(form.LBhiddevs.visible);
  EXPECT_FALSE(form.LBhiddevs.enabled);
  EXPECT_NE(code & 0xFF, app::exit_code::kAlreadyEqual);
  EXPECT_NE(code & 0xFF, app::exit_code::kUpdated);
  // Nothing went to a device.
  EXPECT_TRUE(b.usb.sent.empty());
}

TEST(UsbLinkChoiceTest, TheLogControlsAreHiddenAndOffOverUsb) {
  FakeUsbBench b(ExePath(), kSingleReportDevice);
  b.usb.devices.push_back({NameOf("A")});
  app::TispFORM& form = b.app->form();
  app::TISP_RS& dialog = b.app->portDialog();
  // Everything is first made visible and ticked, in the port dialog as well as in the main window,
  // so that the checks below can pass only if the run itself changed it.
  for (app::CheckBox* box :
       {&form.CBlogcomm, &form.CBlogprog, &dialog.CBlogging, &dialog.CBnoencryption}) {
    box->visible = true;
    box->checked = true;
  }
  form.Bclearlog.visible = true;
  b.WhilePolling([&] {
    if (!b.usb.selected.empty()) form.IstopClick();
  });

  b.Program();

  EXPECT_FALSE(form.Bclearlog.visible);
  for (const app::CheckBox* box :
       {&form.CBlogcomm, &form.CBlogprog, &dialog.CBlogging, &dialog.CBnoencryption})
    EXPECT_FALSE(box->visible);
  EXPECT_FALSE(form.CBlogcomm.checked);
  EXPECT_FALSE(dialog.CBlogging.checked);
  EXPECT_FALSE(dialog.CBnoencryption.checked);
}

TEST(UsbLinkChoiceTest, Device159TakesItsUsbInterfaceOnlyWhenTheUserChoosesIt) {
  struct Case {
    bool usb;
  };
  for (const Case& c : {Case{true}, Case{false}}) {
    FakeUsbBench b(ExePath(), 159);
    // The serial port and the USB device are both there in each case, so the user's choice alone
    // decides which is used.
    b.serial.AddPort("/dev/ttyS0");
    b.usb.devices.push_back({NameOf("A")});
    std::string extra;
    // Answers the port dialog in the user's place when the run opens it, and first notes the extra
    // choice it offers.
    b.ui.QueueDialog([&](platform::Dialog&) {
      app::TISP_RS& rs = b.app->portDialog();
      components::TVTRS& ports = rs.VTRS();
      extra = ports.ExtraChoice();
      const auto& choices = ports.Choices();
      for (std::size_t i = 0; i < choices.size(); ++i) {
        const bool isUsb = choices[i].caption == "&USB";
        // Takes the USB entry or, in the other case, the first enabled entry that is neither USB
        // nor none. Entry 0 is skipped.
        if (isUsb == c.usb && choices[i].enabled && choices[i].caption != "none" && i > 0) {
          ports.ClickChoice(static_cast<int>(i));
          break;
        }
      }
      rs.BokClick();
    });
    std::string panel;
    b.WhilePolling([&] {
      // Keeps the first text the panel shows, since the clicks on Stop that follow could lead to a
      // different one.
      if (panel.empty()) panel = b.app->form().StatusBar1[1].text;
      b.app->form().IstopClick();
    });

    b.Program();

    EXPECT_EQ(extra, "&USB");
    // 0 stands for the USB interface and 2 for the serial one. In the serial case no USB selection
    // may be made, although a device is listed.
    EXPECT_EQ(b.app->state().SerialChosen, c.usb ? 0 : 2) << c.usb;
    EXPECT_EQ(b.usb.selections.size(), c.usb ? 1u : 0u) << c.usb;
    if (!c.usb) {
      EXPECT_EQ(panel, " /dev/ttyS0");
    }
  }
}

TEST(UsbListPlaceTest, TheHeightGrowsUpwardsUntilJustBelowTheStatusDisplay) {
  const app::Rect laidOut{88, 289, 593, 32};  // bottom 321
  struct Case {
    std::size_t n;
    int height;
  };
  // Up to 17 entries the height is (n - 2) x 14 + 32, so 10 give 144. From 18 on it stays at 321 -
  // 68 = 253, and even a huge count must not push it further.
  const Case cases[] = {
      {2, 32},       {3, 46},   {10, 144},
      {17, 242},     {18, 253},  // (18 - 2) x 14 + 32 = 256 would reach above 48 + 20
      {100000, 253},
  };
  for (const Case& c : cases) {
    // The last argument, 48, is the bottom of the status display; the list must keep 20 below it,
    // so its top never goes above 68.
    const app::Rect place = UpdateSequence::UsbListPlace(c.n, laidOut, 48);
    EXPECT_EQ(place.height, c.height) << c.n;
    EXPECT_EQ(place.top + place.height, 321) << c.n;
    EXPECT_EQ(place.left, 88);
    EXPECT_EQ(place.width, 593);
  }
}

}  // namespace
}  // namespace isp::update::usbtest
