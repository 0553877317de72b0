// The main window as the window's state lays it out while the update
// changes that state: the expander file server's widening and its restore,
// the USB device list reaching the USB link's selection, and the serial
// port's message when the port cannot be opened. Offscreen, on the shell's
// fakes with the real link runtime.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <string>

#include "../usb/usb_fixture.hpp"
#include "app/link_runtime.hpp"
#include "gui_fixture.hpp"
#include "isp/file_server.hpp"
#include "status_view.hpp"
#include "update/file_server_mode.hpp"

namespace isp::gui::test {
namespace {

using isp_proto::WindowWidening;

// What the view shows of the parts the window's state lays out.
struct Shown {
  int windowWidth;
  QPoint windowPos;
  int versionWidth;
  int statusWidth;
  int panelWidth;
};

class GuiWindowStateTest : public GuiFixture {
 protected:
  void StartWithLinks() {
    Started();
    links = std::make_unique<app::LinkRuntime>(*app, pd, clock, &hid);
  }
  Shown Now() {
    MainWindowView& v = main();
    return {v.width(), v.pos(), v.Lver().width(), v.Info1().width(), v.StatusPanel(0).width()};
  }
  // The view shows what the window's state says.
  void ExpectMirrorsTheForm() {
    const Shown s = Now();
    EXPECT_EQ(s.windowWidth, form().Width);
    EXPECT_EQ(s.windowPos, QPoint(form().Left, form().Top));
    EXPECT_EQ(s.versionWidth, form().Lver.place.width);
    EXPECT_EQ(s.statusWidth, form().Info1Place.width);
    EXPECT_EQ(s.panelWidth, form().StatusBar1[0].width);
  }

  link::test::FakeHidBackend hid;
  std::unique_ptr<app::LinkRuntime> links;
  std::unique_ptr<PortMessageUpdate> shownUpdate;
};

TEST_F(GuiWindowStateTest, TheFileServerWidensTheWindowWhileItRunsAndStopRestoresIt) {
  AddCode(20);
  StartWithLinks();
  const Shown before = Now();
  ASSERT_EQ(before.windowWidth, app::TispFORM::kClientWidth);
  ASSERT_EQ(before.statusWidth, 672);
  const int columnsBefore = app->status().Columns();

  // While the server runs, the window's state is widened; the test looks
  // at the view then and presses Stop.
  bool looked = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (looked || form().Width == before.windowWidth) return;
    looked = true;
    const Shown s = Now();
    EXPECT_EQ(s.windowWidth, before.windowWidth + WindowWidening::kExtraWidth);
    EXPECT_EQ(s.versionWidth, before.versionWidth + WindowWidening::kExtraWidth);
    EXPECT_EQ(s.statusWidth, before.statusWidth + WindowWidening::kExtraWidth);
    EXPECT_EQ(s.panelWidth, before.panelWidth + WindowWidening::kExtraWidth);
    EXPECT_LT(s.windowPos.x(), before.windowPos.x());
    ExpectMirrorsTheForm();
    // The server's first line was laid out on the wider picture.
    EXPECT_EQ(app->status().AreaWidth(), form().Info1PictureWidth);
    EXPECT_GT(app->status().Columns(), columnsBefore);
    EXPECT_EQ(app->status().Line(1).substr(0, 20),
              std::string_view(isp_proto::FileServer::kTitle).substr(0, 20));
    form().IstopClick();
  });
  probe.start(0);
  const std::filesystem::path empty = ::testing::TempDir() + "/gui_window_state_served";
  std::filesystem::create_directories(empty);

  update::ServeExpanderFiles(*app, links->exchange(), empty);

  ASSERT_TRUE(looked);
  const Shown after = Now();
  EXPECT_EQ(after.windowWidth, before.windowWidth);
  EXPECT_EQ(after.windowPos, before.windowPos);
  EXPECT_EQ(after.versionWidth, before.versionWidth);
  EXPECT_EQ(after.statusWidth, before.statusWidth);
  EXPECT_EQ(after.panelWidth, before.panelWidth);
  ExpectMirrorsTheForm();
  // The next clear measures the grid for the former picture again.
  app->status().VTclear();
  EXPECT_EQ(app->status().AreaWidth(), before.statusWidth);
  EXPECT_EQ(app->status().Columns(), columnsBefore);
}

