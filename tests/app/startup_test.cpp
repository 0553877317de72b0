// Start-up order, command-line starts and their exit codes.
#include "app_fixture.hpp"

namespace isp::app {
namespace {

using test::AppFixture;

// Starts the application with command-line words and compares what the update saw during its run
// with what is left once the start is over.
class StartupTest : public AppFixture {
 protected:
  // What the update saw when it ran.
  struct Seen {
    std::string selectedPort;
    bool unattended = false;
    bool fullAuto = false;
    bool autoDefaults = false;
    // The starting values are the opposite of what the fullauto test expects, so a run that never
    // took place cannot pass there.
    bool windowEnabled = true;
  };
  Seen seen;

  // Copies the state during the run because part of it is gone later: the port is forgotten and
  // Unattended is cleared. The arguments are captured by value, as the handler runs after this
  // function has returned.
  void RecordRun(bool reachBootLoader, std::int32_t exitCode) {
    update.onRun = [this, reachBootLoader, exitCode](int) {
      seen.selectedPort = app->serial().SelectedPort();
      seen.unattended = app->state().Unattended;
      seen.fullAuto = app->state().FullAuto;
      seen.autoDefaults = app->state().AutoDefaults;
      seen.windowEnabled = app->form().Enabled;
      app->state().IspReached = reachBootLoader;
      app->state().ExitCode = exitCode;
    };
  }
};

TEST_F(StartupTest, InteractiveStartEnablesTheCommands) {
  AddCode(20);
  Application& a = Started();
  TispFORM& f = a.form();
  EXPECT_EQ(update.runs, 0);
  EXPECT_EQ(a.ExitCode(), 0);
  EXPECT_TRUE(f.Visible);
  EXPECT_EQ(f.Caption, "ISP");
  EXPECT_FALSE(f.Iopen.Visible());
  EXPECT_TRUE(f.Iprogram.Enabled());
  EXPECT_TRUE(f.Iprogram.ShowsPicture("IA_PROG"));
  EXPECT_FALSE(f.Istop.Enabled());
  EXPECT_TRUE(f.CBdonotscan.visible);
  EXPECT_EQ(a.firmware().DeviceCode, 20);
  EXPECT_EQ(a.status().Font().points, 10);
  EXPECT_TRUE(ui.timerRunning());
  EXPECT_EQ(ui.timerInterval(), 100u);
  EXPECT_FALSE(ui.TerminationRequested());
}

TEST_F(StartupTest, PortAloneRunsAnAttendedUpdateAndStaysOpen) {
  AddCode(20);
  RecordRun(true, 6);
  // A bare number becomes a COM name, here COM3. Without a mode word the run is attended, so the
  // window stays open even though the boot loader was reached.
  Application& a = Started({"3"});
  EXPECT_EQ(update.runs, 1);
  EXPECT_EQ(seen.selectedPort, "COM3");
  EXPECT_FALSE(seen.unattended);
  EXPECT_TRUE(seen.windowEnabled);
  EXPECT_FALSE(ui.TerminationRequested());
  EXPECT_EQ(a.ExitCode(), 6);
  // The command-line port is forgotten afterwards.
  EXPECT_EQ(a.serial().SelectedPort(), "");
  // Index 0 goes with an empty port name: no port is chosen.
  EXPECT_EQ(a.serial().CheckedIndex(), 0);
}

TEST_F(StartupTest, LowerCaseFullAutoEndsAfterReachingTheBootLoader) {
  AddCode(20);
  // The region letter sits in the second byte: 'W' is 0x57, so the value is 0x5706. It has to come
  // back whole as the exit code.
  RecordRun(true, 6 | ('W' << 8));
  Application& a = Started({"3", "fullauto"});
  EXPECT_TRUE(seen.unattended);
  EXPECT_TRUE(seen.fullAuto);
  EXPECT_FALSE(seen.autoDefaults);
  EXPECT_FALSE(seen.windowEnabled);
  EXPECT_TRUE(ui.TerminationRequested());
  EXPECT_EQ(a.ExitCode(), 6 | ('W' << 8));
  // Later commands are attended.
  EXPECT_FALSE(a.state().Unattended);
}

TEST_F(StartupTest, FullAutoWithoutTheBootLoaderStaysOpen) {
  AddCode(20);
  // The same start as in the test before, but the boot loader is not reached, which alone keeps
  // the program open.
  RecordRun(false, 2);
  Application& a = Started({"3", "FULLAUTO"});
  EXPECT_FALSE(ui.TerminationRequested());
  EXPECT_EQ(a.ExitCode(), 2);
}

TEST_F(StartupTest, UnknownModeWordIsAnUnattendedRunLikeAuto) {
  AddCode(20);
  // The boot loader is reached, yet the program stays open, because that ends only a fullauto run.
  RecordRun(true, 6);
  Started({"3", "bogus"});
  EXPECT_TRUE(seen.unattended);
  EXPECT_FALSE(seen.fullAuto);
  EXPECT_FALSE(seen.autoDefaults);
  EXPECT_FALSE(ui.TerminationRequested());
}

TEST_F(StartupTest, QuitWhenDoneEndsAnAutoRun) {
  AddCode(20);
  update.onRun = [this](int) {
    app->state().ExitCode = 5;
    // Ends the program although IspReached is not set and the mode is not fullauto.
    app->state().QuitWhenDone = true;
  };
  Application& a = Started({"3", "AUTODEFAULT"});
  EXPECT_TRUE(a.state().AutoDefaults);
  EXPECT_TRUE(ui.TerminationRequested());
  EXPECT_EQ(a.ExitCode(), 5);
}

TEST_F(StartupTest, PortsOutsideTheRangeStartInteractively) {
  for (const char* p : {"0", "257"}) {
    // Each pass starts a new application. Without the clearing, the second one would get code 20
    // twice.
    blocks.clear();
    AddCode(20);
    Application& a = Started({p, "AUTO"});
    EXPECT_EQ(update.runs, 0) << p;
    EXPECT_FALSE(a.state().CmdPortGiven) << p;
    EXPECT_FALSE(a.state().Unattended) << p;
    EXPECT_TRUE(a.form().Enabled) << p;
    EXPECT_EQ(a.ExitCode(), 0) << p;
  }
}

TEST_F(StartupTest, DevicePathIsTheSelectedPort) {
  AddCode(20);
  RecordRun(true, 6);
  Application& a = Started({"/dev/pts/9", "AUTO"});
  EXPECT_EQ(seen.selectedPort, "/dev/pts/9");
  EXPECT_TRUE(seen.unattended);
  EXPECT_TRUE(a.state().CmdPortGiven);
  // A path has no port number, so CmdPortGiven alone tells that a port was named.
  EXPECT_EQ(a.state().CmdPort, 0);
}

// Command-line words for a start without any image, and whether the program must end by itself.
struct NoImageCase {
  std::vector<std::string> params;
  bool ends;
};

void PrintTo(const NoImageCase& c, std::ostream* os) {
  *os << "params";
  for (const auto& p : c.params) *os << " \"" << p << "\"";
}

class NoImageTest : public AppFixture, public ::testing::WithParamInterface<NoImageCase> {};

TEST_P(NoImageTest, ExitCodeOneAndEndsOnlyInFullAuto) {
  // No AddCode comes before the start, so the set is empty and the update must not run.
  Application& a = Started(GetParam().params);
  EXPECT_EQ(update.runs, 0);
  EXPECT_EQ(a.ExitCode(), 1);
  EXPECT_EQ(ui.TerminationRequested(), GetParam().ends);
  // Every button is inactive; the program still takes input, so that the
  // user can read the status and close it.
  const TispFORM& f = a.form();
  for (const auto* b : {&f.Iopen, &f.Iprogram, &f.Istop, &f.Iinfo}) EXPECT_FALSE(b->Enabled());
  EXPECT_TRUE(f.ApplicationEnabled);
}

// Only the two fullauto words end the program, in either case of letters. Port 0 is out of range,
// which makes the start interactive, and its FULLAUTO then has no effect.
INSTANTIATE_TEST_SUITE_P(Cases, NoImageTest,
                         ::testing::Values(NoImageCase{{}, false}, NoImageCase{{"5"}, false},
                                           NoImageCase{{"5", "AUTO"}, false},
                                           NoImageCase{{"5", "FULLAUTO"}, true},
                                           NoImageCase{{"5", "fullautodefault"}, true},
                                           NoImageCase{{"0", "FULLAUTO"}, false}));

// Code 99 is there twice, which makes the set doubly defined. The program reports it and ends even
// in AUTO, before any update.
TEST_F(StartupTest, ADoublyDefinedSetEndsWithoutAnUpdate) {
  AddCode(99);
  AddCode(99);
  AddCode(34);
  Application& a = Started({"3", "AUTO"});
  // ASSERT, because the next line reads the first message and must not run on an empty list.
  ASSERT_FALSE(ui.messages().empty());
  EXPECT_EQ(ui.messages()[0].text, firmware::FirmwareImages::kDoubly);
  EXPECT_TRUE(ui.TerminationRequested());
  EXPECT_EQ(update.runs, 0);
  EXPECT_EQ(a.ExitCode(), 1);
}

TEST_F(StartupTest, BuildWithoutUpdatingSaysSoAndFails) {
  AddCode(20);
  Application& a = Started({"3", "FULLAUTO"}, /*fakeUpdate=*/false);
  const components::TVTStatus& s = a.status();
  ASSERT_EQ(s.Cursor(), 2);
  EXPECT_EQ(s.Line(1).substr(0, 39), UnavailableUpdate::kText);
  EXPECT_NE(s.Line(1).find("ERROR"), std::string::npos);
  // The failed run gets its "?" on a new line.
  EXPECT_EQ(s.StatusWord(), "?");
  EXPECT_EQ(a.ExitCode(), 4);
  EXPECT_FALSE(ui.TerminationRequested());
}

TEST_F(StartupTest, RunReturnsTheExitCodeAfterTheMessageLoop) {
  AddCode(20);
  update.onRun = [this](int) { app->state().ExitCode = 5; };
  // Make() only builds the application. Run() does the start and the message loop itself, so the
  // session steps are queued before it.
  Make();
  bool closed = false;
  // The first step runs an update that ends with 5, the second closes the window and so ends the
  // loop. Run() must return the 5 of that update.
  ui.QueueSessionStep([&] { app->form().IprogramClick(); });
  ui.QueueSessionStep([&] { closed = app->form().FormClose(); });
  ui.QueueSessionStep([&] { ADD_FAILURE() << "the loop went on after the window closed"; });
  EXPECT_EQ(app->Run(), 5);
  EXPECT_TRUE(closed);
  EXPECT_EQ(ui.messageLoopRuns(), 1u);
}

TEST_F(StartupTest, StatusTitleGoesToTheTaskBar) {
  AddCode(20);
  Application& a = Started();
  a.status().VTadd("Erasing: block 3");
  // Only the part before the colon goes into the title.
  EXPECT_EQ(ui.taskbarTitle(), "ISP - Erasing");
}

}  // namespace
}  // namespace isp::app
