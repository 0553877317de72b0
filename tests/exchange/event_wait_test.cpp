// Waits that block until something happens: over a link that blocks until
// input (as a real port does), a PollStep sleeps until input arrives, the
// front end's next message processing or the next moment its loop looks
// for, instead of stepping 1 ms. Each case runs the same loop over that
// link and over the in-memory port's 1 ms steps: the outcome (when the wait
// ends, Countdown, StopFlag, what was read) must be the same, with far
// fewer steps.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "platform/clock.hpp"
#include "platform/scripted_ui.hpp"

namespace isp::link::test {
namespace {

// A line on the virtual clock. Blocking: a wait advances the clock to the
// next arrival (when it watches the link) or to its bound, as poll() on a
// real port would. Stepping: it returns at once, like an in-memory port,
// and lets the time pass on the clock.
class ScriptedLine : public SerialLink, public InputWaiter {
 public:
  ScriptedLine(platform::VirtualClock& clock, bool blocking) : clock_(clock), blocking_(blocking) {}

  // A byte that arrives at the given clock time.
  void Arrive(std::uint64_t atMs, std::uint8_t b) { arrivals_.push_back({atMs, b}); }

  bool Read(std::uint8_t& b) override {
    if (arrivals_.empty() || arrivals_.front().atMs > clock_.NowMs()) return false;
    b = arrivals_.front().byte;
    arrivals_.pop_front();
    return true;
  }
  void Add(std::span<const std::uint8_t>) override {}
  void Flush() override {}
  std::uint16_t Clear(std::uint16_t ms) override {
    clock_.Advance(ms);
    return ms;
  }

  bool WaitInput(std::uint32_t ms) override {
    ++waits;
    if (Due()) return true;
    if (!blocking_) {
      clock_.Advance(ms);  // returned at once: the clock passes the time
      return Due();
    }
    return Block(ms, 1);
  }
  bool BlocksUntilInput() const override { return blocking_; }
  bool WaitEvents(std::uint32_t ms, std::uint32_t linkBytes, int) override {
    const bool link = linkBytes != 0;
    if (++waits > kSpinLimit) {
      // A loop that waits on input it never reads spins; end it as a failure.
      ADD_FAILURE() << "the wait spins";
      clock_.Advance(ms + 1);
      return false;
    }
    if (ms != 0) bounds.push_back(ms);  // 0: a look whether input waits
    // Like a terminal with VMIN: input counts once linkBytes are there.
    if (link && DueCount() >= linkBytes) return true;
    const bool input = Block(ms, linkBytes);
    if (input) ++inputWakes;
    return input;
  }

  static constexpr std::size_t kSpinLimit = 100'000;
  std::size_t waits = 0;
  std::size_t inputWakes = 0;  // blocked waits that link input ended
  std::vector<std::uint32_t> bounds;

 private:
  struct Arrival {
    std::uint64_t atMs;
    std::uint8_t byte;
  };
  bool Due() const { return DueCount() != 0; }
  std::size_t DueCount() const {
    std::size_t n = 0;
    while (n < arrivals_.size() && arrivals_[n].atMs <= clock_.NowMs()) ++n;
    return n;
  }
  // Blocks until `need` bytes have arrived (0: none watched) or ms pass.
  bool Block(std::uint32_t ms, std::uint32_t need) {
    std::uint64_t end = clock_.NowMs() + ms;
    if (need != 0 && arrivals_.size() >= need && arrivals_[need - 1].atMs < end)
      end = std::max(arrivals_[need - 1].atMs, clock_.NowMs());
    clock_.Advance(end - clock_.NowMs());
    return need != 0 && DueCount() >= need;
  }

  platform::VirtualClock& clock_;
  bool blocking_;
  std::deque<Arrival> arrivals_;
};

// A front end that says when it next needs its messages processed.
class TimedUi : public platform::ScriptedUiPort {
 public:
  std::uint32_t PumpDueInMs() const override { return due ? due() : dueInMs; }
  std::uint32_t dueInMs = 100;
  std::function<std::uint32_t()> due;  // when set, instead of dueInMs
};

// One exchange over a ScriptedLine; the shell's 100 ms timer is played from
// message processing on the same clock, as in the program.
struct Rig {
  explicit Rig(bool blocking) : line(clock, blocking) {
    ctx.deviceCode = 50;  // escaped frames: answer bytes pass as they are
    ctx.serialChosen = 1;
    clock.Advance(1000);
    ui.OnProcessMessages([this] {
      ++messageRuns;
      messageTimes.push_back(clock.NowMs());
      if (!timerOn) return;
      while (clock.NowMs() - timerLastMs >= Exchange::kKeepAliveIntervalMs) {
        timerLastMs += Exchange::kKeepAliveIntervalMs;
        ex.KeepAliveTick();
      }
    });
    // The timer's next tick is when the front end must run again.
    ui.due = [this]() -> std::uint32_t {
      if (!timerOn) return ui.dueInMs;
      const std::uint64_t since = clock.NowMs() - timerLastMs;
      return since >= Exchange::kKeepAliveIntervalMs
                 ? 0
                 : static_cast<std::uint32_t>(Exchange::kKeepAliveIntervalMs - since);
    };
    ex.PollStep();
    messageRuns = 0;
    messageTimes.clear();
  }
  void StartTimer() {
    timerOn = true;
    timerLastMs = clock.NowMs();
  }

