// The update's USB paths: the device list and the selection of the link
// choice, the wait for a USB device that programs itself after its restart,
// and the USB steps of the restart.
#include <algorithm>
#include <optional>
#include <string>

#include "isp/entry_table.hpp"
#include "update/update_sequence.hpp"

namespace isp::update {

namespace {

namespace attr = components::attr;
using isp_proto::CodeListHas;

bool In(firmware::DevCode code, const char* list) {
  return CodeListHas(list, code);
}

constexpr std::uint8_t kRestartCommand = 0xF4;

// The list box: one entry line is 14 pixels; two entries fit the laid-out
// height.
constexpr int kListItemHeight = 14;
constexpr int kListBaseHeight = 32;
constexpr int kListGapBelowStatus = 20;
// The status display's top in the main window.
constexpr int kStatusDisplayTop = 48;

// The self-down check after a device that programs itself restarted.
constexpr std::uint32_t kSelfDownStepMs = 50;
constexpr int kSelfDownChecks = 250;

// The second pass of the single-report devices waits this long for the
// device to come back.
std::uint32_t EndOfProgrammingTimeout(firmware::DevCode c) {
  return c == 189 ? 45000 : 30000;
}

// How long an unattended run waits for the device to be plugged in (or for
// a list of several to shrink to one).
constexpr std::uint32_t kUnattendedDeviceWaitMs = 30000;

// After re-arrival the device gets this long before it is talked to.
constexpr std::uint32_t kRearrivalSettleMs = 500;

// The communicator behind a USB module (codes 39 and 100) is probed
// through the module's relay at most this often.
constexpr std::uint32_t kRelayProbeEveryMs = 3000;
constexpr std::uint32_t kRelayProbeWaitMs = 125;
const ByteStr kRelayProbe{0xE1, 0x00, 0x00, 0x00, 0x01, 0x00, 0xBA};

// What the Ethernet modules report when they have programmed a part of
// themselves.
struct ModuleReport {
  const char* text;
  const char* word;
};
constexpr ModuleReport kModuleReports[] = {
    {"OK:ETH", "ETH updated"},
    {"OK:KQ", "KQ updated"},
    {"OK:KORAL", "KORAL updated"},
};

// USB devices that keep their selection across the restart: the modules
// that are awaited, probed or finished over the same device.
constexpr const char* kKeepSelectionAtRestart = "39, 41, 100, 105, 131, 144, 154, 165, 191";
constexpr const char* kEthernetModules = "131, 144, 154, 191";

}  // namespace

app::Rect UpdateSequence::UsbListPlace(std::size_t n, const app::Rect& laidOut, int statusTop) {
  const int bottom = laidOut.top + laidOut.height;
  const int highest = bottom - (statusTop + kListGapBelowStatus);
  const std::int64_t above =
      n > 2 ? static_cast<std::int64_t>(std::min<std::size_t>(n, 1u << 20)) - 2 : 0;
  const std::int64_t height = above * kListItemHeight + kListBaseHeight;
  app::Rect place = laidOut;
  place.height = static_cast<int>(std::min<std::int64_t>(height, std::max(highest, 0)));
  place.top = bottom - place.height;
  return place;
}

void UpdateSequence::UsbPassStart() {
  link::UsbLink& usb = Usb();
  usb.UsbBootFraming = usbBootFramingCopy_;
  usb.UsbLengthMarker = false;
}

UpdateSequence::Step UpdateSequence::UsbLinkChoice() {
  app::TispFORM& form = app_.form();
  app::TISP_RS& dialog = app_.portDialog();
  link::UsbLink& usb = Usb();
  const firmware::DevCode c = Code();

  // No communication log over USB: its controls are hidden and off.
  form.Bclearlog.visible = false;
  form.CBlogcomm.visible = false;
  form.CBlogcomm.checked = false;
  form.CBlogprog.visible = false;
  dialog.CBlogging.visible = false;
  dialog.CBlogging.checked = false;
  dialog.CBnoencryption.visible = false;
  dialog.CBnoencryption.checked = false;

  // A device that programs itself leaves the bus when it restarts: wait
  // for it to go before its return is awaited.
  if ((c == 159 || c == 189) && SecondPass && usb.ListedCount() == 1) {
    status_.AddStepLine(kUsbSelfDown);
    bool gone = false;
    for (int check = 0; check < kSelfDownChecks && !Stopped(); ++check) {
      ex_.WaitMs(kSelfDownStepMs, false);
      if (usb.ListedCount() == 0) {
        gone = true;
        break;
      }
    }
    // The wait's margin must not run out later as a time-out.
    ex_.SetCountdown(0);
    if (gone)
      status_.VTstatus("ok", 0, attr::kPlain);
    else
      status_.VTstatus("error", 0, attr::kError);
  }

  // A selection left from an earlier run is not used again. The list is
  // brought up to date before it is looked at.
  usb.ReleaseSelection();
  usb.RebuildList();

  if (!UsbDeviceToTake() && !UsbAwaitDevice()) return Step::Exit;

  if (const std::optional<std::size_t> take = UsbDeviceToTake()) {
    usb.SelectListed(*take);
    form.SelectedHidName = usb.ListedName(*take);
  }
  return Step::LinkChoice;
}

std::optional<std::size_t> UpdateSequence::UsbDeviceToTake() {
  link::UsbLink& usb = Usb();
  const std::string& remembered = app_.form().SelectedHidName;
  // The second pass goes on with the device of the first: with several of
  // a kind attached, the one that is programming itself is the one that
  // carries the remembered name, and another one alone on the list is not
  // it.
  if (SecondPass && !remembered.empty()) {
    for (std::size_t i = 0; i < usb.ListedCount(); ++i)
      if (usb.ListedName(i) == remembered) return i;
    return std::nullopt;
  }
  if (usb.ListedCount() == 1) return 0;
  return std::nullopt;
}

bool UpdateSequence::UsbAwaitDevice() {
  app::TispFORM& form = app_.form();
  link::UsbLink& usb = Usb();
  const firmware::DevCode c = Code();
  const bool endOfProgramming = SecondPass && In(c, "138, 159, 189");

  if (usb.ListedCount() == 0)
    status_.AddStepLine(endOfProgramming ? kEndOfProgramming : kPlugUsb);
  else
    status_.AddStepLine(kSelectUsb);

  // An unattended run has its window locked: nobody can pick from the list
  // or press Stop, so its wait for a device is bounded as well.
  const bool bounded = endOfProgramming || state_.Unattended;
  const std::uint32_t timeout =
      endOfProgramming ? EndOfProgrammingTimeout(c) : (bounded ? kUnattendedDeviceWaitMs : 0);
  // The answer-wait convention: the allowed time above the floor.
  const std::uint32_t floor = link::Exchange::kAnswerFloorMs;
  ex_.SetCountdown(timeout != 0 ? timeout + floor : 0);
  form.LBhiddevs.items.clear();
  form.LBhiddevs.itemIndex.reset();
  bool shown = false;
  bool found = false;
  for (;;) {
    const std::size_t listed = usb.ListedCount();
    // Two or more devices: the user chooses one in the list box. A list
    // that grows to two while the wait runs is offered as well.
    if (listed >= 2) {
      ShowUsbList(!shown);
      shown = true;
    }
    found = UsbDeviceToTake().has_value() || usb.DeviceSelected();
    if (found || Stopped()) break;
    if (timeout != 0) {
      if (ex_.Countdown() < floor) break;
      const std::uint32_t left = std::min(ex_.Countdown() - floor, timeout);
      status_.VTprogress(static_cast<std::int32_t>(timeout - left),
                         static_cast<std::int32_t>(timeout), 1);
    }
    ex_.PollStep();
  }
  form.LBhiddevs.visible = false;
  form.LBhiddevs.enabled = false;
  if (form.OnChange) form.OnChange();
  if (!found || Stopped()) {
    // No device to update is an error of an unattended run, and the
    // waiting line says so (an attended run ends here only by Stop).
    if (!found && !endOfProgramming && state_.Unattended) {
      state_.ExitCode = app::exit_code::kError;
      if (!Stopped()) status_.VTstatus("ERROR", 4, attr::kError);
    }
    return false;
  }
  ex_.SetCountdown(0);
  status_.VTstatus("ok", 4, attr::kPlain);
  return true;
}

void UpdateSequence::ShowUsbList(bool focus) {
  app::TispFORM& form = app_.form();
  link::UsbLink& usb = Usb();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < usb.ListedCount(); ++i) names.push_back(usb.ListedName(i));
  app::ListBox& list = form.LBhiddevs;
  const bool changed = names != list.items;
  if (changed) {
    list.items = std::move(names);
    // The entries moved: no entry stays picked by accident.
    list.itemIndex.reset();
  }
  const app::Rect laidOut{list.place.left, form.HidListTop, list.place.width, kListBaseHeight};
  list.place = UsbListPlace(list.items.size(), laidOut, kStatusDisplayTop);
  list.visible = true;
  list.enabled = true;
  if (focus) form.FocusedControl = "LBhiddevs";
  if ((changed || focus) && form.OnChange) form.OnChange();
}

