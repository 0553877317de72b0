// The boot-loader command set against a scripted boot loader: acknowledged
// sends and their retry question, the session, the identification query,
// the flash timer, erase and block-write messages.
#include <gtest/gtest.h>

#include "boot_fixture.hpp"
#include "common/ask.hpp"

namespace isp::isp_proto::test {
namespace {

using platform::BoxAnswer;

// Each test replaces the answer function, which plays the device: it gets a decoded command and
// returns the reply bytes, or nullopt for silence. The commands that went out collect in commands,
// so the tests judge the boot loader by what it sent, by the flags in ex and by the message boxes
// in ui. Session commands (0xC4) are answered apart from answer, under the sessionAnswers switch.
class CommandsTest : public BootFixture {
 protected:
  CommandsTest() {
    // The default image is of kind 0x8004 and its bytes count up modulo 256, so offset 255 holds
    // 0xFF and offset 256 holds 0 again. Tests that need another kind load their own image over
    // it.
    LoadPlain(0x8004, [](std::size_t i) { return static_cast<std::uint8_t>(i); });
  }

  // Counts by prefix: rfind with position 0 matches only at the start of the text, so a question
  // with an error list behind it counts as well. Each comparison adds 0 or 1.
  std::size_t Questions() const {
    std::size_t n = 0;
    for (const auto& m : ui.messages()) n += m.text.rfind(BootLoader::kRetryQuestion, 0) == 0;
    return n;
  }
};

// ------------------------------------------------------------------ SendAcked

TEST_F(CommandsTest, AcknowledgedWriteSucceedsOnThePlusAfterOtherBytes) {
  // Neither the "-" nor the 0x17 ends the wait. Both are kept for the error text, where "-"
  // appears as 0x2D, and the "+" behind them still makes the send a success.
  answer = [](const Bytes&) { return Bytes{'-', 0x17, '+'}; };
  boot.SendAcked(ByteStr{0x23, 0x00, 0x01}, false, 0);
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_EQ(commands.size(), 1u);  // no second attempt, no session set-up
  EXPECT_EQ(Questions(), 0u);
  EXPECT_EQ(boot.ErrorText(), "Errors: 0x2D 0x17");
}

// One round is four sends of the same command with a session set-up between two of them, hence 4
// and 3. The three 0xC4 commands also show that each set-up succeeded at once, since an unanswered
// one would be tried four times.
TEST_F(CommandsTest, FourSilentAttemptsSetUpASessionBeforeEachRetryThenAsk) {
  answer = [](const Bytes&) { return std::nullopt; };
  ui.QueueAnswer(BoxAnswer::No);
  boot.SendAcked(ByteStr{0x42}, false, 0);
  EXPECT_EQ(CommandsStarting(0x42).size(), 4u);
  EXPECT_EQ(CommandsStarting(0xC4).size(), 3u);  // before attempts 2, 3 and 4
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_EQ(ui.messages()[0].text, "Error - try again ?");
  EXPECT_EQ(ui.messages()[0].buttons, platform::BoxButtons::YesNo);
  // No: a user stop.
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_TRUE(ex.UserStopped());
  EXPECT_EQ(ex.Countdown(), 0u);
}

// The command is left unanswered four times, which uses up one round and brings the question.
// After Yes a second round starts, and its first send, the fifth in all, gets the "+".
TEST_F(CommandsTest, YesRepeatsTheWholeProcedure) {
  int seen = 0;
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    // Other commands are acknowledged without being counted, so the session set-ups between the
    // attempts do not disturb seen.
    if (c[0] != 0x42) return Bytes{'+'};
    // One branch must name the optional type, because Bytes and nullopt have no common type for
    // the conditional operator.
    return ++seen > 4 ? std::optional<Bytes>(Bytes{'+'}) : std::nullopt;
  };
  ui.QueueAnswer(BoxAnswer::Yes);
  boot.SendAcked(ByteStr{0x42}, false, 0);
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(Questions(), 1u);
  // A Yes also loads the counter that answers later questions without a box, so this value carries
  // over to the sends that follow.
  EXPECT_EQ(boot.RetryCounter, isp::kAnswersAfterYes);
}

// A counter of 2 pays for two failed rounds: sends 1 to 4 and 5 to 8 stay silent, each round takes
// one from the counter, and send 9 is acknowledged in the third round. The counter is then 0, so
// another failed round would have to ask.
TEST_F(CommandsTest, TheCounterAnswersYesWithoutAsking) {
  int seen = 0;
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] != 0x42) return Bytes{'+'};
    return ++seen > 8 ? std::optional<Bytes>(Bytes{'+'}) : std::nullopt;
  };
  boot.RetryCounter = 2;
  boot.SendAcked(ByteStr{0x42}, false, 0);
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_EQ(seen, 9);
  EXPECT_EQ(Questions(), 0u);
  EXPECT_EQ(boot.RetryCounter, 0);
}

