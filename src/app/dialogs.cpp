/*
 * Holds the rules behind the shell's modal dialogs: which controls show, what a key or click does,
 * and what the caller gets back. ChoosePort sets up the port dialog for the current device, shows
 * it and turns the outcome into run or stop state. The list dialogs are filled first, may then
 * have an entry preselected, and are shown by Choose until they yield a number or are cancelled.
 * The expander and Info dialogs work out their sizes from their content before they are shown.
 */
#include "app/dialogs.hpp"

#include <algorithm>

#include "app/main_window.hpp"
#include "components/serial_port.hpp"
#include "firmware/catalog.hpp"
#include "link/device_sets.hpp"

namespace isp::app {

namespace {

using firmware::DevCode;
using platform::ModalResult;

constexpr char kEnter = 13;
constexpr char kEsc = 27;
constexpr char kCtrlA = 1;

bool OneOf(DevCode code, std::initializer_list<DevCode> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool Crc32Panel(DevCode code) {
  return code >= 166 && code <= 168;
}

}  // namespace

// --- TISP_RS ------------------------------------------------------------------

TISP_RS::TISP_RS(components::TVTRS& serial, TispFORM& mainForm, firmware::FirmwareImages& firmware,
                 RunState& state, StopState& stop, platform::UiPort& ui)
    : serial_(serial), form_(mainForm), firmware_(firmware), state_(state), stop_(stop), ui_(ui) {
  // Places are left, top, width, height; the option rows are 17 pixels apart, equal to their
  // height, so they touch without overlapping.
  CBslow.place = {128, 8, 137, 17};
  CBrst.place = {128, 25, 137, 17};
  CBrs485.place = {128, 42, 137, 17};
  CBdirectRS.place = {128, 59, 137, 17};
  CBlogging.place = {128, 76, 137, 17};
  CBnoencryption.place = {128, 93, 137, 17};
  CBorbitex2expanders.place = {128, 110, 137, 17};
  Bscan.place = {14, 139, 98, 25};
  Bok.place = {124, 139, 53, 25};
  Bcancel.place = {184, 139, 88, 25};
  Bok.isDefault = true;
  Bcancel.isCancel = true;
  CBlogging.visible = false;
  CBnoencryption.visible = false;
  SetCaptions();
  // The handler keeps this object's address, so the dialog has to exist for as long as the serial
  // component can raise OnClick.
  serial_.OnClick = [this] { VTRSClick(); };
}

void TISP_RS::SetCaptions() {
  CBslow.caption = "&Slow mode";
  CBrst.caption = "&Restart";
  CBrs485.caption = "Us&e RS-485";
  CBdirectRS.caption = "&Direct connection";
  CBlogging.caption = "&Logging";
  CBnoencryption.caption = "No encry&ption";
  CBorbitex2expanders.caption = "&ORBITEX 2 expanders";
  Bok.caption = "&Ok";
  Bcancel.caption = "&Cancel";
  Bscan.caption = "Sc&an";
}

bool TISP_RS::SlowModeDevice(DevCode code) {
  return OneOf(code, {1,  2,  7,  11, 12, 25, 27,  29,  30,  33,  34,  36, 37,
                      40, 42, 45, 58, 61, 99, 126, 135, 140, 159, 231, 240});
}

// Enabling includes OK, whatever the port choice is, so a caller that needs the right OK state
// runs VTRSClick afterwards.
void TISP_RS::SetControlsEnabled(bool enabled) {
  VTRSEnabled = enabled;
  for (CheckBox* c :
       {&CBslow, &CBrst, &CBrs485, &CBdirectRS, &CBlogging, &CBnoencryption, &CBorbitex2expanders})
    c->enabled = enabled;
  for (Button* b : {&Bscan, &Bok, &Bcancel}) b->enabled = enabled;
}

void TISP_RS::FormCreate() {
  VTRSVisible = false;
  SetControlsEnabled(false);
  serial_.VTinit(0, 0, true, 0);
  serial_.CheckAvail(true);
  VTRSVisible = true;
  SetControlsEnabled(true);
  // ChoosePort sets the caption, so a creation before the first ChoosePort leaves the focus unset.
  if (!Caption.empty()) FocusedControl = "VTRS:0";
}

void TISP_RS::FormShow() {
  Bscan.visible = !form_.CBdonotscan.checked;
  SetControlsEnabled(false);
  const auto& before = serial_.Choices();
  const int checked = serial_.CheckedIndex();
  // The caption is copied before the list is rebuilt, because a port can have a different index
  // afterwards.
  const std::string remembered = checked >= 0 && static_cast<std::size_t>(checked) < before.size()
                                     ? before[checked].caption
                                     : std::string();
  serial_.VTinit(0, 0, true, 0);
  serial_.CheckAvail(form_.CBdonotscan.checked);
  SetControlsEnabled(true);
  const auto& after = serial_.Choices();
  // When the remembered port is gone, nothing is checked here and the rebuilt list keeps its own
  // state.
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i].caption == remembered) {
      serial_.CheckChoice(static_cast<int>(i));
      break;
    }
  }
  const int now = serial_.CheckedIndex();
  if (now >= 0 && static_cast<std::size_t>(now) < after.size() && after[now].enabled)
    FocusedControl = "VTRS:" + std::to_string(now);
  // SetControlsEnabled has just enabled OK unconditionally; this puts it back in step with the
  // checked port.
  VTRSClick();
}