  platform::VirtualClock clock;
  ScriptedLine line;
  TimedUi ui;
  LinkContext ctx;
  UsbInputBuffer usb;
  FrameLayer frames{ctx, line, usb};
  Scrambler scrambler{0x6B43A9B5};
  NoUsbLink noUsb;
  Exchange ex{ctx, frames, line, line, scrambler, usb, noUsb, ui, clock};
  std::size_t messageRuns = 0;
  std::vector<std::uint64_t> messageTimes;
  bool timerOn = false;
  std::uint64_t timerLastMs = 0;
};

struct Outcome {
  std::uint64_t endMs = 0;  // clock time from the start of the loop
  std::uint32_t countdown = 0;
  bool stop = false;
  std::string read;
  std::size_t steps = 0;  // message processings
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{end " << o.endMs << " ms, countdown " << o.countdown << ", stop " << o.stop
            << ", read '" << o.read << "', " << o.steps << " steps}";
}

struct LoopCase {
  const char* name;
  // Bytes arriving, at ms after the loop starts.
  std::vector<std::pair<std::uint64_t, char>> arrivals;
  std::function<void(Rig&, std::string& read)> loop;
  std::uint64_t endMs;   // when the loop must end (both links)
  std::size_t maxSteps;  // message processings allowed on the blocking link
};

Outcome RunCase(const LoopCase& c, bool blocking) {
  Rig rig(blocking);
  const std::uint64_t t0 = rig.clock.NowMs();
  for (const auto& [at, ch] : c.arrivals) rig.line.Arrive(t0 + at, static_cast<std::uint8_t>(ch));
  Outcome o;
  c.loop(rig, o.read);
  o.endMs = rig.clock.NowMs() - t0;
  o.countdown = rig.ex.Countdown();
  o.stop = rig.ex.StopFlag();
  o.steps = rig.messageRuns;
  return o;
}

void ReadAll(Exchange& ex, std::string& read) {
  std::uint8_t b;
  while (ex.ReadAnswerByte(b)) read.push_back(static_cast<char>(b));
}

TEST(EventWaitTest, LoopsEndWhenTheyDidWithOneMillisecondSteps) {
  const LoopCase cases[] = {
      {"WaitMs without drain, Countdown 0",
       {},
       [](Rig& r, std::string&) { r.ex.WaitMs(500, false); },
       500,
       11},
      {"WaitMs without drain leaves arriving bytes and is not woken by them",
       {{10, 'x'}, {20, 'y'}},
       [](Rig& r, std::string&) { r.ex.WaitMs(300, false); },
       300,
       7},
      {"WaitMs with drain inside a running countdown",
       {{40, 'a'}},
       [](Rig& r, std::string&) {
         r.ex.SetCountdown(5000);
         r.ex.WaitMs(250, true);
       },
       250,
       9},
      {"an answer wait that times out ends when Countdown drops below the floor",
       {},
       [](Rig& r, std::string&) {
         ByteStr out;
         r.ex.ReadAnswer(4, 1000, out);
       },
       1001,
       22},
      {"an answer wait wakes on each arriving byte",
       {{237, '1'}, {238, '2'}, {500, '3'}},
       [](Rig& r, std::string& read) {
         ByteStr out;
         r.ex.ReadAnswer(3, 2000, out);
         read.assign(out.begin(), out.end());
       },
       500,
       14},
      {"a loop that watches only StopFlag stops when Countdown runs out",
       {},
       [](Rig& r, std::string& read) {
         r.ex.SetCountdown(350);
         while (!r.ex.StopFlag()) {
           r.ex.PollStep();
           ReadAll(r.ex, read);
         }
       },
       350,
       10},
      {"a loop that ends below the entry's 100 ms floor, woken by a byte between the floors",
       {{1700, 'z'}},
       [](Rig& r, std::string& read) {
         r.ex.SetCountdown(1850);
         while (!r.ex.StopFlag() && r.ex.Countdown() >= Exchange::kEntryFloorMs) {
           r.ex.PollStep();
           ReadAll(r.ex, read);
         }
       },
       1751,
       38},
      {"a loop timed on the tick count that names its deadline",
       {},
       [](Rig& r, std::string& read) {
         const std::uint32_t start = r.ex.TickCount();
         r.ex.SetCountdown(0);
         while (r.ex.TickCount() - start < 430) {
           r.ex.WakeBy(start + 430);
           r.ex.PollStep();
           ReadAll(r.ex, read);
         }
       },
       430,
       10},
      {"the keep-alive's 80 ms drain inside a wait for the user",
       {{4540, 'k'}},
       [](Rig& r, std::string&) {
         r.StartTimer();
         r.ex.SetKeepAliveTicks(1);
         r.ex.SetCountdown(10000);
         // The keep-alive zeroes Countdown, which ends this wait.
         r.ex.WaitMs(9000, false);
       },
       4581,  // the tick at 4500, the 80 ms drain, the outer step's own millisecond
       100},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome stepping = RunCase(c, false);
    const Outcome blocking = RunCase(c, true);
    EXPECT_EQ(stepping.endMs, c.endMs) << stepping;
    EXPECT_EQ(blocking.endMs, c.endMs) << blocking;
    EXPECT_EQ(blocking.countdown, stepping.countdown);
    EXPECT_EQ(blocking.stop, stepping.stop);
    EXPECT_EQ(blocking.read, stepping.read);
    EXPECT_LE(blocking.steps, c.maxSteps) << blocking;
  }
}

TEST(EventWaitTest, AnAnswerOfKnownLengthWakesTheWaitOnceWhenItIsComplete) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "stepping");
    Rig rig(blocking);
    const std::uint64_t t0 = rig.clock.NowMs();
    for (std::uint64_t at : {237, 238, 239, 240}) rig.line.Arrive(t0 + at, 'a');
    ByteStr out;
    ASSERT_TRUE(rig.ex.ReadAnswer(4, 2000, out));
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(rig.clock.NowMs() - t0, 240u);
    if (blocking) {
      EXPECT_EQ(rig.line.inputWakes, 1u);
    }
  }
}