// Each of the four attempts receives one "-", and the list gathers them over the whole round,
// which gives 0x2D four times. The question text still comes first, so a test on its prefix holds
// for this form too.
TEST_F(CommandsTest, Stm8QuestionShowsTheBytesThatCameInstead) {
  LoadPlain(0x214B, [](std::size_t) { return 0x11; });
  answer = [](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] == 0x42) return Bytes{'-'};
    return Bytes{'+'};
  };
  boot.SendAcked(ByteStr{0x42}, false, 0);
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_EQ(ui.messages()[0].text, "Error - try again ?\r\n\r\nErrors: 0x2D 0x2D 0x2D 0x2D");
}

TEST_F(CommandsTest, NoQuestionOnceTheUserStopped) {
  answer = [](const Bytes&) { return std::nullopt; };
  // The stop comes while the second attempt is waiting. The round must end there, without attempts
  // 3 and 4 and without a question to a user who has already decided.
  onMessages = [&] {
    if (CommandsStarting(0x42).size() == 2) ex.StopCommand();
  };
  boot.SendAcked(ByteStr{0x42}, false, 0);
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_TRUE(ui.messages().empty());
  EXPECT_EQ(CommandsStarting(0x42).size(), 2u);
}

// The scripted device acknowledges nothing but the exact four bytes. If sender and reader
// disagreed about the scrambling, the command would arrive changed, stay unanswered and end in the
// retry procedure, so the "+" proves that both sides switched together.
TEST_F(CommandsTest, SessionScramblesTheFollowingFrames) {
  EXPECT_TRUE(boot.SessionSetup());
  EXPECT_TRUE(scrambler.ScrambleOn());
  answer = [](const Bytes& c) -> std::optional<Bytes> {
    return c == B({0x10, 0x00, 0x20, 0xFF}) ? std::optional<Bytes>(Bytes{'+'}) : std::nullopt;
  };
  boot.SendAcked(ByteStr{0x10, 0x00, 0x20, 0xFF}, false, 0);
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_EQ(reader.badFrames, 0);
  EXPECT_EQ(commands.back(), B({0x10, 0x00, 0x20, 0xFF}));
}

// For device 220 the set-up reports success without sending a frame and leaves scrambling off. A
// caller therefore cannot take true to mean that scrambling is on and has to look at ScrambleOn.
TEST_F(CommandsTest, NoScrambleDevicesSkipTheSession) {
  ctx.deviceCode = 220;
  EXPECT_TRUE(boot.SessionSetup());
  EXPECT_FALSE(scrambler.ScrambleOn());
  EXPECT_TRUE(commands.empty());
}

TEST_F(CommandsTest, SessionGivesUpAfterFourSilentTriesButScramblesAnyway) {
  // Both switches are needed for full silence, because answer alone does not cover the 0xC4
  // command.
  sessionAnswers = false;
  answer = [](const Bytes&) { return std::nullopt; };
  EXPECT_FALSE(boot.SessionSetup());
  EXPECT_EQ(CommandsStarting(0xC4).size(), 4u);
  // Scrambling is on although the set-up returned false, and no stop is raised. Whether a failed
  // session matters is left to the caller, and the frames that follow go out scrambled either way.
  EXPECT_TRUE(scrambler.ScrambleOn());
  EXPECT_FALSE(ex.StopFlag());
}

// ----------------------------------------------------------------- waits

struct WaitCase {
  const char* name;
  std::uint8_t imageKind;
  // Used only when imageKind is 0. For kinds 1 and 2 the test hands over an empty optional.
  std::uint32_t rawKind;
  std::uint16_t device;
  std::uint32_t part;
  // Selects the wait for long operations such as an erase. Several kinds differ only here: 0x63C8
  // has 20000 ms long, while the short wait in the table is 1200 ms.
  bool longWait;
  std::uint32_t waitMs;
};

