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
  if (processHook_) processHook_();
}

}  // namespace isp::platform
