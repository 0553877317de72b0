/*
 * Shows a question box, or answers yes from the caller's counter without showing one. A yes can
 * load that counter, which later calls with the same variable use up.
 */
#include "common/ask.hpp"

namespace isp {

using platform::BoxAnswer;
using platform::BoxButtons;
using platform::BoxType;

bool AskCounted(platform::UiPort& ui, const std::string& message, int kind, int& counter) {
  if (counter != 0) {
    --counter;
    return true;
  }
  platform::MessageBoxRequest req{message, BoxType::Information, BoxButtons::Ok};
  switch (kind) {
    case 1:
      req = {message, BoxType::Confirmation, BoxButtons::YesNo};
      break;
    case 2:
      req = {message, BoxType::Warning, BoxButtons::YesNo};
      break;
    case 3:
      req = {message, BoxType::Confirmation, BoxButtons::YesNoYesToAll};
      break;
    case 4:
      req = {message, BoxType::Warning, BoxButtons::YesNoYesToAll};
      break;
    default:
      break;
  }
  BoxAnswer a = ui.ShowMessage(req);
  if (req.buttons == BoxButtons::Ok) return false;
  if (a == BoxAnswer::Yes) {
    // The next three calls return true as the counter goes 2, 1, 0; the fourth asks again. For
    // kinds 3 and 4 a plain Yes loads nothing.
    if (kind == 1 || kind == 2) counter = kAnswersAfterYes;
    return true;
  }
  if (a == BoxAnswer::YesToAll && req.buttons == BoxButtons::YesNoYesToAll) {
    counter = kAnswersAfterYesToAll;
    return true;
  }
  return false;
}

}  // namespace isp