// The rows also fix which rule wins where several could apply. Device 212 cuts the long wait of
// kind 0x63C8 from 20000 to 4000 ms, while device 168 leaves it alone. For device 167 the part
// decides: 60000 ms for part 0 and 6000 ms for part 1. Kind 0x8004 keeps 1200 ms even when the
// long wait is asked for.
TEST(AckWait, ByKindAndDevice) {
  const WaitCase cases[] = {
      {"default", 0, 0x8004, 50, 0, false, 1200},
      {"module image long", 0, 0x8004, 50, 0, true, 1200},
      {"slow timer kinds", 0, 0xE004, 50, 0, false, 3000},
      {"slow timer kinds long", 0, 0x7004, 50, 0, true, 60000},
      {"stm32", 0, 0x63C8, 50, 0, true, 20000},
      {"large", 0, 0x20BE44, 50, 0, true, 30000},
      {"stm8", 0, 0x886B, 50, 0, true, 10000},
      {"nor flash", 0, 0x80004, 50, 0, true, 60000},
      {"kind 1", 1, 0, 50, 0, true, 12000},
      {"multi-part first part", 2, 0, 167, 0, true, 60000},
      {"multi-part second part", 2, 0, 167, 1, true, 6000},
      // The CRC-32 family's own waits are for its multi-part images.
      {"crc-32 family, kind 1", 1, 0, 166, 0, true, 12000},
      {"crc-32 family, plain table kind", 0, 0x63C8, 168, 0, true, 20000},
      {"crc-32 family, short wait", 1, 0, 167, 0, false, 1200},
      {"ff-led devices", 0, 0x63C8, 212, 0, true, 4000},
      {"ff-led devices short", 0, 0x63C8, 251, 0, false, 1200},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    KindRef k{c.imageKind,
              c.imageKind == 0 ? std::optional<std::uint32_t>(c.rawKind) : std::nullopt, c.device,
              c.part};
    EXPECT_EQ(AckWaitMs(k, c.longWait), c.waitMs);
  }
}

// The answer comes after 15000 ms, which is 75 percent of the 20000 ms wait, and the bounds allow
// one percent either way. A single "k" shows that the command was not repeated while the device
// was still busy; with the short wait of 1200 ms it would have been.
TEST_F(CommandsTest, LongWaitShowsProgressAndWaitsTheKindsTime) {
  LoadPlain(0x63C8, [](std::size_t) { return 0; });
  answerDelayMs = 15000;  // within the 20000 ms erase wait
  status.VTadd("Erasing");
  const std::uint64_t start = clock.NowMs();
  boot.SendAcked(ByteStr{'k'}, true, 0);
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_EQ(CommandsStarting('k').size(), 1u);
  EXPECT_GE(clock.NowMs() - start, 15000u);
  EXPECT_GE(status.LastPercent(), 74);  // 15 s of 20 s shown
  EXPECT_LE(status.LastPercent(), 76);
}

TEST_F(CommandsTest, LaterPartOfCrc32DevicesIsAcknowledgedByIdentification) {
  ctx.deviceCode = 167;  // these frames are not escaped: only what was sent counts
  images.DeviceCode = 167;
  images.ImageKind = 2;
  // Only plain images of kind 0 carry a raw kind, so the one left by the default image has to go.
  images.RawKind.reset();
  boot.PartIndex = 1;
  std::vector<Bytes> sent;
  // The raw writes are recorded here instead of the decoded commands. The span only refers to the
  // writer's buffer, so its bytes are copied. Each write counts as one frame.
  port->onWrite = [&](std::span<const std::uint8_t> b) { sent.emplace_back(b.begin(), b.end()); };
  boot.SendAcked(ByteStr{'k'}, true, 0);
  // No "+": per attempt the erase command and six identification queries
  // (none answered), then the question.
  EXPECT_EQ(sent.size(), 4u * 7u);
  ASSERT_FALSE(ui.messages().empty());
  EXPECT_EQ(ui.messages()[0].text, BootLoader::kRetryQuestion);
}

// ------------------------------------------------------------- identification

Bytes Summed(Bytes b) {
  // Appends the sum of all bytes modulo 256. For "W1.06" and code 40 the sum is 87 + 49 + 46 + 48
  // + 54 + 40 = 324, so the last byte is 324 - 256 = 68, or 0x44.
  std::uint8_t s = 0;
  for (std::uint8_t x : b) s = static_cast<std::uint8_t>(s + x);
  b.push_back(s);
  return b;
}

// The code stands high byte first, so 0x00 0x9C is 156, which is then replaced by 131 while
// Remapped156 remembers the change. The version digits are the text without its point, "5.02" to
// "502". A Y answer has no extra byte, and 0xFF stands for that.
TEST_F(CommandsTest, IdentificationNeedsThreeIdenticalAnswers) {
  const Bytes y = Summed({'Y', '5', '.', '0', '2', 0x00, 0x9C});  // code 156
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c == Text("Y")) return y;
    return Bytes{'+'};
  };
  IdentAnswer a;
  ASSERT_TRUE(boot.IspReadyQuery(a, 0, 0, 0));
  EXPECT_EQ(CommandsStarting('Y').size(), 3u);
  EXPECT_EQ(a.form, 'Y');
  EXPECT_EQ(a.code, 131);  // 156 is taken as 131
  EXPECT_TRUE(boot.Remapped156);
  EXPECT_EQ(a.VersionDigits(), "502");
  EXPECT_EQ(a.extra, 0xFF);
}

