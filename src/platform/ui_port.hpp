// The one interface through which the core talks to a user: message boxes,
// modal choice dialogs, the input box, message processing and termination.
// Front ends (window, terminal) implement it; tests use ScriptedUiPort.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
  // Asks the program to end when control returns to the message loop.
  virtual void RequestTermination() = 0;
  virtual bool TerminationRequested() const = 0;
};

}  // namespace isp::platform