TEST(EventWaitTest, TheFrontEndIsPumpedWhenItAsks) {
  Rig rig(true);
  rig.ui.dueInMs = 30;
  const std::uint64_t t0 = rig.clock.NowMs();
  rig.ex.WaitMs(300, false);
  ASSERT_FALSE(rig.messageTimes.empty());
  std::uint64_t last = t0;
  for (std::uint64_t t : rig.messageTimes) {
    EXPECT_LE(t - last, 30u);
    last = t;
  }
  EXPECT_LE(rig.messageRuns, 11u);
}

TEST(EventWaitTest, NoWaitBlocksLongerThanHalfTheStepCap) {
  Rig rig(true);
  rig.ui.dueInMs = 60'000;
  rig.ex.SetCountdown(30'000);
  rig.ex.WaitMs(20'000, false);
  ASSERT_FALSE(rig.line.bounds.empty());
  for (std::uint32_t b : rig.line.bounds) EXPECT_LE(b, Exchange::kMaxBlockMs);
  // Every step counted its full time: the countdown is exact.
  EXPECT_EQ(rig.ex.Countdown(), 10'000u);
}

TEST(EventWaitTest, ALoopThatMeasuresItsOwnTimeWithoutADeadlineStepsOneMillisecond) {
  Rig rig(true);
  rig.ex.SetCountdown(0);
  const std::uint32_t start = rig.ex.TickCount();
  while (rig.ex.TickCount() - start < 20) rig.ex.PollStep();
  for (std::uint32_t b : rig.line.bounds) EXPECT_EQ(b, Exchange::kIdleWaitMs);
  EXPECT_EQ(rig.ex.TickCount() - start, 20u);
}

TEST(EventWaitTest, TheUsbLinksWaitsStepOneMillisecondWithAPortOpen) {
  // USB reports arrive through message processing, not on the port.
  Rig rig(true);
  rig.ctx.deviceCode = 100;
  rig.ctx.serialChosen = 0;
  ASSERT_TRUE(rig.ctx.Usb());
  rig.line.bounds.clear();
  rig.ex.WaitMs(50, true);
  EXPECT_GE(rig.messageRuns, 50u);
  EXPECT_TRUE(rig.line.bounds.empty());
}

TEST(EventWaitTest, AFrontEndThatCannotTellIsPumpedEveryMillisecond) {
  Rig rig(true);
  rig.ui.dueInMs = platform::ScriptedUiPort{}.PumpDueInMs();
  rig.ex.WaitMs(50, false);
  EXPECT_GE(rig.messageRuns, 50u);
}

}  // namespace
}  // namespace isp::link::test
