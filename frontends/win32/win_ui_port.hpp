// The UI port of the Win32 window program: message boxes (MessageBox, and
// a task dialog for the three-button question), the choice and input
// boxes, the shell's modal dialogs (each drawn by a registered view), the
// message processing of the polling waits with the shell's key preview, the
// 100 ms timer (SetTimer), the main window's title as the task-bar title,
// and termination.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/ui_port.hpp"
#include "win_window.hpp"

namespace isp::win32ui {

// A window that draws one of the shell's dialogs and forwards the user's
// actions to its handlers.
class DialogView {
 public:
  virtual ~DialogView() = default;
  // Creates the window the first time (owned by `owner`).
  virtual void EnsureCreated(HWND owner) = 0;
  virtual HWND Hwnd() const = 0;
  // Brings every control up to date with the dialog's state.
  virtual void SyncFromModel() = 0;
  // Places the window before it is shown.
  virtual void PlaceForShow() = 0;
  // The window was closed by its frame (not by a button).
  virtual bool ClosedByFrame() const = 0;
  virtual void ResetClosed() = 0;
};

class WinUiPort : public platform::UiPort {
 public:
  static constexpr const wchar_t* kBoxTitle = L"ISP";
  // A key seen before the controls of a window: the key's character (ESC
  // 27, Enter 13, Ctrl+letter 1..26) and the control it was meant for;
  // true when the window handled it.
  using KeyPreview = std::function<bool(char key, HWND target)>;

  WinUiPort();
  ~WinUiPort() override;

  void SetMainWindow(HWND window);
  void RegisterDialog(const platform::Dialog& dialog, DialogView& view);
  void ClearDialogs() { views_.clear(); }
  void SetKeyPreview(HWND root, KeyPreview preview);
  void ClearKeyPreview(HWND root) { previews_.erase(root); }

  platform::BoxAnswer ShowMessage(const platform::MessageBoxRequest& request) override;
  platform::ChoiceResult ShowChoice(const platform::ChoiceRequest& request) override;
  std::optional<std::string> ShowInput(const platform::InputRequest& request) override;
  void ProcessMessages() override;
  void RequestTermination() override;
  bool TerminationRequested() const override { return terminationRequested_; }
  platform::ModalResult ShowModal(platform::Dialog& dialog) override;
  void StartTimer(std::uint32_t intervalMs, std::function<void()> onTick) override;
  void StopTimer() override;
  void SetTaskbarTitle(const std::string& title) override;
  std::optional<platform::WorkArea> DesktopWorkArea() const override;
  void RunMessageLoop() override;

  // Runs `window` modally: its owner (the main window) takes no input, the
  // loop runs until `done` or termination or the window is gone.
  void ModalLoop(HWND window, const std::function<bool()>& done);
  // The window that owns message boxes now: the top modal window, else the
  // main window.
  HWND BoxOwner() const;

 private:
  class TimerWindow : public Window {
   public:
    explicit TimerWindow(WinUiPort& port);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) override;

   private:
    WinUiPort& port_;
  };

  void Dispatch(MSG& msg);
  bool PreviewKey(const MSG& msg);

  HWND main_ = nullptr;
  std::map<const platform::Dialog*, DialogView*> views_;
  std::map<HWND, KeyPreview> previews_;
  std::vector<HWND> modalStack_;
  TimerWindow timerWindow_;
  std::function<void()> onTick_;
  bool timerActive_ = false;
  std::string title_;
  bool terminationRequested_ = false;
};

}  // namespace isp::win32ui
