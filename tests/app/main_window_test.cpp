// The main window's rules: enabling around an update, keys, closing, the
// Program loop and its end conditions, the Info command.
#include "app_fixture.hpp"

namespace isp::app {
namespace {

using test::AppFixture;

// Gives the tests short names for the window, the run state, the stop state and the firmware
// images. Each accessor goes through app, so a test adds its images with AddCode and calls
// Started() before it uses any of them.
class MainWindowTest : public AppFixture {
 protected:
  TispFORM& form() { return app->form(); }
  RunState& state() { return app->state(); }
  StopState& stop() { return app->stop(); }
  firmware::FirmwareImages& fw() { return app->firmware(); }
};

// --- AllDisable / AllEnable ----------------------------------------------------------

TEST_F(MainWindowTest, AllDisableLeavesStopOnlyWithoutFullLock) {
  // Two images, so that the hidden controls include those which only a set of several images
  // shows.
  AddCode(20);
  AddCode(21);
  Started();
  for (bool fullLock : {false, true}) {
    // Each pass starts from the enabled window, with the stop flags set and the focus name empty.
    // Otherwise the second pass would find the first one's results and pass without AllDisable
    // doing anything.
    form().AllEnable();
    stop().SetStopFlag(true);
    stop().SetUserStopped(true);
    form().FocusedControl.clear();
    form().AllDisable(fullLock);
    EXPECT_FALSE(form().Iopen.Enabled());
    EXPECT_TRUE(form().Iopen.ShowsPicture("II_OPEN"));
    EXPECT_FALSE(form().Iprogram.Enabled());
    EXPECT_TRUE(form().Iprogram.ShowsPicture("II_PROG"));
    // The two locks differ in just this button, its picture and ApplicationEnabled. Stop must stay
    // usable in the plain lock, since it is the way to interrupt a run.
    EXPECT_EQ(form().Istop.Enabled(), !fullLock);
    EXPECT_TRUE(form().Istop.ShowsPicture(fullLock ? "II_STOP" : "IA_STOP"));
    EXPECT_FALSE(form().Iinfo.Enabled());
    EXPECT_FALSE(form().CBman.visible);
    EXPECT_FALSE(form().CBdonotscan.visible);
    EXPECT_EQ(form().FocusedControl, "CBdonotscan");  // it was visible
    EXPECT_EQ(form().ApplicationEnabled, !fullLock);
    // Both flags were set above, so a false here means that AllDisable cleared them. A new run
    // must not begin with the stop request of an earlier one.
    EXPECT_FALSE(stop().StopFlag());
    EXPECT_FALSE(stop().UserStopped());
  }
}

// One image leaves nothing to choose from, so the manual select box and Info stay hidden.
TEST_F(MainWindowTest, AllEnableShowsManualSelectOnlyForAMultiImageSet) {
  AddCode(20);
  Started();
  EXPECT_FALSE(fw().MultiSelect);
  EXPECT_FALSE(form().CBman.visible);
  EXPECT_FALSE(form().Iinfo.Visible());

  // Set by hand after the start, which shows that AllEnable reads MultiSelect on each call and
  // does not keep a value from creation.
  fw().MultiSelect = true;
  // The full lock clears what AllEnable must restore, so that the checks below cannot pass on
  // values left over from the start.
  form().AllDisable(true);
  form().AllEnable();
  EXPECT_TRUE(form().CBman.visible);
  EXPECT_TRUE(form().Iinfo.Visible());
  EXPECT_TRUE(form().Iinfo.Enabled());
  EXPECT_TRUE(form().Iprogram.Enabled());
  EXPECT_FALSE(form().Istop.Enabled());
  EXPECT_FALSE(form().Iopen.Enabled());
  EXPECT_TRUE(form().ApplicationEnabled);
  EXPECT_TRUE(form().Enabled);
}

// One device code and serial choice, with the expected visibility of the "Do not scan COM ports"
// box after AllEnable.
struct NoScanCase {
  firmware::DevCode code;
  std::uint8_t serialChosen;
  bool visible;
};

// Googletest finds this by argument lookup and prints it when a case fails. serialChosen is
// widened to int because a stream would write a uint8_t as a character.
void PrintTo(const NoScanCase& c, std::ostream* os) {
  *os << "code " << c.code << " serialChosen " << int{c.serialChosen};
}

class NoScanTest : public MainWindowTest, public ::testing::WithParamInterface<NoScanCase> {};

TEST_P(NoScanTest, DoNotScanIsOfferedForSerialLinks) {
  AddCode(20);
  Started();
  // Hides the box first, so that a visible box afterwards is the work of AllEnable.
  form().AllDisable(false);
  // Replaces the code of the loaded image 20. This way one started window serves every case,
  // without an image for each code.
  fw().DeviceCode = GetParam().code;
  state().SerialChosen = GetParam().serialChosen;
  form().AllEnable();
  EXPECT_EQ(form().CBdonotscan.visible, GetParam().visible);
}

// Code 39 appears twice: with serialChosen 0 the box is hidden, with 1 it is shown. 189 and 190
// are neighbours with different results, so a change to the code ranges shows up here.
INSTANTIATE_TEST_SUITE_P(Codes, NoScanTest,
                         ::testing::Values(NoScanCase{20, 0, true},    // serial device
                                           NoScanCase{39, 0, false},   // USB device
                                           NoScanCase{189, 0, false},  // USB device
                                           NoScanCase{39, 1, true},    // USB device on a port
                                           NoScanCase{159, 0, true},   // USB, but also serial
                                           NoScanCase{190, 0, true}, NoScanCase{294, 0, true},
                                           NoScanCase{299, 0, true}, NoScanCase{300, 0, true}));

// How a run ended, and whether AllEnable must then drop the port choice.
struct ResetCase {
  std::int32_t exitCode;
  bool userStopped;
  bool reset;
};

void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << "exit code " << c.exitCode << (c.userStopped ? " stopped" : "");
}

class PortResetTest : public MainWindowTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(PortResetTest, PortChoiceIsForgottenUnlessTheRunGotFar) {
  backend.AddPort("COM1");
  AddCode(20);
  Started();
  // Entry 1 is the added port. The ASSERT after it matters: with no port selected, the cases that
  // expect a reset would pass without one.
  app->serial().CheckChoice(1);
  ASSERT_EQ(app->serial().SelectedPort(), "COM1");
  form().StatusBar1[1].text = " COM1";
  // The end of a run is imitated by setting its exit code and the user's stop directly; no update
  // runs in this test.
  state().ExitCode = GetParam().exitCode;
  stop().SetUserStopped(GetParam().userStopped);
  form().AllEnable();
  EXPECT_EQ(app->serial().SelectedPort().empty(), GetParam().reset);
  EXPECT_EQ(form().StatusBar1[1].text, GetParam().reset ? " " : " COM1");
  // AllEnable uses UserStopped to decide on the reset and also clears it, so the decision has to
  // come before the clearing.
  EXPECT_FALSE(stop().UserStopped());
}

// The low byte of the exit code decides: 0x106 counts as 6 and keeps the port, 0x103 counts as 3
// and drops it. A stop by the user drops the port even with 4, which keeps it otherwise.
INSTANTIATE_TEST_SUITE_P(Codes, PortResetTest,
                         ::testing::Values(ResetCase{0, false, true}, ResetCase{2, false, true},
                                           ResetCase{3, false, true}, ResetCase{4, false, false},
                                           ResetCase{5, false, false},
                                           ResetCase{6 | ('G' << 8), false, false},
                                           ResetCase{4, true, true}, ResetCase{0x106, false, false},
                                           ResetCase{0x103, false, true}));

TEST_F(MainWindowTest, UsbDeviceKeepsItsStatusPanel) {
  AddCode(20);
  Started();
  // Exit code 3 would set the panel to a single blank for a serial device, as the PortResetTest
  // cases show. With a USB device the text must survive.
  fw().DeviceCode = 39;
  form().StatusBar1[1].text = "USB device";
  state().ExitCode = 3;
  form().AllEnable();
  EXPECT_EQ(form().StatusBar1[1].text, "USB device");
}

// --- keys and closing ------------------------------------------------------------------

TEST_F(MainWindowTest, KeysRunOnlyVisibleEnabledCommands) {
  AddCode(20);
  Started();
  // Ctrl+P while Program is inactive does nothing.
  form().AllDisable(false);
  EXPECT_FALSE(form().FormKeyPress(TispFORM::kCtrlP));
  EXPECT_EQ(update.runs, 0);
  // ESC runs Stop while it is active.
  EXPECT_TRUE(form().FormKeyPress(TispFORM::kEsc));
  EXPECT_TRUE(stop().StopFlag());
  EXPECT_TRUE(stop().UserStopped());
  EXPECT_EQ(app->localStop().Countdown(), 0u);
  // Makes Stop inactive and clears the flag that the first ESC set. The second ESC must then
  // return false and leave the flag clear.
  form().AllEnable();
  EXPECT_FALSE(form().FormKeyPress(TispFORM::kEsc));
  EXPECT_FALSE(stop().StopFlag());
  // Ctrl+O never: the Open button is hidden.
  EXPECT_FALSE(form().FormKeyPress(TispFORM::kCtrlO));
  // Ctrl+I needs the Info button visible.
  EXPECT_FALSE(form().FormKeyPress(TispFORM::kCtrlI));
  EXPECT_TRUE(ui.dialogs().empty());
  EXPECT_TRUE(form().FormKeyPress(TispFORM::kCtrlP));
  EXPECT_EQ(update.runs, 1);
  // A window that takes no input sees no keys.
  form().AllDisable(true);
  // The full lock also deactivates Stop, which alone would explain a refused ESC. Switching the
  // button back on leaves the lock of the window as the reason.
  form().Istop.VTenable("IA_stop");
  EXPECT_FALSE(form().FormKeyPress(TispFORM::kEsc));
  EXPECT_FALSE(stop().StopFlag());
}

TEST_F(MainWindowTest, LogMemoSelectsAllOnCtrlA) {
  AddCode(20);
  Started();
  form().Mlog.text = "abc";
  EXPECT_TRUE(form().MlogKeyPress(TispFORM::kCtrlA));
  EXPECT_EQ(form().Mlog.selLength, 3u);
  int clicks = 0;
  // Enter in the device list does the same as a double click, while another key is passed over, so
  // one click is counted for two key presses.
  form().OnHidListDoubleClick = [&] { ++clicks; };
  EXPECT_TRUE(form().LBhiddevsKeyPress(TispFORM::kEnter));
  EXPECT_FALSE(form().LBhiddevsKeyPress('x'));
  EXPECT_EQ(clicks, 1);
}

TEST_F(MainWindowTest, CloseIsRefusedWhileAnUpdateRuns) {
  AddCode(20);
  Started();
  int released = 0;
  form().OnReleaseHid = [&] { ++released; };
  // Starts as true, the value the test rejects, so that it also fails if the update never runs.
  bool closedDuringRun = true;
  // Runs inside IprogramClick. The window is locked as in a real run, then the close is tried, and
  // exit code 4 ends the Program loop after this one run.
  update.onRun = [&](int) {
    form().AllDisable(false);
    closedDuringRun = form().FormClose();
    state().ExitCode = 4;
  };
  form().IprogramClick();
  EXPECT_FALSE(closedDuringRun);
  EXPECT_FALSE(ui.TerminationRequested());
  // The run releases the device too, so its count is taken first and the close is checked as
  // exactly one release more.
  const int releasedByRun = released;
  EXPECT_TRUE(form().FormClose());
  EXPECT_EQ(released, releasedByRun + 1);
  EXPECT_TRUE(ui.TerminationRequested());
}

TEST_F(MainWindowTest, CreationSetsTextsAndPlacesTheWindow) {
  // Must come before Started(), because the window is placed when it is created.
  ui.SetWorkArea(platform::WorkArea{1920, 1040});
  AddCode(20);
  Started();
  EXPECT_EQ(form().CBman.caption, "&Manual firmware select");
  EXPECT_EQ(form().CBdonotscan.caption, "Do &not scan COM ports");
  EXPECT_EQ(form().Iprogram.Hint(), "Program (Ctrl+P)");
  EXPECT_EQ(form().Istop.Hint(), "Stop (ESC)");
  EXPECT_EQ(form().Iinfo.Hint(), "Info (Ctrl+I)");
  EXPECT_EQ(form().Iopen.Hint(), "Open file (Ctrl+O)");
  EXPECT_NE(form().StatusBar1[0].text.find("2022-06-23"), std::string::npos);
  EXPECT_FALSE(form().LBhiddevs.visible);
  EXPECT_FALSE(form().LBhiddevs.enabled);
  EXPECT_EQ(form().ApplicationTitle, "ISP");
  // (1040 - 350) / 2 = 345, minus 200.
  EXPECT_EQ(form().Top, 145);
  // Centred across the full width: (1920 - 688) / 2 = 616.
  EXPECT_EQ(form().Left, (1920 - 688) / 2);
}

TEST_F(MainWindowTest, PlacementOnSmallScreens) {
  AddCode(20);
  Started();
  // Left is (1024 - 688) / 2 = 168. Top is half the spare height minus 200, with integer division
  // and never below 0: height 749 gives 199 - 200, so 0; 751 gives 200 - 200 = 0; 752 gives 201 -
  // 200 = 1. At 600x300 both values would be negative and become 0.
  struct {
    int w, h, left, top;
  } cases[] = {{1024, 768, 168, 9}, {1024, 749, 168, 0}, {1024, 750, 168, 0},
               {1024, 751, 168, 0}, {1024, 752, 168, 1}, {600, 300, 0, 0}};
  for (const auto& c : cases) {
    form().PlaceOnWorkArea({c.w, c.h});
    EXPECT_EQ(form().Left, c.left) << c.w << "x" << c.h;
    EXPECT_EQ(form().Top, c.top) << c.w << "x" << c.h;
  }
}

// --- the Program loop --------------------------------------------------------------------

// A fake device that answers only to images of one code: every run loads the
// image FirmwareIndex names, as the update does, and reaches the boot loader
// only for that code.
class ProgramLoopTest : public MainWindowTest {
 protected:
  // Installs the fake update. The code is captured by value because the handler runs long after
  // this call has returned.
  void DeviceAnswersTo(firmware::DevCode code) {
    update.onRun = [this, code](int) {
      fw().OpenFile("", 0, 0);
      if (fw().FirmwareIndex == 0) return;  // no image left
      app->status().AddStepLine("Entering ISP mode");
      // 3 is the result that lets the loop go on to the next image. It is set first and replaced
      // by 6 only when the loaded image has the wanted code.
      state().ExitCode = 3;
      if (fw().DeviceCode == code) {
        state().IspReached = true;
        state().ExitCode = 6;
      }
    };
  }
};

TEST_F(ProgramLoopTest, UnrelatedImagesAreTriedUntilOneReachesTheBootLoader) {
  AddCode(20);
  AddCode(21);
  AddCode(22);
  Started();
  DeviceAnswersTo(21);
  form().IprogramClick();
  // The first run loads code 20 and ends with 3, the second loads code 21 and reaches the boot
  // loader. The image with code 22 is never tried.
  EXPECT_EQ(update.indexes, (std::vector<int>{1, 2}));
  EXPECT_EQ(state().ExitCode, 6);
  // A result of 6 gets no "?".
  EXPECT_NE(app->status().StatusWord(), "?");
}

TEST_F(ProgramLoopTest, ExhaustedSetEndsWithExitCodeThree) {
  AddCode(20);
  AddCode(21);
  Started();
  // No image has this code, so each run that loads one ends with 3.
  DeviceAnswersTo(99);
  form().IprogramClick();
  // Two images take three runs: the third asks for image 3, finds none, and FirmwareIndex becomes
  // 0, which ends the loop.
  EXPECT_EQ(update.indexes, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(fw().FirmwareIndex, 0);
  EXPECT_EQ(state().ExitCode, 3);
  EXPECT_EQ(app->status().StatusWord(), "?");
}

TEST_F(ProgramLoopTest, StopDuringARunEndsTheLoop) {
  AddCode(20);
  AddCode(21);
  Started();
  // The run waits, processing messages, until it is stopped; the user
  // presses ESC at the third step.
  update.onRun = [this](int) {
    // Makes Stop active. Without it the ESC below would be ignored.
    form().AllDisable(false);
    app->status().AddStepLine("Waiting for the device");
    state().ExitCode = 3;
    // The limit of 1000 turns a stop that never arrives into a failed check in place of a test
    // that hangs.
    for (int i = 0; i < 1000 && !stop().StopFlag(); ++i) ui.ProcessMessages();
  };
  int steps = 0;
  ui.OnProcessMessages([&] {
    if (++steps == 3) form().FormKeyPress(TispFORM::kEsc);
  });
  form().IprogramClick();
  // Exit code 3 with a second image left would normally bring another run, so a single run shows
  // that the stop ended the loop.
  EXPECT_EQ(update.runs, 1);
  EXPECT_EQ(state().ExitCode, 3);  // left as the run left it
  EXPECT_EQ(app->status().StatusWord(), "?");
  EXPECT_FALSE(stop().UserStopped());  // cleared again by AllEnable
  EXPECT_TRUE(form().Iprogram.Enabled());
}

TEST_F(ProgramLoopTest, StopAfterAResultOfFiveShowsNoQuestionMark) {
  AddCode(20);
  Started();
  update.onRun = [this](int) {
    app->status().VTadd("Comparing");
    app->status().VTstatus("identical", 0, 0);
    state().ExitCode = 5;
    // Stops after the result is set, so the loop ends with both a user stop and a 5. The word
    // "identical" must then stay the last status word.
    form().IstopClick();
  };
  form().IprogramClick();
  EXPECT_EQ(app->status().StatusWord(), "identical");
}

// One condition for the end of the Program loop, with the images to load and the number of runs
// expected.
struct EndCase {
  // Printed on failure only. The names contain blanks and colons, which googletest does not accept
  // in test names, so the suite names its cases by index.
  const char* name;
  std::vector<std::uint8_t> codes;
  // Called inside each run that loaded an image, after the exit code was set to 3, so it can
  // overwrite that code or any other value the loop looks at.
  std::function<void(Application&)> afterRun;
  int runs;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class LoopEndTest : public ProgramLoopTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(LoopEndTest, EndsAfter) {
  for (auto c : GetParam().codes) AddCode(c);
  Started();
  // Unlike DeviceAnswersTo, no image ever reaches the boot loader here. The run that finds the set
  // exhausted returns before afterRun, but still counts as a run.
  update.onRun = [this](int) {
    fw().OpenFile("", 0, 0);
    if (fw().FirmwareIndex == 0) return;
    state().ExitCode = 3;
    GetParam().afterRun(*app);
  };
  form().IprogramClick();
  EXPECT_EQ(update.runs, GetParam().runs) << GetParam().name;
}

void Nothing(Application&) {}

// A case where nothing ends the loop early expects one run more than it has images: three images
// give 4, two give 3. An expected 1 means the condition ended the loop after the first image. Code
// 199 does so only with the RS-485 box checked, and 0x203 goes on like a plain 3.
INSTANTIATE_TEST_SUITE_P(
    Conditions, LoopEndTest,
    ::testing::Values(
        EndCase{"no condition: every image, then the end of the set", {20, 21, 22}, Nothing, 4},
        EndCase{"user stopped", {20, 21}, [](Application& a) { a.stop().SetUserStopped(true); }, 1},
        EndCase{"boot loader reached",
                {20, 21},
                [](Application& a) { a.state().IspReached = true; },
                1},
        EndCase{"exit code 4", {20, 21}, [](Application& a) { a.state().ExitCode = 4; }, 1},
        EndCase{"exit code 2", {20, 21}, [](Application& a) { a.state().ExitCode = 2; }, 1},
        EndCase{"region byte does not hide 3",
                {20, 21},
                [](Application& a) { a.state().ExitCode = 0x203; },
                3},
        EndCase{
            "firmware chosen", {20, 21}, [](Application& a) { a.state().ChosenFirmware = 2; }, 1},
        EndCase{"unknown device", {20, 21}, [](Application& a) { a.firmware().DeviceCode = 0; }, 1},
        EndCase{"a family image present", {20, 99}, Nothing, 1},
        EndCase{"only the access set: tried image after image", {159, 189}, Nothing, 3},
        EndCase{"a serial expander present", {20, 193}, Nothing, 1},
        EndCase{"199 without RS-485", {20, 199}, Nothing, 3},
        EndCase{"199 with RS-485",
                {20, 199},
                [](Application& a) { a.portDialog().CBrs485.checked = true; },
                1}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(ProgramLoopTest, ProgramResetsTheRunValues) {
  AddCode(20);
  Started();
  // Leaves values behind as an earlier run might, so that the zeros seen in the next run must come
  // from IprogramClick.
  state().SerialChosen = 1;
  state().RegionLetter = 'W';
  state().AskCounters.fill(3);
  stop().SetKeepAliveTicks(5);
  app->status().VTadd("old line");
  // A copy taken inside the run, because the values after the click could have been changed again
  // by the end of the loop.
  RunState during;
  update.onRun = [&](int) {
    during = state();
    // Set during the run, so the 0 expected afterwards shows that the ticks are also cleared when
    // the run is over.
    stop().SetKeepAliveTicks(7);
    state().ExitCode = 4;
  };
  form().IprogramClick();
  EXPECT_EQ(during.SerialChosen, 0);
  EXPECT_EQ(during.RegionLetter, 0u);
  for (int c : during.AskCounters) EXPECT_EQ(c, 0);
  EXPECT_EQ(app->status().Line(1).find("old line"), std::string::npos);
  EXPECT_EQ(stop().KeepAliveTicks(), 0);
  // The nonce: twelve bytes from the (fixed) random source.
  platform::SeededRandom same{7};
  // Replays the generator from the same seed, one Next(256) for each byte. This holds only while
  // nothing else draws from the fixture's random source before the nonce is made.
  std::array<std::uint8_t, kRunNonceSize> expected{};
  for (auto& b : expected) b = static_cast<std::uint8_t>(same.Next(256));
  EXPECT_EQ(during.RunNonce, expected);
}

TEST_F(ProgramLoopTest, QuestionMarkGoesOnANewLineAfterAnotherStatusWord) {
  AddCode(20);
  Started();
  struct {
    const char* word;
    int cursor;
  } cases[] = {{"ERROR", 2}, {"", 1}, {"?", 1}};
  for (const auto& c : cases) {
    update.onRun = [&](int) {
      app->status().VTadd("Opening port");
      if (*c.word) app->status().VTstatus(c.word, 0, components::attr::kError);
      // Ends the loop after one run, so that the cursor counts the lines of that run alone.
      state().ExitCode = 4;
    };
    form().IprogramClick();
    EXPECT_EQ(app->status().Cursor(), c.cursor) << c.word;
    EXPECT_EQ(app->status().StatusWord(), "?") << c.word;
  }
}

TEST_F(ProgramLoopTest, ProgramClosesThePortAndReleasesTheUsbDevice) {
  platform::FakeSerialPort& port = backend.AddPort("COM4");
  AddCode(20);
  Started();
  int released = 0, rebuilt = 0;
  form().OnReleaseHid = [&] { ++released; };
  form().OnHidDeviceChange = [&] { ++rebuilt; };
  // The run opens the port and leaves it open, then names a USB device and is stopped. Closing,
  // releasing and rebuilding the list are thus left to the end of the Program command.
  update.onRun = [&](int) {
    app->serial().SetSelectedPort("COM4");
    ASSERT_TRUE(app->serial().RSinit(1, 'N'));
    fw().DeviceCode = 39;  // a USB device
    state().ExitCode = 4;
    form().IstopClick();
  };
  form().IprogramClick();
  EXPECT_FALSE(port.open);
  EXPECT_FALSE(app->serial().PortOpen());
  EXPECT_EQ(released, 1);
  EXPECT_EQ(rebuilt, 1);  // stopped on the USB link: the list is rebuilt
}

// --- Info ------------------------------------------------------------------------------

TEST_F(MainWindowTest, InfoShowsTheAlignedSetInItsWindow) {
  AddCode(20, "1.00");
  AddCode(21, "2.10");
  AddCode(22, "3.02");
  Started();
  ASSERT_TRUE(form().Iinfo.Visible());
  bool lockedWhileShown = false;
  // The queued action runs while the Info window is shown, the only time at which the lock of the
  // main window can be seen.
  ui.QueueDialog([&](platform::Dialog& d) {
    EXPECT_EQ(d.DialogName(), "TISP_INFO");
    lockedWhileShown = !form().ApplicationEnabled && !form().Iprogram.Enabled();
  });
  EXPECT_TRUE(form().FormKeyPress(TispFORM::kCtrlI));
  EXPECT_TRUE(lockedWhileShown);
  EXPECT_TRUE(form().ApplicationEnabled);

  const TISP_INFO& info = app->infoWindow();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits the text at CR LF. For the last line end is npos, and substr then takes everything that
  // is left.
  for (;;) {
    auto end = info.Minfo.text.find("\r\n", start);
    lines.push_back(info.Minfo.text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 3u);
  std::size_t longest = 0;
  const std::size_t column = lines[0].find(" v");
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(" v"), column) << l;
    longest = std::max(longest, l.size());
  }
  // Nine per character of the longest line plus 10: a line of 20 characters would give 190. The
  // height counts one line more than the text has: 4 * 17 + 10 = 78.
  EXPECT_EQ(info.Minfo.place.width, static_cast<int>(longest) * 9 + 10);
  EXPECT_EQ(info.Minfo.place.height, (3 + 1) * 17 + 10);
  // The window opens with nothing selected and the caret behind the last character.
  EXPECT_EQ(info.Minfo.selLength, 0u);
  EXPECT_EQ(info.Minfo.selStart, info.Minfo.text.size());
}

}  // namespace
}  // namespace isp::app

namespace isp::app {
namespace {

TEST_F(MainWindowTest, StopGoesToTheStopStateWiredIn) {
  AddCode(20);
  Started();
  LocalStopState exchange;  // stands for the command exchange
  // Replaces the stop state made by the application. Stop and AllEnable must then work on this
  // object, and localStop() must stay untouched.
  app->SetStopState(exchange);
  form().AllDisable(false);
  form().IstopClick();
  EXPECT_TRUE(exchange.StopFlag());
  EXPECT_TRUE(exchange.UserStopped());
  EXPECT_FALSE(app->localStop().StopFlag());
  form().AllEnable();
  EXPECT_FALSE(exchange.UserStopped());
}

}  // namespace
}  // namespace isp::app
