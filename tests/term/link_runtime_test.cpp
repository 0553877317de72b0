// The link objects wired into the shell: the Stop command and the stop
// state reach the command exchange, the shell's 100 ms timer drives its
// keep-alive, and the link context follows the shell's state.
#include "app/link_runtime.hpp"

#include <gtest/gtest.h>

#include "term_app_fixture.hpp"

namespace isp::term {
namespace {

class LinkRuntimeTest : public test::TermAppFixture {};

TEST_F(LinkRuntimeTest, StopCommandAndCtrlCReachTheExchange) {
  AddCode(20);
  Started(true);
  link::Exchange& ex = runtime->exchange();
  ex.SetCountdown(5000);
  ASSERT_FALSE(ex.StopFlag());
  app->form().IstopClick();
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_TRUE(ex.UserStopped());
  EXPECT_EQ(ex.Countdown(), 0u);
  EXPECT_TRUE(app->stop().UserStopped());

  // The shell's enabling rules clear the exchange's stop state.
  app->form().AllEnable();
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_FALSE(ex.UserStopped());

  // Ctrl+C during a wait of the exchange is the same Stop command.
  ex.SetCountdown(5000);
  presses.Press();
  ex.PollStep();
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_TRUE(ex.UserStopped());
}

TEST_F(LinkRuntimeTest, TimerDrivesTheKeepAlive) {
  platform::FakeSerialPort& port = backend.AddPort("ttyS0");
  AddCode(20);
  Started(true);
  std::vector<std::uint8_t> written;
  port.onWrite = [&](std::span<const std::uint8_t> b) {
    written.insert(written.end(), b.begin(), b.end());
  };
  app->serial().SetSelectedPort("ttyS0");
  ASSERT_TRUE(app->serial().RSinit(1, 'N'));
  app->state().SerialChosen = 1;

  link::Exchange& ex = runtime->exchange();
  ex.SetKeepAliveTicks(1);
  ex.SetCountdown(60000);
  // 44 ticks of 100 ms: not yet the period of 46.
  for (int i = 0; i < 44; ++i) {
    clock.Advance(link::Exchange::kKeepAliveIntervalMs);
    ui->ProcessMessages();
  }
  EXPECT_EQ(ex.KeepAliveTicks(), 45);
  EXPECT_TRUE(written.empty());
  clock.Advance(link::Exchange::kKeepAliveIntervalMs);
  ui->ProcessMessages();
  EXPECT_FALSE(written.empty()) << "the keep-alive command went out";
  EXPECT_EQ(ex.KeepAliveTicks(), link::Exchange::kKeepAliveRestart);
  EXPECT_EQ(ex.Countdown(), 0u);
  EXPECT_EQ(runtime->context().deviceCode, app->firmware().DeviceCode);
  EXPECT_EQ(runtime->context().serialChosen, 1);
}

TEST_F(LinkRuntimeTest, LinkContextFollowsTheShell) {
  AddCode(20);
  Started(true);
  app->portDialog().CBdirectRS.checked = true;
  app->portDialog().CBrs485.checked = true;
  app->state().SerialChosen = 1;
  // Any wait of the exchange brings the context up to date.
  runtime->exchange().PollStep();
  const link::LinkContext& ctx = runtime->context();
  EXPECT_EQ(ctx.deviceCode, 20);
  EXPECT_EQ(ctx.serialChosen, 1);
  EXPECT_TRUE(ctx.directConnection);
  EXPECT_TRUE(ctx.rs485Option);
  EXPECT_FALSE(ctx.orbitex2Expanders);
}

TEST_F(LinkRuntimeTest, ProgramWithoutAnUpdateSaysSoAndFails) {
  AddCode(20);
  Started(true);
  app->form().IprogramClick();
  EXPECT_EQ(app->ExitCode(), app::exit_code::kError);
  const components::TVTStatus& status = app->status();
  EXPECT_EQ(status.Line(1).find(app::UnavailableUpdate::kText), 0u);
  EXPECT_EQ(status.Attribute(1, status.Columns()), components::attr::kError);
}

TEST_F(LinkRuntimeTest, DestroyingTheRuntimeHandsTheStopStateBack) {
  AddCode(20);
  Started(true);
  runtime.reset();
  app->form().IstopClick();
  EXPECT_TRUE(app->localStop().StopFlag());
  app->form().ispTimerTimer();  // no keep-alive handler left
}

}  // namespace
}  // namespace isp::term
