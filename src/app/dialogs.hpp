// The dialogs of the shell as state objects: the port and options dialog
// TISP_RS (with ChoosePort), the choice dialogs TISP_CH and TISP_ADR, the
// expander selection TISP_EXP and the Info window TISP_INFO. Each is
// created once at start-up and shown modally through the UiPort by the code
// that needs it, which fills it first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controls.hpp"
#include "app/run_state.hpp"
#include "app/stop_state.hpp"
#include "firmware/images.hpp"
#include "platform/ui_port.hpp"

namespace isp::components {
class TVTRS;
}

namespace isp::app {

class TispFORM;

// TISP_RS: the port list and the link options.
class TISP_RS : public platform::Dialog {
 public:
  static constexpr int kClientWidth = 280;
  static constexpr int kClientHeight = 172;
  static constexpr const char* kCaption = "Choose port";

  // The serial component's OnClick becomes this dialog's VTRSClick.
  TISP_RS(components::TVTRS& serial, TispFORM& mainForm, firmware::FirmwareImages& firmware,
          RunState& state, StopState& stop, platform::UiPort& ui);

  std::string_view DialogName() const override { return "TISP_RS"; }
  // Creation: the port list built without probing.
  void FormCreate();
  // Show (and Scan): the port list rebuilt, probing unless the main
  // window's "Do not scan" box is checked, the earlier choice kept.
  void FormShow() override;
  void BscanClick() { FormShow(); }
  // OK is enabled exactly when an enabled port choice is checked.
  void VTRSClick();
  void BokClick();
  void BcancelClick();
  // Enter clicks OK, ESC Cancel.
  bool FormKeyPress(char key) override;

  // Decides the options for the current device and asks for a port. True
  // when a port is selected (SerialChosen = 1); false when the user
  // cancelled (UserStopped set). A port already selected (from the command
  // line) is taken without asking.
  bool ChoosePort();

  components::TVTRS& VTRS() { return serial_; }
  const components::TVTRS& VTRS() const { return serial_; }

  std::string Caption;
  Rect VTRSPlace{14, 8, 98, 124};
  bool VTRSVisible = true;
  bool VTRSEnabled = true;
  CheckBox CBslow;
  CheckBox CBrst;
  CheckBox CBrs485;
  CheckBox CBdirectRS;
  CheckBox CBlogging;
  CheckBox CBnoencryption;
  CheckBox CBorbitex2expanders;
  Button Bscan;
  Button Bok;
  Button Bcancel;
  std::string FocusedControl;  // "VTRS:<choice index>" or a control name

  // Device codes that offer "&Slow mode".
  static bool SlowModeDevice(firmware::DevCode code);

 private:
  void SetControlsEnabled(bool enabled);
  void SetCaptions();

  components::TVTRS& serial_;
  TispFORM& form_;
  firmware::FirmwareImages& firmware_;
  RunState& state_;
  StopState& stop_;
  platform::UiPort& ui_;
};

// A choice from a drop-down list whose entries carry numbers: the base of
// TISP_CH and TISP_ADR.
class ListChoiceDialog : public platform::Dialog {
 public:
  // The list takes the focus.
  void FormActivate() override;
  // ESC clicks Cancel; Enter clicks OK.
  bool FormKeyPress(char key) override;
  void BokClick() { Close(platform::ModalResult::Ok); }
  void BcancelClick() { Close(platform::ModalResult::Cancel); }

  // Shows the dialog until it is cancelled or closed with OK and an entry
  // selected; the selected entry's number, or nothing when cancelled.
  std::optional<int> Choose(platform::UiPort& ui);
  // Selects the entry carrying `number` (nothing when none does).
  void SelectNumber(int number);

  std::string Caption;
  Button Bok;
  Button Bcancel;
  std::string FocusedControl;

 protected:
  ListChoiceDialog(ComboBox& list, std::string listName);
  ComboBox& list_;
  std::string listName_;
};

// TISP_CH: device or firmware choice, a question above a sorted list.
class TISP_CH : public ListChoiceDialog {
 public:
  static constexpr int kClientWidth = 488;
  static constexpr int kClientHeight = 210;
  TISP_CH();
  std::string_view DialogName() const override { return "TISP_CH"; }
  // Caption, question and entries (kept sorted by text, as the list sorts).
  void Fill(std::string caption, std::string question, std::vector<ComboEntry> entries);

  Label STinfo;
  ComboBox CBhardware;
};

// TISP_ADR: the card address.
class TISP_ADR : public ListChoiceDialog {
 public:
  static constexpr int kClientWidth = 256;
  static constexpr int kClientHeight = 174;
  TISP_ADR();
  std::string_view DialogName() const override { return "TISP_ADR"; }
  void Fill(std::string caption, std::vector<ComboEntry> entries);

  ComboBox CBadr;
};

// TISP_EXP: which bus expanders to update.
class TISP_EXP : public platform::Dialog {
 public:
  static constexpr int kClientWidth = 944;
  static constexpr int kBaseHeight = 136;
  static constexpr int kBaseListHeight = 68;
  static constexpr int kItemHeight = 16;
  static constexpr std::size_t kCountedEntries = 32;
  static constexpr const char* kCaption = "Choose which ones you want to update";

  TISP_EXP();
  std::string_view DialogName() const override { return "TISP_EXP"; }
  // Captions, entries and the size for them: height 136 and list height
  // 68, both grown by 16 x n - 64 for n entries above 4 (n counted up to
  // 32); centred horizontally on the work area, the top a third of the
  // height left free (both at least 0).
  void Prepare(std::vector<CheckListItem> entries, const platform::WorkArea& area);
  // Check or uncheck every enabled entry; disabled entries keep their state.
  void BallClick();
  void BnoneClick();
  void BokClick() { Close(platform::ModalResult::Ok); }
  void BcancelClick() { Close(platform::ModalResult::Cancel); }
  // Enter clicks OK, ESC Cancel.
  bool FormKeyPress(char key) override;

  std::string Caption;
  CheckListBox CLBexp;
  Button Ball;
  Button Bnone;
  Button Bok;
  Button Bcancel;
  int Left = 0;
  int Top = 0;
  int Width = kClientWidth;
  int Height = kBaseHeight;
};

// TISP_INFO: the read-only text of the Info command.
class TISP_INFO : public platform::Dialog {
 public:
  static constexpr int kOuterWidth = 194;
  static constexpr int kOuterHeight = 74;
  static constexpr int kCharWidth = 9;
  static constexpr int kLineHeight = 17;
  static constexpr int kMargin = 10;

  TISP_INFO();
  std::string_view DialogName() const override { return "TISP_INFO"; }
  // The memo sized (longest x 9 + 10) by ((lines + 1) x 17 + 10) for the
  // text, which it shows with nothing selected and the caret at the end.
  void ShowText(const std::string& text, std::size_t longestLine, std::size_t lineCount);
  // Ctrl+A selects the whole text; ESC closes.
  bool FormKeyPress(char key) override;

  std::string Caption = "Info";
  Memo Minfo;
  int Width = kOuterWidth;
  int Height = kOuterHeight;
};

}  // namespace isp::app
