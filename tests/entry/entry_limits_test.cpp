// The entry's time limits, speeds and stops that a device or an unattended
// run depends on: the port that must re-appear, the address scan's
// listening time, the combined family entered by a restart, the families
// with a second speed and the pauses and suffixes of single tries.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "entry_fixture.hpp"

namespace isp::isp_proto::test {
namespace {

// Ends a run that would otherwise wait for ever: a test that gets here has
// found a hang (the stop then reads as the user's).
constexpr std::uint64_t kHangGuardMs = 300000;

// The agreement as the boot loader plays it (eight prompts from `atMs`,
// its half of the key, a prompt, the readiness answer), all at `baud`.
std::vector<DeviceStep> Agreement(const EntryFixture& f, std::uint32_t baud, std::uint64_t atMs) {
  Bytes prompts(8, f.codes.readyPrompt);
  std::vector<DeviceStep> steps = {{{}, 0, prompts, baud},
                                   {{}, 0, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, baud},
                                   {{}, 0, f.Prompt(), baud},
                                   {{}, 0, Join(Bytes{'z'}, ToBytes(f.codes.readyTexts[0])), baud}};
  steps[0].atMs = atMs;
  return steps;
}

class EntryLimits : public EntryFixture {
 protected:
  void GuardAgainstHangs() {
    onMessages = [this] {
      if (clock.NowMs() >= kHangGuardMs && !ex.StopFlag()) ex.StopCommand();
    };
  }
  bool Configured(const std::string& prefix) const {
    const auto c = Configs();
    return std::any_of(c.begin(), c.end(),
                       [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  }
};

// ---------------------------------------------------------- port re-appearance

// The port of these devices must go and come back within 58 s; a port that
// never goes, or never returns, ends the entry by itself.
TEST_F(EntryLimits, PortReappearanceGivesUpAfter58Seconds) {
  struct Case {
    const char* name;
    std::uint16_t code;
    bool vanishes;
  };
  const Case cases[] = {
      {"port never goes", 43, false},
      {"port goes and never returns", 87, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rs.RSdone();
    port->listed = true;
    port->gone = false;
    ex.ClearStop();
    status.VTclear();
    SetDevice(c.code);
    const std::uint64_t start = clock.NowMs();
    onMessages = [&] {
      if (c.vanishes && port->listed && HasLine("Unplug the USB cable")) port->Vanish();
      if (clock.NowMs() >= start + kHangGuardMs && !ex.StopFlag()) ex.StopCommand();
    };
    EXPECT_FALSE(entry.Run());
    EXPECT_TRUE(ex.StopFlag());
    EXPECT_FALSE(ex.UserStopped()) << "ended by its own limit, not by the guard";
    EXPECT_GE(clock.NowMs() - start, 58000u);
    EXPECT_LT(clock.NowMs() - start, 60000u);
    EXPECT_EQ(entry.ExitCode, IspEntry::kEntryExitCode);
  }
}

// --------------------------------------------------------------- address scan

TEST_F(EntryLimits, AddressScanHearsAModuleThatAnswersLateInItsListeningTime) {
  SetDevice(16);
  frames.SetTargetAddress(0);
  const Bytes probe = Join(Bytes{0}, ToBytes(codes.scanCodes.at("s16")));
  const Bytes answer = Join(Bytes{0}, ToBytes(codes.scanAnswers.at("s16")));
  // 300 ms after the probe: past 150 ms of silence, within the 600 ms.
  script = {{probe, 4800, answer, 4800, 300}, Then(Prompt(), 28800, 100), ReadyStep(28800)};
  ASSERT_TRUE(entry.Run());
  EXPECT_EQ(frames.TargetAddress(), 0);
  const Bytes written = port->Written();
  const Bytes next = Join(Bytes{1}, ToBytes(codes.scanCodes.at("s16")));
  EXPECT_EQ(std::search(written.begin(), written.end(), next.begin(), next.end()), written.end())
      << "address 1 was never probed";
}

// The boot loader found by the scan misses its prompt but would pass the
// readiness check: a Stop in that wait still ends the update.
TEST_F(EntryLimits, StopDuringTheAddressScanPromptWaitEndsTheUpdate) {
  SetDevice(14);
  frames.SetTargetAddress(2);
  const Bytes probe = Join(Bytes{2}, ToBytes(codes.scanCodes.at("s14")));
  const Bytes answer = Join(Bytes{2}, ToBytes(codes.scanAnswers.at("s14")));
  script = {{probe, 4800, answer, 4800, 20}, ReadyStep(57600)};
  onMessages = [this] {
    if (port->settings.baud == 57600 && !ex.StopFlag()) ex.StopCommand();
  };
  EXPECT_FALSE(entry.Run());
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_TRUE(ex.UserStopped());
  const Bytes request = ToBytes(codes.readyRequest);
  const Bytes written = port->Written();
  EXPECT_EQ(std::search(written.begin(), written.end(), request.begin(), request.end()),
            written.end())
      << "nothing is asked of the device after the Stop";
  EXPECT_NE(status.StatusWord().substr(0, 2), "ok");
}

// -------------------------------------------- combined family by restarting

// The combined family's devices that are always entered by a restart still
// hand over at their own speed, with their own time limit.
struct RestartCase {
  const char* name;
  std::uint16_t code;
  bool fullAuto;
  std::uint32_t baud;  // the hand-over's speed
  bool fixedVariant;   // code 109: one prompt, then the fixed message
  bool deviceAnswers;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
  *os << "code " << c.code << " (" << c.name << ")";
}

class CombinedRestart : public EntryLimits, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(CombinedRestart, HandsOverAtTheCodesOwnSpeedAndLimit) {
  const RestartCase& c = GetParam();
  SetDevice(c.code);
  entry.RestartMode = true;
  entry.FullAuto = c.fullAuto;
  // The user restarts the device after 20 s; its boot loader then starts
  // the hand-over.
  if (c.deviceAnswers) {
    if (c.fixedVariant) {
      script = {{{}, 0, Prompt(), c.baud, 0, 20000},
                {linkData.code109Message, 0, {}, 0},
                ReadyStep(c.baud)};
    } else {
      script = Agreement(*this, c.baud, 20000);
    }
  }
  GuardAgainstHangs();
  const bool ready = entry.Run();
  EXPECT_TRUE(Configured("config " + std::to_string(c.baud) + " ")) << Configs().back();
  EXPECT_FALSE(ex.UserStopped()) << "the entry ended by itself";
  if (c.deviceAnswers) {
    EXPECT_TRUE(ready);
    EXPECT_EQ(step, script.size());
    EXPECT_GE(clock.NowMs(), 20000u);
  } else {
    EXPECT_FALSE(ready);
    EXPECT_TRUE(ex.StopFlag());
    // Nobody attends a fully automatic run: 6 s, then the run ends.
    EXPECT_GE(clock.NowMs(), 6000u);
    EXPECT_LT(clock.NowMs(), 8000u);
  }
}

const RestartCase kRestartCases[] = {
    {"key agreement at 4800", 81, false, 4800, false, true},
    {"key agreement at 4800, unattended and silent", 97, true, 4800, false, false},
    {"fixed-sequence variant at 4800", 109, false, 4800, true, true},
    {"fixed-sequence variant, unattended and silent", 109, true, 4800, true, false},
    {"key agreement at 9600", 101, false, 9600, false, true},
    {"key agreement at 9600, unattended and silent", 101, true, 9600, false, false},
    // The challenge comes from the running firmware: a restarted device
    // agrees at once.
    {"challenge code agrees at 115200", 118, false, 115200, false, true},
};

std::string RestartName(const ::testing::TestParamInfo<RestartCase>& info) {
  return "code" + std::to_string(info.param.code) + (info.param.deviceAnswers ? "" : "_silent");
}

INSTANTIATE_TEST_SUITE_P(Table, CombinedRestart, ::testing::ValuesIn(kRestartCases), RestartName);

// ------------------------------------------------- families with two speeds

TEST_F(EntryLimits, Code51AgreesAt57600WhenItsBootLoaderDoes) {
  SetDevice(51);
  script = Agreement(*this, 57600, 0);
  script[0].trigger = Phrase("k51");
  script[0].listenBaud = 57600;
  GuardAgainstHangs();
  ASSERT_TRUE(entry.Run());
  EXPECT_EQ(step, script.size());
  EXPECT_TRUE(Configured("config 19200 ")) << "tried at 19200 first";
  EXPECT_EQ(Configs().back().substr(0, 13), "config 57600 ");
  EXPECT_LT(clock.NowMs(), 20000u);
}

TEST_F(EntryLimits, Code51WithoutAnyAnswerStopsAfterBothSpeeds) {
  SetDevice(51);
  GuardAgainstHangs();
  EXPECT_FALSE(entry.Run());
  EXPECT_FALSE(ex.UserStopped());
  EXPECT_TRUE(Configured("config 19200 "));
  EXPECT_TRUE(Configured("config 57600 "));
}

// The generic legacy entries restart at 9600 or at 19200 by their crystal.
TEST_F(EntryLimits, RestartedLegacyDeviceIsHeardAt9600Or19200) {
  for (std::uint32_t baud : {9600u, 19200u}) {
    SCOPED_TRACE(baud);
    rs.RSdone();
    ex.ClearStop();
    status.VTclear();
    step = 0;
    SetDevice(255);
    entry.RestartMode = true;
    const std::uint64_t from = clock.NowMs() + 30000;
    // Its boot loader prompts every 300 ms once restarted, until spoken to.
    std::uint64_t nextPrompt = from;
    script = {ReadyStep(baud)};
    onMessages = [&, baud] {
      if (step == 0 && clock.NowMs() >= nextPrompt) {
        pending.push_back({clock.NowMs(), Prompt(), baud});
        nextPrompt = clock.NowMs() + 300;
      }
      if (clock.NowMs() >= from + kHangGuardMs && !ex.StopFlag()) ex.StopCommand();
    };
    ASSERT_TRUE(entry.Run());
    EXPECT_EQ(step, script.size());
    EXPECT_LT(clock.NowMs(), from + 5000);
  }
}

// ------------------------------------------------- pauses and suffixes

// Codes 19, 56 and 104: 50 ms between the wake-up and the phrase, and
// between the tries.
TEST_F(EntryLimits, ThreeTriesPauseBetweenWakeUpAndPhrase) {
  SetDevice(56);
  struct Write {
    std::uint64_t atMs;
    Bytes bytes;
  };
  std::vector<Write> writes;
  port->onWrite = [&](std::span<const std::uint8_t> b) {
    writes.push_back({clock.NowMs(), Bytes(b.begin(), b.end())});
    Heard(b);
  };
  script = {{Phrase("p19"), 4800, {}, 0}, {Phrase("p19"), 4800, Prompt(), 4800}, ReadyStep(4800)};
  ASSERT_TRUE(entry.Run());
  const Bytes phrase = Phrase("p19");
  int phrases = 0;
  for (std::size_t i = 1; i < writes.size(); ++i) {
    const Bytes& w = writes[i].bytes;
    // The phrase goes out but for its last byte, which follows its delay.
    if (w != Bytes(phrase.begin(), phrase.end() - 1)) continue;
    ++phrases;
    // The write before the phrase is the wake-up's last 0xFF.
    ASSERT_EQ(writes[i - 1].bytes, Bytes{0xFF});
    EXPECT_GE(writes[i].atMs - writes[i - 1].atMs, 50u);
  }
  EXPECT_EQ(phrases, 2);
}

// Each attempt of a two-attempt family carries its own suffix.
TEST_F(EntryLimits, SecondAttemptCarriesItsOwnSuffix) {
  struct Case {
    std::uint16_t code;
    const char* family;
    std::uint32_t secondBaud;
  };
  for (const Case& c : {Case{49, "m49", 19200}, Case{92, "m92", 4800}}) {
    SCOPED_TRACE(c.code);
    rs.RSdone();
    ex.ClearStop();
    step = 0;
    SetDevice(c.code);
    const std::string f = c.family;
    const Bytes second = Join(ToBytes(codes.Phrase(f)), ToBytes(codes.Suffix(f + "_2")));
    script = {{second, c.secondBaud, Prompt(), c.secondBaud, 300}, ReadyStep(c.secondBaud)};
    ASSERT_TRUE(entry.Run());
    EXPECT_EQ(step, script.size());
    ASSERT_NE(codes.Suffix(f), codes.Suffix(f + "_2"));
  }
}

}  // namespace
}  // namespace isp::isp_proto::test