// The first answer counts 1, the second differs and itself becomes the first of a new series, so
// queries 2, 3 and 4 complete it. The result comes from the later series: version 107, not 106.
TEST_F(CommandsTest, ADifferentAnswerRestartsTheCount) {
  int n = 0;
  const Bytes first = Summed({'W', '1', '.', '0', '6', 40});
  const Bytes second = Summed({'W', '1', '.', '0', '7', 40});
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c != Text("Y")) return Bytes{'+'};
    return ++n == 1 ? first : second;
  };
  IdentAnswer a;
  ASSERT_TRUE(boot.IspReadyQuery(a, 0, 0, 0));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(a.code, 40);
  EXPECT_EQ(a.VersionDigits(), "107");
}

struct IdentCase {
  const char* name;
  Bytes answer;
  // When false, the answer must be refused and the three fields below are not compared.
  bool valid;
  char form;
  std::uint16_t code;
  std::uint8_t extra;
};

// The first letter decides the layout. W has a one-byte code, L a two-byte code and an extra byte,
// v no code at all, and these end in a sum. V ends in two bytes and their complements instead:
// 0x12 and 0x34 need 0xED and 0xCB, so 0xCC in the last place is refused. The version must have
// its point in the third place.
TEST_F(CommandsTest, AnswerForms) {
  Bytes badSum = Summed({'W', '1', '.', '0', '6', 40});
  // Flipping the lowest bit turns the sum 0x44 into 0x45, and the rest of the answer stays well
  // formed.
  badSum.back() ^= 1;
  const Bytes old{codes.oldIdentAnswer.begin(), codes.oldIdentAnswer.end()};
  const IdentCase cases[] = {
      {"v", Summed({'v', '2', '.', '1', '0'}), true, 'v', 0, 0xFF},
      {"W", Summed({'W', '1', '.', '0', '6', 40}), true, 'W', 40, 0xFF},
      {"W bad sum", badSum, false, 0, 0, 0},
      {"L", Summed({'L', '5', '.', '1', '0', 0x01, 0x05, 0x33}), true, 'L', 0x0105, 0x33},
      {"V", {'V', '5', '.', '0', '0', 0x00, 0xF1, 0x12, 0x34, 0xED, 0xCB}, true, 'V', 0xF1, 0xFF},
      {"V bad pair", {'V', '5', '.', '0', '0', 0x00, 0xF1, 0x12, 0x34, 0xED, 0xCC}, false, 0, 0, 0},
      {"bad version", Summed({'Y', '5', '0', '0', '2', 0x00, 0x9C}), false, 0, 0, 0},
      {"oldest", old, true, '-', 0, 0xFF},
      {"unknown", {'Q', '1', '2', '3', '4', '5'}, false, 0, 0, 0},
  };
  for (const IdentCase& c : cases) {
    SCOPED_TRACE(c.name);
    commands.clear();
    answer = [&](const Bytes& cmd) -> std::optional<Bytes> {
      if (cmd == Text("Y")) return c.answer;
      return Bytes{'+'};
    };
    IdentAnswer a;
    EXPECT_EQ(boot.IspReadyQuery(a, 0, 1, 1), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(a.form, c.form);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.extra, c.extra);
  }
}

TEST_F(CommandsTest, ComplementPairsThatChangeStillCountAsIdentical) {
  std::uint8_t x = 0x10;
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c != Text("Y")) return Bytes{'+'};
    // The three answers carry 0x11, 0x12 and 0x13 with their complements, so each is valid but no
    // two are equal byte for byte.
    ++x;
    return Bytes{'V', '5', '.', '0', '0', 0x00, 0xF3, x, 0x77, static_cast<std::uint8_t>(~x), 0x88};
  };
  IdentAnswer a;
  ASSERT_TRUE(boot.IspReadyQuery(a, 0, 0, 0));
  EXPECT_EQ(CommandsStarting('Y').size(), 3u);
  // Before the comparison the pair bytes are replaced by 0x00 0x00 and their complements by 0xFF
  // 0xFF, which makes the three answers equal. The stored text keeps this form, so the bytes
  // really received cannot be read from it.
  EXPECT_EQ(a.text, ByteStr({'V', '5', '.', '0', '0', 0x00, 0xF3, 0x00, 0x00, 0xFF, 0xFF}));
}