void TISP_RS::VTRSClick() {
  const auto& choices = serial_.Choices();
  bool portChecked = false;
  // Choice 0 is skipped, so having it checked does not enable OK.
  for (std::size_t i = 1; i < choices.size(); ++i)
    if (choices[i].enabled && choices[i].checked) portChecked = true;
  Bok.enabled = portChecked;
}

void TISP_RS::BokClick() {
  // Enter arrives here through FormKeyPress even when the button is disabled, so the state is
  // tested again.
  if (Bok.enabled && Bok.visible) Close(ModalResult::Ok);
}

void TISP_RS::BcancelClick() {
  Close(ModalResult::Cancel);
}

bool TISP_RS::FormKeyPress(char key) {
  if (key == kEnter) {
    BokClick();
    return true;
  }
  if (key == kEsc) {
    BcancelClick();
    return true;
  }
  return false;
}

bool TISP_RS::ChoosePort() {
  // With a port already selected the option boxes keep their present state, since the set-up below
  // is skipped.
  if (!serial_.SelectedPort().empty()) {
    state_.SerialChosen = 1;
    return true;
  }
  Caption = kCaption;
  SetCaptions();

  const DevCode code = firmware_.DeviceCode;
  const bool rs485Group = firmware_.Profile.Rs485Group();

  CBslow.visible = SlowModeDevice(code);
  // Clearing the hidden box keeps slow mode ticked for one device from carrying over to another
  // that does not offer it.
  if (!CBslow.visible) CBslow.checked = false;

  // Restart-entry devices (199 counts when it keeps its RS-485 code) and the
  // CRC-32 panels never offer a restart.
  const bool restartEntry = firmware::InGroup(firmware::Group::RestartEntry,
                                              link::MappedCode(code, rs485Group, CBrs485.checked));
  CBrst.visible = !(Crc32Panel(code) || restartEntry);

  CBrs485.visible = rs485Group;
  if (!CBrs485.visible) CBrs485.checked = false;
  CBdirectRS.visible = OneOf(code, {94, 95, 129});
  CBorbitex2expanders.visible = Crc32Panel(code);

  // No communication log is kept: its controls stay hidden and unchecked.
  form_.Bclearlog.visible = false;
  for (CheckBox* c : {&form_.CBlogcomm, &form_.CBlogprog, &CBlogging, &CBnoencryption}) {
    c->visible = false;
    c->checked = false;
  }

  // Cancel does not return at once: the choice is reset and the test below decides, which also
  // covers OK without a selected port.
  if (ui_.ShowModal(*this) != ModalResult::Ok) {
    CBslow.checked = false;
    CBrst.checked = false;
    form_.CBman.checked = false;
    serial_.ResetChoice();
  }
  if (serial_.SelectedPort().empty()) {
    // The stop flag lets code that watches the stop state see the cancellation as well as the
    // false result.
    stop_.SetUserStopped(true);
    return false;
  }
  state_.SerialChosen = 1;
  return true;
}

// --- TISP_CH, TISP_ADR ----------------------------------------------------------

ListChoiceDialog::ListChoiceDialog(ComboBox& list, std::string listName)
    : list_(list), listName_(std::move(listName)) {
  Bok.caption = "&Ok";
  Bok.isDefault = true;
  Bcancel.caption = "&Cancel";
  Bcancel.isCancel = true;
}

void ListChoiceDialog::FormActivate() {
  FocusedControl = listName_;
}

bool ListChoiceDialog::FormKeyPress(char key) {
  if (key == kEsc) {
    BcancelClick();
    return true;
  }
  if (key == kEnter) {
    BokClick();
    return true;
  }
  return false;
}

std::optional<int> ListChoiceDialog::Choose(platform::UiPort& ui) {
  // OK with no valid entry selected shows the dialog again, so an empty list can be left through
  // Cancel alone.
  for (;;) {
    if (ui.ShowModal(*this) != ModalResult::Ok) return std::nullopt;
    if (list_.itemIndex && *list_.itemIndex < list_.items.size())
      return list_.items[*list_.itemIndex].number;
  }
}

// Call this after Fill, which clears the selection. The first match wins, and an unknown number
// leaves the current selection alone.
void ListChoiceDialog::SelectNumber(int number) {
  for (std::size_t i = 0; i < list_.items.size(); ++i) {
    if (list_.items[i].number == number) {
      list_.itemIndex = i;
      return;
    }
  }
}

