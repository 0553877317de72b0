/*
 * Drives LinkEncryption against an in-memory exchange: bytes queued in input play the device,
 * while frames and commands record what was sent. The fixture's crypto and exchange share one
 * Scrambler, so a recorded command shows the scramble state it left with. Time is virtual and
 * moves through PollStep and DiscardInput alone, which makes timeouts exact poll counts. Sealed
 * messages are checked by decrypting them again with the same key, and device messages are built
 * by DeviceMessage with the CRC taken before encryption.
 */
#include "link/link_encryption.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "link/checksums.hpp"
#include "link/frame_layer.hpp"
#include "link/link_crypto.hpp"

namespace isp::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The command exchange with a virtual millisecond clock: every PollStep
// advances 1 ms, counts Countdown down and raises StopFlag when it runs
// out. Commands are escaped (and so scrambled) as the real exchange does.
class FakeExchange : public CommandExchange {
 public:
  struct Command {
    Bytes payload;
    bool scrambled;
    // Taken before the payload is escaped, because escaping with scrambling on steps the state.
    std::uint32_t stateBefore;
    Bytes wire;
  };

  explicit FakeExchange(Scrambler& s) : scrambler_(s) {}

  std::deque<std::uint8_t> input;
  std::vector<Command> commands;
  std::vector<Bytes> frames;
  std::vector<std::uint16_t> discards;
  // Runs inside SendCommand, after the command is recorded; a test uses it to queue the device's
  // answer at the moment the command is out.
  std::function<void(const Command&)> onCommand;
  std::uint32_t now = 0x1234;
  bool stop = false;
  std::uint32_t countdown = 0;
  std::uint32_t polls = 0;

  void Feed(const Bytes& b) { input.insert(input.end(), b.begin(), b.end()); }

  void SendCommand(const ByteStr& payload, std::uint8_t route) override {
    EXPECT_EQ(route, 0);
    // The flag and the state are copied first: EscapedFrameBytes below runs the same scrambler and
    // would leave a later state here.
    Command c{Bytes(payload.begin(), payload.end()),
              scrambler_.ScrambleOn(),
              scrambler_.ScrambleState(),
              {}};
    c.wire = FrameLayer::EscapedFrameBytes(payload, scrambler_);
    commands.push_back(c);
    // The command is already in the list, so a callback that tests commands.size() == 1 answers
    // the first command and no other.
    if (onCommand) onCommand(commands.back());
  }
  void SendFrame(const ByteStr& payload, std::uint16_t delay) override {
    EXPECT_EQ(delay, 0);
    frames.emplace_back(payload.begin(), payload.end());
  }
  // Costs no time and leaves out untouched when input is empty; a waiting caller has to go through
  // PollStep for the clock to move.
  bool ReadAnswerByte(std::uint8_t& out) override {
    if (input.empty()) return false;
    out = input.front();
    input.pop_front();
    return true;
  }
  void PollStep() override {
    ++polls;
    ++now;
    // Zero means no countdown is running. An expired countdown is parked at 1 beside the raised
    // stop, so it does not look like an idle one. From 300, 299 polls bring it to 1 and the 300th
    // raises stop.
    if (countdown != 0) {
      countdown = countdown > 1 ? countdown - 1 : 0;
      if (countdown == 0) {
        countdown = 1;
        stop = true;
      }
    }
  }
  bool StopFlag() const override { return stop; }
  std::uint32_t Countdown() const override { return countdown; }
  void SetCountdown(std::uint32_t ms) override { countdown = ms; }
  // Records the time and moves the clock, but keeps the queued input and the countdown, so bytes
  // fed beforehand are still there afterwards.
  void DiscardInput(std::uint16_t ms) override {
    discards.push_back(ms);
    now += ms;
  }
  std::uint32_t TickCount() const override { return now; }

 private:
  Scrambler& scrambler_;
};