// Identical answers are not enough: each must also pass its own check. The limit of nine queries
// keeps a device that answers wrongly from holding the loop, and the failure is only returned,
// with no stop raised.
TEST_F(CommandsTest, WrongSumNeverSucceedsWithinNineTries) {
  Bytes bad = Summed({'W', '1', '.', '0', '6', 40});
  bad.back() ^= 0x80;
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c == Text("Y")) return bad;
    return Bytes{'+'};
  };
  IdentAnswer a;
  EXPECT_FALSE(boot.IspReadyQuery(a, 0, 0, 0));
  EXPECT_EQ(CommandsStarting('Y').size(), 9u);
  EXPECT_FALSE(ex.StopFlag());
}

TEST_F(CommandsTest, ExpanderCodesGetTheResetAfterAFailedAnswer) {
  // Device 199 on RS-232 is reached with escaped frames; the reset goes out
  // as a bare frame.
  ctx.deviceCode = 199;
  ctx.rs485Group = true;
  images.DeviceCode = 199;
  answer = [](const Bytes&) { return std::nullopt; };
  IdentAnswer a;
  // The reset is looked for in the raw bytes of the port, since it is no regular command. The size
  // from before makes sure that the last byte belongs to this query.
  const std::size_t before = port->Written().size();
  EXPECT_FALSE(boot.IspReadyQuery(a, 0, 1, 1));
  Bytes written = port->Written();
  ASSERT_GT(written.size(), before);
  EXPECT_EQ(written.back(), 0xA4);
}

// -------------------------------------------------------------- flash timer

struct TimingCase {
  std::uint32_t rawKind;
  bool doubled;
  Bytes sent;  // empty: nothing sent
};

// The 0x8A command carries a 16-bit value, low byte first, that lies as far below 65536 as the
// argument says: 65536 - 16000 = 49536 = 0xC180, sent as 0x80 0xC1. With DoubleTiming the distance
// is 32000, giving 33536 = 0x8300. Kinds 0xE004 and 0x7004 use another command with one byte, and
// some kinds send nothing.
TEST_F(CommandsTest, SetTimingBytes) {
  const TimingCase cases[] = {
      {0x8004, false, {0x8A, 0x80, 0xC1}},
      {0x8004, true, {0x8A, 0x00, 0x83}},
      {0x10004, false, {0x8A, 0x80, 0xC1}},
      {0xE004, false, {0x5A, 0x08}},
      {0x7004, true, {0x5A, 0x08}},
      {0x63C8, false, {}},
      {0x214B, false, {}},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.rawKind);
    LoadPlain(c.rawKind, [](std::size_t) { return 0; });
    boot.DoubleTiming = c.doubled;
    commands.clear();
    boot.SetTiming(16000);
    if (c.sent.empty()) {
      EXPECT_TRUE(commands.empty());
    } else {
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_EQ(commands[0], c.sent);
    }
  }
  images.ImageKind = 1;
  commands.clear();
  boot.SetTiming(16000);
  EXPECT_TRUE(commands.empty());
}

// ---------------------------------------------------- erase and block write

TEST_F(CommandsTest, CommandLettersChangeAtModuleVersion500) {
  LoadPlain(0x63C8, [](std::size_t) { return 0x5A; });
  struct Case {
    const char* version;
    std::uint8_t erase;
    std::uint8_t write;
  };
  for (const Case& c : {Case{"499", 'k', '#'}, Case{"500", 0x8B, 0x83}, Case{"000", 'k', '#'}}) {
    SCOPED_TRACE(c.version);
    boot.ModuleVersion = c.version;
    commands.clear();
    EXPECT_TRUE(boot.EraseCommand(0));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], Bytes{c.erase});
    auto block = boot.BlockWriteMessage(3);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->message[0], c.write);
  }
}

// A single call sends all four commands. The timer command is repeated before the second erase and
// not just sent once at the start.
TEST_F(CommandsTest, ModuleImagesEraseTwiceEachAfterTheTimer) {
  boot.EraseCommand(0);
  EXPECT_EQ(commands, (std::vector<Bytes>{{0x8A, 0x80, 0xC1}, {'k'}, {0x8A, 0x80, 0xC1}, {'k'}}));
}