int UpdateSequence::UsbSelfProgrammingTest(int counter) {
  const firmware::DevCode c = Code();
  link::UsbLink& usb = Usb();
  if (c == 39 || c == 100) {
    counter = RelayProbe(counter);
  } else {
    if (In(c, kEthernetModules)) {
      std::string text;
      std::uint8_t b = 0;
      while (ex_.ReadAnswerByte(b)) text.push_back(static_cast<char>(b));
      for (const ModuleReport& report : kModuleReports) {
        if (text != report.text) continue;
        status_.VTstatus(report.word, 0, attr::kPlain);
        status_.VTadd("");
      }
    }
    if (!usbWait_.armed) {
      // The device has left the bus to program itself: its removal
      // stopped the update, which is expected here.
      if (!usb.DeviceSelected()) {
        usb.AwaitRearrival = true;
        ex_.SetStopFlag(false);
        ex_.SetUserStopped(false);
        usbWait_.armed = true;
      }
    } else if (usb.DeviceSelected()) {
      // It came back (the re-arrival selected it again).
      ex_.WaitMs(kRearrivalSettleMs, false);
      counter = 255;
    }
  }
  if (Stopped() || counter > 5) usb.AwaitRearrival = false;
  return counter;
}

int UpdateSequence::RelayProbe(int counter) {
  const std::uint32_t now = ex_.TickCount();
  if (usbWait_.probed && now - usbWait_.lastProbeMs < kRelayProbeEveryMs) return counter;
  usbWait_.probed = true;
  usbWait_.lastProbeMs = now;

  link::UsbLink& usb = Usb();
  // The probe goes to the relay as it is; the "Y" after it is framed.
  usb.UsbBootFraming = false;
  ex_.SendCommand(kRelayProbe, 0);
  usb.UsbBootFraming = true;
  ex_.WaitMs(kRelayProbeWaitMs, true);
  ex_.SendCommand(ByteStr("Y"), 0);
  ex_.WaitMs(kRelayProbeWaitMs, false);
  std::string text;
  std::uint8_t b = 0;
  while (ex_.ReadAnswerByte(b)) text.push_back(static_cast<char>(b));

  // Two equal answers in a row that name the device: its firmware runs.
  const bool good = text == usbWait_.lastText && text.size() == 7 && text[0] == 'W' &&
                    text[2] == '.' &&
                    static_cast<std::uint8_t>(text[5]) == static_cast<std::uint8_t>(Code() & 0xFF);
  usbWait_.lastText = text;
  return good ? counter + 3 : 0;
}

bool UpdateSequence::UsbRestartSteps() {
  const firmware::DevCode c = Code();
  link::UsbLink& usb = Usb();
  if ((c == 39 || c == 100) && usb.UsbBootFraming && !SelfProgramPending) {
    // The module behind the communicator restarts as well.
    usb.UsbBootFraming = false;
    boot_.SendAcked(ByteStr{kRestartCommand}, false, 0);
    if (Stopped()) return false;
  }
  if (app_.form().UsbDevice() && !In(c, kKeepSelectionAtRestart)) {
    usb.ReleaseSelection();
    app_.form().StatusBar1[1].text = " ";
  }
  return true;
}

void UpdateSequence::UsbClosingTransfer() {
  if (!In(Code(), kEthernetModules)) return;
  link::UsbLink& usb = Usb();
  usb.UsbBootFraming = false;
  usb.UsbLengthMarker = true;
  ex_.SendCommand(ByteStr{}, 0);
}

}  // namespace isp::update