LinkProductData TestData() {
  LinkProductData d;
  for (std::size_t i = 0; i < 16; ++i) d.key[i] = static_cast<std::uint8_t>(0xA0 + i);
  d.scrambleAddend = 0x6B43A9B5;
  d.agreementState = 0x31415926;
  d.code109Message = {0x10, 0x9A, 0x55};
  return d;
}

class LinkEncryptionTest : public ::testing::Test {
 protected:
  // Members are built in this order, and crypto is given the four before it, so it has to stay
  // last; exchange likewise needs scrambler first.
  LinkProductData data = TestData();
  Scrambler scrambler{data.scrambleAddend};
  FakeExchange exchange{scrambler};
  // A fixed seed makes each run draw the same numbers.
  platform::SeededRandom random{7};
  LinkEncryption crypto{data, scrambler, exchange, random};

  // A message as the device sends it: three or more 0xFF, the length, the
  // encrypted body.
  Bytes DeviceMessage(std::string_view text, bool corrupt = false) {
    // The length counts the text alone, without the four leading bytes, the padding or the CRC.
    auto hi = static_cast<std::uint8_t>(text.size() >> 8);
    auto lo = static_cast<std::uint8_t>(text.size());
    // Four bytes stand ahead of the text. With the padding to 12 and the CRC the body has at least
    // 16 bytes: "hello" gives 4 + 5, three bytes of padding, then 4.
    Bytes body = {0x11, 0x22, 0x33, 0x44};
    for (char ch : text) body.push_back(static_cast<std::uint8_t>(ch));
    while (body.size() < 12) body.push_back(0x5A);
    // The CRC runs over the two length bytes and then the plain body, padding included, and is
    // appended high byte first.
    std::uint32_t crc = Crc32Step(Crc32Step(kCrc32Start, hi), lo);
    crc = Crc32Of(body, crc);
    for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<std::uint8_t>(crc >> s));
    // Flipped after the CRC and before encryption, so the message keeps its shape and fails on the
    // CRC alone. For "hello" this hits the 'e'.
    if (corrupt) body[5] ^= 0x01;
    EncryptBuffer(body, data.key);
    Bytes msg = {0xFF, 0xFF, 0xFF, 0xFF, hi, lo};
    for (std::uint8_t b : body) msg.push_back(b);
    return msg;
  }
};

TEST_F(LinkEncryptionTest, SendSealedOfThreeCharacters) {
  ASSERT_TRUE(crypto.SendSealed("abc"));
  ASSERT_EQ(exchange.frames.size(), 1u);
  const Bytes& f = exchange.frames[0];
  ASSERT_EQ(f.size(), 6u + 16);
  // The length 3 goes out high byte first with 0x80 set in the high byte, which marks a message of
  // the tool.
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x03}));

  Bytes body(f.begin() + 6, f.end());
  DecryptBuffer(body, data.key);
  EXPECT_EQ(Bytes(body.begin() + 4, body.begin() + 7), (Bytes{'a', 'b', 'c'}));
  // The CRC starts from the length bytes as sent, so 0x80 and not 0x00 goes in first; the 12 bytes
  // are the decrypted body up to the CRC.
  std::uint32_t crc =
      Crc32Of(std::span(body).first(12), Crc32Step(Crc32Step(kCrc32Start, 0x80), 0x03));
  EXPECT_EQ(Bytes(body.begin() + 12, body.end()),
            (Bytes{static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                   static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}));
}

