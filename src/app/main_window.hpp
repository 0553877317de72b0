// TispFORM: the main window as a state object. Its controls (icon buttons,
// version line, status display, check boxes, USB list, status bar) and its
// commands live here; a front end draws the controls, calls the handlers
// on clicks and key presses, and redraws when OnChange fires.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "app/controls.hpp"
#include "app/info_text.hpp"
#include "app/run_state.hpp"
#include "app/stop_state.hpp"
#include "app/update_procedure.hpp"
#include "components/icon_button.hpp"
#include "components/status_display.hpp"
#include "firmware/images.hpp"
#include "platform/random.hpp"
#include "platform/ui_port.hpp"

namespace isp::components {
class TVTRS;
}

namespace isp::app {

class TISP_RS;
class TISP_INFO;

class TispFORM : public firmware::FirmwareView {
 public:
  static constexpr int kClientWidth = 688;
  static constexpr int kClientHeight = 350;
  static constexpr const char* kCaption = "ISP";
  static constexpr const char* kReleaseLine = "Release 2022-06-23";
  // Key characters the window handles before its controls.
  static constexpr char kCtrlA = 1;
  static constexpr char kCtrlI = 9;
  static constexpr char kEnter = 13;
  static constexpr char kCtrlO = 15;
  static constexpr char kCtrlP = 16;
  static constexpr char kEsc = 27;

  TispFORM(platform::UiPort& ui, RunState& state, StopState& stop, platform::RandomSource& random);

  // The objects the window works with, created after it (the firmware
  // images report to the window, the dialogs read its check boxes).
  struct Parts {
    firmware::FirmwareImages* firmware = nullptr;
    components::TVTRS* serial = nullptr;
    TISP_RS* portDialog = nullptr;
    TISP_INFO* infoWindow = nullptr;
    const InfoTexts* infoTexts = nullptr;
  };
  void Connect(const Parts& parts);
  // The update the Program command runs; without one, updating reports
  // that it is not available.
  void SetUpdateProcedure(UpdateProcedure* update) { update_ = update; }

  // --- handlers -----------------------------------------------------------
  // Creation, before the window is shown: captions, hints, the release
  // line, the hidden USB list, the position on the desktop work area.
  void FormCreate();
  // Shows the window and repaints it at once.
  void Show();
  // A close request: refused (false) while an update runs, whatever state
  // Stop is in (a locked write must not lose its window, and every later
  // question would go unseen); otherwise releases the USB device and ends
  // the program.
  bool FormClose();
  // An update runs: from the Program command until its loop has ended.
  bool Updating() const { return updating_; }
  // Stop cannot be used now: an update runs with Stop locked (the write of
  // a device that does not program itself, or an unattended run).
  bool StopLocked() const { return updating_ && !Istop.Enabled(); }
  // top = (H - height) / 2 - 200, or 0 when (H - height) / 2 is below 200;
  // left = (W - width) / 2, or 0 when negative.
  void PlaceOnWorkArea(const platform::WorkArea& area);

  // Commands off for an update or a modal dialog; fullLock also turns Stop
  // off and disables the whole application.
  void AllDisable(bool fullLock);
  // Commands back on after an update or a dialog.
  void AllEnable();

  void IopenClick();
  void IprogramClick();
  void IstopClick();
  void IinfoClick();
  // Ctrl+I Info, Ctrl+O Open, Ctrl+P Program, ESC Stop, each only when its
  // button is visible and enabled; nothing while the window takes no input.
  // True when the key ran a command.
  bool FormKeyPress(char key);
  // Ctrl+A in the log memo selects all its text.
  bool MlogKeyPress(char key);
  // Enter in the USB device list acts as a double click on it.
  bool LBhiddevsKeyPress(char key);
  // The 100 ms timer.
  void ispTimerTimer();

  // --- FirmwareView -------------------------------------------------------
  void VersionLineChanged(const std::string& text) override;
  void ShowInfoButton() override;

  // --- controls and window state -------------------------------------------
  components::TVTImage Iopen{"Open file (Ctrl+O)"};
  components::TVTImage Iprogram{"Program (Ctrl+P)"};
  components::TVTImage Istop{"Stop (ESC)"};
  components::TVTImage Iinfo{"Info (Ctrl+I)"};
  Label Lver;
  components::TVTStatus Info1;
  // The status display's place and its picture's width as laid out (the
  // expander file server widens both while it runs).
  Rect Info1Place{8, 48, 672, 240};
  int Info1PictureWidth = 672;
  CheckBox CBman;
  CheckBox CBdonotscan;
  ListBox LBhiddevs;
  std::array<StatusPanel, 2> StatusBar1;
  Memo Mlog;
  CheckBox CBlogcomm;
  CheckBox CBlogprog;
  Button Bclearlog;

  std::string Caption;
  std::string ApplicationTitle;
  bool Visible = false;
  bool Enabled = true;             // the main window takes input
  bool ApplicationEnabled = true;  // any window of the program takes input
  std::string FocusedControl;      // name of the control with the focus
  int Left = 0;
  int Top = 0;
  int Width = kClientWidth;  // outer size; a front end with a frame sets it
  int Height = kClientHeight;
  int HidListTop = 0;  // the USB list's top as laid out
  std::string SelectedHidName;

  // Wiring for the USB link and the command exchange (empty: nothing).
  std::function<void()> OnReleaseHid;          // detach and forget the selected device
  std::function<void()> OnHidDeviceChange;     // rebuild the USB list
  std::function<void()> OnHidListDoubleClick;  // select the list's device
  std::function<void()> OnKeepAlive;           // the timer's keep-alive
  // After every change of what the window shows.
  std::function<void()> OnChange;
  // The advice after a failed Program command: its cause and the next step
  // (app/advice), empty after a success. With AdviceInStatus (the window)
  // it is also written as the status display's last line; the terminal
  // prints its own, with what it alone knows.
  std::string Advice;
  bool AdviceInStatus = false;
  // The serial port's device went away during the current Program command.
  bool PortVanished = false;

  // Whether the Program command's loop ends after a run: the user stopped,
  // the boot loader was reached, the exit code is not 3, the set is
  // exhausted or a choice was made, or the set is one that a single run
  // serves (a family, a serial expander set, unknown device, RS-485 199).
  bool ProgramLoopEnds() const;
  // Whether the device is reached over USB in this update.
  bool UsbDevice() const;

 private:
  void Changed();
  void ReleaseHid();
  // The advice for the run that just ended (empty: nothing failed).
  std::string FailureAdvice() const;

  platform::UiPort& ui_;
  RunState& state_;
  StopState& stop_;
  platform::RandomSource& random_;
  Parts parts_;
  UpdateProcedure* update_ = nullptr;
  UnavailableUpdate unavailable_;
  bool updating_ = false;
};

}  // namespace isp::app
