// The time base: PollStep's countdown with its 100 ms cap, WaitMs, the
// answer-wait convention, the stop state and the keep-alive of the 100 ms
// timer, all on the virtual clock. A PollStep whose loop reads nothing
// idles 1 ms of clock time; one that reads blocks on the port for at most
// 1 ms (the in-memory port lets that millisecond pass on the clock).
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "exchange_fixture.hpp"

namespace isp::link::test {
namespace {

class TimingTest : public ExchangeFixture {};

struct StepCase {
  const char* name;
  std::uint32_t countdown;
  std::uint64_t stallMs;  // clock time passed before the step (the step idles 1 ms more)
  std::uint32_t countdownAfter;
  bool stop;
};

TEST_F(TimingTest, PollStepCountsElapsedTimeCappedAt100Ms) {
  const StepCase cases[] = {
      {"a 3 s stall counts only 100 ms", 5000, 3000, 4900, false},
      {"countdown 50 and a 100 ms step expires", 50, 100, 1, true},
      {"a step that reaches the countdown exactly expires", 31, 30, 1, true},
      {"a step one short leaves 1 without a stop", 32, 30, 1, false},
      {"a countdown of 0 is not running", 0, 500, 0, false},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    ex.SetStopFlag(false);
    ex.SetCountdown(c.countdown);
    clock.Advance(c.stallMs);
    std::size_t runs = messageRuns;
    ex.PollStep();
    EXPECT_EQ(ex.Countdown(), c.countdownAfter);
    EXPECT_EQ(ex.StopFlag(), c.stop);
    EXPECT_EQ(messageRuns, runs + 1);
    EXPECT_EQ(ex.LastTick(), static_cast<std::uint32_t>(clock.NowMs()));
  }
}

TEST_F(TimingTest, PollStepMeasuresAcrossTheWrapOfTheTickCount) {
  clock.Advance(0xFFFFFFF0ull - clock.NowMs());
  ex.PollStep();
  ex.SetCountdown(1000);
  clock.Advance(40);
  ex.PollStep();
  EXPECT_LT(ex.LastTick(), 100u);
  EXPECT_EQ(ex.Countdown(), 1000u - 41u);
  EXPECT_FALSE(ex.StopFlag());
}

TEST_F(TimingTest, WaitMsRaisesTheCountdownAndReturnsAfterTheTime) {
  port->Feed("abc");
  const std::uint64_t t0 = clock.NowMs();
  ex.SetCountdown(0);
  ex.WaitMs(500, false);
  EXPECT_EQ(clock.NowMs() - t0, 500u);
  EXPECT_EQ(ex.Countdown(), 120u);  // raised to 620, then 500 counted off
  EXPECT_FALSE(ex.StopFlag());
  // Without drain the input is left for the caller, and the wait still
  // passed its time instead of spinning on the waiting bytes.
  std::uint8_t b = 0;
  ASSERT_TRUE(ex.ReadAnswerByte(b));
  EXPECT_EQ(b, 'a');
}

TEST_F(TimingTest, WaitMsWithDrainThrowsArrivingBytesAway) {
  port->Feed("abc");
  ex.WaitMs(50, true);
  std::uint8_t b;
  EXPECT_FALSE(ex.ReadAnswerByte(b));
}

TEST_F(TimingTest, WaitMsKeepsALargerCountdown) {
  ex.SetCountdown(5000);
  ex.WaitMs(500, false);
  EXPECT_EQ(ex.Countdown(), 4500u);
}

TEST_F(TimingTest, WaitMsEndsWhenStopIsPressed) {
  const std::uint64_t t0 = clock.NowMs();
  onMessages = [&] {
    if (clock.NowMs() - t0 >= 200) ex.StopCommand();
  };
  ex.WaitMs(5000, true);
  // The step that ran the Stop still idles its millisecond.
  EXPECT_EQ(clock.NowMs() - t0, 201u);
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_TRUE(ex.UserStopped());
  EXPECT_EQ(ex.Countdown(), 0u);
}

TEST_F(TimingTest, WaitMsNearTheTopOfTheRangeHoldsTheCountdownAtItsMaximum) {
  const std::uint64_t t0 = clock.NowMs();
  onMessages = [&] {
    if (clock.NowMs() - t0 >= 5) ex.UserStop();
  };
  ex.WaitMs(std::numeric_limits<std::uint32_t>::max() - 10, false);
  EXPECT_GE(ex.Countdown(), std::numeric_limits<std::uint32_t>::max() - 10);
  EXPECT_TRUE(ex.StopFlag());
}

TEST_F(TimingTest, AnswerWaitCompletesWhenTheAnswerArrives) {
  std::uint64_t due = 0;
  device = [&](const Bytes&) { due = clock.NowMs() + 300; };
  onMessages = [&] {
    if (due != 0 && clock.NowMs() >= due) {
      port->Feed("OK");
      due = 0;
    }
  };
  ex.SendCommand(ByteStr("V"), 0);
  const std::uint64_t t0 = clock.NowMs();
  ByteStr got;
  ASSERT_TRUE(ex.ReadAnswer(2, 1000, got));
  EXPECT_EQ(got.view(), "OK");
  EXPECT_EQ(clock.NowMs() - t0, 300u);
  EXPECT_FALSE(ex.StopFlag());
}

TEST_F(TimingTest, AnswerWaitTimesOutAtTheFloorWithoutStopping) {
  port->Feed("O");
  const std::uint64_t t0 = clock.NowMs();
  ByteStr got;
  EXPECT_FALSE(ex.ReadAnswer(2, 1000, got));
  EXPECT_EQ(got.view(), "O");
  // Countdown 1200 counted down until it fell below 200.
  EXPECT_EQ(ex.Countdown(), 199u);
  EXPECT_EQ(clock.NowMs() - t0, 1001u);
  EXPECT_FALSE(ex.StopFlag());
}

TEST_F(TimingTest, AnswerWaitEndsOnStop) {
  const std::uint64_t t0 = clock.NowMs();
  onMessages = [&] {
    if (clock.NowMs() - t0 >= 10) ex.UserStop();  // e.g. the USB device was removed
  };
  ByteStr got;
  EXPECT_FALSE(ex.ReadAnswer(4, 5000, got));
  EXPECT_EQ(clock.NowMs() - t0, 11u);
  EXPECT_TRUE(ex.UserStopped());
  EXPECT_EQ(ex.Countdown(), 5200u - 11u);  // removal leaves the countdown alone
}

TEST_F(TimingTest, DecodedAnswerBytesAreHandedOutWithoutIdling) {
  // One frame decodes into many answer bytes at once; a loop that takes one
  // byte per step must not idle a millisecond for each of them.
  ctx.deviceCode = 208;
  ByteStr payload;
  for (std::uint8_t i = 0; i < 40; ++i) payload.push_back(static_cast<std::uint8_t>('a' + i % 26));
  port->Feed(FramedBy(208, payload));
  const std::uint64_t t0 = clock.NowMs();
  std::size_t got = 0;
  while (got < payload.size() - 1 && clock.NowMs() - t0 < 1000) {
    ex.PollStep();
    std::uint8_t b;
    if (ex.ReadAnswerByte(b)) ++got;
  }
  EXPECT_EQ(got, payload.size() - 1);  // the first body byte is the status
  // Only the loop's first step, before it had read anything, idled.
  EXPECT_LE(clock.NowMs() - t0, 1u);
}

TEST_F(TimingTest, AStopLastsUntilTheNextUpdateClearsIt) {
  ex.StopCommand();
  ex.WaitMs(10, false);
  ex.PollStep();
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_TRUE(ex.UserStopped());
  ex.ClearStop();
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_FALSE(ex.UserStopped());
}

// ----------------------------------------------------------------- keep-alive

struct KeepAliveCase {
  const char* name;
  std::uint16_t deviceCode;
  bool armed;
  std::uint64_t commandAtMs;  // 0: no command from the update
  std::uint64_t runMs;
  std::vector<std::uint64_t> keepAliveAtMs;
};

TEST_F(TimingTest, KeepAliveSendsYAfterItsPeriodWithoutCommands) {
  const KeepAliveCase cases[] = {
      {"every 4.5 s", kEscapedDevice, true, 0, 14000, {4500, 9000, 13500}},
      {"a command postpones it", kEscapedDevice, true, 3050, 13000, {7500, 12000}},
      {"CRC-32 family: after 60 s, then every 5 s", 166, true, 0, 71000, {60000, 65000, 70000}},
      {"disarmed", kEscapedDevice, false, 0, 10000, {}},
  };
  for (const KeepAliveCase& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.deviceCode = c.deviceCode;
    Scrambler off(kAddend);
    const Bytes yFrame = Crc32Family(c.deviceCode)
                             ? FramedBy(c.deviceCode, ByteStr{0xFF, 'Y'})
                             : FrameLayer::EscapedFrameBytes(ByteStr("Y"), off);
    writes.clear();
    answers.clear();
    ex.SetKeepAliveTicks(c.armed ? 1 : 0);
    // The device acknowledges the keep-alive; the acknowledgement is read
    // away inside the tick and never reaches the waiting loop.
    device = [&](const Bytes& w) {
      if (w == yFrame) port->Feed("+");
    };
    StartTimer();
    const std::uint64_t t0 = clock.NowMs();
    bool commanded = false;
    std::vector<std::uint64_t> yAt;
    std::size_t seen = 0;
    RunUntil(t0 + c.runMs, [&] {
      if (c.commandAtMs != 0 && !commanded && clock.NowMs() - t0 >= c.commandAtMs) {
        ex.SendCommand(ByteStr("A"), 0);
        commanded = true;
      }
      for (; seen < writes.size(); ++seen) {
        if (writes[seen].bytes != yFrame) continue;
        yAt.push_back(writes[seen].atMs - t0);
        // The keep-alive zeroes the countdown: no stop follows from it.
        EXPECT_EQ(ex.Countdown(), 0u);
        EXPECT_FALSE(ex.StopFlag());
      }
    });
    timerOn = false;
    EXPECT_EQ(yAt, c.keepAliveAtMs);
    EXPECT_TRUE(answers.empty());
  }
}

TEST_F(TimingTest, KeepAliveTickDuringAWaitEndsTheWaitByZeroingTheCountdown) {
  ex.SetKeepAliveTicks(Exchange::kKeepAlivePeriod - 1);  // the next tick sends
  StartTimer();
  const std::uint64_t t0 = clock.NowMs();
  ex.WaitMs(1000, false);
  // The tick at 100 ms sends "Y", drains for 80 ms and leaves Countdown 0,
  // so the interrupted wait sees its time as passed after that step.
  EXPECT_EQ(clock.NowMs() - t0, 181u);
  EXPECT_FALSE(ex.StopFlag());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(ex.KeepAliveTicks(), Exchange::kKeepAliveRestart);
}

}  // namespace
}  // namespace isp::link::test
