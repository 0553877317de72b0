// The dialogs' views: the port dialog's options per device code and its OK
// rule, ESC in the list dialogs, the expander list's All/None and size, the
// Info memo's Ctrl+A and ESC, and the counted question's buttons.
#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>

#include "common/ask.hpp"
#include "gui_fixture.hpp"

namespace isp::gui {
namespace {

using test::GuiFixture;

// Drives the real dialog widgets through modal calls and checks both what the user sees and what
// the caller gets back. Each test adds its images and ports, calls Started to build the program,
// and sets a WhenShown action before the call that blocks. The action runs while the window is
// open, inspects it and has to close it; the fixture otherwise records a failure and rejects the
// window. Results are checked once the call returns. OptionCase and AskCase hold the inputs and
// expected outcomes of the parameterised tests.
struct OptionCase {
  std::uint8_t code;
  bool slow;
  bool restart;
  bool direct;
  bool orbitex;
};

class PortOptionsTest : public GuiFixture, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(PortOptionsTest, OptionsShownForTheDeviceCode) {
  const OptionCase& c = GetParam();
  // Images must be added before Started, which writes them into the test executable that the
  // program then reads.
  AddCode(c.code);
  backend.AddPort("COM1");
  Started();
  ASSERT_EQ(app->firmware().DeviceCode, c.code);
  app::TISP_RS& rs = app->portDialog();
  // Ticked beforehand so that the check after Cancel can tell a cleared box from one that was
  // never set.
  rs.CBslow.checked = true;
  WhenShown([&](QWidget&, DialogView*, std::string_view) {
    PortDialogView& v = views->port();
    EXPECT_EQ(v.windowTitle(), "Choose port");
    EXPECT_EQ(v.Option(rs.CBslow).isVisible(), c.slow);
    EXPECT_EQ(v.Option(rs.CBrst).isVisible(), c.restart);
    EXPECT_EQ(v.Option(rs.CBdirectRS).isVisible(), c.direct);
    EXPECT_EQ(v.Option(rs.CBorbitex2expanders).isVisible(), c.orbitex);
    // These two options stay hidden for all four device codes, so they need no field in
    // OptionCase.
    EXPECT_FALSE(v.Option(rs.CBlogging).isVisible());
    EXPECT_FALSE(v.Option(rs.CBnoencryption).isVisible());
    // The ampersand marks the keyboard mnemonic in Qt and is part of the text compared.
    EXPECT_EQ(v.Option(rs.CBrst).text(), "&Restart");
    v.Bcancel().click();
  });
  EXPECT_FALSE(rs.ChoosePort());
  // Started clears the list after start-up, so this holds exactly the windows opened since then.
  EXPECT_EQ(shown, std::vector<std::string>{"TISP_RS"});
  // Cancel unchecks the slow mode and counts as stopped by the user.
  EXPECT_FALSE(rs.CBslow.checked);
  EXPECT_TRUE(app->stop().UserStopped());
}

// The flags are slow, restart, direct and orbitex, in that order. The code becomes the test's
// name, so it must be unique within the list.
INSTANTIATE_TEST_SUITE_P(GuiCodes, PortOptionsTest,
                         ::testing::Values(OptionCase{1, true, true, false, false},
                                           OptionCase{20, false, true, false, false},
                                           OptionCase{94, false, true, true, false},
                                           OptionCase{166, false, false, false, true}),
                         [](const auto& info) { return "Code" + std::to_string(info.param.code); });

TEST_F(GuiFixture, PortDialogOkOnlyForAnEnabledPort) {
  AddCode(20);
  backend.AddPort("COM1");
  // The port is listed but answers an open as in use, which is what disables its button below.
  backend.AddPort("COM2").openAnswer = platform::SerialOpenStatus::InUse;
  Started();
  WhenShown([&](QWidget&, DialogView*, std::string_view) {
    PortDialogView& v = views->port();
    const auto& radios = v.PortChoices();
    // Two ports plus the "none" entry. The assertion guards the indexing below; it leaves only
    // this action, after which the fixture closes the dialog.
    ASSERT_EQ(radios.size(), 3u);
    EXPECT_EQ(radios[0]->text(), "&none");
    EXPECT_EQ(radios[1]->text(), "COM&1");
    EXPECT_TRUE(radios[0]->isChecked());
    EXPECT_FALSE(v.Bok().isEnabled());
    EXPECT_FALSE(radios[2]->isEnabled());  // in use
    // A click on a disabled button does nothing in Qt, so no port is chosen and OK stays off.
    radios[2]->click();
    EXPECT_FALSE(v.Bok().isEnabled());
    EXPECT_TRUE(v.Bscan().isVisible());
    // Choosing the free port must release "none" and enable OK in the same step.
    radios[1]->click();
    EXPECT_TRUE(radios[1]->isChecked());
    EXPECT_FALSE(radios[0]->isChecked());
    EXPECT_TRUE(v.Bok().isEnabled());
    v.Bok().click();
  });
  EXPECT_TRUE(app->portDialog().ChoosePort());
  // The selected port is the plain name, without the mnemonic mark shown in the dialog.
  EXPECT_EQ(app->serial().SelectedPort(), "COM1");
}

TEST_F(GuiFixture, PortDialogWithoutScanHidesTheScanButton) {
  AddCode(20);
  backend.AddPort("COM1");
  Started();
  // Can only be set after Started, because the form belongs to the application created there.
  form().CBdonotscan.checked = true;
  WhenShown([&](QWidget&, DialogView*, std::string_view) {
    EXPECT_FALSE(views->port().Bscan().isVisible());
    // The key goes straight to the dialog, so the test does not depend on which widget has the
    // focus.
    Key(Qt::Key_Escape, Qt::NoModifier, &views->port());
  });
  EXPECT_FALSE(app->portDialog().ChoosePort());
}

TEST_F(GuiFixture, ChoiceDialogEscCancelsAndOkGivesTheEntrysNumber) {
  AddCode(20);
  Started();
  app::TISP_CH& ch = app->choiceDialog();
  // Given out of order, and with numbers unlike the rows, so that sorting and number lookup are
  // both put to the test.
  ch.Fill("Choose device", "Which device?", {{"Beta", 7}, {"Alpha", 3}});
  WhenShown([&](QWidget&, DialogView*, std::string_view) {
    ListChoiceView& v = views->choice();
    EXPECT_EQ(v.focusWidget(), &v.List());  // the list takes the focus
    EXPECT_EQ(v.Question()->text(), "Which device?");
    EXPECT_EQ(v.List().itemText(0), "Alpha");  // sorted
    Key(Qt::Key_Escape, Qt::NoModifier, &v.List());
  });
  // Cancelling gives no value at all, distinct from any entry's number.
  EXPECT_EQ(ch.Choose(ui), std::nullopt);

  // Each WhenShown replaces the action before it. The dialog is opened again without another Fill,
  // so its entries must survive the cancel.
  WhenShown([&](QWidget&, DialogView*, std::string_view) {
    ListChoiceView& v = views->choice();
    v.List().setCurrentIndex(1);
    v.Bok().click();
  });
  // Row 1 after sorting is "Beta", and its number 7 comes back instead of the row.
  EXPECT_EQ(ch.Choose(ui), 7);
}

TEST_F(GuiFixture, AddressDialogEscCancels) {
  AddCode(20);
  Started();
  app->addressDialog().Fill("Card address", {{"0", 0}, {"1", 1}});
  WhenShown([&](QWidget&, DialogView*, std::string_view) {
    EXPECT_EQ(views->address().List().maxVisibleItems(), 17);
    Key(Qt::Key_Escape, Qt::NoModifier, &views->address());
  });
  // Address 0 is a valid entry, so a cancel has to differ from it.
  EXPECT_EQ(app->addressDialog().Choose(ui), std::nullopt);
  EXPECT_EQ(shown, std::vector<std::string>{"TISP_ADR"});
}

TEST_F(GuiFixture, ExpanderListAllAndNoneLeaveDisabledEntries) {
  AddCode(20);
  Started();
  app::TISP_EXP& exp = app->expanderDialog();
  std::vector<app::CheckListItem> items;
  // Entry 2 is the only one that is disabled, and the only one ticked at the start.
  for (int i = 0; i < 6; ++i) items.push_back({"Expander " + std::to_string(i), i != 2, i == 2});
  exp.Prepare(items, {1280, 800});
  WhenShown([&](QWidget&, DialogView*, std::string_view) {
    ExpanderDialogView& v = views->expander();
    QListWidget& list = v.List();
    ASSERT_EQ(list.count(), 6);
    EXPECT_FALSE(list.item(2)->flags() & Qt::ItemIsEnabled);
    // Each entry adds 16 to both heights: six give 68 + 96 - 64 = 100 for the list and 102 + 96 -
    // 64 = 134 for the dialog.
    EXPECT_EQ(list.height(), 68 + 16 * 6 - 64);
    EXPECT_EQ(v.height(), 102 + 16 * 6 - 64);
    v.Ball().click();
    // Entry 2 was ticked already, so this loop cannot show that All skips it; the None check below
    // does that for the disabled entry.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(list.item(i)->checkState(), Qt::Checked) << i;
    v.Bnone().click();
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(list.item(i)->checkState(), i == 2 ? Qt::Checked : Qt::Unchecked) << i;
    list.item(4)->setCheckState(Qt::Checked);  // the user ticks one
    // Return on the dialog acts as OK, which gives the Ok result checked below.
    Key(Qt::Key_Return, Qt::NoModifier, &v);
  });
  EXPECT_EQ(ui.ShowModal(exp), platform::ModalResult::Ok);
  // The ticks have to be back in the dialog's items after OK: entry 4 from the user, entry 0
  // cleared by None, and entry 2 as it started.
  EXPECT_TRUE(exp.CLBexp.items[4].checked);
  EXPECT_FALSE(exp.CLBexp.items[0].checked);
  EXPECT_TRUE(exp.CLBexp.items[2].checked);
}

TEST_F(GuiFixture, InfoWindowCtrlASelectsAllAndEscCloses) {
  AddCode(20);
  // A second image makes this a set, the case in which the main window offers Info.
  AddCode(21);
  Started();
  WhenShown([&](QWidget&, DialogView*, std::string_view) {
    QPlainTextEdit& memo = views->info().Memo();
    EXPECT_TRUE(memo.isReadOnly());
    EXPECT_FALSE(memo.textCursor().hasSelection());
    // The cursor starts at the end with nothing selected, so the selection found later must come
    // from Ctrl+A.
    EXPECT_TRUE(memo.textCursor().atEnd());
    Key(Qt::Key_A, Qt::ControlModifier, &views->info());
    // Only the sizes are compared, because Qt returns line breaks in selectedText as U+2029
    // instead of '\n'. Each is one character, so the lengths still agree.
    EXPECT_EQ(memo.textCursor().selectedText().size(), memo.toPlainText().size());
    // More than one line is required, so the size comparison cannot pass on an empty memo.
    EXPECT_GT(memo.toPlainText().count('\n'), 0);
    // Every line fits: no horizontal scrolling needed.
    EXPECT_FALSE(memo.horizontalScrollBar()->isVisible());
    Key(Qt::Key_Escape, Qt::NoModifier, &views->info());
  });
  form().IinfoClick();
  EXPECT_EQ(shown, std::vector<std::string>{"TISP_INFO"});
  EXPECT_TRUE(main().Iprogram().isEnabled());  // AllEnable afterwards
}

struct AskCase {
  int kind;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton press;
  bool yes;
  int counter;
};

class AskTest : public GuiFixture, public ::testing::WithParamInterface<AskCase> {};

TEST_P(AskTest, CountedQuestionShowsItsBoxTypeAndButtons) {
  const AskCase& c = GetParam();
  AddCode(20);
  Started();
  WhenShown([&](QWidget& w, DialogView*, std::string_view) {
    // The cast is valid only because AskCounted shows a message box; the window's name is not
    // checked here.
    auto& box = static_cast<QMessageBox&>(w);
    EXPECT_EQ(box.icon(), c.icon);
    EXPECT_EQ(box.standardButtons(), c.buttons);
    EXPECT_EQ(box.text(), "Go on?");
    // The button to press must be among the case's buttons, as the lookup gives null for one the
    // box does not have.
    box.button(c.press)->click();
  });
  // Starts at 0 in every case, so the expected counter is the value AskCounted leaves after one
  // question.
  int counter = 0;
  EXPECT_EQ(AskCounted(ui, "Go on?", c.kind, counter), c.yes);
  EXPECT_EQ(counter, c.counter);
}

// Kind 0 offers only Ok and gives false even when it is pressed. Kinds 3 and 4 also offer
// YesToAll: the kind 3 case presses it and expects a counter of 130, while the kind 4 case presses
// plain Yes and expects 0.
INSTANTIATE_TEST_SUITE_P(
    GuiKinds, AskTest,
    ::testing::Values(
        AskCase{0, QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok, false, 0},
        AskCase{1, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes,
                true, 3},
        AskCase{2, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No, QMessageBox::No, false,
                0},
        AskCase{3, QMessageBox::Question,
                QMessageBox::Yes | QMessageBox::No | QMessageBox::YesToAll, QMessageBox::YesToAll,
                true, 130},
        AskCase{4, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No | QMessageBox::YesToAll,
                QMessageBox::Yes, true, 0}),
    [](const auto& info) { return "Kind" + std::to_string(info.param.kind); });

TEST_F(GuiFixture, TerminationClosesAnOpenDialog) {
  AddCode(20);
  Started();
  app->addressDialog().Fill("Card address", {{"0", 0}});
  // Nothing is clicked: the request itself must close the dialog before the action returns, or the
  // fixture reports it as left open.
  WhenShown([&](QWidget&, DialogView*, std::string_view) { ui.RequestTermination(); });
  // The caller sees the same empty result as after a cancel, so the termination flag below is what
  // tells them apart.
  EXPECT_EQ(app->addressDialog().Choose(ui), std::nullopt);
  EXPECT_TRUE(ui.TerminationRequested());
}

}  // namespace
}  // namespace isp::gui

