// isp-cli: the terminal program. The application shell runs as it would in
// a window; the terminal shows its status display as lines, asks its
// questions on standard input and ends with the shell's exit code.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/advice.hpp"
#include "app/application.hpp"
#include "app/diagnostics.hpp"
#include "app/hid_backends.hpp"
#include "app/link_runtime.hpp"
#include "common/product_data.hpp"
#include "console.hpp"
#include "interrupts.hpp"
#include "list_command.hpp"
#include "options.hpp"
#include "parameter_warnings.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/executable.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#ifdef _WIN32
#include "platform/serial_win32.hpp"
#else
#include "platform/serial_posix.hpp"
#endif
#include "status_printer.hpp"
#include "terminal_ui.hpp"
#include "update/update_sequence.hpp"

namespace {

using isp::term::Console;
using isp::term::JsonEvents;

constexpr int kUsageError = 64;
constexpr int kProductDataError = 2;
constexpr int kInterruptedExit = 4;
constexpr int kDefaultWidth = 80;

#ifdef _WIN32
using SerialPorts = isp::platform::WinSerialBackend;
#else
using SerialPorts = isp::platform::PosixSerialBackend;
#endif

bool IsTerminal(int fd) {
  return isp::platform::IsTerminal(fd);
}

int TerminalWidth(int fd) {
  const int columns = isp::platform::TerminalColumns(fd);
  if (columns >= 20) return std::min<int>(columns, isp::components::TVTStatus::kMaxColumns + 1);
  return kDefaultWidth;
}

bool NoColorRequested() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

void ReportResult(Console& console, JsonEvents& json, std::int32_t exitCode,
                  const std::string& reason = {}, const std::string& advice = {}) {
  console.Line(isp::term::ResultLine(exitCode));
  json.Emit(isp::term::ResultEvent(exitCode, reason, advice));
}

// The devices whose images the expander file server serves.
bool ServesExpanderFiles(unsigned code) {
  return code >= 166 && code <= 168;
}

// Whether `word` is one of the blank-separated words of `text`.
bool HasWord(const std::string& text, const std::string& word) {
  std::size_t at = 0;
  while ((at = text.find(word, at)) != std::string::npos) {
    const bool starts = at == 0 || text[at - 1] == ' ';
    const bool ends = at + word.size() == text.size() || text[at + word.size()] == ' ';
    if (starts && ends) return true;
    ++at;
  }
  return false;
}

// The update with what the terminal's options add: --expander-server only
// for the images it applies to.
class CliUpdate final : public isp::app::UpdateProcedure {
 public:
  CliUpdate(isp::app::Application& a, isp::app::UpdateProcedure& inner, bool expanderServer,
            Console& console, JsonEvents& events, const isp::term::TerminalUi& ui)
      : a_(a),
        inner_(inner),
        expanderServer_(expanderServer),
        console_(console),
        events_(events),
        ui_(ui) {}
  void Programowanie() override {
    const unsigned code = a_.firmware().DeviceCode;
    if (expanderServer_ && !ServesExpanderFiles(code)) {
      const std::string why =
          "--expander-server applies to the images of devices 166..168 only; "
          "this image is for device " +
          std::to_string(code) + ": nothing was done";
      console_.Line("isp-cli: " + why);
      events_.Emit({{"event", "refused"}, {"text", why}});
      a_.state().ExitCode = kUsageError;
      a_.state().IspReached = false;
      a_.state().QuitWhenDone = true;
      return;
    }
    inner_.Programowanie();
    // FULLAUTO ends after a run that did nothing for want of an answer as
    // well: nobody is there to give it at the prompt.
    if (a_.state().FullAuto && !ui_.MissingAnswers().empty()) a_.ui().RequestTermination();
  }