// Both unlock commands must precede the first erase. Processor 1 gets its erase directly and
// processor 2 gets it inside a 0xE1 relay frame, each under its own status line. The lines are
// compared by their first 11 characters, so progress shown behind them does no harm.
TEST_F(CommandsTest, EraseOfTwoProcessorsAndTheUnlockKeys) {
  ctx.deviceCode = 220;  // no scrambling: the relay frame of route 1 can be read back
  LoadPlain(0x73C4, [](std::size_t) { return 0; });
  boot.BootDeviceCode = 241;
  ASSERT_TRUE(boot.TwoBank());
  EXPECT_TRUE(boot.Erase());
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0], B({0x28, 0x45, 0x67, 0x01, 0x23}));
  EXPECT_EQ(commands[1], B({0x54, 0xCD, 0xEF, 0x89, 0xAB}));
  EXPECT_EQ(commands[2], Bytes{'k'});
  EXPECT_EQ(commands[3][0], 0xE1);  // the erase of the second processor, relayed
  EXPECT_EQ(status.Line(1).substr(0, 11), "Erasing 1/2");
  EXPECT_EQ(status.Line(2).substr(0, 11), "Erasing 2/2");
}

// One unlock is two 0xCC commands. The second call finds FlashUnlocked set and returns true
// without sending, and StartUpdate clears that state, so the third call sends two more, 4 in all.
TEST_F(CommandsTest, CcUnlockIsSentOncePerUpdate) {
  LoadPlain(0xD6C4, [](std::size_t) { return 0; });
  EXPECT_TRUE(boot.UnlockFlash());
  EXPECT_TRUE(boot.FlashUnlocked);
  EXPECT_TRUE(boot.UnlockFlash());
  EXPECT_EQ(CommandsStarting(0xCC).size(), 2u);
  boot.StartUpdate();
  EXPECT_TRUE(boot.UnlockFlash());
  EXPECT_EQ(CommandsStarting(0xCC).size(), 4u);
}

// An empty result means that the block needs no write, not that something failed. For kind 0x63C8
// that holds for a block of 0xFF, while STM8 kinds must send it. For block 20 the address is
// 0x8000 + 0xA00 = 0x8A00.
TEST_F(CommandsTest, AllFfBlockSkippedFor63C8AndSentForStm8) {
  LoadPlain(0x63C8, [](std::size_t) { return 0xFF; });
  EXPECT_FALSE(boot.BlockWriteMessage(5).has_value());
  LoadPlain(0x214B, [](std::size_t) { return 0xFF; });
  auto m = boot.BlockWriteMessage(20);
  ASSERT_TRUE(m);
  // STM8: E = 0x8000 + 20 * 128, high byte first.
  EXPECT_EQ(m->message.size(), 1u + 3u + 128u);
  EXPECT_EQ(m->message[1], 0x00);
  EXPECT_EQ(m->message[2], 0x8A);
  EXPECT_EQ(m->message[3], 0x00);
  EXPECT_EQ(m->message[4], 0xFF);
}

struct AddressCase {
  std::uint32_t rawKind;
  std::uint32_t block;
  Bytes address;
  std::uint8_t route;
};

// The address is normally block * 128 plus the base of the kind: block 0x201 gives 0x10080, sent
// low byte first as 80 00 01. Two rows leave this rule. STM8 block 1024 maps to 0x4000, and block
// 1986 of 0x143E44 is counted from block 1985, where the second processor begins, so it becomes
// 0x80 on route 1.
TEST_F(CommandsTest, BlockWriteAddressForms) {
  const AddressCase cases[] = {
      {0x63C8, 2, {0x00, 0x01, 0x00}, 0},       // 3-byte high first
      {0x1E004, 0x201, {0x80, 0x00, 0x01}, 0},  // 3-byte low first
      {0x8004, 3, {0x80, 0x01}, 0},             // 2-byte low first
      {0xE004, 1, {0x80, 0x10}, 0},             // with base 0x1000
      {0x7004, 0, {0x00, 0x80}, 0},             // with base 0x8000
      {0x2188B, 1024, {0x00, 0x40, 0x00}, 0},   // STM8 from block 1024
      {0x143E44, 1984, {0x03, 0xE0, 0x00}, 0},  // first processor
      {0x143E44, 1986, {0x00, 0x00, 0x80}, 1},  // second processor
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.rawKind);
    LoadPlain(c.rawKind, [](std::size_t) { return 0x01; });
    auto m = boot.BlockWriteMessage(c.block);
    ASSERT_TRUE(m);
    // The first byte is the command letter, so the address starts at index 1. Its length differs
    // by kind, and the 128 data bytes follow directly.
    EXPECT_EQ(Bytes(m->message.begin() + 1, m->message.begin() + 1 + c.address.size()), c.address);
    EXPECT_EQ(m->route, c.route);
    EXPECT_EQ(m->message.size(), 1 + c.address.size() + 128);
  }
}

