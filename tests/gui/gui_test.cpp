// The main window's widgets follow the shell's state; keys reach the
// commands only through enabled, visible buttons; the status display paints
// the model's colours and shading.
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>

#include "components/status_display.hpp"
#include "gui_fixture.hpp"
#include "qt_text.hpp"
#include "status_view.hpp"

namespace isp::gui {
namespace {

using test::GuiFixture;

class GuiMainWindowTest : public GuiFixture {};

TEST_F(GuiMainWindowTest, StartUpShowsTitleVersionLineAndIdleCommands) {
  AddCode(20);
  Started();
  MainWindowView& w = main();
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.windowTitle(), "ISP");
  EXPECT_EQ(w.size(), QSize(688, 350));
  EXPECT_EQ(w.minimumSize(), w.maximumSize());  // not resizable
  EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(form().Lver.text.empty());
  EXPECT_EQ(w.Lver().text(), LinesToQt(form().Lver.text));
  EXPECT_EQ(w.Lver().text().count('\n'), 1);  // two lines
  EXPECT_TRUE(w.Lver().font().bold());
  EXPECT_FALSE(w.Iopen().isVisible());
  EXPECT_TRUE(w.Iprogram().isVisible());
  EXPECT_TRUE(w.Iprogram().isEnabled());
  EXPECT_FALSE(w.Istop().isEnabled());
  EXPECT_FALSE(w.Iinfo().isVisible());  // one image: no Info
  EXPECT_EQ(w.Iprogram().toolTip(), "Program (Ctrl+P)");
  EXPECT_TRUE(w.CBdonotscan().isVisible());
  EXPECT_EQ(w.CBdonotscan().text(), "Do &not scan COM ports");
  EXPECT_FALSE(w.CBman().isVisible());
  EXPECT_EQ(w.StatusPanel(0).text(), "Release 2022-06-23, version " ISP_VERSION);
  EXPECT_EQ(w.StatusPanel(0).width(), 456);
  EXPECT_TRUE(ui.timerActive());
  EXPECT_EQ(ui.timerInterval(), 100);
  EXPECT_EQ(w.pos(), QPoint(form().Left, form().Top));
}

TEST_F(GuiMainWindowTest, MultiImageSetShowsInfoAndTheManualSelectionBox) {
  AddCode(20);
  AddCode(21);
  Started();
  ASSERT_TRUE(app->firmware().MultiSelect);
  EXPECT_TRUE(main().Iinfo().isVisible());
  EXPECT_TRUE(main().Iinfo().isEnabled());
  ASSERT_TRUE(main().CBman().isVisible());
  EXPECT_EQ(main().CBman().text(), "&Manual firmware select");
  // The box is the shell's state: a click sets it, a rule clearing it shows.
  main().CBman().click();
  EXPECT_TRUE(form().CBman.checked);
  form().CBman.checked = false;
  form().OnChange();
  EXPECT_FALSE(main().CBman().isChecked());
}

TEST_F(GuiMainWindowTest, WidgetsFollowTheEnablingAroundAnUpdate) {
  AddCode(20);
  AddCode(21);
  Started();
  bool checked = false;
  update.onRun = [&] {
    form().AllDisable(false);
    ui.ProcessMessages();
    EXPECT_FALSE(main().Iprogram().isEnabled());
    EXPECT_TRUE(main().Istop().isEnabled());
    EXPECT_FALSE(main().Iinfo().isEnabled());
    EXPECT_FALSE(main().CBman().isVisible());
    EXPECT_FALSE(main().CBdonotscan().isVisible());
    // Closing is refused while Stop is enabled.
    EXPECT_FALSE(main().close());
    EXPECT_TRUE(main().isVisible());
    // ESC is Stop.
    Key(Qt::Key_Escape, Qt::NoModifier, &main());
    EXPECT_TRUE(app->stop().UserStopped());
    checked = true;
  };
  form().IprogramClick();
  ASSERT_TRUE(checked);
  EXPECT_TRUE(main().Iprogram().isEnabled());
  EXPECT_FALSE(main().Istop().isEnabled());
  EXPECT_TRUE(main().CBman().isVisible());
  EXPECT_FALSE(ui.TerminationRequested());
}

// A close request during an update is refused whatever Stop's state: with
// Stop locked (the write of a device that does not program itself, every
// unattended run) as much as with Stop on offer, and in the moment between
// two runs of the Program command's loop. ESC does nothing while locked.
TEST_F(GuiMainWindowTest, ClosingIsRefusedDuringAnUpdateWhateverStopsState) {
  AddCode(20);
  Started();
  struct Case {
    const char* what;
    std::function<void()> lock;
  };
  const Case cases[] = {
      {"Stop locked", [this] { form().AllDisable(true); }},
      {"Stop on offer", [this] { form().AllDisable(false); }},
      {"Stop switched off",
       [this] {
         form().AllDisable(false);
         form().Istop.VTdisable("II_stop");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool checked = false;
    update.onRun = [&] {
      c.lock();
      ui.ProcessMessages();
      EXPECT_FALSE(main().close());
      ui.ProcessMessages();
      EXPECT_TRUE(main().isVisible());
      EXPECT_FALSE(ui.TerminationRequested());
      if (!form().Istop.Enabled()) {
        Key(Qt::Key_Escape, Qt::NoModifier, &main());
        EXPECT_FALSE(app->stop().UserStopped());
      }
      checked = true;
    };
    form().IprogramClick();
    ASSERT_TRUE(checked);
    EXPECT_FALSE(ui.TerminationRequested());
    EXPECT_TRUE(main().isVisible());
  }
  // After the update the window closes again.
  EXPECT_TRUE(main().close());
}

TEST_F(GuiMainWindowTest, FullLockDisablesTheControlsButNotTheDialogs) {
  AddCode(20);
  Started();
  form().AllDisable(true);
  EXPECT_FALSE(main().Iprogram().isEnabled());
  EXPECT_FALSE(main().Istop().isEnabled());
  EXPECT_FALSE(main().CBdonotscan().isEnabled());
  EXPECT_TRUE(views->info().isEnabled());
  EXPECT_TRUE(views->port().isEnabled());
}

// Each shortcut with the state of its button: the command runs only when
// the button is visible and enabled.
struct ShortcutCase {
  const char* name;
  int key;
  bool buttonUsable;
  bool runs;
};

class ShortcutTest : public GuiFixture, public ::testing::WithParamInterface<ShortcutCase> {};

TEST_P(ShortcutTest, FiresOnlyForAnEnabledVisibleButton) {
  const ShortcutCase& c = GetParam();
  AddCode(20);
  AddCode(21);
  Started();
  components::TVTImage& button = c.key == Qt::Key_P ? form().Iprogram : form().Iinfo;
  if (!c.buttonUsable) button.VTdisable(c.key == Qt::Key_P ? "II_prog" : "II_info");
  WhenShown([](QWidget& w, DialogView*, std::string_view) { static_cast<QDialog&>(w).reject(); });
  Key(c.key, Qt::ControlModifier, &main());
  if (c.key == Qt::Key_P)
    EXPECT_EQ(update.runs, c.runs ? 1 : 0);
  else
    EXPECT_EQ(shown == std::vector<std::string>{"TISP_INFO"}, c.runs);
}

INSTANTIATE_TEST_SUITE_P(GuiKeys, ShortcutTest,
                         ::testing::Values(ShortcutCase{"CtrlP", Qt::Key_P, true, true},
                                           ShortcutCase{"CtrlPInactive", Qt::Key_P, false, false},
                                           ShortcutCase{"CtrlI", Qt::Key_I, true, true},
                                           ShortcutCase{"CtrlIInactive", Qt::Key_I, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuiMainWindowTest, HiddenButtonsTakeNoShortcut) {
  AddCode(20);  // one image: Info hidden, but enabled
  Started();
  ASSERT_TRUE(form().Iinfo.Enabled());
  ASSERT_FALSE(form().Iinfo.Visible());
  WhenShown([](QWidget& w, DialogView*, std::string_view) { static_cast<QDialog&>(w).reject(); });
  Key(Qt::Key_I, Qt::ControlModifier, &main());
  Key(Qt::Key_O, Qt::ControlModifier, &main());  // Open is hidden for good
  EXPECT_TRUE(shown.empty());
  Key(Qt::Key_Escape, Qt::NoModifier, &main());  // Stop inactive while idle
  EXPECT_FALSE(app->stop().UserStopped());
  EXPECT_EQ(update.runs, 0);
}

TEST_F(GuiMainWindowTest, ClicksRunTheCommandsOfEnabledButtonsOnly) {
  AddCode(20);
  Started();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&main().Iprogram(), &press);
  QApplication::sendEvent(&main().Iprogram(), &release);
  EXPECT_EQ(update.runs, 1);
  form().Iprogram.VTdisable("II_prog");
  QApplication::sendEvent(&main().Iprogram(), &release);
  EXPECT_EQ(update.runs, 1);
}

TEST_F(GuiMainWindowTest, ProgramEndsWithTheQuestionMarkLineAndTheTaskbarTitle) {
  AddCode(20);
  Started();
  update.onRun = [&] { app->status().AddStepLine("Entering ISP mode: COM3"); };
  form().IprogramClick();
  EXPECT_EQ(main().windowTitle(), "ISP");  // the status word put the caption back
  app->status().VTadd("Reading: flash");
  EXPECT_EQ(main().windowTitle(), "ISP - Reading");
}

// --- status display ----------------------------------------------------------------

class GuiStatusTest : public GuiFixture {
 protected:
  QImage Picture() {
    ui.ProcessMessages();
    return main().Info1().grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  // Pixels of exactly this colour inside the cell rows of a line.
  int CountColour(const QImage& img, int line, int xFrom, int xTo, components::Colour c) {
    const components::TVTStatus& s = app->status();
    const QRgb want = ToQColor(c).rgb();
    int n = 0;
    for (int y = (line - 1) * s.CharHeight(); y < line * s.CharHeight(); ++y)
      for (int x = xFrom; x < xTo; ++x)
        if (img.pixel(x, y) == want) ++n;
    return n;
  }
};

TEST_F(GuiStatusTest, GridFollowsTheRealFontMetrics) {
  AddCode(20);
  Started();
  const components::TVTStatus& s = app->status();
  const QFontMetrics m(StatusQFont(s.Font()));
  EXPECT_EQ(s.Font().points, 10);
  EXPECT_EQ(s.CharWidth(), m.horizontalAdvance(QChar(' ')));
  EXPECT_EQ(s.CharHeight(), m.height());
  EXPECT_EQ(s.Columns(), 672 / s.CharWidth());
  EXPECT_EQ(s.Rows(), 240 / s.CharHeight());
  EXPECT_TRUE(QFontInfo(StatusQFont(s.Font())).fixedPitch());
}

TEST_F(GuiStatusTest, ErrorsArePaintedInTheErrorColourAndPlainLinesInTheText) {
  AddCode(20);
  Started();
  components::TVTStatus& s = app->status();
  s.VTadd("Erasing flash");
  s.VTstatus("ok", 4, components::attr::kPlain);
  s.VTadd("Writing flash");
  s.VTstatus("ERROR", 0, components::attr::kError);
  const QImage img = Picture();
  const int right = 672;
  const int statusFrom = right - 8 * s.CharWidth();
  EXPECT_GT(CountColour(img, 2, statusFrom, right, s.RedColour()), 10);
  EXPECT_EQ(CountColour(img, 2, 0, statusFrom, s.RedColour()), 0);  // the step text is not red
  EXPECT_EQ(CountColour(img, 1, 0, right, s.RedColour()), 0);
  EXPECT_GT(CountColour(img, 1, 0, right, s.TextColour()), 10);
}

TEST_F(GuiStatusTest, ProgressShadesTheRestOfTheLineInMaskMode) {
  AddCode(20);
  Started();
  components::TVTStatus& s = app->status();
  s.VTadd("Writing flash");
  s.VTprogress(25, 100, 1);
  const QImage img = Picture();
  const components::Colour face = s.FaceColour();
  const components::Colour masked = face & s.ShadeColour();
  ASSERT_NE(masked, face);
  const int y = s.CharHeight() / 2;
  // Inside the shaded part, away from the text: face AND shade.
  EXPECT_EQ(img.pixel(672 / 2, y), ToQColor(masked).rgb());
  // The done part and the cell's top row keep the face colour.
  EXPECT_EQ(img.pixel(672 / 4 - 2, y), ToQColor(face).rgb());
  EXPECT_EQ(img.pixel(672 / 2, 0), ToQColor(face).rgb());
  // At 100 % nothing is shaded.
  s.VTprogress(100, 100, 1);
  EXPECT_EQ(Picture().pixel(672 / 2, y), ToQColor(face).rgb());
}

}  // namespace
}  // namespace isp::gui

namespace isp::gui {
namespace {

TEST_F(GuiMainWindowTest, UsbListDoubleClickAndEnterSelect) {
  AddCode(20);
  Started();
  int selects = 0;
  form().OnHidListDoubleClick = [&] { ++selects; };
  form().LBhiddevs.items = {"Keypad 1234", "Module 5678"};
  form().LBhiddevs.visible = true;
  form().LBhiddevs.enabled = true;
  form().OnChange();
  QListWidget& list = main().LBhiddevs();
  ASSERT_TRUE(list.isVisible());
  ASSERT_EQ(list.count(), 2);
  list.setCurrentRow(1);
  EXPECT_EQ(form().LBhiddevs.itemIndex, std::optional<std::size_t>(1));

  const QPoint at = list.visualItemRect(list.item(1)).center();
  const QPoint global = list.viewport()->mapToGlobal(at);
  for (auto [type, buttons] : {std::pair{QEvent::MouseButtonPress, Qt::LeftButton},
                               std::pair{QEvent::MouseButtonRelease, Qt::NoButton},
                               std::pair{QEvent::MouseButtonDblClick, Qt::LeftButton},
                               std::pair{QEvent::MouseButtonRelease, Qt::NoButton}}) {
    QMouseEvent e(type, at, global, Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &e);
  }
  EXPECT_EQ(selects, 1);

  QApplication::setActiveWindow(&main());
  list.setFocus();
  ASSERT_EQ(QApplication::focusWidget(), &list);
  Key(Qt::Key_Return);
  EXPECT_EQ(selects, 2);
}

}  // namespace
}  // namespace isp::gui

namespace isp::gui {
namespace {

// A damaged block is never silent: the window's start-up shows a message
// box that names the lost block and what is still there.
TEST_F(GuiMainWindowTest, StartUpSaysTheSetIsDamagedAndWhatWasLost) {
  AddCode(20);
  AddCode(21);
  AddCode(22);
  blocks[1][40] ^= 0x01;  // a payload byte of the second block
  std::string text;
  WhenShown([&](QWidget& w, DialogView*, std::string_view name) {
    if (auto* box = qobject_cast<QMessageBox*>(&w); box && name == "MessageBox")
      text += box->text().toStdString() + "\n";
    if (auto* d = qobject_cast<QDialog*>(&w)) d->done(QDialog::Accepted);
  });
  Started();
  EXPECT_NE(text.find("damaged"), std::string::npos) << text;
  EXPECT_NE(text.find("Block 2 cannot be read"), std::string::npos) << text;
  EXPECT_NE(text.find("devices 20"), std::string::npos) << text;
  EXPECT_EQ(app->DamagedFromBlock(), std::optional<std::uint16_t>(2));
}

// After a failure the window's status display says its cause and the next
// step; a success adds nothing.
TEST_F(GuiMainWindowTest, AFailedUpdateEndsWithItsAdviceLine) {
  AddCode(20);
  Started();
  auto shows = [this](const std::string& part) {
    for (int line = 1; line <= app->status().Cursor(); ++line)
      if (std::string(app->status().Line(line)).find(part) != std::string::npos) return true;
    return false;
  };
  update.onRun = [this] {
    app->status().AddStepLine("Verifying");
    app->status().VTstatus("ERROR", 4, components::attr::kError);
    app->state().ExitCode = app::exit_code::kError;
  };
  form().IprogramClick();
  EXPECT_TRUE(shows("What to do: the flash does not hold the image"));
  EXPECT_FALSE(form().Advice.empty());
  update.onRun = [this] { app->state().ExitCode = app::exit_code::kUpdated; };
  form().IprogramClick();
  EXPECT_TRUE(form().Advice.empty());
  EXPECT_FALSE(shows("What to do:"));
}

TEST_F(GuiMainWindowTest, ClosingTheIdleWindowEndsTheMessageLoop) {
  AddCode(20);
  Started();
  QTimer::singleShot(0, &main(), [this] { EXPECT_TRUE(main().close()); });
  ui.RunMessageLoop();  // returns once the close ended the program
  EXPECT_TRUE(ui.TerminationRequested());
  EXPECT_FALSE(main().isVisible());
}

TEST_F(GuiMainWindowTest, NoImageLeavesEveryCommandInactive) {
  Started();  // nothing appended to the program
  EXPECT_EQ(app->ExitCode(), 1);
  EXPECT_FALSE(main().Iprogram().isEnabled());
  EXPECT_FALSE(main().Istop().isEnabled());
  // The user can still read the status and close the window.
  EXPECT_TRUE(main().Info1().isEnabled());
  EXPECT_TRUE(main().close());
}

}  // namespace
}  // namespace isp::gui