 private:
  isp::app::Application& a_;
  isp::app::UpdateProcedure& inner_;
  bool expanderServer_;
  Console& console_;
  JsonEvents& events_;
  const isp::term::TerminalUi& ui_;
};

int RunProgram(const isp::term::CliOptions& opts, const isp::ProductData& productData) {
  using namespace isp;
  const bool stdinTty = IsTerminal(0);
  // With --json the human text (prompts, messages) goes to standard error.
  const int humanFd = opts.json ? 2 : 1;
  const bool humanTty = IsTerminal(humanFd);
  Console console({opts.json ? stderr : stdout, humanTty,
                   humanTty && !NoColorRequested() && platform::EnableColourSequences(humanFd),
                   humanTty ? TerminalWidth(humanFd) - 1 : kDefaultWidth});
  JsonEvents events(opts.json ? stdout : nullptr);

  term::SignalInterrupts interrupts;
  platform::MonotonicClock clock;
  events.SetClock(&clock);
  events.Emit({{"event", "start"},
               {"schema", JsonEvents::kSchema},
               {"program", "isp-cli"},
               {"version", ISP_VERSION}});
  platform::SystemRandom random;
  SerialPorts serialBackend;
  const platform::ResourceStore resources = platform::EmbeddedResources();
  term::TerminalUi ui({0, stdinTty}, console, events, clock, &interrupts);
  term::StatusPrinter printer(opts.json ? nullptr : &console, events);

  std::unique_ptr<app::Application> application;
  app::ApplicationEnvironment env;
  env.productData = &productData;
  env.ui = &ui;
  env.clock = &clock;
  env.random = &random;
  env.serialBackend = &serialBackend;
  env.resources = &resources;
  env.executablePath = platform::SelfExecutablePath();
  // One character is one pixel: the grid is as wide as the console.
  env.measureStatusFont = [&](components::TVTStatus& s) {
    s.SetMetrics(1, 1, console.width(), components::TVTStatus::kMaxRows);
  };
  env.windowsCreated = [&] {
    app::TISP_RS& rs = application->portDialog();
    rs.CBrst.checked = opts.restart;
    rs.CBslow.checked = opts.slow;
    rs.CBrs485.checked = opts.rs485;
    rs.CBdirectRS.checked = opts.direct;
    if (opts.expanderServer) {
      rs.CBorbitex2expanders.visible = true;
      rs.CBorbitex2expanders.checked = true;
    }
    application->form().CBman.checked = opts.manual;
  };

  try {
    application = std::make_unique<app::Application>(env, opts.params);
  } catch (const ProductDataError& e) {
    std::fprintf(stderr, "isp-cli: %s\n", e.what());
    return kProductDataError;
  }
  app::Application& a = *application;
  const std::unique_ptr<platform::HidBackend> hid = app::MakeHidBackend();
  std::unique_ptr<app::LinkRuntime> runtime;
  std::unique_ptr<update::UpdateSequence> sequence;
  std::unique_ptr<CliUpdate> cliUpdate;
  try {
    runtime = std::make_unique<app::LinkRuntime>(a, productData, clock, hid.get());
    sequence = std::make_unique<update::UpdateSequence>(a, *runtime, productData, random, clock);
    runtime->SetUpdateProcedure(*sequence);
    cliUpdate = std::make_unique<CliUpdate>(a, *sequence, opts.expanderServer, console, events, ui);
    runtime->SetUpdateProcedure(*cliUpdate);
  } catch (const ProductDataError& e) {
    std::fprintf(stderr, "isp-cli: %s\n", e.what());
    return kProductDataError;
  }
  printer.Attach(a.status());

  // The device as each fact about it becomes known: one "device" event with
  // every field known so far whenever one of them changes.
  nlohmann::json device;
  auto deviceFact = [&](const char* field, nlohmann::json value) {
    nlohmann::json next = device;
    const firmware::DevCode code = a.firmware().DeviceCode;
    if (code != 0) {
      next["code"] = code;
      firmware::DevCode named = code;
      next["name"] = a.firmware().catalog().CatalogName(named).name;
    }
    if (a.state().SerialChosen != 0)
      next["link"] = {{"kind", "serial"}, {"port", a.serial().SelectedPort()}};
    else if (!a.form().SelectedHidName.empty())
      next["link"] = {{"kind", "usb"}, {"device", a.form().SelectedHidName}};
    if (field) next[field] = std::move(value);
    if (next == device) return;
    device = next;
    nlohmann::json event = device;
    event["event"] = "device";
    events.Emit(event);
  };
  const int deviceListener =
      a.status().AddStatusWordListener([&](const std::string& line, const std::string& word) {
        const std::string w = term::Trimmed(word);
        if (line.rfind("Firmware version in hardware", 0) == 0)
          deviceFact("firmware_hardware", w);
        else if (line.rfind("Firmware version in file", 0) == 0)
          deviceFact("firmware_file", w);
        else if (line.rfind("ISP module version", 0) == 0)
          deviceFact("boot_loader", w);
        else if (const std::string sn = app::SerialNumberWord(w); !sn.empty())
          deviceFact("serial_number", sn);
        else
          deviceFact(nullptr, nullptr);
      });
  struct ListenerOff {
    components::TVTStatus& status;
    int id;
    ~ListenerOff() { status.RemoveStatusWordListener(id); }
  } deviceListenerOff{a.status(), deviceListener};

  app::Diagnostics diagnostics;
  {
    std::string why;
    if (!diagnostics.Start({opts.trace, opts.record}, a, *runtime, *cliUpdate, productData, clock,
                           std::string("isp-cli ") + ISP_VERSION, why)) {
      std::fprintf(stderr, "isp-cli: %s\n", why.c_str());
      return kUsageError;
    }
    if (diagnostics.recorder())
      diagnostics.recorder()->onWriteError = [](const std::string& message) {
        std::fprintf(stderr, "isp-cli: %s\n", message.c_str());
      };
  }

  // The version line names the loaded firmware. The loader empties it
  // before it loads again: the console shows each text once it differs from
  // the one shown last.
  std::string versionLine;
  std::string versionShown;
  a.form().OnChange = [&] {
    if (a.form().Lver.text == versionLine) return;
    versionLine = a.form().Lver.text;
    events.Emit({{"event", "version"}, {"text", versionLine}});
    if (!opts.json && !versionLine.empty() && versionLine != versionShown) {
      versionShown = versionLine;
      printer.Finish();
      console.Line(term::TerminalLines(versionLine));
    }
  };

  ui.onStop = [&] { a.form().IstopClick(); };
  ui.stopLocked = [&] { return a.form().StopLocked(); };
  ui.unattended = [&] { return a.state().Unattended; };
  ui.onAbort = [&] {
    if (Trace* t = diagnostics.trace()) t->Event("note", "interrupted: the port is closed at once");
    // A write cut off leaves the device without complete firmware; any
    // other update cut off may have begun to erase.
    const bool cutOff = a.form().Updating();
    a.serial().RSdone();
    a.state().ExitCode = kInterruptedExit;
    printer.Finish();
    if (cutOff) {
      const std::string state = app::DeviceStateText(kInterruptedExit, true);
      console.Line(state);
      events.Emit({{"event", "device_state"}, {"text", state}});
      // Standard error as well, unless the console already is it or both
      // show on one terminal: a script that keeps only standard error
      // still learns the device's state.
      if (!opts.json && (std::ferror(stdout) || !humanTty))
        std::fprintf(stderr, "isp-cli: %s\n", state.c_str());
    }
    ReportResult(console, events, kInterruptedExit);
    std::fflush(nullptr);
    std::exit(kInterruptedExit);
  };
  ui.presetAnswer = [&](std::string_view dialog) -> std::optional<term::TerminalUi::Preset> {
    if (dialog == "TISP_ADR" && opts.address)
      return term::TerminalUi::Preset{*opts.address, "--address=" + std::to_string(*opts.address)};
    if (dialog == "TISP_CH" && opts.firmware) {
      const auto& images = a.firmware().SetImages;
      for (std::size_t i = 0; i < images.size(); ++i) {
        const unsigned code =
            images[i].imageDeviceCode ? images[i].imageDeviceCode : images[i].deviceCode;
        if (code == static_cast<unsigned>(*opts.firmware))
          return term::TerminalUi::Preset{static_cast<int>(i + 1),
                                          "--firmware=" + std::to_string(*opts.firmware)};
      }
      return term::TerminalUi::Preset{-1, "--firmware=" + std::to_string(*opts.firmware)};
    }
    return std::nullopt;
  };
  // The USB device list has no dialog: it is offered as a numbered choice
  // whenever it shows a new set of devices.
  std::vector<std::string> usbListOffered;
  ui.onMessages = [&] {
    app::ListBox& list = a.form().LBhiddevs;
    if (!list.visible || !list.enabled || list.items.size() < 2) {
      usbListOffered.clear();
      return;
    }
    if (list.items == usbListOffered) return;
    usbListOffered = list.items;
    std::optional<std::size_t> preset;
    if (opts.usb) {
      for (std::size_t i = 0; i < list.items.size() && !preset; ++i) {
        const platform::HidDeviceInfo* info =
            runtime && runtime->usbHid() ? runtime->usbHid()->ListedInfo(i) : nullptr;
        if (info ? (info->path == *opts.usb || info->serialNumber == *opts.usb)
                 : HasWord(list.items[i], *opts.usb))
          preset = i;
      }
    }
    printer.Finish();
    const std::vector<std::string> names = list.items;
    if (auto i = ui.ChooseUsbDevice(names, preset, opts.usb.value_or(""))) {
      if (a.form().LBhiddevs.items == names) {
        a.form().LBhiddevs.itemIndex = *i;
        if (a.form().OnHidListDoubleClick) a.form().OnHidListDoubleClick();
      }
    } else if (a.state().Unattended) {
      // Nothing is written yet: waiting for a choice nobody makes would
      // only delay the failure.
      a.stop().StopCommand();
    }
  };

  term::TerminalUi::Idle idle;
  // Without an image the version line may say nothing: say it here once.
  bool noImageTold = false;
  auto tellNoImage = [&] {
    if (noImageTold || !a.firmware().LoadedImagePath.empty()) return;
    noImageTold = true;
    printer.Finish();
    console.Line("No firmware image is loaded.");
  };
  // A port that did not open ends the update with exit code 2 and no status
  // line: say why, once per Program command.
  bool portFailureTold = false;
  auto tellPortFailure = [&] {
    const std::string& why = a.serial().LastOpenMessage();
    if (portFailureTold || why.empty() ||
        (a.state().ExitCode & 0xFF) != app::exit_code::kPortNotOpened)
      return;
    portFailureTold = true;
    printer.Finish();
    console.Line(why);
    events.Emit({{"event", "port_error"}, {"text", why}});
  };
  idle.prompt = [&] {
    // Waiting for the user: the last status line is as final as it gets.
    printer.Finish();
    tellNoImage();
    tellPortFailure();
    std::string p;
    if (a.form().Iprogram.Visible() && a.form().Iprogram.Enabled()) p = "p = Program";
    if (a.form().Iinfo.Visible() && a.form().Iinfo.Enabled())
      p += std::string(p.empty() ? "" : ", ") + "i = Info";
    return p;
  };
  idle.command = [&](const std::string& c) {
    char key = 0;
    if (c == "p") {
      key = app::TispFORM::kCtrlP;
      portFailureTold = false;
    }
    if (c == "i") key = app::TispFORM::kCtrlI;
    if (key == 0) return false;
    if (!a.form().FormKeyPress(key)) console.Line("not available now");
    return true;
  };
  idle.quit = [&] { a.form().FormClose(); };
  ui.SetIdle(std::move(idle));

  std::int32_t exitCode = a.Run();
  // The USB list's view reads the link runtime, which goes before the UI.
  ui.onMessages = nullptr;
  tellNoImage();
  tellPortFailure();
  printer.Finish();
  // A run that did nothing because nobody could answer is no success.
  const std::vector<std::string>& missing = ui.MissingAnswers();
  if (!missing.empty() && (exitCode & 0xFF) == app::exit_code::kNothingFailed) {
    exitCode = app::exit_code::kError;
    const std::string line = "No answer to " + missing.front() +
                             ": the unattended run did nothing and ends with exit code 4";
    console.Line(line);
    events.Emit({{"event", "line"}, {"text", line}, {"missing", missing.front()}});
  }
  app::FailureFacts facts;
  facts.exitCode = exitCode;
  if (const auto& err = printer.LastError()) {
    facts.line = err->text;
    facts.word = err->word;
    facts.percent = err->percent;
  }
  facts.portMessage = a.serial().LastOpenMessage();
  facts.portVanished = runtime->PortVanished();
  if (!missing.empty() && ((exitCode & 0xFF) == app::exit_code::kError ||
                           (exitCode & 0xFF) == app::exit_code::kNoBootLoader))
    facts.missingAnswer = missing.front();
  const std::string advice = app::AdviceLine(facts);
  if (!advice.empty()) {
    console.Line("What to do: " + advice);
    events.Emit({{"event", "advice"},
                 {"cause", app::CauseName(app::FailureCause(facts))},
                 {"text", advice}});
  }
  if (const std::uint32_t region = a.state().RegionLetter; region >= 0x20 && region < 0x7F)
    deviceFact("region", std::string(1, static_cast<char>(region)));
  std::string reason;
  const std::int32_t low = exitCode & 0xFF;
  if (low != app::exit_code::kUpdated && low != app::exit_code::kAlreadyEqual &&
      low != app::exit_code::kNothingFailed) {
    if (!facts.missingAnswer.empty())
      reason = "no answer to " + facts.missingAnswer;
    else if (low == app::exit_code::kPortNotOpened && !facts.portMessage.empty())
      reason = facts.portMessage;
    else
      reason = app::LastStepText(a.status());
  }
  ReportResult(console, events, exitCode, reason, advice);
  // An output closed during the run (a pager that quit, a broken pipe):
  // the run went on; say how it ended where it can still be read.
  if (std::ferror(stdout)) {
    std::fprintf(stderr, "isp-cli: standard output was closed during the run; %s; %s\n",
                 app::DeviceStateText(exitCode, false).c_str(), term::ResultLine(exitCode).c_str());
  }
  return exitCode & 0xFF;
}

}  // namespace