TEST_F(CommandsTest, WriteBlocksSendsTheKindsRangeWithProgress) {
  // Only the bytes of block 7, offsets 896 to 1023, are 0xFF. The range has 193 blocks, so one
  // skipped block leaves 192 writes.
  LoadPlain(0x63C8, [](std::size_t i) { return i / 128 == 7 ? 0xFF : 0x00; });
  EXPECT_TRUE(boot.WriteBlocks());
  EXPECT_EQ(CommandsStarting('#').size(), 192u);  // blocks 0..192, block 7 left out
  EXPECT_EQ(status.Line(1).substr(0, 11), "Programming");
}

TEST_F(CommandsTest, MultiPartImageWritesThePartsDataAtBlockAddresses) {
  // Layout 0: part 1's data starts at image offset 0x400, 3 blocks.
  std::uint8_t* p = images.WorkImage.Reserve(0x800);
  std::fill(p, p + 0x800, 0xFF);
  // The length counts 4 bytes more than the working image holds, so 0x800 bytes of data go with
  // 0x804.
  images.ImageLength = 0x804;
  images.ImageKind = 2;
  images.RawKind.reset();
  p[firmware::kPartLayoutByte] = 0;
  firmware::PartHeader h;
  h.dataOffset = 0x400;
  // The end is exclusive: the part has blocks 0, 1 and 2.
  h.endBlock = 3;
  h.eraseList = {0x05, 0x06};
  ASSERT_TRUE(firmware::WritePartHeader(Work(), 1, h));
  // This is the first byte of the part's block 1. It must show up as the first data byte of that
  // message, while the address sent is 0x80, counted in blocks, and not the image offset 0x480.
  p[0x400 + 128] = 0x42;
  boot.PartIndex = 1;
  EXPECT_EQ(boot.WriteFirstBlock(), 0u);
  EXPECT_EQ(boot.WriteEndBlock(), 3u);
  auto m = boot.BlockWriteMessage(1);
  ASSERT_TRUE(m);  // kind 2 sends blocks of 0xFF too
  EXPECT_EQ(m->message[1], 0x00);
  EXPECT_EQ(m->message[2], 0x00);
  EXPECT_EQ(m->message[3], 0x80);
  EXPECT_EQ(m->message[4], 0x42);
  EXPECT_TRUE(boot.EraseCommand(0));
  // The erase command of a multi-part image carries the erase list from the part header behind its
  // letter.
  EXPECT_EQ(commands.back(), B({'k', 0x05, 0x06}));
}

// Each "." moves the progress by a step that depends on kind and route, out of 8192. Thirty dots
// give 384000 / 8192 = 46 percent for the first processor, 6000 / 8192 = 0 for the second and
// 117000 / 8192 = 14 for 0xD6C4, all rounded down. No "+" ever comes, so the check ends as not
// blank.
TEST_F(CommandsTest, TwoBankBlankCheckStepsByProcessor) {
  LoadPlain(0x143E44, [](std::size_t) { return 0; });
  boot.BootDeviceCode = 243;
  // Device 220 works without scrambling, which keeps the 0xE1 of the relayed check readable for
  // the script.
  ctx.deviceCode = 220;
  const Bytes dots(30, '.');
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] == 0x95 || c[0] == 0xE1) return dots;
    return Bytes{'+'};
  };
  struct Case {
    std::uint32_t rawKind;
    std::uint8_t route;
    int percent;
  };
  const Case cases[] = {
      {0x143E44, 0, 30 * 128 * 100 / 8192},
      {0x143E44, 1, 30 * 2 * 100 / 8192},
      {0xD6C4, 0, 30 * 39 * 100 / 8192},  // kinds up to 0x3FFC8 keep their own step
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rawKind);
    LoadPlain(c.rawKind, [](std::size_t) { return 0; });
    status.VTadd("Blank checking");
    EXPECT_EQ(boot.BlankCheckRoute(c.route), BlankResult::NotBlank);  // dots, then silence
    EXPECT_EQ(status.LastPercent(), c.percent);
  }
}

