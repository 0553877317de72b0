// The window program driving a whole update: the Qt window and UI port
// around the application shell, the link runtime and the update sequence,
// with the serial port wired to the in-process device simulator on the
// virtual clock. The user clicks Program, answers the port dialog and the
// questions in the window, and may press ESC while the device is written.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../sequence/bench.hpp"
#include "gui_program.hpp"
#include "update/version_rules.hpp"

namespace isp::gui::test {
namespace {

using update::bench::BenchDevice;

constexpr const char* kSimPort = "COM1";
constexpr std::uint8_t kWriteBlock = '#';  // boot loaders below version 5.00

// The bench device with a look at every byte it has taken, so that the
// test can act at a given point of the session.
class WatchedDevice : public BenchDevice {
 public:
  using BenchDevice::BenchDevice;
  void OnByte(std::uint8_t b, std::uint64_t atUs, devsim::DeviceTx& tx) override {
    BenchDevice::OnByte(b, atUs, tx);
    if (afterByte) afterByte();
  }
  std::function<void()> afterByte;
};

class GuiUpdateRunTest : public ::testing::Test {
 protected:
  GuiUpdateRunTest() { QApplication::setQuitOnLastWindowClosed(false); }

  // The window program started with one image for the device of `profile`,
  // which runs an older firmware and is attached to the simulated port.
  void Start(const devsim::DeviceProfile& profile) {
    image = update::bench::MakeImage(profile.deviceCode, "1.20", 7, pd);
    older = update::bench::MakeImage(profile.deviceCode, "1.10", 8, pd);
    model = std::make_unique<devsim::DeviceModel>(profile, codes);
    device = std::make_unique<WatchedDevice>(*model);
    model->LoadFlash(older.payload);
    backend.AddPort(kSimPort, *device);

    const std::string exe = ::testing::TempDir() + "/gui_update_" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                            ".bin";
    testsupport::WriteTestExecutable(exe, {testsupport::FirmwareBlock(pd, 0, image.payload)});

    // The same objects the window program builds, on the simulated port.
    app::ApplicationEnvironment env;
    env.productData = &pd;
    env.ui = &ui;
    env.clock = &clock;
    env.random = &random;
    env.serialBackend = &backend;
    env.resources = &resources;
    env.executablePath = exe;
    env.markerScanStart = 0;
    SetSystemColours(env);
    SetStatusMeasure(env);
    app = std::make_unique<app::Application>(env, std::vector<std::string>{});
    links = std::make_unique<app::LinkRuntime>(*app, pd, clock);
    sequence = std::make_unique<update::UpdateSequence>(*app, *links, pd, random, clock);
    // What the run left in the stop state, before the window is enabled
    // again (which clears it).
    recorder = std::make_unique<update::bench::RecordingUpdate>(*sequence, *app);
    links->SetUpdateProcedure(*recorder);
    views = std::make_unique<GuiViews>(*app, ui, resources);

    // The user's answers in the window: the simulated port in the port
    // dialog, Yes (or OK) in every message box.
    ui.SetShownHook([this](QWidget& w, DialogView*, std::string_view name) {
      shown.emplace_back(name);
      auto* dialog = qobject_cast<QDialog*>(&w);
      ASSERT_NE(dialog, nullptr);
      if (name == "TISP_RS") {
        ChoosePortInWindow();
      } else if (auto* box = qobject_cast<QMessageBox*>(&w)) {
        boxTexts.push_back(box->text().toStdString());
        QAbstractButton* button = box->button(QMessageBox::Yes);
        if (!button) button = box->button(QMessageBox::Ok);
        ASSERT_NE(button, nullptr);
        button->click();
      }
      if (dialog->isVisible()) {
        ADD_FAILURE() << "modal window " << name << " left open";
        dialog->done(QDialog::Rejected);
      }
    });
    app->Start();
    ui.ProcessMessages();
  }

  ~GuiUpdateRunTest() override {
    views.reset();
    recorder.reset();
    sequence.reset();
    links.reset();
    app.reset();
    device.reset();
    model.reset();
  }

  void ChoosePortInWindow() {
    PortDialogView& v = views->port();
    QRadioButton* sim = nullptr;
    for (QRadioButton* r : v.PortChoices())
      if (r->text().remove('&') == QString::fromLatin1(kSimPort)) sim = r;
    ASSERT_NE(sim, nullptr) << "the simulated port is not offered";
    ASSERT_TRUE(sim->isEnabled());
    sim->click();
    ASSERT_TRUE(v.Bok().isEnabled());
    v.Bok().click();
  }

  // A left click on the Program button, as the user gives it.
  void ClickProgram() {
    IconButtonView& button = views->main().Iprogram();
    ASSERT_TRUE(button.isVisible());
    ASSERT_TRUE(button.isEnabled());
    const QPointF at(5, 5);
    QMouseEvent press(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&button, &press);
    QApplication::sendEvent(&button, &release);
  }