int main(int argc, char** argv) {
  isp::platform::PrepareStandardStreams();
  std::vector<std::string> args(argv + 1, argv + argc);
  isp::ProductData productData = [&] {
    try {
      return isp::ProductData::Resolve(args);
    } catch (const isp::ProductDataError& e) {
      std::fprintf(stderr, "isp-cli: %s\n", e.what());
      std::exit(kProductDataError);
    }
  }();

  const isp::term::CliOptions opts = isp::term::ParseOptions(args);
  if (opts.help) {
    std::fputs(isp::term::UsageText(), stdout);
    return 0;
  }
  if (opts.version) {
    std::printf("isp-cli %s\n", ISP_VERSION);
    return 0;
  }
  if (opts.badValue) {
    std::fprintf(stderr, "isp-cli: %s (see isp-cli --help)\n", opts.badValue->c_str());
    return kUsageError;
  }
  if (opts.unknown) {
    std::fprintf(stderr, "isp-cli: unknown option %s (see isp-cli --help)\n",
                 opts.unknown->c_str());
    return kUsageError;
  }

  if (opts.list) {
    isp::platform::ResourceStore resources = isp::platform::EmbeddedResources();
    return isp::term::RunList(productData, resources, isp::platform::SelfExecutablePath(),
                              opts.params.empty() ? std::string() : opts.params[0], opts.json,
                              stdout);
  }
  for (const std::string& w : isp::term::ParameterWarnings(opts.params))
    std::fprintf(stderr, "isp-cli: %s\n", w.c_str());
  return RunProgram(opts, productData);
}