TEST_F(LinkEncryptionTest, SendSealedBodySizes) {
  // A frame is 6 header bytes, the larger of 4 + text and 12, and 4 CRC bytes. Texts of 0 and 8
  // both give 22, 9 is the first to grow the frame, and 241 fills it to 255.
  struct Case {
    std::size_t text;
    std::size_t frame;
  } cases[] = {{0, 22}, {8, 6 + 4 + 8 + 4}, {9, 6 + 4 + 9 + 4}, {241, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    exchange.frames.clear();
    ASSERT_TRUE(crypto.SendSealed(std::string(c.text, 'x')));
    ASSERT_EQ(exchange.frames.size(), 1u);
    EXPECT_EQ(exchange.frames[0].size(), c.frame);
  }
  // A text whose message would not fit in one frame is refused.
  exchange.frames.clear();
  // 6 + 4 + 242 + 4 is 256, one byte over the largest frame.
  EXPECT_FALSE(crypto.SendSealed(std::string(242, 'x')));
  EXPECT_TRUE(exchange.frames.empty());
}

TEST_F(LinkEncryptionTest, ReceiveSealedFindsTheMessageAfterGarbage) {
  exchange.Feed({0x01, 0xFF, 0xFF, 0x02, 0xFF, 0xFF});  // two 0xFF then a break
  exchange.Feed(DeviceMessage("hello", true));          // bad CRC: searched again
  exchange.Feed({0xFF, 0xFF, 0xFF, 0x00, 0xF8});        // length 248: too long
  exchange.Feed(DeviceMessage("hello"));
  EXPECT_EQ(crypto.ReceiveSealed(), "hello");
}

TEST_F(LinkEncryptionTest, ReceiveSealedOfLongTexts) {
  // 7 needs one byte of padding, 8 fills the 12 bytes exactly, and 247 is the longest length
  // taken, as 248 is skipped in the test above.
  for (std::size_t n : {7u, 8u, 100u, 247u}) {
    SCOPED_TRACE(n);
    std::string text(n, 'q');
    // The first character differs from the rest, so a text read from the wrong offset would not
    // compare equal.
    text[0] = 'A';
    exchange.Feed(DeviceMessage(text));
    EXPECT_EQ(crypto.ReceiveSealed(), text);
  }
}

TEST_F(LinkEncryptionTest, ReceiveSealedTimesOutQuietly) {
  exchange.Feed({0xFF, 0xFF, 0xFF, 0x00, 0x03});  // a header, then silence
  EXPECT_EQ(crypto.ReceiveSealed(), "");
  EXPECT_FALSE(exchange.StopFlag());  // the wait ends at 200, before StopFlag
  // One poll is one millisecond of the countdown, so the count pins the length of the wait as well
  // as its outcome.
  EXPECT_EQ(exchange.polls, 1200u + 1);
}

TEST_F(LinkEncryptionTest, ReceiveSealedEndsOnStop) {
  // A complete message is waiting, yet a stop raised beforehand wins over it.
  exchange.stop = true;
  exchange.Feed(DeviceMessage("late"));
  EXPECT_EQ(crypto.ReceiveSealed(), "");
}

TEST_F(LinkEncryptionTest, ReceiveSealedIgnoresOurOwnMessages) {
  // Messages of the tool carry 0x80 in the length and are not answers.
  crypto.SendSealed("abc");
  // Read as a plain length, 0x80 0x03 would be 32771, far above the 247 a device message may have.
  for (std::uint8_t b : exchange.frames[0]) exchange.input.push_back(b);
  EXPECT_EQ(crypto.ReceiveSealed(), "");
}

constexpr std::uint8_t kPrompt = '>';

TEST_F(LinkEncryptionTest, KeyAgreement) {
  // All four bytes differ, so the DD CC BB expected below shows which bytes are sent and in what
  // order; the top byte AA is left out.
  scrambler.SetScrambleState(0xAABBCCDD);
  exchange.Feed({kPrompt, kPrompt, kPrompt, 'x'});  // a break restarts the count
  exchange.Feed(Bytes(8, kPrompt));
  const Bytes answer = {1, 2, 3, 4, 0x78, 0x56, 0x34, 0x12};
  exchange.onCommand = [&](const FakeExchange::Command&) {
    // Answering the second command too would leave eight stray bytes in the input.
    if (exchange.commands.size() == 1) exchange.Feed(answer);
  };

  ASSERT_TRUE(crypto.AgreeKey(kPrompt, 5000));
  ASSERT_EQ(exchange.discards.size(), 1u);
  EXPECT_GE(exchange.discards[0], 50);
  EXPECT_LE(exchange.discards[0], 99);

  ASSERT_EQ(exchange.commands.size(), 2u);
  const auto& hello = exchange.commands[0];
  // The tick's low byte, the old state's three low bytes, four prompts;
  // sent scrambled from the agreed initial state.
  EXPECT_EQ(Bytes(hello.payload.begin() + 1, hello.payload.end()),
            (Bytes{0xDD, 0xCC, 0xBB, kPrompt, kPrompt, kPrompt, kPrompt}));
  EXPECT_TRUE(hello.scrambled);
  EXPECT_EQ(hello.stateBefore, data.agreementState);

  // The new state from answer bytes 5..8, byte 8 most significant; the
  // eight prompts go out scrambled with it.
  const auto& prompts = exchange.commands[1];
  EXPECT_EQ(prompts.payload, Bytes(8, kPrompt));
  EXPECT_TRUE(prompts.scrambled);
  EXPECT_EQ(prompts.stateBefore, 0x12345678u);
  EXPECT_TRUE(scrambler.ScrambleOn());
}

TEST_F(LinkEncryptionTest, KeyAgreementMessageCarriesTheTickLowByte) {
  exchange.Feed(Bytes(8, kPrompt));
  std::uint32_t tickAtSend = 0;
  exchange.onCommand = [&](const FakeExchange::Command&) {
    if (exchange.commands.size() == 1) {
      // Sending does not move the clock, so this is still the tick the payload was built from if
      // no poll came between.
      tickAtSend = exchange.now;
      exchange.Feed(Bytes(8, 0));
    }
  };
  ASSERT_TRUE(crypto.AgreeKey(kPrompt, 0));
  EXPECT_EQ(exchange.commands[0].payload[0], tickAtSend & 0xFF);
}

TEST_F(LinkEncryptionTest, KeyAgreementStopsWithoutAnAnswer) {
  exchange.Feed(Bytes(8, kPrompt));
  exchange.onCommand = [&](const FakeExchange::Command&) { exchange.Feed({1, 2, 3}); };
  EXPECT_FALSE(crypto.AgreeKey(kPrompt, 0));
  // The exchange raises the flag only from a running countdown, so the wait for the answer has to
  // set its own although the limit passed in is 0.
  EXPECT_TRUE(exchange.StopFlag());
  EXPECT_EQ(exchange.commands.size(), 1u);  // the prompts are not sent
}

TEST_F(LinkEncryptionTest, KeyAgreementPromptWaitEndsThroughTheCountdown) {
  // One prompt short of the eight in a row that are needed. Reading them costs no poll, so the
  // whole limit of 300 is spent waiting.
  exchange.Feed(Bytes(7, kPrompt));
  EXPECT_FALSE(crypto.AgreeKey(kPrompt, 300));
  EXPECT_TRUE(exchange.commands.empty());
  EXPECT_EQ(exchange.polls, 300u);
}

TEST_F(LinkEncryptionTest, Code109SendsTheFixedMessageUnscrambled) {
  // Scrambling starts switched on with a known state, so the test can tell that the message goes
  // out plain and that the state is not stepped.
  scrambler.SetScrambleOn(true);
  scrambler.SetScrambleState(0x0BADF00D);
  // A single prompt is enough here, where AgreeKey wants eight in a row.
  exchange.Feed({'x', kPrompt});
  ASSERT_TRUE(crypto.AgreeKeyFixed(kPrompt, 1000));
  ASSERT_EQ(exchange.discards.size(), 1u);
  ASSERT_EQ(exchange.commands.size(), 1u);
  EXPECT_EQ(exchange.commands[0].payload, data.code109Message);
  EXPECT_FALSE(exchange.commands[0].scrambled);
  EXPECT_EQ(scrambler.ScrambleState(), 0x0BADF00Du);
}

}  // namespace
}  // namespace isp::link
