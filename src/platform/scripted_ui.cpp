/*
 * Logs each request, then answers it from the front of its own queue, or with a fixed default once
 * that queue is empty. ProcessMessages drives the timer and then the hook, while RunMessageLoop
 * works through the queued steps.
 */
#include "platform/scripted_ui.hpp"

namespace isp::platform {

BoxAnswer ScriptedUiPort::ShowMessage(const MessageBoxRequest& request) {
  messages_.push_back(request);
  if (!boxAnswers_.empty()) {
    BoxAnswer a = boxAnswers_.front();
    boxAnswers_.pop_front();
    return a;
  }
  return request.buttons == BoxButtons::Ok ? BoxAnswer::Ok : BoxAnswer::No;
}

ChoiceResult ScriptedUiPort::ShowChoice(const ChoiceRequest& request) {
  choiceLog_.push_back(request);
  if (choices_.empty()) return ChoiceResult{};
  ChoiceResult r = choices_.front();
  choices_.pop_front();
  return r;
}

std::optional<std::string> ScriptedUiPort::ShowInput(const InputRequest& request) {
  inputLog_.push_back(request);
  if (inputs_.empty()) return std::nullopt;
  auto r = inputs_.front();
  inputs_.pop_front();
  return r;
}

void ScriptedUiPort::ProcessMessages() {
  ++processCount_;
  // With interval 100 and the last tick at 250, the first call at 350 or later ticks, once however
  // late it is.
  if (clock_ && timerTick_ && clock_->NowMs() - timerLastMs_ >= timerInterval_) FireTimer();
  if (processHook_) processHook_();
}

ModalResult ScriptedUiPort::ShowModal(Dialog& dialog) {
  dialogLog_.emplace_back(dialog.DialogName());
  dialog.BeginModal();
  if (!dialogActions_.empty()) {
    DialogAction action = std::move(dialogActions_.front());
    dialogActions_.pop_front();
    action(dialog);
  }
  // An action that closes nothing would leave None, which is no answer for the caller.
  if (dialog.Result() == ModalResult::None) dialog.Close(ModalResult::Cancel);
  return dialog.Result();
}

void ScriptedUiPort::StartTimer(std::uint32_t intervalMs, std::function<void()> onTick) {
  timerInterval_ = intervalMs;
  timerTick_ = std::move(onTick);
  timerLastMs_ = clock_ ? clock_->NowMs() : 0;
}

void ScriptedUiPort::StopTimer() {
  timerTick_ = nullptr;
}

void ScriptedUiPort::FireTimer() {
  // A tick does not run again while its own handler processes messages.
  if (!timerTick_ || inTimer_) return;
  if (clock_) timerLastMs_ = clock_->NowMs();
  ++timerTicks_;
  inTimer_ = true;
  // The handler may stop or restart the timer, which replaces timerTick_; the copy keeps the
  // running function alive.
  auto tick = timerTick_;
  tick();
  inTimer_ = false;
}

void ScriptedUiPort::RunMessageLoop() {
  ++messageLoopRuns_;
  while (!terminationRequested_ && !sessionSteps_.empty()) {
    auto step = std::move(sessionSteps_.front());
    // Removed before it runs, so a step can queue further steps.
    sessionSteps_.pop_front();
    step();
  }
}

}  // namespace isp::platform
