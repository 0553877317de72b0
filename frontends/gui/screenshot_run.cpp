// isp-screenshot-run DIR: pictures of the main window during and after a
// real update. Builds the window program's objects as isp does, with the
// serial ports replaced by the in-process device simulator on a virtual
// clock (one device that runs an older firmware) and an "executable" that
// carries one demo image; clicks Program, answers the port dialog and the
// question in the window, and saves the window while the device is written
// and when the run has ended. Not installed: scripts/screenshots.sh runs it.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "common/product_data.hpp"
#include "demo.hpp"
#include "devsim/boot_loader.hpp"
#include "devsim/device_data.hpp"
#include "devsim/sim_serial.hpp"
#include "firmware/check_values.hpp"
#include "firmware/container.hpp"
#include "gui_program.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#include "update/file_server_mode.hpp"
#include "update/update_sequence.hpp"

namespace {

constexpr const char* kPort = "COM1";
// A device whose boot loader is talked to directly (no entry dialogue).
constexpr std::uint16_t kDevice = 139;
constexpr std::uint32_t kRawKind = 0x8004;
constexpr std::uint8_t kWriteBlock = '#';
// The running picture is taken once this many blocks are written.
constexpr int kBlocksBeforePicture = 170;

isp::pack::DemoImage MakeImage(const std::string& version, std::uint32_t seed,
                               const isp::ProductData& pd) {
  isp::pack::DemoSpec spec;
  spec.kind = 0;
  spec.rawKind = kRawKind;
  spec.format = 3;
  spec.record.deviceCode = kDevice;
  spec.record.version = version;
  spec.record.date = "2025-05-20";
  spec.record.description = "Demo module ENGLISH";
  spec.seed = seed;
  return isp::pack::BuildDemoImage(spec, isp::firmware::ReadbackParams::Load(pd));
}

// The simulated device, with a look at every byte it takes.
class WatchedDevice : public isp::devsim::SimDevice {
 public:
  explicit WatchedDevice(isp::devsim::DeviceModel& model) : model_(model) {}
  isp::devsim::SerialLineSettings LineSettings() const override { return model_.LineSettings(); }
  std::optional<std::uint64_t> NextWakeUs() const override { return model_.NextWakeUs(); }
  void OnWake(std::uint64_t atUs, isp::devsim::DeviceTx& tx) override { model_.OnWake(atUs, tx); }
  void OnByte(std::uint8_t b, std::uint64_t atUs, isp::devsim::DeviceTx& tx) override {
    model_.OnByte(b, atUs, tx);
    if (afterByte) afterByte();
  }
  std::function<void()> afterByte;

 private:
  isp::devsim::DeviceModel& model_;
};

int BlocksWritten(const isp::devsim::DeviceModel& model) {
  int n = 0;
  for (const isp::ByteStr& c : model.Commands()) n += !c.empty() && c[0] == kWriteBlock;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() != 2) {
    std::fputs("usage: isp-screenshot-run DIR\n", stderr);
    return 2;
  }
  const std::string dir = args[1].toStdString();
  QTemporaryDir work;
  if (!QDir().mkpath(args[1]) || !work.isValid()) {
    std::fprintf(stderr, "isp-screenshot-run: cannot create %s\n", dir.c_str());
    return 1;
  }

  isp::ProductData pd = isp::ProductData::Embedded();
  isp::platform::VirtualClock clock;
  isp::platform::SystemRandom random;
  isp::devsim::SimSerialBackend backend{clock};
  const isp::devsim::DeviceAccessCodes codes = isp::devsim::DeviceAccessCodes::Load(pd);
  const isp::pack::DemoImage image = MakeImage("1.20", 7, pd);
  const isp::pack::DemoImage older = MakeImage("1.10", 8, pd);
  isp::devsim::DeviceModel model(
      isp::devsim::DeviceProfile{.deviceCode = kDevice, .rawKind = kRawKind}, codes);
  model.LoadFlash(older.payload);
  WatchedDevice device(model);
  backend.AddPort(kPort, device);

