/*
 * Takes the program through its main window and its modal windows with nobody at the keyboard and
 * writes them as PNG files. The main window is grabbed directly; for the modal ones a hook on the
 * UI port fills in a choice, saves the picture and closes the dialog, so that the call that opened
 * it can return. The hook therefore has to be set before the first dialog opens. A picture that
 * fails is counted and the run goes on; the count decides the exit code.
 */
#include "screenshot_demo.hpp"

#include <QDialog>
#include <QDir>
#include <QPixmap>
#include <cstdio>
#include <map>

#include "common/ask.hpp"
#include "components/serial_port.hpp"

namespace isp::gui {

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
    // Pending layout and paint events run first, or the grab could miss the window's latest
    // changes.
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

  // The window during and after an update: isp-screenshot-run takes
  // those from a real run against the device simulator.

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
      // ClickChoice takes an index, so the port is looked up by name; the search begins at 1, so
      // entry 0 is never picked, and without a match the choice stays as it was.
      for (std::size_t i = 1; i < names.size(); ++i)
        if (names[i] == "ttyUSB0") serial.ClickChoice(static_cast<int>(i));
    } else if (n == "TISP_CH") {
      app.choiceDialog().CBhardware.itemIndex = 0;
    } else if (n == "TISP_ADR") {
      // Index 2 is the third entry filled in below, "Card 2", as the addresses count from 0.
      app.addressDialog().CBadr.itemIndex = 2;
    }
    // The choices above went into the model, so the widgets have to follow it before the grab.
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

  // The hook refers to locals of this function, so it must be removed before they go.
  ui.SetShownHook(nullptr);
  return failures == 0 ? 0 : 1;
}

}  // namespace isp::gui