// The base is constructed before CBhardware exists, so the base constructor may bind the reference
// but must not use the list.
TISP_CH::TISP_CH() : ListChoiceDialog(CBhardware, "CBhardware") {
  STinfo.place = {12, 16, 464, 49};
  CBhardware.place = {12, 88, 464, 21};
  CBhardware.sorted = true;
  CBhardware.dropDownCount = 12;
  Bok.place = {200, 128, 88, 25};
  Bcancel.place = {183, 168, 122, 25};
}

void TISP_CH::Fill(std::string caption, std::string question, std::vector<ComboEntry> entries) {
  Caption = std::move(caption);
  STinfo.text = std::move(question);
  // Entries with equal text keep the caller's order. The comparison is by character code, so "Z"
  // comes before "a". Callers get an entry's number and not its index, so sorting does not change
  // what a choice means.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ComboEntry& a, const ComboEntry& b) { return a.text < b.text; });
  CBhardware.items = std::move(entries);
  CBhardware.itemIndex.reset();
}

TISP_ADR::TISP_ADR() : ListChoiceDialog(CBadr, "CBadr") {
  CBadr.place = {56, 40, 144, 21};
  CBadr.dropDownCount = 17;
  Bok.place = {84, 88, 88, 25};
  Bcancel.place = {68, 128, 120, 25};
}

// Entries stay in the caller's order here, unlike in TISP_CH.
void TISP_ADR::Fill(std::string caption, std::vector<ComboEntry> entries) {
  Caption = std::move(caption);
  CBadr.items = std::move(entries);
  CBadr.itemIndex.reset();
}

// --- TISP_EXP -------------------------------------------------------------------

TISP_EXP::TISP_EXP() {
  CLBexp.place = {16, 16, 721, kBaseListHeight};
  Ball.place = {746, 16, 72, 25};
  Bnone.place = {746, 48, 72, 25};
  Bok.place = {859, 16, 72, 25};
  Bcancel.place = {842, 48, 88, 25};
  Bok.isDefault = true;
  Bcancel.isCancel = true;
}

void TISP_EXP::Prepare(std::vector<CheckListItem> entries, const platform::WorkArea& area) {
  Caption = kCaption;
  Ball.caption = "&All";
  Bnone.caption = "&None";
  Bok.caption = "&Ok";
  Bcancel.caption = "&Cancel";
  CLBexp.items = std::move(entries);

  // Both heights start again from their base values, so repeated calls do not add up.
  Height = kBaseHeight;
  CLBexp.place.height = kBaseListHeight;
  const int n = static_cast<int>(std::min(CLBexp.items.size(), kCountedEntries));
  if (n > 4) {
    // Five entries add 16 x 5 - 64 = 16, giving heights 152 and 84. Forty count as 32 and add 448,
    // giving 584 and 516.
    Height += kItemHeight * n - 64;
    CLBexp.place.height += kItemHeight * n - 64;
  }
  // On a 1280 x 800 area with five entries, Left is (1280 - 944) / 2 = 168 and Top is (800 - 152)
  // / 3 = 216. An area smaller than the dialog gives 0, which keeps the top left corner on screen.
  Left = std::max(0, (area.width - Width) / 2);
  Top = std::max(0, (area.height - Height) / 3);
}

void TISP_EXP::BallClick() {
  for (auto& item : CLBexp.items)
    if (item.enabled) item.checked = true;
}

void TISP_EXP::BnoneClick() {
  for (auto& item : CLBexp.items)
    if (item.enabled) item.checked = false;
}

bool TISP_EXP::FormKeyPress(char key) {
  if (key == kEsc) {
    BcancelClick();
    return true;
  }
  if (key == kEnter) {
    BokClick();
    return true;
  }
  return false;
}

// --- TISP_INFO ------------------------------------------------------------------

TISP_INFO::TISP_INFO() {
  Minfo.place = {0, 0, kOuterWidth, kOuterHeight};
  Minfo.readOnly = true;
}

void TISP_INFO::ShowText(const std::string& text, std::size_t longestLine, std::size_t lineCount) {
  // A longest line of 20 characters in 3 lines gives 20 x 9 + 10 = 190 by 4 x 17 + 10 = 78; one
  // spare line is counted in the height.
  Minfo.place.width = static_cast<int>(longestLine) * kCharWidth + kMargin;
  Minfo.place.height = static_cast<int>(lineCount + 1) * kLineHeight + kMargin;
  Minfo.text = text;
  // The caret position comes from the length of the text, so the text has to be set first.
  Minfo.CaretToEnd();
}

bool TISP_INFO::FormKeyPress(char key) {
  // Ctrl+A arrives as character code 1. Enter is not handled here and returns false like other
  // keys.
  if (key == kCtrlA) {
    Minfo.SelectAll();
    return true;
  }
  if (key == kEsc) {
    Close(ModalResult::Cancel);
    return true;
  }
  return false;
}

}  // namespace isp::app
