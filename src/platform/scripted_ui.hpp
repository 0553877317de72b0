// A UiPort driven by a script: tests queue the answers, and every request
// shown is recorded so that tests can check what the user would have seen.
#pragma once

#include <deque>
#include <functional>
#include <variant>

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

  BoxAnswer ShowMessage(const MessageBoxRequest& request) override;
  ChoiceResult ShowChoice(const ChoiceRequest& request) override;
  std::optional<std::string> ShowInput(const InputRequest& request) override;
  void ProcessMessages() override;
  void RequestTermination() override { terminationRequested_ = true; }
  bool TerminationRequested() const override { return terminationRequested_; }

  const std::vector<MessageBoxRequest>& messages() const { return messages_; }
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
};

}  // namespace isp::platform
