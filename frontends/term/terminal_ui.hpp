// The UI port of the terminal program. Message boxes, questions, choices,
// the input box and the shell's modal dialogs are prompts on the console,
// answered on standard input; while a prompt waits, and in every message
// processing of a running update, the 100 ms timer runs and Ctrl+C is
// acted on. Without a terminal on standard input a box that needs an answer
// is answered No (a dialog Cancel) and the output says so, so an unattended
// run never hangs on a prompt (an unattended run's expander check list takes
// the entries checked in advance instead). With JSON events every question is an event
// with the answer taken.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "interrupts.hpp"
#include "platform/clock.hpp"
#include "platform/ui_port.hpp"

namespace isp::app {
class TISP_RS;
class ListChoiceDialog;
class TISP_EXP;
class TISP_INFO;
}  // namespace isp::app

namespace isp::term {

struct TerminalInput {
  int fd = 0;             // standard input
  bool terminal = false;  // a user can answer there
};

class TerminalUi : public platform::UiPort {
 public:
  // Why a read gave no line.
  enum class ReadEnd { Line, NoTerminal, EndOfInput, Stopped, Unattended };
  struct Read {
    ReadEnd end = ReadEnd::Line;
    std::string text;
  };

  // interrupts may be null (no Ctrl+C).
  TerminalUi(TerminalInput input, Console& console, JsonEvents& json, platform::Clock& clock,
             InterruptSource* interrupts);

  // The first Ctrl+C: the Stop command.
  std::function<void()> onStop;
  // Whether Stop is locked now (an update runs with Stop off: a write that
  // must not be cut off, or an unattended run). A first Ctrl+C then says
  // so and the update goes on; only the emergency exit ends it.
  std::function<bool()> stopLocked;
  // A second Ctrl+C within 2 s: close the port and end the program at once
  // with exit code 4. When it returns, termination is requested instead.
  std::function<void()> onAbort;
  // Whether the run is unattended (the command line's mode word). There
  // nobody answers the expander check list: when it cannot be read from
  // standard input it takes the entries the tool checked in advance (those
  // whose version differs from the image's) instead of being cancelled.
  std::function<bool()> unattended;
  // An answer given on the command line for a list dialog (the firmware
  // choice, the card address): the number of the entry to take, or nothing
  // when none was given. The text names the option, for the output.
  struct Preset {
    int number = 0;
    std::string option;
  };
  std::function<std::optional<Preset>(std::string_view dialogName)> presetAnswer;
  // Called at every message processing (not inside itself): the front
  // end's own views that are not dialogs (the USB device list).
  std::function<void()> onMessages;
  // The USB device list as a numbered choice: the index taken, or nothing.
  // `preset` is the entry the command line named (taken without asking);
  // in an unattended run without one nothing is asked and the output says
  // why no device could be chosen.
  std::optional<std::size_t> ChooseUsbDevice(const std::vector<std::string>& names,
                                             std::optional<std::size_t> preset,
                                             const std::string& presetText);
  // The answers an unattended run lacked (a dialog cancelled, an input left
  // empty because nobody could answer), in the order they were missed.
  const std::vector<std::string>& MissingAnswers() const { return missing_; }
  void NoteMissingAnswer(std::string what);
  // The message loop: the commands on offer (a prompt text, a handler for a
  // line that is not empty; false when the line is not a command) and what
  // quitting does (by default RequestTermination).
  struct Idle {
    std::function<std::string()> prompt;
    std::function<bool(const std::string&)> command;
    std::function<void()> quit;
  };
  void SetIdle(Idle idle) { idle_ = std::move(idle); }

  platform::BoxAnswer ShowMessage(const platform::MessageBoxRequest& request) override;
  platform::ChoiceResult ShowChoice(const platform::ChoiceRequest& request) override;
  std::optional<std::string> ShowInput(const platform::InputRequest& request) override;
  // Acts on pending Ctrl+C presses, then runs the timer when it is due.
  void ProcessMessages() override;
  // A wait blocks until the timer is due (at most 100 ms) or Ctrl+C.
  std::uint32_t PumpDueInMs() const override { return static_cast<std::uint32_t>(TimerDueInMs()); }
  int PumpWakeFd() const override { return interrupts_ ? interrupts_->Fd() : -1; }
  void RequestTermination() override { terminationRequested_ = true; }
  bool TerminationRequested() const override { return terminationRequested_; }
  platform::ModalResult ShowModal(platform::Dialog& dialog) override;
  void StartTimer(std::uint32_t intervalMs, std::function<void()> onTick) override;
  void StopTimer() override { timerTick_ = nullptr; }
  // The prompt of the commands on offer until a quit, end of input or
  // Ctrl+C; returns at once when termination is already requested.
  void RunMessageLoop() override;

  // One line of input, processing messages while it waits. Without a
  // terminal on standard input nothing is read unless anyInput; in an
  // unattended run nothing is read either (nobody is there to answer).
  Read ReadLine(bool anyInput = false);

  std::uint64_t TimerTicks() const { return timerTicks_; }

 private:
  platform::ModalResult PortDialog(app::TISP_RS& dialog);
  platform::ModalResult ListDialog(app::ListChoiceDialog& dialog, const std::string& caption,
                                   const std::string& question);
  platform::ModalResult ExpanderDialog(app::TISP_EXP& dialog);
  platform::ModalResult InfoWindow(app::TISP_INFO& dialog);
  void OnPress();
  void RunTimerIfDue();
  // How long a wait may block before the timer is due (ms).
  int TimerDueInMs() const;
  // The note printed for an answer that was not given by the user.
  static const char* NoAnswerNote(ReadEnd end);
  static const char* ReasonWord(ReadEnd end);

  TerminalInput input_;
  Console& console_;
  JsonEvents& json_;
  platform::Clock& clock_;
  InterruptSource* interrupts_;
  InterruptPolicy policy_;
  Idle idle_;
  bool terminationRequested_ = false;
  bool inIdle_ = false;
  int reading_ = 0;            // prompts waiting for a line
  std::uint64_t presses_ = 0;  // presses acted on, to end a waiting prompt

  std::vector<std::string> missing_;
  std::string pending_;  // input read but not yet taken as lines
  bool endOfInput_ = false;

  std::function<void()> timerTick_;
  std::uint32_t timerInterval_ = 0;
  std::uint64_t timerLastMs_ = 0;
  std::uint64_t timerTicks_ = 0;
  bool inTimer_ = false;
  bool inMessages_ = false;
};

}  // namespace isp::term
