// isp: the window program.
#include <QApplication>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/diagnostics.hpp"
#include "app/hid_backends.hpp"
#include "app/link_runtime.hpp"
#include "common/product_data.hpp"
#include "gui_program.hpp"
#include "platform/clock.hpp"
#include "platform/executable.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#include "platform/serial_fake.hpp"
#include "platform/serial_posix.hpp"
#include "screenshot_demo.hpp"
#include "update/update_sequence.hpp"

namespace {

// Printed for --help and -h alone; the argument errors below print one line on stderr and return 2
// instead.
constexpr const char* kUsage =
    "usage: isp [--product-data FILE] [--trace FILE] [--record FILE] [PORT [MODE]]\n"
    "       isp --screenshot-demo DIR\n"
    "       isp --help | --version\n"
    "\n"
    "  PORT                 serial port number 1..256 (COM<n>): the update starts at once\n"
    "  MODE                 AUTO, FULLAUTO, AUTODEFAULT or FULLAUTODEFAULT: unattended run\n"
    "  --screenshot-demo DIR  save pictures of the main window and the dialogs to DIR\n"
    "                       (demonstration contents) and end\n"
    "  --trace FILE         write a communication trace to FILE (access codes redacted;\n"
    "                       see docs/trace.md)\n"
    "  --record FILE        append one JSON line per update run to FILE (docs/run-record.md)\n"
    "  --product-data FILE  read product data from FILE instead of the built-in copy\n"
    "                       (also: environment variable ISP_PRODUCT_DATA)\n"
    "  --help               this text\n"
    "  --version            the program's version\n";

}  // namespace

int main(int argc, char** argv) {
  // Help and version need no display.
  for (int i = 1; i < argc; ++i) {
    // The raw arguments are scanned from the left and the first match wins, so "--version --help"
    // prints the version.
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("isp %s\n", ISP_VERSION);
      return 0;
    }
  }

  QApplication qapp(argc, argv);  // takes Qt's own options out of argv
  // Windows may close without ending the event loop; it ends through an explicit exit, as in
  // QtUiPort::RequestTermination.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("isp"));

  std::vector<std::string> args;
  // Read back from Qt, so its own options are gone; mid(1) drops the program name.
  for (const QString& a : QCoreApplication::arguments().mid(1)) args.push_back(a.toStdString());

  isp::app::DiagnosticOptions diagnosticOptions;
  if (std::string why; !isp::app::TakeDiagnosticOptions(args, diagnosticOptions, why)) {
    std::fprintf(stderr, "isp: %s\n", why.c_str());
    return 2;
  }
  std::string screenshotDir;
  std::vector<std::string> params;
  // Splits the rest into the demo folder and the parameters. With "--screenshot-demo out 3" the
  // ++i below steps over the folder, giving screenshotDir "out" and params {"3"}; if the option is
  // repeated, the last folder holds.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--screenshot-demo") {
      if (i + 1 >= args.size()) {
        std::fputs("isp: --screenshot-demo needs a folder\n", stderr);
        return 2;
      }
      screenshotDir = args[++i];
      continue;
    }
    params.push_back(a);
  }

  // The lambda lets productData be initialised in one step, while an error still ends the program
  // with status 2 before the objects below exist.
  isp::ProductData productData = [&] {
    try {
      return isp::ProductData::Resolve(params);
    } catch (const isp::ProductDataError& e) {
      std::fprintf(stderr, "isp: %s\n", e.what());
      std::exit(2);
    }
  }();

  // Locals go in reverse order, so the objects whose addresses are put into env must be declared
  // before app, which is built from it and may use them until it is destroyed.
  isp::gui::QtUiPort ui;
  isp::platform::MonotonicClock clock;
  isp::platform::SystemRandom random;
  const bool demo = !screenshotDir.empty();
  isp::platform::PosixSerialBackend posixPorts;
  isp::platform::FakeSerialBackend demoPorts;
  if (demo) isp::gui::AddDemoPorts(demoPorts);
  const isp::platform::ResourceStore resources = isp::platform::EmbeddedResources();

  isp::app::ApplicationEnvironment env;
  env.productData = &productData;
  env.ui = &ui;
  env.clock = &clock;
  env.random = &random;
  // The cast gives both branches a common base pointer type, which the conditional needs because
  // the two backends are different classes.
  env.serialBackend = demo ? static_cast<isp::platform::SerialBackend*>(&demoPorts) : &posixPorts;
  env.resources = &resources;
  env.executablePath = isp::platform::SelfExecutablePath();
  isp::gui::SetSystemColours(env);
  isp::gui::SetStatusMeasure(env);

  // USB devices: hidapi, or the simulator's socket (ISP_HID_SOCKET); none
  // in the screenshot demo.
  const std::unique_ptr<isp::platform::HidBackend> hid =
      demo ? nullptr : isp::app::MakeHidBackend();
  std::unique_ptr<isp::app::Application> app;
  // The command exchange on the serial port component: the polling waits,
  // Stop and the timer's keep-alive.
  std::unique_ptr<isp::app::LinkRuntime> links;
  std::unique_ptr<isp::update::UpdateSequence> update;
  std::unique_ptr<isp::gui::PortMessageUpdate> shownUpdate;
  // The order follows the references: links needs app, the sequence needs both, and shownUpdate
  // wraps the sequence. links is built before the update procedure, so that is handed over last,
  // once it exists.
  try {
    app = std::make_unique<isp::app::Application>(env, params);
    links = std::make_unique<isp::app::LinkRuntime>(*app, productData, clock, hid.get());
    update =
        std::make_unique<isp::update::UpdateSequence>(*app, *links, productData, random, clock);
    shownUpdate = std::make_unique<isp::gui::PortMessageUpdate>(*app, *update);
    links->SetUpdateProcedure(*shownUpdate);
  } catch (const isp::ProductDataError& e) {
    std::fprintf(stderr, "isp: %s\n", e.what());
    return 2;
  }
  isp::app::Diagnostics diagnostics;
  if (std::string why;
      !diagnostics.Start(diagnosticOptions, *app, *links, *shownUpdate, productData, clock,
                         std::string("isp ") + ISP_VERSION, why)) {
    std::fprintf(stderr, "isp: %s\n", why.c_str());
    return 2;
  }
  // recorder() can be null. The handler only reports the write error on stderr; it leaves the exit
  // status alone.
  if (diagnostics.recorder())
    diagnostics.recorder()->onWriteError = [](const std::string& message) {
      std::fprintf(stderr, "isp: %s\n", message.c_str());
    };
  // Declared last so that the views are destroyed first, while the app, ui and resources they were
  // given still exist.
  isp::gui::GuiViews views(*app, ui, resources);
  if (demo) return isp::gui::RunScreenshotDemo(*app, ui, views, screenshotDir);
  return app->Run();
}