  // The program file with the image appended.
  const std::string exe = work.filePath(QStringLiteral("isp-demo")).toStdString();
  {
    const isp::firmware::ScramblerSeeds seeds{pd.firmware().keySeed, pd.firmware().sumSeed};
    const std::vector<std::uint8_t> block = isp::firmware::BuildBlock(0, image.payload, seeds);
    std::ofstream out(exe, std::ios::binary | std::ios::trunc);
    const std::string head(100, 'x');
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
    if (!out) {
      std::fprintf(stderr, "isp-screenshot-run: cannot write %s\n", exe.c_str());
      return 1;
    }
  }

  const isp::platform::ResourceStore resources = isp::platform::EmbeddedResources();
  isp::gui::QtUiPort ui;
  isp::app::ApplicationEnvironment env;
  env.productData = &pd;
  env.ui = &ui;
  env.clock = &clock;
  env.random = &random;
  env.serialBackend = &backend;
  env.resources = &resources;
  env.executablePath = exe;
  env.markerScanStart = 0;
  isp::gui::SetSystemColours(env);
  isp::gui::SetStatusMeasure(env);
  isp::app::Application app(env, {});
  isp::app::LinkRuntime links(app, pd, clock);
  isp::update::UpdateSequence update(app, links, pd, random, clock);
  links.SetUpdateProcedure(update);
  isp::gui::GuiViews views(app, ui, resources);
  isp::gui::MainWindowView& window = views.main();

  int failures = 0;
  auto save = [&](QWidget& w, const char* file) {
    const QString path = QString::fromStdString(dir) + "/" + file;
    if (!w.grab().save(path, "PNG")) {
      std::fprintf(stderr, "isp-screenshot-run: cannot write %s\n", path.toLocal8Bit().constData());
      ++failures;
    } else {
      std::printf("%s\n", path.toLocal8Bit().constData());
    }
  };

  // The user's answers: the simulated port, then Yes.
  bool answered = true;
  ui.SetShownHook([&](QWidget& w, isp::gui::DialogView*, std::string_view name) {
    auto* dialog = qobject_cast<QDialog*>(&w);
    if (name == "TISP_RS") {
      for (QRadioButton* r : views.port().PortChoices())
        if (r->text().remove('&') == QString::fromLatin1(kPort)) r->click();
      views.port().Bok().click();
    } else if (auto* box = qobject_cast<QMessageBox*>(&w)) {
      QAbstractButton* yes = box->button(QMessageBox::Yes);
      if (!yes) yes = box->button(QMessageBox::Ok);
      if (yes) yes->click();
    }
    if (dialog && dialog->isVisible()) {
      std::fprintf(stderr, "isp-screenshot-run: %.*s left unanswered\n",
                   static_cast<int>(name.size()), name.data());
      answered = false;
      dialog->done(QDialog::Rejected);
    }
  });
  bool running = false;
  device.afterByte = [&] {
    if (running || BlocksWritten(model) < kBlocksBeforePicture) return;
    running = true;
    ui.ProcessMessages();
    save(window, "main-window-running.png");
  };

  app.Start();
  ui.ProcessMessages();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&window.Iprogram(), &press);
  QApplication::sendEvent(&window.Iprogram(), &release);
  ui.ProcessMessages();
  save(window, "main-window-updated.png");
  ui.SetShownHook(nullptr);

  const std::int32_t code = app.ExitCode();
  if (!answered || !running || code != isp::app::exit_code::kUpdated) {
    std::fprintf(stderr, "isp-screenshot-run: the update did not succeed (exit code %d)\n", code);
    return 1;
  }

  // The expander file server widens the window while it runs: its picture
  // with the server's first line; Stop ends the server, which restores it.
  bool widened = false;
  QTimer serving;
  QObject::connect(&serving, &QTimer::timeout, [&] {
    if (widened || app.form().Width == isp::app::TispFORM::kClientWidth) return;
    widened = true;
    save(window, "main-window-file-server.png");
    app.form().IstopClick();
  });
  serving.start(0);
  app.form().AllDisable(false);  // as in a run: only Stop is usable
  isp::update::ServeExpanderFiles(app, links.exchange(), work.path().toStdString());
  serving.stop();
  app.form().AllEnable();
  if (!widened) {
    std::fputs("isp-screenshot-run: the file server did not widen the window\n", stderr);
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
