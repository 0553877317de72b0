/*
 * Exercises line and device faults at two levels. Some tests call a LineFaultInjector directly,
 * feed it known bytes or times and compare what comes out; the others put a FaultPlan on a SimLink
 * and watch session set-up, acknowledged sends and timed reads deal with it. Random faults are
 * drawn from a seed and waits are measured on the link's own clock, so a run can be repeated
 * exactly. SetFaults comes before SessionSetup, because the set-up already counts as a command.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "devsim/faults.hpp"
#include "devsim/transcript.hpp"
#include "sim_harness.hpp"

namespace isp::devsim::test {
namespace {

const DeviceProfile kDevice{.deviceCode = 40, .rawKind = 0x8004};
const ByteStr kTimer{0x8A, 0x80, 0xC1};  // flash timer 16000

// Depends on the index alone, so two runs differ only by their faults. Byte 32 is 224 + 1 = 225;
// the shift keeps the pattern from repeating exactly every 256 bytes.
std::vector<std::uint8_t> Traffic(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + (i >> 5));
  return v;
}

TEST(LineFaultInjectorTest, TheSameSeedGivesTheSameFaultsAndAnotherSeedOthers) {
  const FaultPlan plan{.seed = 99, .lossPpm = 20'000, .flipPpm = 20'000, .burstPpm = 10'000};
  const auto in = Traffic(20'000);
  LineFaultInjector a(plan, LineDirection::ToDevice), b(plan, LineDirection::ToDevice);
  EXPECT_EQ(a.Apply(in), b.Apply(in));
  FaultPlan other = plan;
  other.seed = 100;
  LineFaultInjector c(other, LineDirection::ToDevice);
  LineFaultInjector d(plan, LineDirection::ToTool);  // its own stream
  // An injector keeps state between Apply calls, so the reference comes from a fresh one rather
  // than from a second pass through a or b.
  const auto ref = LineFaultInjector(plan, LineDirection::ToDevice).Apply(in);
  EXPECT_NE(c.Apply(in), ref);
  EXPECT_NE(d.Apply(in), ref);
}

TEST(LineFaultInjectorTest, RatesArePartsPerMillionOfTheCharacters) {
  const FaultPlan plan{
      .seed = 3, .lossPpm = 10'000, .flipPpm = 20'000, .burstPpm = 5'000, .burstMax = 4};
  LineFaultInjector f(plan, LineDirection::ToTool);
  // Of 200,000 characters about 2,000 should be lost (400 either way allowed), 4,000 flipped (600)
  // and 2,500 added as noise (600). A shorter run would scatter more against these limits.
  const auto in = Traffic(200'000);
  const auto out = f.Apply(in);
  const auto& s = f.Stats();
  EXPECT_NEAR(static_cast<double>(s.lost) / in.size(), 0.01, 0.002);
  EXPECT_NEAR(static_cast<double>(s.flipped) / in.size(), 0.02, 0.003);
  // Bursts of 1..4 characters, 2.5 on average, before 0.5 % of them.
  EXPECT_NEAR(static_cast<double>(s.noise) / in.size(), 0.005 * 2.5, 0.003);
  // A flip changes a character in place, so only losses and noise alter the length; a flipped
  // character still counts as passed.
  EXPECT_EQ(out.size(), in.size() - s.lost + s.noise);
  EXPECT_EQ(s.passed, in.size() - s.lost);
}

TEST(LineFaultInjectorTest, ANoFaultPlanOrAnotherDirectionPassesEverything) {
  const auto in = Traffic(5000);
  LineFaultInjector none(FaultPlan{}, LineDirection::ToDevice);
  EXPECT_FALSE(none.Active());
  EXPECT_EQ(none.Apply(in), in);
  const FaultPlan toolOnly{.lossPpm = 500'000, .toDevice = false};
  LineFaultInjector spared(toolOnly, LineDirection::ToDevice);
  EXPECT_EQ(spared.Apply(in), in);
  LineFaultInjector hit(toolOnly, LineDirection::ToTool);
  EXPECT_LT(hit.Apply(in).size(), in.size());
}

// Short acknowledged commands on a faulty line: every one gets its "+"
// within the tool's four attempts, some only after a retry.
struct NoisyCase {
  const char* name;
  FaultPlan plan;
};

class NoisyLineTest : public ::testing::TestWithParam<NoisyCase> {};

TEST_P(NoisyLineTest, AcknowledgedSendsCompleteThroughTheirRetries) {
  SimLink sim(kDevice);
  sim.SetFaults(GetParam().plan);
  // The result is not checked: a fault may spoil this set-up, and a retry sets the session up
  // again before its next attempt.
  sim.SessionSetup();
  int retried = 0;
  for (int i = 0; i < 150; ++i) {
    // SendAcked returns the number of the attempt that was acknowledged, counted from 1, or 0 when
    // none was.
    const int attempt = sim.SendAcked(kTimer);
    ASSERT_GE(attempt, 1) << "command " << i;
    if (attempt > 1) ++retried;
  }
  EXPECT_GT(retried, 0);
  const auto* toDevice = sim.backend.Faults(kPort, LineDirection::ToDevice);
  const auto* toTool = sim.backend.Faults(kPort, LineDirection::ToTool);
  const auto& a = toDevice->Stats();
  const auto& b = toTool->Stats();
  EXPECT_GT(a.lost + a.flipped + a.noise + b.lost + b.flipped + b.noise, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NoisyLineTest,
    ::testing::Values(NoisyCase{"Loss1Percent", FaultPlan{.seed = 11, .lossPpm = 10'000}},
                      NoisyCase{"Flip1Percent", FaultPlan{.seed = 12, .flipPpm = 10'000}},
                      NoisyCase{"Noise1Percent", FaultPlan{.seed = 13, .burstPpm = 10'000}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same seed replays the same faults through the whole exchange.
TEST(DevsimFaultsTest, AnExchangeWithFaultsIsDeterministicForASeed) {
  auto run = [](std::uint32_t seed) {
    SimLink sim(kDevice);
    Transcript t;
    sim.device.SetTranscript(&t);
    sim.SetFaults(FaultPlan{.seed = seed, .lossPpm = 10'000, .flipPpm = 5'000});
    std::vector<int> attempts;
    sim.SessionSetup();
    for (int i = 0; i < 60; ++i) attempts.push_back(sim.SendAcked(kTimer));
    return std::make_pair(attempts, t.Text());
  };
  const auto first = run(5);
  EXPECT_EQ(run(5), first);
  // Only the transcripts are compared, since two seeds can well lead to the same attempt numbers.
  EXPECT_NE(run(6).second, first.second);
}

TEST(DevsimFaultsTest, WithASilentDeviceEveryWaitEndsByItsTimeOut) {
  SimLink sim(kDevice);
  sim.SetFaults(FaultPlan{.silentAfter = 0});
  struct Wait {
    const char* what;
    std::function<bool()> run;  // true when an answer came
    std::uint64_t boundMs;
  };
  const Wait waits[] = {
      {"session set-up", [&] { return sim.SessionSetup(); }, 1200},
      {"identification",
       [&] {
         sim.Send(ByteStr("Y"));
         return !sim.Collect(600).empty();
       },
       600},
      // Four attempts of 1200 ms with a session set-up of 1200 ms before
      // attempts 2 to 4.
      {"acknowledged command", [&] { return sim.SendAcked(kTimer) != 0; }, 8400},
      {"blank check byte",
       [&] {
         sim.Send(ByteStr{0x95});
         return !sim.Collect(2200, 1).empty();
       },
       2200},
  };
  // The waits share one link and run in order. Each is bounded from both sides: ending early would
  // cut off a slow answer, and 10 ms is the slack for overstaying. For the acknowledged command
  // the sum is 4 * 1200 + 3 * 1200 = 8400.
  for (const Wait& w : waits) {
    const std::uint64_t before = sim.clock.NowMs();
    EXPECT_FALSE(w.run()) << w.what;
    const std::uint64_t took = sim.clock.NowMs() - before;
    EXPECT_GE(took, w.boundMs) << w.what;
    EXPECT_LE(took, w.boundMs + 10) << w.what;
  }
  // It heard everything and answered nothing.
  EXPECT_GT(sim.device.Commands().size(), 8u);
}

TEST(DevsimFaultsTest, ADeviceThatStopsAnsweringAnswersItsFirstCommandsOnly) {
  SimLink sim(kDevice);
  sim.SetFaults(FaultPlan{.silentAfter = 3});
  ASSERT_TRUE(sim.SessionSetup());  // command 1
  EXPECT_EQ(sim.SendAcked(kTimer), 1);
  EXPECT_EQ(sim.SendAcked(kTimer), 1);
  EXPECT_EQ(sim.SendAcked(kTimer), 0);
  sim.Send(ByteStr("Y"));
  EXPECT_EQ(sim.Collect(600), "");
}

ByteStr BlockWrite(std::uint32_t n, std::uint8_t fill) {
  // The block number becomes a byte offset, low byte first: n = 5 gives 640 = 0x0280, sent as
  // 0x80, 0x02. Two bytes reach up to n = 511; beyond that the offset wraps to the start.
  ByteStr m{'#', static_cast<std::uint8_t>(n * 128), static_cast<std::uint8_t>((n * 128) >> 8)};
  for (int i = 0; i < 128; ++i) m.push_back(static_cast<std::uint8_t>(fill + i));
  return m;
}

TEST(DevsimFaultsTest, PowerLostAtABlockKeepsWhatWasWrittenAndLeavesTheBlockHalfDone) {
  SimLink sim(kDevice);
  sim.SetFaults(FaultPlan{.powerLossAtBlock = 5});
  ASSERT_TRUE(sim.SessionSetup());
  for (std::uint32_t n = 0; n < 5; ++n) ASSERT_EQ(sim.SendAcked(BlockWrite(n, 0x10)), 1) << n;
  EXPECT_EQ(sim.SendAcked(BlockWrite(5, 0x10)), 0);
  EXPECT_EQ(sim.device.CurrentState(), DeviceModel::State::Off);

  const auto flash = sim.device.Flash();
  for (std::uint32_t n = 0; n < 5; ++n)
    for (std::uint32_t i = 0; i < 128; ++i)
      ASSERT_EQ(flash[n * 128 + i], static_cast<std::uint8_t>(0x10 + i));
  // Half of block 5 was written, bytes 640 to 703; from 704 on the flash still reads 0xFF.
  for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(flash[5 * 128 + i], 0x10 + i);
  EXPECT_TRUE(std::all_of(flash.begin() + 5 * 128 + 64, flash.end(),
                          [](std::uint8_t b) { return b == 0xFF; }));

  // Power back: the running firmware starts; its boot loader, once entered,
  // works on the flash as it was left.
  sim.device.PowerOn();
  EXPECT_EQ(sim.device.CurrentState(), DeviceModel::State::Running);
  sim.device.EnterBootLoader(sim.backend.NowUs());
  ASSERT_TRUE(sim.SessionSetup());
  sim.Send(ByteStr{0x95});
  EXPECT_EQ(sim.Collect(2200).back(), '-');  // not blank
}

TEST(DevsimFaultsTest, AnUnpluggedDeviceTakesItsPortAwayAndCallsTheHook) {
  SimLink sim(kDevice);
  sim.SetFaults(FaultPlan{.unplugAtUs = 2'000'000});
  int unplugged = 0;
  sim.backend.Unplug(kPort)->OnUnplug([&] { ++unplugged; });
  ASSERT_TRUE(sim.SessionSetup());
  EXPECT_EQ(unplugged, 0);
  // A wait across the moment ends by its time-out, with nothing read.
  sim.Send(ByteStr("Y"));
  // Takes in any answer to Y, which would otherwise turn up in the next read, where nothing may
  // arrive. That 3000 ms wait is long enough to cross the 2 s mark wherever it starts before it.
  sim.Collect(600);
  EXPECT_EQ(sim.Collect(3000), "");
  EXPECT_EQ(unplugged, 1);
  EXPECT_TRUE(sim.backend.ListPorts().empty());
  EXPECT_FALSE(sim.backend.PortExists(kPort));
  EXPECT_EQ(sim.backend.Open(kPort).status, platform::SerialOpenStatus::NotFound);
  // The serial component sees the line gone and cannot open it again.
  EXPECT_FALSE(sim.rs.RSinit(1, 'N'));
  EXPECT_EQ(unplugged, 1);
}

TEST(LineFaultInjectorTest, TheFaultsOfARealLine) {
  const auto in = Traffic(10'000);
  struct Case {
    const char* what;
    FaultPlan plan;
    std::size_t minOut, maxOut;  // characters that arrive
    std::size_t zeros;           // at least this many 0x00 more than sent
    std::size_t from;            // the characters before this one arrive as sent
  };
  const std::size_t sentZeros = static_cast<std::size_t>(std::count(in.begin(), in.end(), 0));
  // Duplicates at 5 % add about 500 characters to the 10,000. The break keeps the length, and its
  // limit of 290 out of 300 leaves room for characters that were zero when sent. The mismatch
  // passes 5,000 unchanged and must shrink the other 5,000 to between 3,000 and 3,700.
  const Case cases[] = {
      {"duplicates", {.seed = 5, .duplicatePpm = 50'000}, 10'300, 10'800, 0, 0},
      {"a break of 300 characters",
       {.seed = 5, .breakAtChar = 100, .breakChars = 300},
       10'000,
       10'000,
       290,
       100},
      {"a speed mismatch to the end", {.seed = 5, .mismatchAtChar = 5'000}, 8'000, 8'700, 0, 5'000},
  };
  for (const Case& c : cases) {
    LineFaultInjector f(c.plan, LineDirection::ToTool);
    std::vector<std::uint8_t> out;
    // Feeding 100 characters at a time shows that positions such as breakAtChar count across
    // calls: the break covers characters 100 to 399, the second to fourth chunk.
    for (std::size_t at = 0; at < in.size(); at += 100) {
      const auto part = f.Apply(std::span(in).subspan(at, 100));
      out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_GE(out.size(), c.minOut) << c.what;
    EXPECT_LE(out.size(), c.maxOut) << c.what;
    if (c.zeros != 0) {
      EXPECT_GE(static_cast<std::size_t>(std::count(out.begin(), out.end(), 0)),
                sentZeros + c.zeros)
          << c.what;
    }
    // Before the fault strikes everything arrives as sent.
    const auto from = static_cast<std::ptrdiff_t>(c.from);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + from, out.begin())) << c.what;
  }
  // A stale chunk: an earlier chunk arrives again before a later one.
  LineFaultInjector stale({.seed = 5, .stalePpm = 1'000'000}, LineDirection::ToDevice);
  const std::vector<std::uint8_t> first{1, 2, 3}, second{4, 5};
  // The chance is certain for each chunk, but the first has no earlier one to repeat, so it passes
  // alone.
  EXPECT_EQ(stale.Apply(first), first);
  EXPECT_EQ(stale.Apply(second), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(stale.Stats().stale, 1u);
}

TEST(LineFaultInjectorTest, LateChunksKeepTheirOrderAndAStalledQueueHoldsTheWrites) {
  LineFaultInjector late(
      {.seed = 2, .latencyToToolUs = 3'000, .jitterUs = 16'000, .timerTickUs = 1'000},
      LineDirection::ToTool);
  std::uint64_t last = 0;
  for (std::uint64_t t = 0; t < 200'000; t += 500) {
    // Latency, jitter and rounding up to the 1,000 us tick add up to at most 20,000 us. A chunk
    // written at 500 cannot arrive before 3,500, which the tick moves to 4,000.
    const std::uint64_t at = late.DeliverAtUs(t);
    EXPECT_GE(at, t + 3'000);
    EXPECT_LE(at, std::max(last, t + 3'000 + 16'000 + 1'000));
    EXPECT_EQ(at % 1'000, 0u);
    EXPECT_GE(at, last);  // never before the chunk before it
    last = at;
  }
  // The latency of one direction leaves the other alone.
  LineFaultInjector other({.seed = 2, .latencyToToolUs = 3'000}, LineDirection::ToDevice);
  EXPECT_EQ(other.DeliverAtUs(777), 777u);

  LineFaultInjector stall({.seed = 2, .stallAtChar = 10, .stallUs = 2'000'000},
                          LineDirection::ToDevice);
  const std::vector<std::uint8_t> chunk(8, 0x55);
  // Apply advances the character count and DeliverAtUs then gives the time for that chunk, so the
  // two are called in pairs. The first chunk ends after 8 characters, short of the stall; the
  // second is due at 2,000 + 2,000,000 = 2,002,000, and the third is released together with it.
  stall.Apply(chunk);
  EXPECT_EQ(stall.DeliverAtUs(1'000), 1'000u);
  stall.Apply(chunk);  // character 10 is in this chunk
  EXPECT_EQ(stall.DeliverAtUs(2'000), 2'002'000u);
  stall.Apply(chunk);
  EXPECT_EQ(stall.DeliverAtUs(3'000), 2'002'000u);  // queued behind the stall
  EXPECT_EQ(stall.Stats().stalls, 1u);
}

}  // namespace
}  // namespace isp::devsim::test
