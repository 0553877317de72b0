/*
 * Runs the ISP-mode entry against a scripted device on a virtual clock and checks where it ends:
 * at the boot loader's readiness, or with a stop. Bytes the entry writes reach the fixture's
 * Heard, which fires the next scripted step; the reply waits in pending until Tick delivers it,
 * and is dropped if the port is then at another speed. A test sets the device code and the script
 * or hooks before it calls Run, and afterwards reads the step count, status words, port speeds and
 * written bytes. The sealed and query tests put their own write handler in place of Heard, while
 * replies still travel through pending. Loops that reuse one fixture reset the stop flag and the
 * display, and count time from the current clock, which runs on between cases.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "entry_fixture.hpp"
#include "link/link_crypto.hpp"

namespace isp::isp_proto::test {
namespace {

// A device's script from the running firmware to the boot loader's
// readiness answer, for one representative of each entry method.
struct EntryCase {
  const char* name;
  std::uint16_t code;
  // A function rather than a ready list, because the phrases and commands come from the fixture's
  // loaded codes, and no fixture exists yet when the static table is built.
  std::function<std::vector<DeviceStep>(const EntryFixture&)> script;
  // Runs after the script is built and just before the entry; an empty function is skipped.
  std::function<void(IspEntry&)> setup = {};
  // Further checks of the case, after the entry.
  std::function<void(const EntryFixture&)> check = {};
};

// Phrase at the entry speed, prompt at the boot-loader speed, readiness.
std::function<std::vector<DeviceStep>(const EntryFixture&)> PhraseScript(std::string family,
                                                                         std::uint32_t entryBaud,
                                                                         std::uint32_t bootBaud) {
  // Captures by value, since the returned function runs long after these parameters are gone. With
  // "p5", 19200 and 9600, the phrase counts only if written at 19200, and the prompt falls due 30
  // ms later, so the entry must have moved the port to 9600 by then or the prompt is lost.
  return [=](const EntryFixture& f) {
    return std::vector<DeviceStep>{{f.Phrase(family), entryBaud, f.Prompt(), bootBaud},
                                   f.ReadyStep(bootBaud)};
  };
}

// The agreement as the boot loader plays it: eight prompts, then its half
// of the key for the tool's message, a prompt after the tool's closing
// prompts, then the readiness answer.
std::vector<DeviceStep> AgreementSteps(const EntryFixture& f, std::uint32_t baud) {
  // The parentheses matter: braces would make a two-byte vector holding 8 and the prompt.
  Bytes prompts(8, f.codes.readyPrompt);
  // With an empty trigger, no speed and no time, a step fires on the next write whatever its
  // bytes, so the steps follow the number of writes, not their content. Callers normally tie step
  // 0 to a phrase or a time, or fire it themselves; otherwise the entry's first write would set
  // off the prompts.
  return {{{}, 0, prompts, baud},
          {{}, 0, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, baud},
          {{}, 0, f.Prompt(), baud},
          {{}, 0, Join(Bytes{'z'}, ToBytes(f.codes.readyTexts[0])), baud}};
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << "code " << c.code << " (" << c.name << ")";
}

// "code5_pass_phrase_speed_change": the device code and the case's name.
std::string CaseName(const ::testing::TestParamInfo<EntryCase>& info) {
  // gtest accepts only letters, digits and underscores here and needs unique names. The "code5_"
  // prefix helps with both, and it keeps the string non-empty, so back() below is valid from the
  // start.
  std::string out = "code" + std::to_string(info.param.code) + "_";
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    // In "phrase, speed" the comma adds an underscore and the blank after it adds nothing, because
    // the last character is already one. The cast is needed because isalnum is undefined for
    // negative char values.
    const char ch = *p;
    if (std::isalnum(static_cast<unsigned char>(ch)))
      out += ch;
    else if (out.back() != '_')
      out += '_';
  }
  // A name ending in punctuation, or an empty one, would leave an underscore at the end.
  if (out.back() == '_') out.pop_back();
  return out;
}

// gtest builds a new fixture for each table row, so a case starts with its own clock, port and
// step counter and needs none of the resets the looping tests make.
class EntryMethods : public EntryFixture, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryMethods, ReachBootLoaderReadiness) {
  const EntryCase& c = GetParam();
  SetDevice(c.code);
  script = c.script(*this);
  if (c.setup) c.setup(entry);
  EXPECT_TRUE(entry.Run()) << c.name;
  EXPECT_FALSE(ex.StopFlag());
  // A true result alone would not show that the dialogue took the expected path; the count shows
  // that each scripted step was triggered, in order.
  EXPECT_EQ(step, script.size()) << "device steps reached";
  EXPECT_EQ(entry.ExitCode, IspEntry::kEntryExitCode);
  // Only the first two characters are compared, because an address scan ends with a word such as
  // "ok #3".
  EXPECT_EQ(status.StatusWord().substr(0, 2), "ok");
  if (c.check) c.check(*this);
}

// The rows are positional: name, code, script, setup, check. A row with a check but no setup needs
// an empty {} between them, or the check would be taken for the setup.
const EntryCase kCases[] = {
    {"pass phrase, speed change", 5, PhraseScript("p5", 19200, 9600)},
    {"pass phrase, tester suffix", 17, PhraseScript("tester", 57600, 57600)},
    {"pass phrase, first of two variants", 1, PhraseScript("p1", 4800, 4800)},
    {"pass phrase, random second phrase", 6,
     [](const EntryFixture& f) {
       // Joined by hand because Phrase() takes phrase and suffix from one family name, while this
       // entry pairs the p6_alt phrase with the p6 suffix. The row's setup puts EntryRandom at 1
       // to reach that pair.
       Bytes entry = Join(ToBytes(f.codes.Phrase("p6_alt")), ToBytes(f.codes.Suffix("p6")));
       return std::vector<DeviceStep>{{entry, 4800, f.Prompt(), 4800}, f.ReadyStep(4800)};
     },
     [](IspEntry& e) { e.EntryRandom = 1; }},
    {"speed search answers at 4800", 3,
     [](const EntryFixture& f) {
       // What the search writes at speeds other than 4800 is thrown away by Heard, so no earlier
       // try can trigger the prompt, not even by leaving part of the phrase behind.
       return std::vector<DeviceStep>{{f.Phrase("p3"), 4800, f.Prompt(), 28800},
                                      f.ReadyStep(28800)};
     }},
    {"challenge",
     7,
     [](const EntryFixture& f) {
       // The challenge is as long as the request and counts 0x11, 0x22, 0x33 and so on, so that
       // bytes mixed up or left out change the reply. The expected reply comes from the same
       // loaded rule the entry is given: the case checks that the rule is applied to what was
       // received, not the rule's own values.
       const ByteStr& req = f.codes.Command("p7_request");
       ByteStr challenge;
       for (std::size_t i = 0; i < req.size(); ++i)
         challenge.push_back(static_cast<std::uint8_t>(0x11 * (i + 1)));
       return std::vector<DeviceStep>{
           {ToBytes(req), 4800, ToBytes(challenge), 4800},
           {ToBytes(f.codes.code7Rule.Apply(challenge)), 4800, f.Prompt(), 9600},
           f.ReadyStep(9600)};
     },
     {},
     // The entry left the module at the speed "Increase RS speed" would set.
     [](const EntryFixture& f) { EXPECT_EQ(f.entry.LineSpeedValue, 0xFFD9); }},
    {"fixed command without wake-up", 10,
     [](const EntryFixture& f) {
       return std::vector<DeviceStep>{{ToBytes(f.codes.Command("p10")), 9600, f.Prompt(), 19200},
                                      f.ReadyStep(19200)};
     }},
    {"modem reset", 11,
     [](const EntryFixture& f) {
       // Firing a step clears the heard bytes, so one "ate0" cannot satisfy both silent steps: the
       // command has to be written twice before the phrase is listened for.
       return std::vector<DeviceStep>{{ToBytes(std::string("ate0\r")), 9600, {}, 0},
                                      {ToBytes(std::string("ate0\r")), 9600, {}, 0},
                                      {f.Phrase("p11"), 9600, f.Prompt(), 9600},
                                      f.ReadyStep(9600)};
     }},
    {"three tries, third answered", 19,
     [](const EntryFixture& f) {
       // The same trigger three times over: each written phrase uses up one step, the first two
       // stay unanswered, and the third brings the prompt. An entry that gave up after two tries
       // would leave the step count at 2 instead of 4.
       return std::vector<DeviceStep>{{f.Phrase("p19"), 4800, {}, 0},
                                      {f.Phrase("p19"), 4800, {}, 0},
                                      {f.Phrase("p19"), 4800, f.Prompt(), 4800},
                                      f.ReadyStep(4800)};
     }},
    {"through SendCommand", 34, PhraseScript("p34", 19200, 19200)},
    {"byte by byte", 46, PhraseScript("p46", 38400, 9600)},
    {"pass phrase or key: pass phrase", 63, PhraseScript("k63", 115200, 115200)},
    {"service entry", 2,
     [](const EntryFixture& f) {
       // The last value is a time, so the step is fired by the clock at 90 s and not by a write.
       // With a delay of 0 the prompt is delivered in the same Tick, provided the port is open at
       // 38400.
       DeviceStep prompt{{}, 0, f.Prompt(), 38400, 0, 90000};
       return std::vector<DeviceStep>{prompt, f.ReadyStep(38400)};
     }},
    {"multi-attempt with even parity", 92,
     [](const EntryFixture& f) {
       return std::vector<DeviceStep>{{f.Phrase("m92"), 19200, f.Prompt(), 19200, 300},
                                      f.ReadyStep(19200)};
     }},
    {"multi-attempt, suffix only", 102, PhraseScript("m102", 115200, 115200)},
    {"module entry at 9600", 12,
     [](const EntryFixture& f) {
       // Module entry tries 19200 before 9600, as the six-attempt test further down shows.
       // Listening only at 9600 leaves the first attempt unanswered and makes the second one
       // succeed.
       Bytes entry = Join(ToBytes(f.codes.Phrase("g")), ToBytes(f.codes.Suffix("g_9600")));
       return std::vector<DeviceStep>{{entry, 9600, f.Prompt(), 9600}, f.ReadyStep(9600)};
     }},
    {"module entry with the speed byte", 29,
     [](const EntryFixture& f) {
       // A single byte 3 follows the phrase in place of a suffix, and the prompt arrives at 19200
       // although the phrase went out at 9600, so the port has 200 ms to change speed.
       Bytes entry = Join(ToBytes(f.codes.Phrase("g_speed")), Bytes{3});
       return std::vector<DeviceStep>{{entry, 9600, f.Prompt(), 19200, 200}, f.ReadyStep(19200)};
     }},
    {"key agreement", 26,
     [](const EntryFixture& f) {
       // The trigger holds the eight prompts back until the k26 phrase has been heard; the later
       // steps then answer one write each.
       auto steps = AgreementSteps(f, 115200);
       steps[0].trigger = f.Phrase("k26");
       return steps;
     }},
    {"combined: key agreement at 4800", 81,
     [](const EntryFixture& f) {
       // Here the device starts by itself: step 0 fires at 2000 ms, and writes made before that
       // advance nothing.
       auto steps = AgreementSteps(f, 4800);
       steps[0].atMs = 2000;
       return steps;
     }},
    {"fixed command, boot loader announces itself", 116,
     [](const EntryFixture& f) {
       // Built without the readiness request and then given the command as trigger, so the
       // readiness text answers the command directly and this single step is the whole dialogue.
       DeviceStep s = f.ReadyStep(115200, false);
       s.trigger = ToBytes(f.codes.Command("fix116"));
       return std::vector<DeviceStep>{s};
     }},
    {"fixed command then 0xFF", 50,
     [](const EntryFixture& f) {
       return std::vector<DeviceStep>{{ToBytes(f.codes.Command("fix50")), 115200, {}, 0},
                                      f.ReadyStep(115200)};
     }},
    {"alternating speeds", 135,
     [](const EntryFixture& f) {
       return std::vector<DeviceStep>{{f.Phrase("alt135"), 115200, f.Prompt(), 115200},
                                      f.ReadyStep(115200)};
     }},
    {"port opened only", 117,
     [](const EntryFixture& f) { return std::vector<DeviceStep>{f.ReadyStep(115200)}; }},
    {"no entry dialogue", 280,
     [](const EntryFixture& f) { return std::vector<DeviceStep>{f.ReadyStep(115200)}; }},
    // The scan starts at TargetAddress (0 here) and finds the module at 2;
    // its boot loader then sends the prompt by itself at its own speed.
    {"address scan", 16,
     [](const EntryFixture& f) {
       // Answer and prompt are queued at the same moment, due after 20 ms and 100 ms. That leaves
       // the entry about 80 ms to recognise the answer and move from 4800 to 28800 before the
       // prompt would be lost.
       Bytes probe = Join(Bytes{2}, ToBytes(f.codes.scanCodes.at("s16")));
       Bytes answer = Join(Bytes{2}, ToBytes(f.codes.scanAnswers.at("s16")));
       return std::vector<DeviceStep>{
           {probe, 4800, answer, 4800, 20}, Then(f.Prompt(), 28800, 100), f.ReadyStep(28800)};
     }},
    // The hex-text boot loader speaks its own frames both ways, the
    // readiness request and text included.
    {"hex-text boot loader",
     24,
     [](const EntryFixture& f) {
       // Both directions need wrapping: the request travels as hex digits, so its raw bytes would
       // not be found in what the port receives. The noise in front of the readiness text is
       // wrapped too and so arrives as part of the payload.
       DeviceStep ready = f.ReadyStep(57600);
       ready.trigger = HexTextFrame(ready.trigger, true);
       ready.reply = HexTextFrame(ready.reply, false);
       return std::vector<DeviceStep>{{HexTextFrame(ToBytes(f.codes.Command("hex24")), true), 57600,
                                       HexTextFrame(Bytes{0x12, 0xAB}, false), 57600},
                                      ready};
     },
     {},
     [](const EntryFixture& f) {
       // "sent" is a passing status word that is gone by the end of the entry; only the history
       // Tick collects in words still shows it.
       EXPECT_NE(std::find(f.words.begin(), f.words.end(), "sent"), f.words.end());
       EXPECT_TRUE(f.HasLine("recd = 12 AB =")) << ::testing::PrintToString(f.Lines());
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, EntryMethods, ::testing::ValuesIn(kCases), CaseName);

// The encrypted entry of the panel group: the running firmware takes two
// sealed requests at 19200, answering the first with a sealed message of
// its own; then its boot loader agrees the key at 115200.
class SealedEntryTest : public EntryFixture {
 protected:
  // The text of a sealed message as the tool sends it (header FF FF FF FF,
  // 0x80 and the length), checked against its CRC; nullopt otherwise.
  std::optional<std::string> OpenSealed(const Bytes& w) const {
    // The size is tested first so that the six header bytes can be indexed. Other writes, such as
    // a wake-up, give nullopt, and the firmware side then ignores them.
    if (w.size() < 6 || w[0] != 0xFF || w[1] != 0xFF || w[2] != 0xFF || w[3] != 0xFF ||
        w[4] != 0x80)
      return std::nullopt;
    const std::size_t n = w[5];
    // Four lead bytes and the text, padded to at least 12, then a four-byte CRC. A text of 5 gives
    // max(9, 12) + 4 = 16, so 22 bytes with the header; a text of 20 gives 24 + 4 = 28, so 34. Any
    // other size is refused, which also means a request has to arrive in a single write.
    const std::size_t bodySize = std::max<std::size_t>(4 + n, 12) + 4;
    if (w.size() != 6 + bodySize) return std::nullopt;
    Bytes body(w.begin() + 6, w.end());
    link::DecryptBuffer(body, linkData.key);
    std::uint32_t got = 0;
    for (std::size_t i = bodySize - 4; i < bodySize; ++i) got = (got << 8) | body[i];
    // The CRC starts over the 0x80 and the length byte, which travel unencrypted, and goes on over
    // the decrypted body, so a changed length is noticed as well.
    const std::uint32_t start = link::Crc32Step(link::Crc32Step(link::kCrc32Start, 0x80), w[5]);
    if (link::Crc32Of(std::span(body).first(bodySize - 4), start) != got) return std::nullopt;
    // Skips the four lead bytes; taking n characters leaves out the padding.
    return std::string(body.begin() + 4, body.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  }

  // A sealed message as the device sends it (high length byte without 0x80).
  Bytes DeviceMessage(std::string_view text) const {
    // The length has to fit in this one byte, since the high byte of the header is fixed at 0: at
    // most 255 characters.
    const auto lo = static_cast<std::uint8_t>(text.size());
    Bytes body{0x21, 0x43, 0x65, 0x87};
    body.insert(body.end(), text.begin(), text.end());
    while (body.size() < 12) body.push_back(0x5A);
    // Taken over the padded plain body, so it must come before the CRC bytes are appended and
    // before the encryption. "ENTRY OK" fills 4 + 8 = 12 bytes and needs no padding; with the CRC
    // that makes 16, and with the five header bytes 21.
    const std::uint32_t crc =
        link::Crc32Of(body, link::Crc32Step(link::Crc32Step(link::kCrc32Start, 0x00), lo));
    // High byte first, the order in which OpenSealed puts the value together again.
    for (int sh = 24; sh >= 0; sh -= 8) body.push_back(static_cast<std::uint8_t>(crc >> sh));
    link::EncryptBuffer(body, linkData.key);
    return Join(Bytes{0xFF, 0xFF, 0xFF, 0x00, lo}, body);
  }

  // The firmware's side: sealed requests at 19200 go to `requests`; the
  // first is answered when `answer` is set; after the second the boot
  // loader starts and the agreement script runs.
  void PlayFirmware(bool answer) {
    // Takes the place of the fixture's handler and works in two phases. Until two requests have
    // been opened, writes at 19200 are examined here and kept away from Heard; after that each
    // write goes to Heard and drives the agreement script.
    port->onWrite = [this, answer](std::span<const std::uint8_t> bytes) {
      if (port->settings.baud == 19200 && requests.size() < 2) {
        std::optional<std::string> text = OpenSealed(Bytes(bytes.begin(), bytes.end()));
        if (!text) return;
        requests.push_back(*text);
        if (requests.size() == 1 && answer)
          pending.push_back({clock.NowMs() + 40, DeviceMessage("ENTRY OK"), 19200});
        if (requests.size() == 2) {
          // The script is installed only now, so that nothing written during the request phase can
          // use up its steps.
          script = AgreementSteps(*this, 115200);
          // The boot loader's prompts begin once it has started.
          script[0].delayMs = 400;
          step = 0;
          // Fired by hand, because the boot loader starts as a result of the second request and
          // not of a further write. The prompts fall due 400 ms later at 115200, and the port must
          // have changed speed by then.
          Fire();
        }
        return;
      }
      Heard(bytes);
    };
  }

  // The opened texts in order of arrival; their number also tells PlayFirmware which phase it is
  // in.
  std::vector<std::string> requests;
};

TEST_F(SealedEntryTest, TwoSealedRequestsThenTheKeyIsAgreed) {
  SetDevice(147);
  PlayFirmware(true);
  ASSERT_TRUE(entry.Run());
  EXPECT_EQ(requests, (std::vector<std::string>{std::string(codes.Phrase("sealed_1").view()),
                                                std::string(codes.Phrase("sealed_2").view())}));
  // Both numbers are 0 until the second request installs the script, so this check has meaning
  // only together with the comparison of the requests above.
  EXPECT_EQ(step, script.size()) << "agreement and readiness reached";
  EXPECT_TRUE(scrambler.ScrambleOn());
  EXPECT_EQ(Configs().back().substr(0, 13), "config 115200");
  EXPECT_EQ(status.StatusWord(), "ok");
}

// With no answer the entry must stop by itself: one request only, and the port still at 19200, so
// the agreement was never begun.
TEST_F(SealedEntryTest, FirmwareThatDoesNotAnswerStopsBeforeTheSecondRequest) {
  SetDevice(147);
  PlayFirmware(false);
  EXPECT_FALSE(entry.Run());
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(Configs().back().substr(0, 12), "config 19200");
}

// The boot-loader query families: the boot loader (still busy, or not yet
// restarted) is asked for its identification until it answers; the framed
// families answer in their own frames.
struct QueryCase {
  const char* name;
  // Used twice: it selects the device, and the simulated boot loader reports it as the boot code
  // in its identification.
  std::uint16_t code;
  std::function<Bytes(const Bytes&)> frame;  // the answer as it travels
  const char* reset;                         // the family's reset command; "" none
  const char* line;                          // shown while waiting; "" none
};

class QueryEntryTest : public EntryFixture {
 protected:
  // The boot loader answers the identification query "Y" from answerFrom on.
  void PlayBootLoader(const QueryCase& c, std::uint64_t answerFrom) {
    // The case is captured by copy because the handler outlives the call, and one test passes a
    // temporary. Since Heard is bypassed, script and step play no part, and heard grows until a
    // test clears it.
    port->onWrite = [this, c, answerFrom](std::span<const std::uint8_t> bytes) {
      heard.insert(heard.end(), bytes.begin(), bytes.end());
      if (std::find(bytes.begin(), bytes.end(), 'Y') != bytes.end()) {
        ++queries;
        // Queries before answerFrom are counted but left unanswered. For code 208 the plain answer
        // is nine bytes: 'L', "1.20", 0x00 0xD0, variant 0 and the byte sum 0xDD; the case's frame
        // function then wraps it.
        if (clock.NowMs() >= answerFrom)
          pending.push_back({clock.NowMs() + 20, c.frame(IdentL("1.20", c.code, 0)), 115200});
      }
    };
  }
  int queries = 0;
};

TEST_F(QueryEntryTest, AsksUntilTheBootLoaderAnswers) {
  const QueryCase cases[] = {
      {"query and reset", 179, [](const Bytes& b) { return b; }, "reset179", ""},
      {"query of the FF-led family", 208, [](const Bytes& b) { return FfLedAnswer(b); }, "",
       "Waiting for end of programming"},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetDevice(c.code);
    ex.ClearStop();
    status.VTclear();
    heard.clear();
    queries = 0;
    // Counted from the current time because the second case starts with the clock where the first
    // one left it.
    const std::uint64_t answerFrom = clock.NowMs() + 2500;
    PlayBootLoader(c, answerFrom);
    ASSERT_TRUE(entry.Run());
    EXPECT_GE(clock.NowMs(), answerFrom);
    EXPECT_GT(queries, 1) << "asked again while unanswered";
    EXPECT_EQ(status.StatusWord(), "ok");
    if (*c.line != '\0') {
      EXPECT_TRUE(HasLine(c.line));
    }
    // heard holds everything written during this case, so its absence here means the request was
    // never sent.
    const Bytes request = ToBytes(codes.readyRequest);
    EXPECT_EQ(std::search(heard.begin(), heard.end(), request.begin(), request.end()), heard.end())
        << "no readiness request to a framed boot loader";
    if (*c.reset != '\0') {
      const Bytes reset = ToBytes(codes.Command(c.reset));
      auto at = std::search(heard.begin(), heard.end(), reset.begin(), reset.end());
      // Must be an assertion that ends the test: with the reset missing, the search below would
      // start at the end, find no 'Y' and pass.
      ASSERT_NE(at, heard.end()) << "reset command";
      EXPECT_EQ(std::find(at, heard.end(), 'Y'), heard.end()) << "reset after the last query";
    }
  }
}

TEST_F(QueryEntryTest, StopEndsTheQueries) {
  SetDevice(208);
  // The clock never gets to this time, so the queries are counted and none is answered.
  PlayBootLoader({"silent", 208, [](const Bytes& b) { return FfLedAnswer(b); }, "", ""},
                 UINT64_MAX);
  // Called from Tick on the virtual clock, so the stop comes at 60 s. The flag test keeps the
  // command from being given again while the entry winds down.
  onMessages = [this] {
    if (clock.NowMs() >= 60000 && !ex.StopFlag()) ex.StopCommand();
  };
  EXPECT_FALSE(entry.Run());
  EXPECT_TRUE(ex.UserStopped());
  EXPECT_GT(queries, 10);
  EXPECT_NE(status.StatusWord(), "ok");
}

TEST_F(EntryFixture, AddressScanShowsEachAddressUntilOneAnswers) {
  SetDevice(14);
  frames.SetTargetAddress(255);
  Bytes probe = Join(Bytes{3}, ToBytes(codes.scanCodes.at("s14")));
  // The stray 0x42 ahead of the address checks that the answer is found behind noise.
  Bytes answer = Join(Bytes{0x42, 3}, ToBytes(codes.scanAnswers.at("s14")));
  script = {{probe, 4800, answer, 4800, 20}, Then(Prompt(), 57600, 100), ReadyStep(57600)};
  ASSERT_TRUE(entry.Run());
  EXPECT_EQ(frames.TargetAddress(), 3);
  std::vector<std::string> scan;
  // words records each change of the status word. The final "ok #3" does not begin with '#', so
  // only the addresses shown during the scan are left.
  for (const std::string& w : words)
    if (!w.empty() && w[0] == '#') scan.push_back(w);
  EXPECT_EQ(scan, (std::vector<std::string>{"#0", "#1", "#2", "#3"}));
  EXPECT_EQ(status.StatusWord(), "ok #3");
}

TEST_F(EntryFixture, AddressScanAcknowledgesAStrangerAndListensAgain) {
  SetDevice(14);
  frames.SetTargetAddress(255);
  const Bytes probe = Join(Bytes{1}, ToBytes(codes.scanCodes.at("s14")));
  const Bytes answer = Join(Bytes{1}, ToBytes(codes.scanAnswers.at("s14")));
  // Another module answers first; after the acknowledgement ours does.
  const Bytes stranger = Join(Bytes{1}, ToBytes(std::string("XYZ")));
  // The acknowledgement, address and '!', is itself a trigger: the right answer is sent only if
  // the entry acknowledged the stranger.
  script = {{probe, 4800, stranger, 4800, 20},
            {Bytes{1, '!'}, 4800, answer, 4800, 20},
            Then(Prompt(), 57600, 100),
            ReadyStep(57600)};
  ASSERT_TRUE(entry.Run());
  EXPECT_EQ(frames.TargetAddress(), 1);
  EXPECT_EQ(status.StatusWord(), "ok #1");
  // Address 1 was probed once: the module was listened to again, not asked again.
  const Bytes all = port->Written();
  int probes = 0;
  // Moves on by one byte after each match, so a repeated probe would be counted wherever it stood
  // in the written bytes.
  for (auto it = all.begin();
       (it = std::search(it, all.end(), probe.begin(), probe.end())) != all.end(); ++it)
    ++probes;
  EXPECT_EQ(probes, 1);
}

TEST_F(EntryFixture, AddressScanAlternatesTheTwoCodesOfCode15) {
  SetDevice(15);
  frames.SetTargetAddress(255);
  // Address 0 gets the first code, address 1 the second; the module at 1
  // knows only the second.
  const Bytes first = Join(Bytes{0}, ToBytes(codes.scanCodes.at("s15")));
  const Bytes second = Join(Bytes{1}, ToBytes(codes.scanCodes.at("s15_alt")));
  const Bytes answer = Join(Bytes{1}, ToBytes(codes.scanAnswers.at("s15_alt")));
  script = {{second, 4800, answer, 4800, 20}, Then(Prompt(), 57600, 100), ReadyStep(57600)};
  ASSERT_TRUE(entry.Run());
  const Bytes all = port->Written();
  EXPECT_NE(std::search(all.begin(), all.end(), first.begin(), first.end()), all.end());
  EXPECT_EQ(frames.TargetAddress(), 1);
  EXPECT_EQ(status.StatusWord(), "ok #1");
}

TEST_F(EntryFixture, AddressScanWithoutAnswerStops) {
  SetDevice(59);
  frames.SetTargetAddress(255);
  EXPECT_FALSE(entry.Run());
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_EQ(words.back(), "#15");
}

// The first step is tied to the clock at 600000 ms, so the entry has to outlast ten virtual
// minutes. Nothing may be written meanwhile, which the comparison with the bare readiness request
// proves.
TEST_F(EntryFixture, RestartModeSendsNothingAndWaitsWithoutTimeOut) {
  SetDevice(5);
  entry.RestartMode = true;
  // The user restarts the device ten minutes later.
  script = {{{}, 0, Prompt(), 9600, 0, 600000}, ReadyStep(9600)};
  ASSERT_TRUE(entry.Run());
  EXPECT_GE(clock.NowMs(), 600000u);
  // Only the readiness request went out.
  EXPECT_EQ(port->Written(), ToBytes(codes.readyRequest));
  EXPECT_TRUE(HasLine("Waiting for ISP mode"));
}

TEST_F(EntryFixture, RestartModeWaitEndsWithStop) {
  SetDevice(5);
  entry.RestartMode = true;
  onMessages = [this] {
    if (clock.NowMs() >= 300000 && !ex.StopFlag()) ex.StopCommand();
  };
  EXPECT_FALSE(entry.Run());
  EXPECT_TRUE(port->Written().empty());
  EXPECT_TRUE(ex.UserStopped());
}

// The USB-serial adapter is pulled out while the entry waits for the user
// to restart the device: the wait ends by itself, as a failed entry.
TEST_F(EntryFixture, RestartWaitEndsWhenThePortVanishes) {
  struct Case {
    const char* name;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"multi-attempt family", 102},
      {"pass-phrase family", 5},
      {"boot-loader query family", 208},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The adapter is back for the next case.
    rs.RSdone();
    // Undoes the Vanish of the previous case; without it the next entry would begin without a
    // port.
    port->listed = true;
    port->gone = false;
    ex.ClearStop();
    status.VTclear();
    SetDevice(c.code);
    entry.RestartMode = true;
    // The port goes 90 s into the wait, counted from this case's start. The guard 600 s later
    // gives a user's stop, so the UserStopped check tells an entry that ended by itself from one
    // that had to be rescued.
    const std::uint64_t vanishAt = clock.NowMs() + 90000;
    bool vanished = false;
    onMessages = [&] {
      if (!vanished && clock.NowMs() >= vanishAt) {
        port->Vanish();
        vanished = true;
      }
      // Only a wait that ignores the vanished port would get here.
      if (clock.NowMs() >= vanishAt + 600000 && !ex.StopFlag()) ex.StopCommand();
    };
    EXPECT_FALSE(entry.Run());
    EXPECT_TRUE(vanished);
    EXPECT_FALSE(ex.UserStopped());
    EXPECT_TRUE(ex.StopFlag());
    EXPECT_EQ(entry.ExitCode, IspEntry::kEntryExitCode);
    EXPECT_LT(clock.NowMs(), vanishAt + 2000) << "ends promptly after the port went away";
    EXPECT_GE(clock.NowMs(), vanishAt);
    EXPECT_EQ(status.StatusWord(), "port gone");
  }
}

TEST_F(EntryFixture, MultiAttemptMovesToSecondSpeedAfter1600Ms) {
  SetDevice(49);
  std::uint64_t firstSentAt = 0;
  std::uint64_t secondOpenAt = 0;
  onMessages = [this, &firstSentAt] {
    // Zero stands for "not seen yet", so only the first sighting is kept. The time is taken in a
    // Tick after the write, not at the write itself.
    if (firstSentAt == 0 && port->settings.baud == 4800 && !port->writes.empty())
      firstSentAt = clock.NowMs();
  };
  const Bytes second = Join(ToBytes(codes.Phrase("m49")), ToBytes(codes.Suffix("m49_2")));
  script = {{second, 19200, Prompt(), 19200}, ReadyStep(19200)};
  // Replaces the fixture's handler, so it must pass the bytes on to Heard or the script would
  // never advance. The time is that of the first write at 19200, which is why the window below
  // allows for more than the bare 1600 ms.
  port->onWrite = [this, &secondOpenAt](std::span<const std::uint8_t> b) {
    if (secondOpenAt == 0 && port->settings.baud == 19200) secondOpenAt = clock.NowMs();
    Heard(b);
  };
  ASSERT_TRUE(entry.Run());
  EXPECT_EQ(Configs().back().substr(0, 12), "config 19200");
  // 1600 ms of waiting for the prompt, plus the next attempt's discard.
  EXPECT_GE(secondOpenAt - firstSentAt, 1600u);
  EXPECT_LT(secondOpenAt - firstSentAt, 2300u);
}

TEST_F(EntryFixture, ModuleEntryGivesUpAfterSixthAttempt) {
  SetDevice(12);
  EXPECT_FALSE(entry.Run());
  EXPECT_TRUE(ex.StopFlag());
  std::vector<std::string> configs = Configs();
  // The start at 115200, then six attempts.
  ASSERT_EQ(configs.size(), 7u);
  EXPECT_EQ(configs[1].substr(0, 12), "config 19200");
  // The speeds go round in threes, 19200, 9600, 4800, which puts 4800 at both the third and the
  // sixth attempt.
  EXPECT_EQ(configs[2].substr(0, 11), "config 9600");
  EXPECT_EQ(configs[3].substr(0, 11), "config 4800");
  EXPECT_EQ(configs[6].substr(0, 11), "config 4800");
  // Each attempt sent its wake-up.
  Bytes all = port->Written();
  const Bytes wake(7, 0xFF);
  int wakes = 0;
  // Steps over a whole match: moving by one byte would count a run longer than seven 0xFF more
  // than once. A match is seven bytes long, so the step cannot pass the end.
  for (auto it = all.begin();
       (it = std::search(it, all.end(), wake.begin(), wake.end())) != all.end(); it += 7)
    ++wakes;
  EXPECT_EQ(wakes, 6);
}

TEST_F(EntryFixture, ReadinessWithoutTextStops) {
  SetDevice(5);
  // The prompt arrives properly and only the readiness text is wrong, so the failure comes from
  // the readiness check and not from the wait for the prompt.
  script = {{Phrase("p5"), 19200, Prompt(), 9600},
            {ToBytes(codes.readyRequest), 0, ToBytes(std::string("garbage!!")), 9600}};
  EXPECT_FALSE(entry.Run());
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_NE(status.StatusWord(), "ok");
}

TEST_F(EntryFixture, NoPromptStopsPassPhraseEntry) {
  SetDevice(9);
  EXPECT_FALSE(entry.Run());
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_EQ(entry.ExitCode, IspEntry::kEntryExitCode);
  EXPECT_TRUE(HasLine("Starting ISP mode"));
}

TEST_F(EntryFixture, Code87AsksToUnplugAndPlugTheCable) {
  SetDevice(87);
  script = {{ToBytes(codes.Command("fix43")), 115200, {}, 0}};
  std::uint64_t goneAt = 0;
  onMessages = [this, &goneAt] {
    // Step 1 means the fix43 command has been heard, so the cable is not pulled before the device
    // was told to restart.
    if (step == 1 && goneAt == 0 && HasLine("Unplug the USB cable")) {
      port->Vanish();
      goneAt = clock.NowMs();
    }
    // The search is case-sensitive: "Unplug the USB cable" does not contain "Plug" with a capital,
    // so this waits for the second instruction. The text falls due 900 ms after the port is back
    // and is lost unless the entry has reopened it at 115200 by then.
    if (goneAt != 0 && HasLine("Plug the USB cable") && !port->listed) {
      port->listed = true;
      // The boot loader announces itself on the returned port.
      pending.push_back({clock.NowMs() + 900, ToBytes(codes.readyTexts[0]), 115200});
    }
  };
  ASSERT_TRUE(entry.Run());
  const auto lines = Lines();
  auto has = [&](std::size_t i, const std::string& text, const std::string& word) {
    return i < lines.size() && lines[i].find(text) != std::string::npos &&
           lines[i].find(word) != std::string::npos;
  };
  // Ends the test before size() - 2 could wrap around on a short list.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(has(lines.size() - 2, "Unplug the USB cable", "ok"));
  EXPECT_TRUE(has(lines.size() - 1, "Plug the USB cable", "ok"));
  // No readiness request on this family.
  EXPECT_EQ(port->Written(), ToBytes(codes.Command("fix43")));
}

TEST_F(EntryFixture, PanelAndUsbRoutesAreHooks) {
  SetDevice(159);
  EXPECT_FALSE(entry.Run()) << "no panel route wired";
  ex.ClearStop();
  bool called = false;
  // The same code fails without this hook and succeeds with it; the stop left by the failed run is
  // cleared in between.
  entry.panelRoute = [&] { called = true; };
  // Code 159 speaks byte-sum frames: the readiness text comes back in one.
  DeviceStep ready = ReadyStep(38400);
  // Only the reply is wrapped. The trigger can stay as it is, because Heard finds it anywhere
  // within the written bytes.
  ready.reply = ByteSumAnswer(ready.reply);
  script = {ready};
  EXPECT_TRUE(entry.Run());
  EXPECT_TRUE(called);

  SetDevice(41);
  ctx.serialChosen = 0;
  ex.ClearStop();
  EXPECT_FALSE(entry.Run()) << "no USB entry wired";
  ex.ClearStop();
  entry.usbEntry = [&] { called = true; };
  EXPECT_TRUE(entry.Run());
}

TEST(EntryTable, InstructionsByDevice) {
  EXPECT_EQ(
      EntryInstructions(51, false, true, ""),
      (std::vector<std::string>{"Power off and next power on the device", "Starting ISP mode"}));
  EXPECT_EQ(EntryInstructions(4, false, true, "")[0],
            "Enter service mode and run service function 244");
  // The text in the last argument becomes the only instruction for this code.
  EXPECT_EQ(EntryInstructions(39, false, true, "GSM"), (std::vector<std::string>{"GSM"}));
  EXPECT_EQ(EntryInstructions(200, true, true, ""), std::vector<std::string>{});
  EXPECT_EQ(EntryInstructions(170, true, true, "")[0], "Power off and next power on the device");
  EXPECT_EQ(EntryInstructions(5, true, true, "")[0], "Waiting for ISP mode");
  EXPECT_EQ(EntryInstructions(5, true, false, "")[0], "Restarting");
}

TEST(EntryTable, RowsByCode) {
  EXPECT_EQ(EntryRowFor(147).method, EntryMethod::SealedEntry);
  // 30199 and 199 share their last digits but have rows of their own, so a code must not be
  // shortened before the lookup.
  EXPECT_EQ(EntryRowFor(30199).method, EntryMethod::Combined);
  EXPECT_EQ(EntryRowFor(199).method, EntryMethod::PanelRoute);
  EXPECT_EQ(EntryRowFor(259).method, EntryMethod::KeyAgreement);
  EXPECT_EQ(EntryRowFor(280).method, EntryMethod::None);
}

TEST(EntryCodesLoad, MissingFamilyCodeIsNamed) {
  ProductData pd = ProductData::Embedded();
  std::string text = pd.text();
  const std::string key = "\"p5\": \"";
  auto at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  // Exchanges the four characters "p5", quotes included, for a key of the same length, so the text
  // stays well formed and the only thing wrong is the missing entry.
  text.replace(at, 4, "\"pX\"");
  ProductData broken = ProductData::FromText(text, "broken.json");
  try {
    EntryCodes::Load(broken);
    FAIL() << "expected ProductDataError";
  } catch (const ProductDataError& e) {
    // The message must give the full path of the missing entry, so that whoever edits the product
    // data can find it.
    EXPECT_NE(std::string(e.what()).find("entry.phrases.p5"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace isp::isp_proto::test
