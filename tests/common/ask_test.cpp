/*
 * Runs AskCounted against a scripted message box and checks the returned decision, the box that
 * was shown and the counter left in the caller's variable. The counter is what one call hands to
 * the next, so each scenario starts it at zero and then watches how it changes.
 */
#include <gtest/gtest.h>

#include "common/ask.hpp"
#include "platform/scripted_ui.hpp"

namespace isp {
namespace {

using platform::BoxAnswer;
using platform::BoxButtons;
using platform::BoxType;

struct AskCase {
  int kind;
  BoxAnswer answer;
  bool yes;
  // Yes leaves 3 for kinds 1 and 2 but 0 for kind 3, where YesToAll leaves 130 instead.
  int counterAfter;
  BoxType type;
  BoxButtons buttons;
};

TEST(AskCounted, BoxKindsAnswersAndCounters) {
  const AskCase cases[] = {
      {0, BoxAnswer::Ok, false, 0, BoxType::Information, BoxButtons::Ok},
      {7, BoxAnswer::Ok, false, 0, BoxType::Information, BoxButtons::Ok},
      {1, BoxAnswer::Yes, true, 3, BoxType::Confirmation, BoxButtons::YesNo},
      {1, BoxAnswer::No, false, 0, BoxType::Confirmation, BoxButtons::YesNo},
      {2, BoxAnswer::Yes, true, 3, BoxType::Warning, BoxButtons::YesNo},
      {3, BoxAnswer::Yes, true, 0, BoxType::Confirmation, BoxButtons::YesNoYesToAll},
      {3, BoxAnswer::YesToAll, true, 130, BoxType::Confirmation, BoxButtons::YesNoYesToAll},
      {4, BoxAnswer::YesToAll, true, 130, BoxType::Warning, BoxButtons::YesNoYesToAll},
      {4, BoxAnswer::No, false, 0, BoxType::Warning, BoxButtons::YesNoYesToAll},
  };
  for (const auto& c : cases) {
    platform::ScriptedUiPort ui;
    ui.QueueAnswer(c.answer);
    int counter = 0;
    EXPECT_EQ(AskCounted(ui, "Q?", c.kind, counter), c.yes) << "kind " << c.kind;
    EXPECT_EQ(counter, c.counterAfter) << "kind " << c.kind;
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages()[0].type, c.type);
    EXPECT_EQ(ui.messages()[0].buttons, c.buttons);
    EXPECT_EQ(ui.messages()[0].text, "Q?");
  }
}

TEST(AskCounted, OneYesAnswersTheNextThreeAskings) {
  platform::ScriptedUiPort ui;
  ui.QueueAnswer(BoxAnswer::Yes);
  int counter = 0;
  // The first pass shows the box and sets the counter to 3; the next three use it up, 3 to 2 to 1
  // to 0, without a box.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(AskCounted(ui, "Q?", 1, counter));
  EXPECT_EQ(ui.messages().size(), 1u);
  EXPECT_EQ(counter, 0);
  EXPECT_FALSE(AskCounted(ui, "Q?", 1, counter));  // shown again, safe answer No
  EXPECT_EQ(ui.messages().size(), 2u);
}

}  // namespace
}  // namespace isp
