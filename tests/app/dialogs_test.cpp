// The dialogs: ChoosePort and the port dialog's handlers, the choice
// dialogs, the expander selection and the Info window.
#include "app_fixture.hpp"

namespace isp::app {
namespace {

using platform::ModalResult;
using test::AppFixture;

class PortDialogTest : public AppFixture {
 protected:
  // The dialog is fetched from app on each call because app is null until Make or Started has run;
  // call neither accessor before that.
  TISP_RS& rs() { return app->portDialog(); }
  firmware::FirmwareImages& fw() { return app->firmware(); }
};

struct OptionCase {
  firmware::DevCode code;
  // Each flag is the expected visibility of one option box; slow is the expected check mark as
  // well.
  bool slow, restart, directRs, orbitex;
};

void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << "code " << c.code;
}

// WithParamInterface adds GetParam alone. TestWithParam would bring in a second ::testing::Test
// base beside the one from AppFixture.
class PortOptionsTest : public PortDialogTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(PortOptionsTest, OptionsFollowTheDeviceCode) {
  // The embedded image is for code 20 in every case, and DeviceCode is overwritten afterwards, so
  // the differing options must come from that field and not from the loaded image.
  AddCode(20);
  Started();
  const OptionCase& c = GetParam();
  fw().DeviceCode = c.code;
  // Both boxes start checked, so a box that is hidden without being cleared is caught.
  rs().CBslow.checked = true;
  rs().CBrs485.checked = true;
  // The expectations run inside the dialog handler; without this flag a dialog that never opened
  // would let the test pass.
  bool seen = false;
  ui.QueueDialog([&](platform::Dialog& d) {
    seen = true;
    EXPECT_EQ(d.DialogName(), "TISP_RS");
    EXPECT_EQ(rs().Caption, "Choose port");
    EXPECT_EQ(rs().CBslow.visible, c.slow);
    EXPECT_EQ(rs().CBslow.checked, c.slow);  // hidden means unchecked
    EXPECT_EQ(rs().CBrst.visible, c.restart);
    EXPECT_FALSE(rs().CBrs485.visible);  // no RS-485 set loaded
    EXPECT_FALSE(rs().CBrs485.checked);
    EXPECT_EQ(rs().CBdirectRS.visible, c.directRs);
    EXPECT_EQ(rs().CBorbitex2expanders.visible, c.orbitex);
    EXPECT_FALSE(rs().CBlogging.visible);
    EXPECT_FALSE(rs().CBnoencryption.visible);
    EXPECT_EQ(rs().Bok.caption, "&Ok");
    EXPECT_EQ(rs().Bcancel.caption, "&Cancel");
    EXPECT_EQ(rs().Bscan.caption, "Sc&an");
  });
  rs().ChoosePort();
  EXPECT_TRUE(seen);
}

// Row 159 expects the slow option without restart and row 20 the reverse, so neither may be
// derived from the other. Row 300 expects no option at all.
INSTANTIATE_TEST_SUITE_P(
    Codes, PortOptionsTest,
    ::testing::Values(
        OptionCase{1, true, true, false, false}, OptionCase{20, false, true, false, false},
        OptionCase{28, false, false, false, false}, OptionCase{94, false, true, true, false},
        OptionCase{95, false, true, true, false}, OptionCase{129, false, true, true, false},
        OptionCase{99, true, true, false, false}, OptionCase{159, true, false, false, false},
        OptionCase{166, false, false, false, true}, OptionCase{168, false, false, false, true},
        OptionCase{240, true, true, false, false}, OptionCase{300, false, false, false, false}));

TEST_F(PortDialogTest, Rs485OptionOnlyForTheRs485Set) {
  AddCode(199);
  Started();
  ASSERT_TRUE(fw().Profile.Rs485Group());
  fw().DeviceCode = 199;
  ui.QueueDialog([&](platform::Dialog&) {
    EXPECT_TRUE(rs().CBrs485.visible);
    // On RS-232 code 199 is entered by its command, so a restart is offered.
    EXPECT_TRUE(rs().CBrst.visible);
  });
  rs().ChoosePort();
  // The box keeps its mark between calls, so the second ChoosePort works out the restart option
  // for RS-485 while the device code stays 199.
  rs().CBrs485.checked = true;
  ui.QueueDialog([&](platform::Dialog&) {
    EXPECT_TRUE(rs().CBrs485.visible);
    EXPECT_TRUE(rs().CBrs485.checked);
    EXPECT_FALSE(rs().CBrst.visible);  // on RS-485 it is a restart-entry device
  });
  rs().ChoosePort();
}

TEST_F(PortDialogTest, Rs485OptionHiddenWithOtherExpanders) {
  AddCode(199);
  // The device code is 199 as in the test before; the added image 193 alone takes the RS-485
  // option away, so the loaded set decides and not just the current code.
  AddCode(193);
  Started();
  fw().DeviceCode = 199;
  rs().CBrs485.checked = true;
  ui.QueueDialog([&](platform::Dialog&) {
    EXPECT_FALSE(rs().CBrs485.visible);
    EXPECT_FALSE(rs().CBrs485.checked);
  });
  rs().ChoosePort();
}

TEST_F(PortDialogTest, PortFromTheCommandLineIsTakenWithoutAsking) {
  AddCode(20);
  Started();
  app->serial().SetSelectedPort("COM3");
  // Reset first, so that the 1 expected below can only come from ChoosePort. No dialog is queued,
  // since none may open.
  app->state().SerialChosen = 0;
  EXPECT_TRUE(rs().ChoosePort());
  EXPECT_EQ(app->state().SerialChosen, 1);
  EXPECT_TRUE(ui.dialogs().empty());
}

TEST_F(PortDialogTest, CancelUnchecksOptionsAndStops) {
  backend.AddPort("COM1");
  AddCode(1);
  Started();
  fw().DeviceCode = 1;
  // This box belongs to the main form, not to the port dialog, yet Cancel has to clear it too.
  app->form().CBman.checked = true;
  ui.QueueDialog([&](platform::Dialog&) {
    rs().CBslow.checked = true;
    rs().CBrst.checked = true;
    // A port is picked before cancelling to show that Cancel drops it: the selection becomes empty
    // and the check returns to entry 0, "none".
    rs().VTRS().ClickChoice(1);
    rs().BcancelClick();
  });
  EXPECT_FALSE(rs().ChoosePort());
  EXPECT_FALSE(rs().CBslow.checked);
  EXPECT_FALSE(rs().CBrst.checked);
  EXPECT_FALSE(app->form().CBman.checked);
  EXPECT_EQ(app->serial().SelectedPort(), "");
  EXPECT_EQ(app->serial().CheckedIndex(), 0);
  // Cancel stops the run and does not merely close the dialog, so the user stop must be set while
  // SerialChosen stays 0.
  EXPECT_TRUE(app->stop().UserStopped());
  EXPECT_EQ(app->state().SerialChosen, 0);
}

TEST_F(PortDialogTest, OkNeedsAnEnabledPort) {
  backend.AddPort("COM1");
  platform::FakeSerialPort& busy = backend.AddPort("COM2");
  // Set before the dialog opens, because showing it probes the ports and that probe is what
  // disables the entry.
  busy.openAnswer = platform::SerialOpenStatus::InUse;
  AddCode(20);
  Started();
  ui.QueueDialog([&](platform::Dialog&) {
    EXPECT_FALSE(rs().Bok.enabled);  // "none" is checked
    rs().VTRS().ClickChoice(2);      // in use: disabled, ignored
    EXPECT_FALSE(rs().Bok.enabled);
    // The handler is called directly, past the disabled button, so BokClick itself must refuse.
    // Result stays None, which keeps the dialog open.
    rs().BokClick();
    EXPECT_EQ(rs().Result(), ModalResult::None);
    rs().VTRS().ClickChoice(1);
    EXPECT_TRUE(rs().Bok.enabled);
    EXPECT_TRUE(rs().FormKeyPress(13));  // Enter clicks OK
  });
  EXPECT_TRUE(rs().ChoosePort());
  EXPECT_EQ(app->serial().SelectedPort(), "COM1");
  EXPECT_EQ(app->state().SerialChosen, 1);
}

TEST_F(PortDialogTest, ShowProbesUnlessDoNotScanIsChecked) {
  platform::FakeSerialPort& port = backend.AddPort("COM1");
  AddCode(20);
  Started();
  EXPECT_EQ(port.openCount, 0);  // creation never probes

  app->form().CBdonotscan.checked = true;
  rs().FormShow();
  EXPECT_FALSE(rs().Bscan.visible);
  EXPECT_EQ(port.openCount, 0);
  // An unprobed port stays selectable, since nothing has shown it to be in use.
  EXPECT_TRUE(rs().VTRS().Choices()[1].enabled);

  app->form().CBdonotscan.checked = false;
  // The answer changes before the scan, so the entry that was enabled a moment ago must turn
  // disabled. BscanClick also has to bring the Scan button back, as FormShow is not called again.
  port.openAnswer = platform::SerialOpenStatus::InUse;
  rs().BscanClick();
  EXPECT_TRUE(rs().Bscan.visible);
  EXPECT_FALSE(rs().VTRS().Choices()[1].enabled);
  EXPECT_FALSE(port.open);
}

TEST_F(PortDialogTest, ShowKeepsTheEarlierChoice) {
  backend.AddPort("COM1");
  backend.AddPort("COM2");
  AddCode(20);
  Started();
  // Without probing the entries stay enabled, so the second FormShow is tested only for keeping
  // the choice.
  app->form().CBdonotscan.checked = true;
  rs().FormShow();
  rs().VTRS().ClickChoice(2);
  rs().FormShow();
  EXPECT_EQ(rs().VTRS().CheckedIndex(), 2);
  EXPECT_EQ(app->serial().SelectedPort(), "COM2");
  // The focus name carries the index of the checked entry after the colon, here 2 for COM2.
  EXPECT_EQ(rs().FocusedControl, "VTRS:2");
  EXPECT_TRUE(rs().Bok.enabled);
  EXPECT_TRUE(rs().CBslow.enabled);
}

// --- choice dialogs ----------------------------------------------------------------

TEST(ChoiceDialog, ShownAgainUntilAnEntryIsChosen) {
  platform::ScriptedUiPort ui;
  TISP_CH ch;
  ch.Fill("Choose firmware", "Which one?", {{"b second", 2}, {"a first", 1}, {"c third", 3}});
  ASSERT_EQ(ch.CBhardware.items.size(), 3u);
  EXPECT_EQ(ch.CBhardware.items[0].text, "a first");  // the list is sorted
  // Nothing is selected at this OK, so Choose must open the dialog a second time; that is why two
  // handlers are queued and two dialogs counted.
  ui.QueueDialog([](platform::Dialog& d) { static_cast<TISP_CH&>(d).BokClick(); });
  ui.QueueDialog([](platform::Dialog& d) {
    auto& c = static_cast<TISP_CH&>(d);
    EXPECT_EQ(c.FocusedControl, "CBhardware");
    // Selection goes by the number paired with the text, not by list index: after sorting, "c
    // third" is at index 2 but still returns 3.
    c.SelectNumber(3);
    c.BokClick();
  });
  EXPECT_EQ(ch.Choose(ui), 3);
  EXPECT_EQ(ui.dialogs().size(), 2u);
}

TEST(ChoiceDialog, EscCancels) {
  platform::ScriptedUiPort ui;
  TISP_ADR adr;
  adr.Fill("Card address", {{"0", 0}, {"1", 1}});
  ui.QueueDialog([](platform::Dialog& d) {
    auto& a = static_cast<TISP_ADR&>(d);
    // An entry is selected before Esc, so the nullopt below shows that cancelling discards it.
    a.SelectNumber(1);
    EXPECT_TRUE(a.FormKeyPress(27));
  });
  EXPECT_EQ(adr.Choose(ui), std::nullopt);
  EXPECT_EQ(adr.CBadr.dropDownCount, 17);
}

// --- expander selection --------------------------------------------------------------

TEST(ExpanderDialog, AllAndNoneLeaveDisabledEntries) {
  TISP_EXP exp;
  // The flags are enabled, then checked. Both buttons may change a and d only: b is disabled and
  // stays checked, c is disabled and stays unchecked.
  exp.Prepare({{"a", true, false}, {"b", false, true}, {"c", false, false}, {"d", true, true}},
              {1024, 768});
  exp.BallClick();
  EXPECT_TRUE(exp.CLBexp.items[0].checked);
  EXPECT_TRUE(exp.CLBexp.items[1].checked);
  EXPECT_FALSE(exp.CLBexp.items[2].checked);
  exp.BnoneClick();
  EXPECT_FALSE(exp.CLBexp.items[0].checked);
  EXPECT_TRUE(exp.CLBexp.items[1].checked);
  EXPECT_FALSE(exp.CLBexp.items[3].checked);
  EXPECT_EQ(exp.Caption, "Choose which ones you want to update");
  EXPECT_EQ(exp.Ball.caption, "&All");
  EXPECT_EQ(exp.Bnone.caption, "&None");
}

TEST(ExpanderDialog, GrowsWithItsEntriesUpToThirtyTwo) {
  // The list takes 16 per entry plus 4, for at least 4 and at most 32 entries, and the form is 68
  // higher. Five entries give 5 * 16 + 4 = 84 and 152; 40 entries are held at the 516 and 584 of
  // 32.
  struct {
    std::size_t n;
    int height;
    int listHeight;
  } cases[] = {{1, 136, 68}, {4, 136, 68}, {5, 152, 84}, {32, 584, 516}, {40, 584, 516}};
  for (const auto& c : cases) {
    TISP_EXP exp;
    exp.Prepare(std::vector<CheckListItem>(c.n), {1024, 768});
    EXPECT_EQ(exp.Height, c.height) << c.n;
    EXPECT_EQ(exp.CLBexp.place.height, c.listHeight) << c.n;
    EXPECT_EQ(exp.Left, (1024 - 944) / 2) << c.n;
    // The form is centred across but has only a third of the spare height above it: 32 entries
    // give (768 - 584) / 3 = 61.
    EXPECT_EQ(exp.Top, (768 - c.height) / 3) << c.n;
  }
  TISP_EXP small;
  // The form is larger than this screen, so the formulas would give -72 and -28; both are held at
  // 0 to keep the top left corner visible.
  small.Prepare(std::vector<CheckListItem>(40), {800, 500});
  EXPECT_EQ(small.Left, 0);
  EXPECT_EQ(small.Top, 0);
}

// --- Info window -----------------------------------------------------------------------

TEST(InfoWindow, KeysSelectAllAndClose) {
  TISP_INFO info;
  EXPECT_EQ(info.Caption, "Info");
  info.ShowText("ab\r\ncd", 2, 2);
  // The width is 9 per column plus 10, here 28. The height allows one line more than the two of
  // the text: 3 * 17 + 10 = 61.
  EXPECT_EQ(info.Minfo.place.width, 2 * 9 + 10);
  EXPECT_EQ(info.Minfo.place.height, 3 * 17 + 10);
  // The caret starts behind the text; CR and LF count as characters, which makes 6.
  EXPECT_EQ(info.Minfo.selStart, 6u);
  // Code 1 is Ctrl+A. It selects everything and must leave the window open, whereas Esc (27)
  // closes it with Cancel.
  EXPECT_TRUE(info.FormKeyPress(1));
  EXPECT_EQ(info.Minfo.selStart, 0u);
  EXPECT_EQ(info.Minfo.selLength, 6u);
  EXPECT_EQ(info.Result(), ModalResult::None);
  EXPECT_TRUE(info.FormKeyPress(27));
  EXPECT_EQ(info.Result(), ModalResult::Cancel);
}

}  // namespace
}  // namespace isp::app