  struct EscDuringWrite {
    bool pressed = false;
    bool stopEnabled = false;  // whether the Stop button was usable then
  };
  // Presses ESC in the window once the device has taken `blocks` block
  // writes, queued like a key the user types: it arrives while the run
  // takes the window's messages.
  void PressEsc(int blocks, EscDuringWrite& esc) {
    device->afterByte = [this, blocks, &esc] {
      if (esc.pressed || CommandsStarting(kWriteBlock) < blocks) return;
      esc.pressed = true;
      esc.stopEnabled = views->main().Istop().isEnabled();
      QCoreApplication::postEvent(&views->main(),
                                  new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    };
  }

  int CommandsStarting(std::uint8_t first) const {
    int n = 0;
    for (const ByteStr& c : model->Commands()) n += !c.empty() && c[0] == first;
    return n;
  }
  bool FlashHoldsImage() const {
    const auto flash = model->Flash();
    return flash.size() >= image.payload.size() &&
           std::equal(image.payload.begin(), image.payload.end(), flash.begin());
  }
  bool StatusHas(const std::string& text) const {
    const components::TVTStatus& s = app->status();
    for (int i = 1; i <= s.Cursor(); ++i)
      if (std::string(s.Line(i)).find(text) != std::string::npos) return true;
    return false;
  }

  // One application object per test, created first and destroyed last.
  char programName_[10] = "gui_tests";
  char* argv_[2] = {programName_, nullptr};
  int argc_ = 1;
  QApplication qapp_{argc_, argv_};
  ProductData pd = ProductData::Embedded();
  platform::VirtualClock clock;
  platform::SeededRandom random{11};
  devsim::SimSerialBackend backend{clock};
  devsim::DeviceAccessCodes codes = devsim::DeviceAccessCodes::Load(pd);
  pack::DemoImage image;
  pack::DemoImage older;
  std::unique_ptr<devsim::DeviceModel> model;
  std::unique_ptr<WatchedDevice> device;
  platform::ResourceStore resources = platform::EmbeddedResources();
  QtUiPort ui;
  std::unique_ptr<app::Application> app;
  std::unique_ptr<app::LinkRuntime> links;
  std::unique_ptr<update::UpdateSequence> sequence;
  std::unique_ptr<update::bench::RecordingUpdate> recorder;
  std::unique_ptr<GuiViews> views;
  std::vector<std::string> shown;  // names of the modal windows shown
  std::vector<std::string> boxTexts;
};

TEST_F(GuiUpdateRunTest, ProgramButtonUpdatesTheSimulatedDevice) {
  Start(update::bench::Bench::Profile());
  ClickProgram();

  // The port dialog, then the question before the device is written.
  EXPECT_EQ(shown, (std::vector<std::string>{"TISP_RS", "MessageBox"}));
  EXPECT_EQ(boxTexts, std::vector<std::string>{update::VersionRules::kContinueQuestion});
  EXPECT_EQ(app->serial().SelectedPort(), kSimPort);
  EXPECT_EQ(recorder->runs, 1);
  EXPECT_TRUE(FlashHoldsImage());
  EXPECT_TRUE(StatusHas(update::UpdateSequence::kSuccess));
  EXPECT_EQ(app->ExitCode(), app::exit_code::kUpdated);
  // The window is usable again and the program still runs.
  ui.ProcessMessages();
  EXPECT_TRUE(views->main().Iprogram().isEnabled());
  EXPECT_FALSE(views->main().Istop().isEnabled());
  EXPECT_FALSE(ui.TerminationRequested());
}

// Device 102 copies the written image into its flash itself after a
// restart (and says "run" when done), so the window keeps Stop usable while
// it is written; the user starts its boot loader by a restart.
TEST_F(GuiUpdateRunTest, EscDuringTheWriteOfASelfProgrammingDeviceStopsTheRun) {
  devsim::DeviceProfile profile = update::bench::Bench::Profile();
  profile.deviceCode = 102;
  Start(profile);
  device->doneText = "..run";
  model->UserStartsBootLoader(2'000'000, /*restart=*/true);
  EscDuringWrite esc;
  PressEsc(20, esc);
  QKeyEvent ctrlP(QEvent::KeyPress, Qt::Key_P, Qt::ControlModifier);
  QApplication::sendEvent(&views->main(), &ctrlP);

  ASSERT_TRUE(esc.pressed);
  EXPECT_TRUE(esc.stopEnabled);
  EXPECT_EQ(recorder->runs, 1);
  EXPECT_TRUE(recorder->userStopped);
  EXPECT_EQ(app->ExitCode(), app::exit_code::kError);
  EXPECT_FALSE(StatusHas(update::UpdateSequence::kSuccess));
  EXPECT_FALSE(FlashHoldsImage());
  // Nothing was sent after the stop: no restart of the device.
  EXPECT_EQ(model->Restarts(), 0u);
  ui.ProcessMessages();
  EXPECT_TRUE(views->main().Iprogram().isEnabled());
  EXPECT_FALSE(ui.TerminationRequested());
}

// A device that does not program itself is not left half-written by a
// stray key: Stop is off during its write, ESC does nothing, the run ends.
TEST_F(GuiUpdateRunTest, EscDuringTheWriteOfALockedDeviceIsIgnored) {
  Start(update::bench::Bench::Profile());
  EscDuringWrite esc;
  PressEsc(20, esc);
  ClickProgram();

  ASSERT_TRUE(esc.pressed);
  EXPECT_FALSE(esc.stopEnabled);
  EXPECT_FALSE(recorder->userStopped);
  EXPECT_TRUE(FlashHoldsImage());
  EXPECT_TRUE(StatusHas(update::UpdateSequence::kSuccess));
  EXPECT_EQ(app->ExitCode(), app::exit_code::kUpdated);
}

}  // namespace
}  // namespace isp::gui::test
