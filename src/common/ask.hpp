// The confirmation box with an automatic-answer counter kept by the caller
// per question.
#pragma once

#include <string>

#include "platform/ui_port.hpp"

namespace isp {

// kind 0 (and above 4): information box, OK, never yes.
// kind 1 / 2: confirmation / warning, Yes-No; Yes also answers the next 3.
// kind 3 / 4: confirmation / warning, Yes-No-Yes to All; Yes to All answers
// the next 130.
// A non-zero counter answers yes without showing anything and counts down.
bool AskCounted(platform::UiPort& ui, const std::string& message, int kind, int& counter);

inline constexpr int kAnswersAfterYes = 3;
inline constexpr int kAnswersAfterYesToAll = 130;

}  // namespace isp
