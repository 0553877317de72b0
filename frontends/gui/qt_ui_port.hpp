// The UI port of the window program, built on Qt Widgets: message boxes
// with the box types and buttons of the counted questions, the choice and
// input boxes, the shell's modal dialogs (each drawn by a registered view),
// message processing for the polling waits, the 100 ms timer, the main
// window's title as the task-bar title, and termination.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui_port.hpp"

class QDialog;

namespace isp::gui {

// A Qt dialog that draws one of the shell's dialogs and forwards the user's
// actions to its handlers.
class DialogView {
 public:
  virtual ~DialogView() = default;
  virtual QDialog& widget() = 0;
  // Brings every widget up to date with the dialog's state.
  virtual void SyncFromModel() = 0;
};

class QtUiPort : public platform::UiPort {
 public:
  // Title of the message boxes (the application title).
  static constexpr const char* kBoxTitle = "ISP";

  QtUiPort();
  ~QtUiPort() override;
  QtUiPort(const QtUiPort&) = delete;
  QtUiPort& operator=(const QtUiPort&) = delete;

  // The window whose title is the task-bar title and that owns the boxes.
  void SetMainWindow(QWidget* window);
  // The view that draws `dialog` when it is shown modally.
  void RegisterDialog(const platform::Dialog& dialog, DialogView& view);
  // Forgets every registered view (they are about to go).
  void ClearDialogs() { views_.clear(); }

  // Called once a modal window (dialog, message box, choice or input box) is
  // on screen, from inside its modal loop: tests inspect and click it,
  // the screenshot mode grabs and closes it. `view` is set for the shell's
  // dialogs; `name` is the dialog's class name, or "MessageBox",
  // "ChoiceBox", "InputBox".
  using ShownHook = std::function<void(QWidget& window, DialogView* view, std::string_view name)>;
  void SetShownHook(ShownHook hook) { shownHook_ = std::move(hook); }

  platform::BoxAnswer ShowMessage(const platform::MessageBoxRequest& request) override;
  platform::ChoiceResult ShowChoice(const platform::ChoiceRequest& request) override;
  std::optional<std::string> ShowInput(const platform::InputRequest& request) override;
  void ProcessMessages() override;
  // The window's events (input, painting, its timer) are not announced on
  // a descriptor here: a wait processes them at least every kPumpMs.
  static constexpr std::uint32_t kPumpMs = 10;
  std::uint32_t PumpDueInMs() const override { return kPumpMs; }
  void RequestTermination() override;
  bool TerminationRequested() const override { return terminationRequested_; }
  platform::ModalResult ShowModal(platform::Dialog& dialog) override;
  void StartTimer(std::uint32_t intervalMs, std::function<void()> onTick) override;
  void StopTimer() override;
  void SetTaskbarTitle(const std::string& title) override;
  std::optional<platform::WorkArea> DesktopWorkArea() const override;
  void RunMessageLoop() override;

  const std::string& taskbarTitle() const { return title_; }
  bool timerActive() const { return timer_.isActive(); }
  int timerInterval() const { return timer_.interval(); }

 private:
  // Runs a modal window's loop with the shown hook armed; the window closes
  // at termination.
  int ExecModal(QDialog& window, DialogView* view, std::string_view name);

  QPointer<QWidget> mainWindow_;
  std::map<const platform::Dialog*, DialogView*> views_;
  ShownHook shownHook_;
  QTimer timer_;
  std::function<void()> onTick_;
  std::string title_;
  bool terminationRequested_ = false;
  std::vector<QPointer<QDialog>> modalStack_;
};

}  // namespace isp::gui
