#include "screenshot_demo.hpp"

#include <QDialog>
#include <QDir>
#include <QPixmap>
#include <cstdio>
#include <map>

#include "common/ask.hpp"
#include "components/serial_port.hpp"

namespace isp::gui {

namespace {

namespace attr = components::attr;

// Status words as the update writes them: "ok" plain, right-aligned.
void Step(components::TVTStatus& s, const std::string& text, const std::string& word,
          std::uint8_t attribute = attr::kPlain) {
  s.AddStepLine(text);
  s.VTstatus(word, 4, attribute);
}

// The loaded image as the demonstration names it: the version line's first
// line and the version label that starts its second.
struct DemoImage {
  std::string name;
  std::string version;
  int code = 0;
};

DemoImage LoadedImage(const firmware::FirmwareImages& fw) {
  DemoImage image;
  const std::string& line = fw.versionLine();
  const std::size_t end = line.find("\r\n");
  image.name = line.substr(0, end);
  if (end != std::string::npos) {
    const std::string second = line.substr(end + 2);
    const std::size_t from = second.find_first_not_of(' ');
    if (from != std::string::npos)
      image.version = second.substr(from, second.find(' ', from) - from);
  }
  image.code = fw.DeviceCode;
  return image;
}

// The lines of a run up to the second write attempt, 64 % written.
void RunningLines(components::TVTStatus& s, const DemoImage& image) {
  s.VTclear();
  Step(s, "Port: COM3, 115200 bit/s", "ok");
  Step(s, "Entering ISP mode", "ok");
  Step(s, "Boot loader: version 4.12, device code " + std::to_string(image.code), "ok");
  Step(s, "Reading device versions: firmware v2.10", "ok");
  Step(s, "Comparing device memory with the image", "different");
  Step(s, "Erasing flash", "ok");
  Step(s, "Blank check", "ok");
  s.AddStepLine("Writing flash");
  s.VTprogress(100, 100, 1);
  s.VTstatus("ERROR", 0, attr::kError);
  Step(s, "Erasing flash (attempt 2)", "ok");
  s.AddStepLine("Writing flash (attempt 2)");
  s.VTprogress(64, 100, 1);
}

void FinishedLines(components::TVTStatus& s, const DemoImage& image) {
  s.VTrep("Writing flash (attempt 2)");
  s.VTstatus("ok", 4, attr::kPlain);
  Step(s, "Verifying flash", "ok");
  Step(s, "Restarting the device", "ok");
  s.AddStepLine(image.name + " " + image.version);
  s.VTstatus("firmware successfully updated", 0, attr::kSuccess);
}

}  // namespace

void AddDemoPorts(platform::FakeSerialBackend& backend) {
  backend.AddPort("COM1");
  backend.AddPort("COM3").openAnswer = platform::SerialOpenStatus::InUse;
  backend.AddPort("ttyUSB0");
}

int RunScreenshotDemo(app::Application& app, QtUiPort& ui, GuiViews& views,
                      const std::string& dir) {
  if (!QDir().mkpath(QString::fromStdString(dir))) {
    std::fprintf(stderr, "isp: cannot create %s\n", dir.c_str());
    return 1;
  }
  int failures = 0;
  auto save = [&](QWidget& w, const char* file) {
    ui.ProcessMessages();
    const QString path = QString::fromStdString(dir) + "/" + file;
    if (!w.grab().save(path, "PNG")) {
      std::fprintf(stderr, "isp: cannot write %s\n", path.toLocal8Bit().constData());
      ++failures;
    } else {
      std::printf("%s\n", path.toLocal8Bit().constData());
    }
  };

  app.Start();
  MainWindowView& main = views.main();
  save(main, "main-window.png");

  components::TVTStatus& status = app.status();
  app.form().StatusBar1[1].text = "COM3";
  app.form().AllDisable(false);
  RunningLines(status, LoadedImage(app.firmware()));
  save(main, "main-window-running.png");
  FinishedLines(status, LoadedImage(app.firmware()));
  app.form().AllEnable();
  app.form().StatusBar1[1].text = "COM3";
  app.form().OnChange();
  save(main, "main-window-updated.png");

  // Every modal window: prepared with demonstration choices, saved, closed.
  const std::map<std::string, const char*> files = {
      {"TISP_RS", "port-dialog.png"},     {"TISP_CH", "choice-dialog.png"},
      {"TISP_ADR", "address-dialog.png"}, {"TISP_EXP", "expander-dialog.png"},
      {"TISP_INFO", "info-window.png"},   {"MessageBox", "question-box.png"},
  };
  ui.SetShownHook([&](QWidget& window, DialogView* view, std::string_view name) {
    const std::string n(name);
    if (n == "TISP_RS") {
      components::TVTRS& serial = app.serial();
      const auto& names = serial.PortNames();
      for (std::size_t i = 1; i < names.size(); ++i)
        if (names[i] == "ttyUSB0") serial.ClickChoice(static_cast<int>(i));
    } else if (n == "TISP_CH") {
      app.choiceDialog().CBhardware.itemIndex = 0;
    } else if (n == "TISP_ADR") {
      app.addressDialog().CBadr.itemIndex = 2;
    }
    if (view) view->SyncFromModel();
    auto it = files.find(n);
    if (it != files.end()) save(window, it->second);
    if (auto* dialog = qobject_cast<QDialog*>(&window)) dialog->done(QDialog::Rejected);
  });

  app.form().IinfoClick();
  app.portDialog().ChoosePort();

  std::vector<app::ComboEntry> firmwares;
  int number = 1;
  for (const auto& d : app.firmware().SetDescriptions)
    firmwares.push_back({d.description, number++});
  app.choiceDialog().Fill(
      "Choose firmware",
      "The firmware set holds several images. Choose the one to write:", std::move(firmwares));
  app.choiceDialog().Choose(ui);

  std::vector<app::ComboEntry> addresses;
  for (int a = 0; a < 8; ++a) addresses.push_back({"Card " + std::to_string(a), a});
  app.addressDialog().Fill("Card address", std::move(addresses));
  app.addressDialog().Choose(ui);

  std::vector<app::CheckListItem> expanders = {
      {"01  Zone expander        v1.02  -> v1.05", true, true},
      {"02  Zone expander        v1.05  up to date", false, false},
      {"03  Output expander      v2.00  -> v2.01", true, true},
      {"04  Power supply module  v1.10  -> v1.12", true, false},
      {"05  Keypad               v3.14  -> v3.15", true, true},
      {"06  Proximity reader     v1.00  -> v1.01", true, false},
  };
  app.expanderDialog().Prepare(std::move(expanders),
                               ui.DesktopWorkArea().value_or(platform::WorkArea{1280, 800}));
  ui.ShowModal(app.expanderDialog());

  int counter = 0;
  AskCounted(ui, "Restore the default settings of the device?", 4, counter);

  ui.SetShownHook(nullptr);
  return failures == 0 ? 0 : 1;
}

}  // namespace isp::gui