TEST_F(GuiWindowStateTest, DoubleClickAndEnterInTheUsbListSelectThatDevice) {
  AddCode(20);
  StartWithLinks();
  app->firmware().DeviceCode = 41;  // a USB module
  app->state().SerialChosen = 0;
  links->SyncLinkContext();
  hid.Add(link::test::kVendor, 41, "USB module", "0001");
  hid.Add(link::test::kVendor, 41, "USB module", "0002");
  form().LBhiddevs.visible = form().LBhiddevs.enabled = true;
  form().OnHidDeviceChange();
  QListWidget& list = main().LBhiddevs();
  ASSERT_EQ(list.count(), 2);
  ASSERT_EQ(form().LBhiddevs.items.size(), 2u);
  EXPECT_FALSE(links->usbLink().DeviceSelected());

  list.setCurrentRow(1);
  const QPoint at = list.visualItemRect(list.item(1)).center();
  const QPoint global = list.viewport()->mapToGlobal(at);
  for (auto [type, buttons] : {std::pair{QEvent::MouseButtonPress, Qt::LeftButton},
                               std::pair{QEvent::MouseButtonRelease, Qt::NoButton},
                               std::pair{QEvent::MouseButtonDblClick, Qt::LeftButton},
                               std::pair{QEvent::MouseButtonRelease, Qt::NoButton}}) {
    QMouseEvent e(type, at, global, Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &e);
  }
  EXPECT_TRUE(links->usbLink().DeviceSelected());
  EXPECT_EQ(form().SelectedHidName, form().LBhiddevs.items[1]);

  QApplication::setActiveWindow(&main());
  list.setFocus();
  ASSERT_EQ(QApplication::focusWidget(), &list);
  list.setCurrentRow(0);
  Key(Qt::Key_Return);
  EXPECT_EQ(form().SelectedHidName, form().LBhiddevs.items[0]);
}

TEST_F(GuiWindowStateTest, APortThatCannotBeOpenedShowsThePortsMessage) {
  struct Case {
    const char* name;
    platform::SerialOpenStatus open;
    std::int32_t exitCode;
    bool shown;
  };
  const Case cases[] = {
      {"refused port", platform::SerialOpenStatus::PermissionDenied, app::exit_code::kPortNotOpened,
       true},
      {"busy port", platform::SerialOpenStatus::InUse, app::exit_code::kPortNotOpened, true},
      // An earlier failed open does not speak for another outcome.
      {"other outcome", platform::SerialOpenStatus::InUse, app::exit_code::kError, false},
  };
  AddCode(20);
  Started();
  shownUpdate = std::make_unique<PortMessageUpdate>(*app, update);
  app->SetUpdateProcedure(*shownUpdate);
  for (const Case& c : cases) {
    const std::string port = std::string("/dev/ttyTEST") + std::to_string(&c - cases);
    backend.AddPort(port).openAnswer = c.open;
    update.onRun = [&] {
      app->serial().SetSelectedPort(port);
      EXPECT_FALSE(app->serial().RSinit(1, 'N'));
      app->state().ExitCode = c.exitCode;
    };
    form().IprogramClick();
    const std::string why = app->serial().LastOpenMessage();
    ASSERT_FALSE(why.empty()) << c.name;
    EXPECT_NE(why.find(port), std::string::npos) << why;
    const components::TVTStatus& status = app->status();
    const std::vector<std::string> lines =
        WrapWords(why, static_cast<std::size_t>(status.Columns() - 5));
    ASSERT_GT(lines.size(), 0u);
    // The message's lines end the display, before the advice line of the
    // failure; the Program command's "?" ends the last of them.
    int end = status.Cursor();
    if (c.shown) {
      ASSERT_EQ(std::string(status.Line(end)).rfind("What to do: ", 0), 0u) << c.name;
      --end;
    }
    const int first = end - static_cast<int>(lines.size()) + 1;
    bool shown = first >= 1;
    for (std::size_t k = 0; shown && k < lines.size(); ++k)
      shown = status.Line(first + static_cast<int>(k)).substr(0, lines[k].size()) == lines[k];
    EXPECT_EQ(shown, c.shown) << c.name;
    if (c.shown) {
      const std::string last(status.Line(end));
      EXPECT_EQ(last.back(), '?') << last;
    }
    if (!c.shown) {
      for (int i = 1; i <= status.Cursor(); ++i)
        EXPECT_EQ(std::string(status.Line(i)).find(lines[0]), std::string::npos);
    }
    // The status display as the window paints it holds the same lines.
    main().Info1().repaint();
  }
}

}  // namespace
}  // namespace isp::gui::test
