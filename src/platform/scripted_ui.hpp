// A UiPort driven by a script: tests queue the answers, and every request
// shown is recorded so that tests can check what the user would have seen.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <variant>

#include "platform/clock.hpp"
#include "platform/ui_port.hpp"

namespace isp::platform {

class ScriptedUiPort : public UiPort {
 public:
  // Queued answers; when a queue is empty the safe answer is taken
  // (OK for information boxes, No for questions, Cancel for dialogs).
  void QueueAnswer(BoxAnswer answer) { boxAnswers_.push_back(answer); }
  void QueueChoice(ChoiceResult result) { choices_.push_back(result); }
  void QueueInput(std::optional<std::string> text) { inputs_.push_back(std::move(text)); }
  // Called on every ProcessMessages (a test can press Stop at a given moment).
  void OnProcessMessages(std::function<void()> hook) { processHook_ = std::move(hook); }
  // What the "user" does in the next modal dialog: the action sees the
  // dialog, sets its controls and clicks its buttons; the dialog's result
  // is what its handlers left (Cancel when none closed it, as closing the
  // window would). Without a queued action the dialog is cancelled.
  using DialogAction = std::function<void(Dialog&)>;
  void QueueDialog(DialogAction action) { dialogActions_.push_back(std::move(action)); }
  // Steps the message loop runs in order (user actions after start-up);
  // the loop ends when they run out or termination is requested.
  void QueueSessionStep(std::function<void()> step) { sessionSteps_.push_back(std::move(step)); }
  // With a clock, a running timer ticks from ProcessMessages once its
  // interval has passed since it was started or last ticked.
  void SetClock(const Clock* clock) { clock_ = clock; }
  // Runs the timer's handler once, as a tick would (nothing when stopped).
  void FireTimer();
  void SetWorkArea(std::optional<WorkArea> area) { workArea_ = area; }

  BoxAnswer ShowMessage(const MessageBoxRequest& request) override;
  ChoiceResult ShowChoice(const ChoiceRequest& request) override;
  std::optional<std::string> ShowInput(const InputRequest& request) override;
  void ProcessMessages() override;
  void RequestTermination() override { terminationRequested_ = true; }
  bool TerminationRequested() const override { return terminationRequested_; }
  ModalResult ShowModal(Dialog& dialog) override;
  void StartTimer(std::uint32_t intervalMs, std::function<void()> onTick) override;
  void StopTimer() override;
  void SetTaskbarTitle(const std::string& title) override { taskbarTitle_ = title; }
  std::optional<WorkArea> DesktopWorkArea() const override { return workArea_; }
  void RunMessageLoop() override;

  const std::vector<MessageBoxRequest>& messages() const { return messages_; }
  // DialogName of every dialog shown modally, in order.
  const std::vector<std::string>& dialogs() const { return dialogLog_; }
  const std::string& taskbarTitle() const { return taskbarTitle_; }
  bool timerRunning() const { return static_cast<bool>(timerTick_); }
  std::uint32_t timerInterval() const { return timerInterval_; }
  std::size_t timerTicks() const { return timerTicks_; }
  std::size_t messageLoopRuns() const { return messageLoopRuns_; }
  const std::vector<ChoiceRequest>& choices() const { return choiceLog_; }
  const std::vector<InputRequest>& inputs() const { return inputLog_; }
  std::size_t processCount() const { return processCount_; }

 private:
  std::deque<BoxAnswer> boxAnswers_;
  std::deque<ChoiceResult> choices_;
  std::deque<std::optional<std::string>> inputs_;
  std::function<void()> processHook_;
  std::vector<MessageBoxRequest> messages_;
  std::vector<ChoiceRequest> choiceLog_;
  std::vector<InputRequest> inputLog_;
  std::size_t processCount_ = 0;
  bool terminationRequested_ = false;
  std::deque<DialogAction> dialogActions_;
  std::vector<std::string> dialogLog_;
  std::deque<std::function<void()>> sessionSteps_;
  std::size_t messageLoopRuns_ = 0;
  const Clock* clock_ = nullptr;
  std::function<void()> timerTick_;
  std::uint32_t timerInterval_ = 0;
  std::uint64_t timerLastMs_ = 0;
  std::size_t timerTicks_ = 0;
  bool inTimer_ = false;
  std::string taskbarTitle_;
  std::optional<WorkArea> workArea_;
};

}  // namespace isp::platform
