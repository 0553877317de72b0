// isp.exe: the window program for Windows, drawn with the Win32 API over
// the same state objects as the Qt window program (src/app).
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/diagnostics.hpp"
#include "app/hid_backends.hpp"
#include "app/link_runtime.hpp"
#include "app/port_message.hpp"
#include "common/product_data.hpp"
#include "dialog_windows.hpp"
#include "main_window.hpp"
#include "platform/clock.hpp"
#include "platform/executable.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#include "platform/serial_win32.hpp"
#include "status_window.hpp"
#include "update/update_sequence.hpp"
#include "win_ui_port.hpp"

namespace {

using isp::win32ui::Utf8;
using isp::win32ui::Wide;

// Exit code for a run that ends before the main window exists: bad diagnostic options, unusable
// product data, or diagnostics that fail to start.
constexpr int kProductDataError = 2;
constexpr int kStatusWidth = 672;
constexpr int kStatusHeight = 240;

constexpr const char* kUsage =
    "usage: isp [--product-data FILE] [--trace FILE] [--record FILE] [PORT [MODE]]\n"
    "       isp --help | --version\n"
    "\n"
    "  PORT                 serial port number 1..256 (COM<n>): the update starts at once\n"
    "  MODE                 AUTO, FULLAUTO, AUTODEFAULT or FULLAUTODEFAULT: unattended run\n"
    "  --trace FILE         write a communication trace to FILE (access codes redacted)\n"
    "  --record FILE        append one JSON line per update run to FILE\n"
    "  --product-data FILE  read product data from FILE instead of the built-in copy\n"
    "                       (also: environment variable ISP_PRODUCT_DATA)\n"
    "  --help               this text\n"
    "  --version            the program's version\n";

// A text for the user outside the window: to the standard handle when the
// program was started with one (a pipe or a file), else to the console of
// the program that started it, else in a message box.
void Tell(DWORD handle, const std::string& text, UINT icon) {
  // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE on an
  // error. Both cases, and a failed write, fall through to the console. The bytes of text go out
  // unconverted here; only the console and the message box need UTF-16.
  const HANDLE out = ::GetStdHandle(handle);
  DWORD written = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE &&
      ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    return;
  const std::wstring wide = Wide(text);
  // This fails when the parent process has no console, and the message box is then what remains.
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    // CONOUT$ opens the attached console's screen buffer directly, so the unusable standard handle
    // is not needed.
    const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
    const bool shown =
        console != INVALID_HANDLE_VALUE &&
        ::WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    // The handle is closed and the console released whether or not the write worked, so the
    // message box path starts detached too.
    if (console != INVALID_HANDLE_VALUE) ::CloseHandle(console);
    ::FreeConsole();
    if (shown) return;
  }
  ::MessageBoxW(nullptr, wide.c_str(), L"ISP", MB_OK | icon);
}

// Reads the UTF-16 command line and converts each argument with Utf8, leaving out the program name
// at index 0. If the line cannot be split, argv is null and the result is empty. A single
// LocalFree is enough because CommandLineToArgvW returns one block.
std::vector<std::string> Arguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; argv && i < count; ++i) args.push_back(Utf8(argv[i]));
  if (argv) ::LocalFree(argv);
  return args;
}

}  // namespace