namespace isp::gui {
namespace {

TEST_F(GuiFixture, InputBoxGivesTheTextOrNothingWhenCancelled) {
  AddCode(20);
  Started();
  WhenShown([](QWidget& w, DialogView*, std::string_view name) {
    // Checked before the cast, which relies on the window being the input box.
    ASSERT_EQ(name, "InputBox");
    auto& box = static_cast<QInputDialog&>(w);
    EXPECT_EQ(box.windowTitle(), "Serial number");
    EXPECT_EQ(box.labelText(), "Enter the serial number:");
    EXPECT_EQ(box.textValue(), "0001");
    // Replaces the preset "0001", so the returned text shows that the edit and not the default
    // comes back.
    box.setTextValue("4711");
    box.accept();
  });
  EXPECT_EQ(ui.ShowInput({"Serial number", "Enter the serial number:", "0001"}), "4711");
  WhenShown([](QWidget& w, DialogView*, std::string_view) { static_cast<QDialog&>(w).reject(); });
  // With an empty default, a cancel must still give no value instead of an empty string.
  EXPECT_EQ(ui.ShowInput({"Serial number", "Enter the serial number:", ""}), std::nullopt);
}

TEST_F(GuiFixture, ChoiceBoxReportsTheButtonAndTheSelectedEntry) {
  AddCode(20);
  Started();
  WhenShown([](QWidget& w, DialogView*, std::string_view name) {
    ASSERT_EQ(name, "ChoiceBox");
    auto* list = w.findChild<QComboBox*>();
    // Guards the uses of the list below, since findChild gives null when there is no combo box.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count(), 2);
    EXPECT_EQ(list->currentIndex(), -1);  // nothing chosen yet
    list->setCurrentIndex(1);
    static_cast<QDialog&>(w).accept();
  });
  const platform::ChoiceResult r = ui.ShowChoice({"Device", "Which one?", {{"A", 1}, {"B", 2}}});
  EXPECT_TRUE(r.ok);
  // This is the zero-based row of "B", not its number 2; the Choose calls of the list dialogs
  // return the entry's number instead.
  EXPECT_EQ(r.selected, std::optional<std::size_t>(1));
}

}  // namespace
}  // namespace isp::gui
