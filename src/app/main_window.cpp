/*
 * Holds the main window's state and runs its commands. A click or key leads to a handler, which
 * changes the controls and reports through OnChange. IprogramClick is the central path: it resets
 * the run state, repeats the update with a rising FirmwareIndex until ProgramLoopEnds, then writes
 * the outcome and advice before AllEnable unlocks the window. The stop flag and exit code in the
 * shared StopState and RunState steer these steps, and AllEnable clears the stop flag, so whatever
 * depends on it must be read earlier. Connect has to supply the firmware images before the
 * commands can do their work.
 */
#include "app/main_window.hpp"

#include "app/advice.hpp"
#include "app/dialogs.hpp"
#include "components/serial_port.hpp"
#include "firmware/catalog.hpp"
#include "link/device_sets.hpp"

namespace isp::app {

namespace {

using firmware::DevCode;
using firmware::Family;

// Devices whose port list offers "Do not scan" even over USB.
bool OffersNoScan(DevCode code) {
  // Besides the listed codes, 294 to 299 inclusive qualify.
  switch (code) {
    case 159:
    case 190:
    case 217:
    case 225:
    case 226:
      return true;
    default:
      return code >= 294 && code <= 299;
  }
}

// The families whose set one run serves: all but the access set and the
// bus expanders.
constexpr Family kSingleRunFamilies[] = {
    Family::TavernixPanels,      Family::Orbitex2Panels,  Family::KoralPlusPanels,
    Family::RadioModules,        Family::RadioModules915, Family::RadioModules865,
    Family::WirelessKeypads,     Family::BusExpanders2,   Family::GsmModules,
    Family::CommunicatorModules, Family::GprsModules,
};

constexpr DevCode kRs485Expander = 199;

}  // namespace

TispFORM::TispFORM(platform::UiPort& ui, RunState& state, StopState& stop,
                   platform::RandomSource& random)
    : ui_(ui), state_(state), stop_(stop), random_(random), unavailable_(state, Info1) {
  Iopen.SetOnClick([this] { IopenClick(); });
  Iprogram.SetOnClick([this] { IprogramClick(); });
  Istop.SetOnClick([this] { IstopClick(); });
  Iinfo.SetOnClick([this] { IinfoClick(); });
  for (auto* image : {&Iopen, &Iprogram, &Istop, &Iinfo})
    image->SetChangeHandler([this] { Changed(); });

  Lver.place = {168, 7, 512, 33};
  CBman.place = {8, 288, 233, 17};
  CBdonotscan.place = {8, 305, 233, 17};
  LBhiddevs.place = {88, 289, 593, 32};
  StatusBar1[0].width = 456;
  // Hidden until the rules show them; the log controls stay hidden.
  CBman.visible = false;
  CBdonotscan.visible = false;
  Mlog.visible = false;
  CBlogcomm.visible = false;
  CBlogprog.visible = false;
  Bclearlog.visible = false;
}

void TispFORM::Connect(const Parts& parts) {
  parts_ = parts;
}

void TispFORM::Changed() {
  if (OnChange) OnChange();
}

bool TispFORM::UsbDevice() const {
  // Without connected firmware the answer is false, so callers may ask before Connect.
  return parts_.firmware && link::UsbDevice(parts_.firmware->DeviceCode, state_.SerialChosen);
}

void TispFORM::FormCreate() {
  HidListTop = LBhiddevs.place.top;
  SelectedHidName.clear();
  LBhiddevs.enabled = false;
  LBhiddevs.visible = false;

  ApplicationTitle = kCaption;
  Caption = kCaption;
  Info1.SetCaption(Caption);

  CBman.caption = "&Manual firmware select";
  CBdonotscan.caption = "Do &not scan COM ports";
  Iopen.SetHint("Open file (Ctrl+O)");
  Iprogram.SetHint("Program (Ctrl+P)");
  Istop.SetHint("Stop (ESC)");
  Iinfo.SetHint("Info (Ctrl+I)");
  Iinfo.SetVisible(false);

  // The release date and the version every program of the build reports.
  StatusBar1[0].text = std::string(kReleaseLine) + ", version " + ISP_VERSION;

  if (auto area = ui_.DesktopWorkArea()) PlaceOnWorkArea(*area);
  Changed();
}

void TispFORM::PlaceOnWorkArea(const platform::WorkArea& area) {
  const int freeHalf = (area.height - Height) / 2;
  // With the default height of 350, an area 1,040 high gives 345 and a top of 145; one 700 high
  // gives 175, so the top is 0.
  Top = freeHalf < 200 ? 0 : freeHalf - 200;
  const int left = (area.width - Width) / 2;
  Left = left < 0 ? 0 : left;
}

void TispFORM::Show() {
  Visible = true;
  Changed();
  ui_.ProcessMessages();
}

bool TispFORM::FormClose() {
  // An enabled Stop button also blocks closing, even when no update is flagged as running.
  if (updating_ || Istop.Enabled()) return false;
  ReleaseHid();
  ui_.RequestTermination();
  return true;
}

void TispFORM::ReleaseHid() {
  if (OnReleaseHid) OnReleaseHid();
}

void TispFORM::AllDisable(bool fullLock) {
  // Must be tested before the box is hidden further down.
  if (CBdonotscan.visible) FocusedControl = "CBdonotscan";
  Iopen.VTdisable("II_open");
  Iprogram.VTdisable("II_prog");
  if (fullLock)
    Istop.VTdisable("II_stop");
  else
    Istop.VTenable("IA_stop");
  Iinfo.VTdisable("II_info");
  CBman.visible = false;
  CBdonotscan.visible = false;
  // With a partial lock the application stays enabled, so FormKeyPress still passes ESC on to
  // Stop.
  if (fullLock) ApplicationEnabled = false;
  Changed();
  ui_.ProcessMessages();
  // Cleared after the messages are processed, so a stop requested while the window was being
  // locked does not end the work that follows.
  stop_.ClearStop();
}

void TispFORM::AllEnable() {
  Iopen.VTdisable("II_open");
  Iprogram.VTenable("IA_prog");
  Istop.VTdisable("II_stop");
  Iinfo.VTenable("IA_info");

  const bool multi = parts_.firmware && parts_.firmware->MultiSelect;
  CBman.visible = multi;
  if (multi) Iinfo.SetVisible(true);

  const DevCode code = parts_.firmware ? parts_.firmware->DeviceCode : 0;
  // The box is only ever shown here; AllDisable is what hides it. A USB device gets it only if
  // OffersNoScan lists its code.
  if (!UsbDevice() || OffersNoScan(code)) CBdonotscan.visible = true;

  Enabled = true;
  ApplicationEnabled = true;
  Changed();
  ui_.ProcessMessages();

  const std::uint8_t low = state_.ExitCodeLow();
  // The port choice is kept after these three results and forgotten after any other, or after a
  // stop. This check needs the stop flag, hence ClearStop at the very end.
  if ((low != exit_code::kError && low != exit_code::kAlreadyEqual && low != exit_code::kUpdated) ||
      stop_.UserStopped()) {
    if (parts_.serial) parts_.serial->ResetChoice();
    if (!UsbDevice()) StatusBar1[1].text = " ";
    Changed();
  }
  stop_.ClearStop();
}

bool TispFORM::ProgramLoopEnds() const {
  if (stop_.UserStopped() || state_.IspReached) return true;
  // Only "no boot loader" is a reason to try the next image; every other result ends the loop at
  // once.
  if (state_.ExitCodeLow() != exit_code::kNoBootLoader) return true;
  if (!parts_.firmware) return true;
  const firmware::FirmwareImages& fw = *parts_.firmware;
  // An index of 0 after a run means the set is exhausted, since the loop itself raises the index
  // to at least 1 before each run.
  if (fw.FirmwareIndex == 0 || state_.ChosenFirmware != 0) return true;
  for (Family f : kSingleRunFamilies)
    if (fw.Profile.AnyPresent(f)) return true;
  if (fw.DeviceCode == 0) return true;
  if (fw.Profile.AnySerialExpander()) return true;
  const bool rs485 = parts_.portDialog && parts_.portDialog->CBrs485.checked;
  // Device 199 ends the loop only with the RS-485 box checked; otherwise the next image is tried.
  return fw.Profile.Present(kRs485Expander) && rs485;
}

void TispFORM::IprogramClick() {
  // The clear-log button does nothing: no log is kept.
  state_.SerialChosen = 0;
  state_.RegionLetter = 0;
  state_.AskCounters.fill(0);
  PortVanished = false;

  random_.SeedFromClock();
  // Drawn once before the loop, not again for each pass.
  for (auto& b : state_.RunNonce) b = static_cast<std::uint8_t>(random_.Next(256));

  Info1.VTclear();
  if (!parts_.firmware) return;
  firmware::FirmwareImages& fw = *parts_.firmware;
  UpdateProcedure& update = update_ ? *update_ : unavailable_;

  // Cleared on every way out, so that a later close is accepted again.
  struct Running {
    bool& flag;
    explicit Running(bool& f) : flag(f) { flag = true; }
    ~Running() { flag = false; }
  } running{updating_};

  fw.FirmwareIndex = 0;
  do {
    ++fw.FirmwareIndex;
    update.Programowanie();
    // Each pass ends with the keep-alive off and the USB device released, so the next one starts
    // without a selection.
    stop_.SetKeepAliveTicks(0);
    ReleaseHid();
  } while (!ProgramLoopEnds());

  if (!stop_.UserStopped() && fw.FirmwareIndex == 0) state_.ExitCode = exit_code::kNoBootLoader;
  if (stop_.UserStopped() && UsbDevice() && OnHidDeviceChange) OnHidDeviceChange();
  if (parts_.serial) parts_.serial->RSdone();

  const std::uint8_t low = state_.ExitCodeLow();
  if (low != exit_code::kAlreadyEqual && low != exit_code::kUpdated) {
    const std::string& word = Info1.StatusWord();
    // A word already shown gets a new line below it, so that the "?" does not overwrite it. An
    // existing "?" is simply written again.
    if (!word.empty() && word != "?") Info1.VTadd("");
    Info1.VTstatus("?", 4, components::attr::kPlain);
  }
  // Must precede AllEnable, which clears the stop flag that FailureAdvice checks. The "?" just
  // written has the plain attribute, so the search for an error line passes over it.
  Advice = FailureAdvice();
  if (AdviceInStatus && !Advice.empty()) Info1.VTadd("What to do: " + Advice);
  AllEnable();
  if (state_.QuitWhenDone || (state_.IspReached && state_.FullAuto)) ui_.RequestTermination();
  state_.Unattended = false;
  Changed();
}

std::string TispFORM::FailureAdvice() const {
  FailureFacts facts;
  facts.exitCode = state_.ExitCode;
  if (stop_.UserStopped()) return {};
  // The last line whose status word is shown as an error names the step.
  for (int line = Info1.Cursor(); line >= 1; --line) {
    if (Info1.Attribute(line, Info1.Columns()) != components::attr::kError) continue;
    std::string text(Info1.Line(line));
    const std::size_t gap = text.find("  ");
    // The first double blank separates the step from its status word: "Verify   error" gives the
    // line "Verify" and the word "error". Only the part after the last blank is taken, so the
    // two-word "port gone" needs its own test below.
    facts.word = gap == std::string::npos ? std::string() : text.substr(text.find_last_of(' ') + 1);
    if (text.find("port gone") != std::string::npos) facts.word = "port gone";
    facts.line = gap == std::string::npos ? text : text.substr(0, gap);
    break;
  }
  if (parts_.serial) facts.portMessage = parts_.serial->LastOpenMessage();
  facts.portVanished = PortVanished;
  return AdviceLine(facts);
}

void TispFORM::IstopClick() {
  stop_.StopCommand();
}

void TispFORM::IopenClick() {
  AllDisable(true);
  if (parts_.firmware) parts_.firmware->OpenFile("", 0, 0);
  AllEnable();
}

void TispFORM::IinfoClick() {
  if (!parts_.firmware || !parts_.infoWindow) return;
  firmware::FirmwareImages& fw = *parts_.firmware;
  std::vector<std::string> descriptions;
  for (const auto& d : fw.SetDescriptions) descriptions.push_back(d.description);
  // Stands in when no texts are connected. It has no radio models, so the sub-image table is left
  // out.
  static const InfoTexts kNoTexts;
  const InfoText info = BuildInfoText(
      descriptions, [&fw](std::size_t offset) { return fw.WorkImage.At(offset); },
      parts_.infoTexts ? *parts_.infoTexts : kNoTexts);
  // The window gets its text and measurements before it is shown modally.
  parts_.infoWindow->ShowText(info.text, info.longest, info.lines.size());

  AllDisable(true);
  ui_.ShowModal(*parts_.infoWindow);
  // This also applies the port-choice rule to the last exit code, although no update ran.
  AllEnable();
}

bool TispFORM::FormKeyPress(char key) {
  if (!Enabled || !ApplicationEnabled) return false;
  switch (key) {
    case kCtrlI:
      return Iinfo.Click();
    case kCtrlO:
      return Iopen.Click();
    case kCtrlP:
      return Iprogram.Click();
    case kEsc:
      return Istop.Click();
    default:
      // Ctrl+A and Enter end up here too, and false leaves them to the log and USB list handlers.
      return false;
  }
}

bool TispFORM::MlogKeyPress(char key) {
  if (key != kCtrlA) return false;
  Mlog.SelectAll();
  Changed();
  return true;
}

bool TispFORM::LBhiddevsKeyPress(char key) {
  if (key != kEnter) return false;
  if (OnHidListDoubleClick) OnHidListDoubleClick();
  return true;
}

void TispFORM::ispTimerTimer() {
  // Without a link runtime the callback is empty and the timer has no effect.
  if (OnKeepAlive) OnKeepAlive();
}

void TispFORM::VersionLineChanged(const std::string& text) {
  Lver.text = text;
  Changed();
}

void TispFORM::ShowInfoButton() {
  Iinfo.SetVisible(true);
}

}  // namespace isp::app