int main() {
  std::vector<std::string> params = Arguments();
  // Help and version need no window.
  for (const std::string& a : params) {
    // This scan comes before any option is interpreted, so "--trace --help" shows the help instead
    // of taking "--help" as a file name. If both help and version are given, the first one wins.
    if (a == "--help" || a == "-h") {
      Tell(STD_OUTPUT_HANDLE, kUsage, MB_ICONINFORMATION);
      return 0;
    }
    if (a == "--version") {
      Tell(STD_OUTPUT_HANDLE, std::string("isp ") + ISP_VERSION + "\n", MB_ICONINFORMATION);
      return 0;
    }
  }

  isp::app::DiagnosticOptions diagnosticOptions;
  // Must run before Resolve and the Application, which receive the same params vector afterwards.
  if (std::string why; !isp::app::TakeDiagnosticOptions(params, diagnosticOptions, why)) {
    Tell(STD_ERROR_HANDLE, "isp: " + why + "\n", MB_ICONERROR);
    return kProductDataError;
  }
  // Declared outside the inner block because env and the objects built there keep using the data
  // until that block ends.
  std::unique_ptr<isp::ProductData> productData;
  try {
    productData = std::make_unique<isp::ProductData>(isp::ProductData::Resolve(params));
  } catch (const isp::ProductDataError& e) {
    Tell(STD_ERROR_HANDLE, std::string("isp: ") + e.what() + "\n", MB_ICONERROR);
    return kProductDataError;
  }

  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // the picture decoder
  const INITCOMMONCONTROLSEX controls{
      sizeof(INITCOMMONCONTROLSEX),
      ICC_STANDARD_CLASSES | ICC_BAR_CLASSES | ICC_LISTVIEW_CLASSES | ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&controls);
  isp::win32ui::RegisterWindowClass(::GetModuleHandleW(nullptr));

  int exitCode = kProductDataError;
  {
    // The inner block makes these objects go away before CoUninitialize. The port comes first in
    // it so that it is destroyed last, after the windows that refer to it.
    isp::win32ui::WinUiPort ui;
    isp::platform::MonotonicClock clock;
    isp::platform::SystemRandom random;
    isp::platform::WinSerialBackend ports;
    const isp::platform::ResourceStore resources = isp::platform::EmbeddedResources();

    // Holds plain pointers to the locals above, which therefore have to be declared before the
    // application and outlive it.
    isp::app::ApplicationEnvironment env;
    env.productData = productData.get();
    env.ui = &ui;
    env.clock = &clock;
    env.random = &random;
    env.serialBackend = &ports;
    env.resources = &resources;
    env.executablePath = isp::platform::SelfExecutablePath();
    // COLORREF is the model's 0x00BBGGRR.
    env.faceColour = ::GetSysColor(COLOR_BTNFACE);
    env.textColour = ::GetSysColor(COLOR_BTNTEXT);
    env.measureStatusFont = [](isp::components::TVTStatus& status) {
      isp::win32ui::MeasureStatusFont(status, kStatusWidth, kStatusHeight);
    };

    // USB devices through SetupAPI and hid.dll.
    const std::unique_ptr<isp::platform::HidBackend> hid = isp::app::MakeHidBackend();
    // Declared outside the try so that they survive it. Each is built from earlier ones, and
    // destruction runs in reverse: shownUpdate, update, links, app.
    std::unique_ptr<isp::app::Application> app;
    std::unique_ptr<isp::app::LinkRuntime> links;
    std::unique_ptr<isp::update::UpdateSequence> update;
    std::unique_ptr<isp::app::PortMessageUpdate> shownUpdate;
    try {
      app = std::make_unique<isp::app::Application>(env, params);
      links = std::make_unique<isp::app::LinkRuntime>(*app, *productData, clock, hid.get());
      update =
          std::make_unique<isp::update::UpdateSequence>(*app, *links, *productData, random, clock);
      shownUpdate = std::make_unique<isp::app::PortMessageUpdate>(*app, *update);
      // The update needs links to be constructed, so links can only be given its procedure
      // afterwards.
      links->SetUpdateProcedure(*shownUpdate);
    } catch (const isp::ProductDataError& e) {
      Tell(STD_ERROR_HANDLE, std::string("isp: ") + e.what() + "\n", MB_ICONERROR);
      return kProductDataError;
    }

    isp::app::Diagnostics diagnostics;
    if (std::string why;
        !diagnostics.Start(diagnosticOptions, *app, *links, *shownUpdate, *productData, clock,
                           std::string("isp ") + ISP_VERSION, why)) {
      Tell(STD_ERROR_HANDLE, "isp: " + why + "\n", MB_ICONERROR);
      return kProductDataError;
    }

    // The windows, bound to the state objects and registered with the port.
    isp::win32ui::MainWindow main(app->form(), ui, resources);
    ui.SetMainWindow(main.hwnd());
    isp::win32ui::PortDialogWindow port(app->portDialog(), ui);
    isp::win32ui::ListChoiceWindow choice(app->choiceDialog(), ui);
    isp::win32ui::ListChoiceWindow address(app->addressDialog(), ui);
    isp::win32ui::ExpanderDialogWindow expander(app->expanderDialog(), ui);
    isp::win32ui::InfoDialogWindow info(app->infoWindow(), ui);
    // Each state object is paired with its window before Run, so that the port can find the window
    // when a dialog is to be shown.
    ui.RegisterDialog(app->portDialog(), port);
    ui.RegisterDialog(app->choiceDialog(), choice);
    ui.RegisterDialog(app->addressDialog(), address);
    ui.RegisterDialog(app->expanderDialog(), expander);
    ui.RegisterDialog(app->infoWindow(), info);

    exitCode = app->Run();
    // The port outlives the windows, so it has to let go of the timer, the dialogs and the main
    // window handle before their destructors run at the end of the block.
    ui.StopTimer();
    ui.ClearDialogs();
    ui.SetMainWindow(nullptr);
  }
  ::CoUninitialize();
  return exitCode;
}
