// The one interface through which the core talks to a user: message boxes,
// modal choice dialogs, the input box, modal dialogs of the application
// shell, message processing, the interval timer, the task-bar title, the
// message loop and termination. Front ends (window, terminal) implement it;
// tests use ScriptedUiPort.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace isp::platform {

enum class BoxType { Information, Confirmation, Warning, Error };
enum class BoxButtons { Ok, YesNo, YesNoYesToAll };
enum class BoxAnswer { Ok, Yes, No, YesToAll };

struct MessageBoxRequest {
  std::string text;
  BoxType type = BoxType::Information;
  BoxButtons buttons = BoxButtons::Ok;
};

// One entry of a drop-down list: the shown text and the number it carries.
struct ChoiceEntry {
  std::string text;
  int number = 0;
};

// A modal choice dialog (device or firmware choice): a caption, a question,
// a list of entries and the two buttons. `entries` is shown in the order
// given; callers that want a sorted list sort it first.
struct ChoiceRequest {
  std::string caption;
  std::string text;
  std::vector<ChoiceEntry> entries;
  std::string okCaption = "&Ok";
  std::string cancelCaption = "&Cancel";
};

// Result of a modal choice: `ok` tells which button closed the dialog;
// `selected` is the index of the selected entry, if any.
struct ChoiceResult {
  bool ok = false;
  std::optional<std::size_t> selected;
};

struct InputRequest {
  std::string caption;
  std::string prompt;
  std::string defaultText;
};

// How a modal dialog was closed. None: still open.
enum class ModalResult { None, Ok, Cancel };

// A dialog of the application shell as a state object: its controls and
// handlers live in the core; a front end draws it from its concrete type
// (found by DialogName) and forwards the user's actions to its handlers.
// A handler that closes the dialog calls Close.
class Dialog {
 public:
  virtual ~Dialog() = default;
  // The dialog's class name ("TISP_RS"), for front ends and logs.
  virtual std::string_view DialogName() const = 0;
  // Run by the front end as the dialog is shown and when it becomes the
  // active window.
  virtual void FormShow() {}
  virtual void FormActivate() {}
  // A key the dialog sees before its controls (keyboard preview); true
  // when it handled the key.
  virtual bool FormKeyPress(char /*key*/) { return false; }

  // Prepares a modal show: no result yet, then the show and activation
  // handlers. Front ends call it first in ShowModal.
  void BeginModal() {
    result_ = ModalResult::None;
    FormShow();
    FormActivate();
  }
  void Close(ModalResult result) { result_ = result; }
  ModalResult Result() const { return result_; }

 private:
  ModalResult result_ = ModalResult::None;
};

// The desktop area not covered by task bars.
struct WorkArea {
  int width = 0;
  int height = 0;
};

class UiPort {
 public:
  virtual ~UiPort() = default;

  // Shows a modal message box and returns the button pressed.
  virtual BoxAnswer ShowMessage(const MessageBoxRequest& request) = 0;
  // Shows a modal choice dialog once.
  virtual ChoiceResult ShowChoice(const ChoiceRequest& request) = 0;
  // Shows the input box; empty optional when cancelled.
  virtual std::optional<std::string> ShowInput(const InputRequest& request) = 0;
  // Processes pending window messages (paint, timers, key presses, Stop).
  virtual void ProcessMessages() = 0;
  // For the waits that block until something happens: how long a wait may
  // block before ProcessMessages must run again (the timer's next tick,
  // events no descriptor announces), in milliseconds, and a descriptor
  // that becomes readable when an event is pending (-1: none). A front end
  // that cannot tell is pumped every millisecond.
  virtual std::uint32_t PumpDueInMs() const { return 1; }
  virtual int PumpWakeFd() const { return -1; }
  // Asks the program to end when control returns to the message loop.
  virtual void RequestTermination() = 0;
  virtual bool TerminationRequested() const = 0;

  // Shows a dialog modally (BeginModal, then the front end's loop until a
  // handler closes it) and returns how it was closed; closing the window
  // counts as Cancel. A front end that cannot show the dialog answers
  // Cancel without showing it.
  virtual ModalResult ShowModal(Dialog& /*dialog*/) { return ModalResult::Cancel; }
  // The interval timer (one per program): `onTick` runs from message
  // processing every intervalMs. A front end without timers never runs it.
  virtual void StartTimer(std::uint32_t /*intervalMs*/, std::function<void()> /*onTick*/) {}
  virtual void StopTimer() {}
  // The application's task-bar title.
  virtual void SetTaskbarTitle(const std::string& /*title*/) {}
  // The screen area for placing windows; none when the front end has no
  // screen.
  virtual std::optional<WorkArea> DesktopWorkArea() const { return std::nullopt; }
  // Runs the message loop until termination is requested or the main
  // window closes. A front end without a loop returns at once, so the
  // program ends after start-up.
  virtual void RunMessageLoop() {}
};

}  // namespace isp::platform
