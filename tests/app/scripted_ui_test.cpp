// The scripted user that the shell's tests drive.
#include <gtest/gtest.h>

#include "platform/scripted_ui.hpp"

namespace isp::platform {
namespace {

// Counts the calls, so that a test can see ShowModal show and activate the dialog once each.
class CountingDialog : public Dialog {
 public:
  std::string_view DialogName() const override { return "TEST"; }
  void FormShow() override { ++shows; }
  void FormActivate() override { ++activations; }
  int shows = 0;
  int activations = 0;
};

TEST(ScriptedUi, DialogWithoutActionIsCancelled) {
  ScriptedUiPort ui;
  CountingDialog d;
  EXPECT_EQ(ui.ShowModal(d), ModalResult::Cancel);
  EXPECT_EQ(d.shows, 1);
  EXPECT_EQ(d.activations, 1);
  // A queued action serves one ShowModal call, so the next call needs its own.
  ui.QueueDialog([](Dialog& dlg) { dlg.Close(ModalResult::Ok); });
  EXPECT_EQ(ui.ShowModal(d), ModalResult::Ok);
  // An action that closes nothing leaves the dialog cancelled.
  ui.QueueDialog([](Dialog&) {});
  EXPECT_EQ(ui.ShowModal(d), ModalResult::Cancel);
  EXPECT_EQ(ui.dialogs(), (std::vector<std::string>{"TEST", "TEST", "TEST"}));
}

TEST(ScriptedUi, TimerTicksFromMessageProcessingOnTheClock) {
  ScriptedUiPort ui;
  VirtualClock clock;
  ui.SetClock(&clock);
  int ticks = 0;
  ui.StartTimer(100, [&] { ++ticks; });
  ui.ProcessMessages();
  EXPECT_EQ(ticks, 0);
  // One millisecond short of the interval; the next step completes it. The second ProcessMessages
  // at the same time must not tick again.
  clock.Advance(99);
  ui.ProcessMessages();
  EXPECT_EQ(ticks, 0);
  clock.Advance(1);
  ui.ProcessMessages();
  ui.ProcessMessages();
  EXPECT_EQ(ticks, 1);
  // Covers two whole intervals, but missed ticks are not made up.
  clock.Advance(250);  // a late tick is one tick
  ui.ProcessMessages();
  EXPECT_EQ(ticks, 2);
  ui.StopTimer();
  clock.Advance(1000);
  ui.ProcessMessages();
  // Firing by hand must not reach the handler of a stopped timer either.
  ui.FireTimer();
  EXPECT_EQ(ticks, 2);
}

TEST(ScriptedUi, TimerDoesNotReenterItsHandler) {
  ScriptedUiPort ui;
  VirtualClock clock;
  ui.SetClock(&clock);
  int ticks = 0;
  ui.StartTimer(100, [&] {
    ++ticks;
    // Makes the next tick due while the handler still runs. If the timer fired here, the handler
    // would call itself without end.
    clock.Advance(100);
    ui.ProcessMessages();  // a wait inside the handler
  });
  clock.Advance(100);
  ui.ProcessMessages();
  EXPECT_EQ(ticks, 1);
}

TEST(ScriptedUi, MessageLoopRunsSessionStepsUntilTermination) {
  ScriptedUiPort ui;
  std::vector<int> ran;
  ui.QueueSessionStep([&] { ran.push_back(1); });
  ui.QueueSessionStep([&] {
    ran.push_back(2);
    ui.RequestTermination();
  });
  // Termination was requested in the step before, so this one must stay in the queue.
  ui.QueueSessionStep([&] { ran.push_back(3); });
  ui.RunMessageLoop();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace isp::platform