// The first "." changes how later bytes are judged, so the same "x" gives opposite results before
// and after it. NotBlank is an ordinary result: no stop is raised and the command goes out once.
TEST_F(CommandsTest, BlankCheckProgressAndResults) {
  struct Case {
    Bytes answer;
    BlankResult result;
  };
  const Case cases[] = {
      {{'.', '.', '+'}, BlankResult::Blank},
      {{'.', '-'}, BlankResult::NotBlank},
      {{'x'}, BlankResult::Blank},          // before the first "."
      {{'.', 'x'}, BlankResult::NotBlank},  // after a ".", only "+" or "-" end it
  };
  for (const Case& c : cases) {
    commands.clear();
    answer = [&](const Bytes& cmd) -> std::optional<Bytes> {
      if (cmd[0] == 0x95) return c.answer;
      return Bytes{'+'};
    };
    EXPECT_EQ(boot.BlankCheckRoute(0), c.result);
    EXPECT_FALSE(ex.StopFlag());
    EXPECT_EQ(CommandsStarting(0x95).size(), 1u);
  }
}

// With a silent device an acknowledged send would repeat 0xF4 and end in the question. One command
// and no box prove that this restart does not wait for a "+".
TEST_F(CommandsTest, RestartOfDevice43IsNotAcknowledged) {
  images.DeviceCode = 43;
  answer = [](const Bytes&) { return std::nullopt; };
  boot.Restart(0);
  EXPECT_EQ(commands, std::vector<Bytes>{Bytes{0xF4}});
  EXPECT_TRUE(ui.messages().empty());
}

// Only the eight bytes between the "REG" prefix and the last byte reach the callback, as
// upper-case hex without separators.
TEST_F(CommandsTest, OptionRegionNeedsThreeIdenticalAnswers) {
  const Bytes reg{'R', 'E', 'G', 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0, 0xAA};
  std::string seen;
  boot.onOptionRegion = [&](const std::string& hex) { seen = hex; };
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] == 0xDD) return reg;
    return Bytes{'+'};
  };
  EXPECT_TRUE(boot.ReadOptionRegion());
  EXPECT_EQ(CommandsStarting(0xDD).size(), 3u);
  EXPECT_EQ(seen, "01020304A0B0C0D0");
}

TEST_F(CommandsTest, ExpanderCheckNeedsThreeIdenticalSignedAnswers) {
  Bytes signed13(codes.expanderSignature.begin(), codes.expanderSignature.end());
  // The answer must be 13 bytes long, so the signature is filled up with 0x21 to that size.
  signed13.resize(13, 0x21);
  Bytes reply = signed13;
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c == Text("Y")) return reply;
    return Bytes{'+'};
  };
  EXPECT_TRUE(boot.CheckExpanderIsp());
  EXPECT_EQ(CommandsStarting('Y').size(), 3u);
  // Success also leaves a body waiting in frames. It is checked before the two failing calls
  // below.
  EXPECT_EQ(frames.PendingSBody(), ByteStr({'a', 0x00}));
  reply[0] ^= 0x01;  // another signature
  EXPECT_FALSE(boot.CheckExpanderIsp());
  reply = signed13;
  reply.pop_back();  // 12 bytes
  EXPECT_FALSE(boot.CheckExpanderIsp());
}

// Without repetition a short answer is returned as it is, 2 bytes of the 4 wanted, so the caller
// must check the length. With repetition the second query is short again and the third brings all
// 4 bytes.
TEST_F(CommandsTest, QueryAnswerCollectsTheLengthAndRepeatsWhenAsked) {
  int asked = 0;
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] != 0x77) return Bytes{'+'};
    return ++asked < 3 ? Bytes{1, 2} : Bytes{1, 2, 3, 4};
  };
  EXPECT_EQ(boot.QueryAnswer(ByteStr{0x77}, true, 4, 500, false), ByteStr({1, 2}));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(boot.QueryAnswer(ByteStr{0x77}, true, 4, 500, true), ByteStr({1, 2, 3, 4}));
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(ex.StopFlag());
}

// Having nothing to send counts as success. The kind decides the command, but the device can
// cancel it: 0x214B sends "2" for device 50 and nothing for device 38.
TEST_F(CommandsTest, CommandsAfterVerification) {
  struct Case {
    std::uint32_t rawKind;
    std::uint16_t device;
    std::vector<Bytes> sent;
  };
  const Case cases[] = {
      {0x214B, 50, {{'2'}}},
      {0x214B, 38, {}},
      {0x19CCB, 50, {{0xCC, 0x56, 0xAE}}},
      {0x20BE44, 50, {{0xCC, 0x23, 0x01, 0x67, 0x45, 0xAB, 0x89, 0xEF, 0xCD}}},
      {0x63C8, 50, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rawKind);
    LoadPlain(c.rawKind, [](std::size_t) { return 0; });
    images.DeviceCode = c.device;
    commands.clear();
    EXPECT_TRUE(boot.AfterVerification());
    EXPECT_EQ(commands, c.sent);
  }
}

}  // namespace
}  // namespace isp::isp_proto::test
