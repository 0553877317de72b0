/*
 * Drives the frame layer over a scripted serial port and compares the bytes written for a payload,
 * and the answer bytes recovered from input, with fixed expectations. ctx.deviceCode selects the
 * frame kind, so it is set before a send or a read. Outgoing payloads pass through SendFrame or
 * SendEscaped and end as write events in the port. Incoming bytes are gathered by ReadAnswerByte
 * until a frame is complete and passes its checks; its answer bytes are then queued and handed out
 * one per call. Tests that try several codes clear the events or build a new layer.
 */
#include "link/frame_layer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fake_serial.hpp"
#include "link/checksums.hpp"

namespace isp::link {
namespace {

using test::Bytes;
using test::FakeSerial;

// Copies the characters without a terminating zero, which matters because 0x00 starts a frame in
// the hex text and CRC-32 kinds.
Bytes Text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

ByteStr Str(const Bytes& b) {
  ByteStr s;
  s.Append(b);
  return s;
}

// The first argument is a copy, so the caller's vector is not extended; use the returned value.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FrameLayerTest : public ::testing::Test {
 protected:
  // Serial devices unless a test says otherwise.
  FrameLayerTest() { ctx.serialChosen = 1; }

  // Feeds bytes through ReadAnswerByte and collects every answer byte until
  // the port and the queue are empty.
  Bytes Receive(const Bytes& bytes) {
    port.Feed(bytes);
    Bytes out;
    std::uint8_t b;
    // A false return means only that no answer byte is ready: a call may just add one byte to a
    // partial frame. The first loop therefore watches the port, not the return value, and the
    // second drains what the last complete frame left queued.
    while (!port.input.empty())
      if (frames.ReadAnswerByte(b)) out.push_back(b);
    while (frames.ReadAnswerByte(b)) out.push_back(b);
    return out;
  }

  // Declared before frames because members are constructed in this order and the layer is built
  // from these three. It keeps working on them, so a test can change ctx or feed port afterwards.
  LinkContext ctx;
  FakeSerial port;
  UsbInputBuffer usb;
  FrameLayer frames{ctx, port, usb};
};

// ---------------------------------------------------------------- sending

struct SendCase {
  // One row gives the device code, target address and payload; frame is the complete write
  // expected, with markers and checksum.
  const char* name;
  std::uint16_t code;
  std::uint16_t target;
  Bytes payload;
  Bytes frame;
};

// Addressed258 traced: target 258 is 0x0102, and length 02 counts 0xFF and the payload byte.
// Adding each byte and rotating left gives 0x26B0, 0x4D64, 0x9ACC, 0x3797 and at last 0x6FB0, sent
// high byte first. ByteSum ends with the plain sum of all bytes before it: FF+FF+05+04+81+41+42 =
// 0x30B, so 0B. For STaggedHighAddress, 200 is 0xC8: its low seven bits go out as 0x48, and the
// byte before the payload is 0xFF instead of 0x7F.
TEST_F(FrameLayerTest, FramesOfEveryKind) {
  const SendCase cases[] = {
      // Checksum 0x1357 rotated over 01 02 02 FF 41.
      {"Addressed258", 193, 258, {0x41}, {0xFF, 0xFF, 0x01, 0x02, 0x02, 0xFF, 0x41, 0x6F, 0xB0}},
      {"HexTextOneZero",
       24,
       0,
       {0x00},
       Cat({0x00}, Text("FLW00100"
                        "90X"))},
      // A route-2 command for the CRC-32 family: 0xFF, 0xE2, 0xFF, payload.
      {"Crc32Route2",
       166,
       0,
       {0xFF, 0xE2, 0xFF, 'Y'},
       {0x00, 0x04, 0xFF, 0xE2, 0xFF, 0x59, 0x23, 0xD6, 0x4B, 0xE5}},
      {"ByteSum", 159, 5, {0x41, 0x42}, {0xFF, 0xFF, 0x05, 0x04, 0x81, 0x41, 0x42, 0x0B}},
      {"ByteSumAddressAbove255",
       159,
       300,
       {0x41, 0x42},
       {0xFF, 0xFF, 0x00, 0x04, 0x81, 0x41, 0x42, 0x06}},
      {"STagged",
       190,
       3,
       {0x51},
       {0xFF, 0x53, 0x03, 0x0D, 0x00, 0x04, 0x80, 0x00, 0x1B, 0x9C, 0x7F, 0x51, 0x57, 0xE1}},
      {"STaggedHighAddress",
       190,
       200,
       {0x51},
       {0xFF, 0x53, 0x48, 0x0D, 0x00, 0x04, 0x80, 0x00, 0x1B, 0x9C, 0xFF, 0x51, 0x51, 0x73}},
      {"FfLed", 208, 7, {0x51}, {0xFF, 0xFF, 0x00, 0x00, 0x02, 0xFF, 0x51, 0x6F, 0x90}},
      {"RawForOtherDevices", 26, 0, {0x41, 0x00, 0x42}, {0x41, 0x00, 0x42}},
      {"RelayEnvelope94",
       94,
       0,
       {0x10, 0x20},
       {'K', 'Q', 0x00, 0x05, 0x01, 0x10, 0x20, 0xFF, 0x77}},
      {"RelayEnvelope129",
       129,
       0,
       {0x10, 0x20},
       {'K', 'Q', 0x00, 0x05, 0x03, 0x10, 0x20, 0xFF, 0x67}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port is shared by the rows, so earlier writes must go before the events are counted.
    port.events.clear();
    ctx.deviceCode = c.code;
    frames.SetTargetAddress(c.target);
    frames.SendFrame(Str(c.payload), 0);
    ASSERT_EQ(port.events.size(), 1u);  // one write
    EXPECT_EQ(port.events[0].written, c.frame);
  }
}

// Code 95 would otherwise get a relay envelope of type 0x03, seven bytes longer than the payload.
TEST_F(FrameLayerTest, DirectConnectionSendsWithoutTheEnvelope) {
  ctx.deviceCode = 95;
  ctx.directConnection = true;
  frames.SendFrame(Str({0x10, 0x20}), 0);
  EXPECT_EQ(port.Sent(), (Bytes{0x10, 0x20}));
}

// With the option clear, 199 in the group is an Escaped device, and SendFrame writes its payload
// bare. With the option set it is Addressed. The same layer serves both halves, so the settings
// have to be looked at again on each send.
TEST_F(FrameLayerTest, Code199FollowsTheRs485Option) {
  ctx.deviceCode = 199;
  ctx.rs485Group = true;
  ctx.rs485Option = false;
  frames.SendFrame(Str({0x41}), 0);
  EXPECT_EQ(port.Sent(), (Bytes{0x41}));

  port.events.clear();
  ctx.rs485Option = true;
  frames.SetTargetAddress(258);
  frames.SendFrame(Str({0x41}), 0);
  EXPECT_EQ(port.Sent(), (Bytes{0xFF, 0xFF, 0x01, 0x02, 0x02, 0xFF, 0x41, 0x6F, 0xB0}));
}

// The body 01 02 stands in for 80 00 1B 9C 7F and the payload 51, so the length byte falls from
// 0x0D to 0x09; it counts from 0x53 to the end. The send uses the body up, or it would replace the
// next command as well.
TEST_F(FrameLayerTest, PendingSBodyReplacesHeaderAndPayloadOnce) {
  ctx.deviceCode = 217;
  frames.SetTargetAddress(3);
  frames.SetPendingSBody(Str({0x01, 0x02}));
  frames.SendFrame(Str({0x51}), 0);
  EXPECT_EQ(port.Sent(), (Bytes{0xFF, 0x53, 0x03, 0x09, 0x00, 0x04, 0x01, 0x02, 0x48, 0x83}));
  EXPECT_TRUE(frames.PendingSBody().empty());

  port.events.clear();
  frames.SendFrame(Str({0x51}), 0);
  EXPECT_EQ(port.Sent()[6], 0x80);  // the normal header again
}

// The frame is split before its last byte: AB is written, input is discarded for 200 ms, then C
// follows. Bytes that came in before the frame was complete are thus not taken for its answer. AB
// has to be flushed before the discard, or FakeSerial would record one joined write.
TEST_F(FrameLayerTest, LastByteDelayWritesTheLastByteAfterDiscardingInput) {
  ctx.deviceCode = 26;
  frames.SendFrame(Str(Text("ABC")), 200);
  ASSERT_EQ(port.events.size(), 3u);
  EXPECT_EQ(port.events[0].written, Text("AB"));
  EXPECT_EQ(port.events[1].clearMs, 200);
  EXPECT_EQ(port.events[2].written, Text("C"));
}

// The delay is again 200, but neither kind is split, so the single event is a write and no discard
// is recorded.
TEST_F(FrameLayerTest, HexTextAndEnvelopeIgnoreTheDelay) {
  for (std::uint16_t code : {24, 94}) {
    SCOPED_TRACE(code);
    port.events.clear();
    ctx.deviceCode = code;
    frames.SendFrame(Str(Text("AB")), 200);
    ASSERT_EQ(port.events.size(), 1u);
    EXPECT_EQ(port.events[0].clearMs, 0);
  }
}

// Code 190 adds 13 bytes, so 250 payload bytes would make 263 and the frame is cut to 255. Hex
// text uses two digits for a byte: 4 opening bytes, 3 length digits, 400 data digits, 2 check
// digits and the closing X make 410, and nothing is cut.
TEST_F(FrameLayerTest, LongFramesAreCutTo255ButHexTextIsNot) {
  Bytes payload(250, 0x11);
  ctx.deviceCode = 190;
  frames.SendFrame(Str(payload), 0);
  EXPECT_EQ(port.Sent().size(), 255u);

  port.events.clear();
  ctx.deviceCode = 86;
  frames.SendFrame(Str(Bytes(200, 0xAB)), 0);
  Bytes sent = port.Sent();
  ASSERT_EQ(sent.size(), 4u + 3 + 400 + 2 + 1);
  EXPECT_EQ(sent.back(), 'X');
}

// A framed send has to empty three places: the partial frame, its byte count and the answer queue.
// Otherwise the 0x33 still queued here would be read as the reply to the new command.
TEST_F(FrameLayerTest, FramedSendThrowsStaleAnswersAway) {
  ctx.deviceCode = 208;
  // A complete answer of three bytes: the read that completes it hands out
  // the first; the next read takes in the start of another frame and hands
  // out the second; the third stays queued.
  port.Feed({0xFF, 0xFF, 0x00, 0x00, 0x05, 0xFF, 0x05, 0x11, 0x22, 0x33, 0x79, 0xF9, 0x00});
  // The loop stops with the final 0x00 still in the port. Its twelfth read completes the frame and
  // sets b, which is why b is checked only afterwards.
  std::uint8_t b = 0;
  while (port.input.size() > 1) frames.ReadAnswerByte(b);
  EXPECT_EQ(b, 0x11);
  ASSERT_TRUE(frames.ReadAnswerByte(b));
  EXPECT_EQ(b, 0x22);
  EXPECT_EQ(frames.RxFrame().size(), 1u);
  EXPECT_EQ(frames.RxByteCount(), 13);

  frames.SendFrame(Str({0x51}), 0);
  EXPECT_TRUE(frames.RxFrame().empty());
  EXPECT_EQ(frames.RxByteCount(), 0);
  EXPECT_FALSE(frames.ReadAnswerByte(b));
}

// A raw send leaves the receive side alone: 0x42 was waiting before the send and still comes out
// ahead of 0x43.
TEST_F(FrameLayerTest, UnframedSendKeepsQueuedAnswers) {
  ctx.deviceCode = 26;
  port.Feed({0x41, 0x42});
  std::uint8_t b;
  ASSERT_TRUE(frames.ReadAnswerByte(b));  // 0x41 read, nothing left queued
  port.Feed({0x43});
  frames.SendFrame(Str({0x01}), 0);
  ASSERT_TRUE(frames.ReadAnswerByte(b));
  EXPECT_EQ(b, 0x42);
}

// --------------------------------------------------------- escaped frames

struct EscapedCase {
  const char* name;
  Bytes payload;
  Bytes frame;
};

// A frame is three zeros, the length, the payload, c1, c2 and the end mark 00 69. A zero between
// start and end mark is followed by 0x55, so it cannot be taken for the end mark. This covers the
// length (row Empty) and the pair as well: payload 1F gives c1 = 00, sent as 00 55, and payload 01
// gives c2 = 00, whose 00 55 stands right before 00 69.
TEST(EscapedFrame, LayoutAndZeroEscapes) {
  const EscapedCase cases[] = {
      {"Empty", {}, {0x00, 0x00, 0x00, 0x00, 0x55, 0x6B, 0xA4, 0x00, 0x69}},
      {"ZeroInPayload", {0x00}, {0x00, 0x00, 0x00, 0x01, 0x00, 0x55, 0xE1, 0x02, 0x00, 0x69}},
      {"ZeroC1", {0x1F}, {0x00, 0x00, 0x00, 0x01, 0x1F, 0x00, 0x55, 0x3C, 0x00, 0x69}},
      {"ZeroC2", {0x01}, {0x00, 0x00, 0x00, 0x01, 0x01, 0xE2, 0x00, 0x55, 0x00, 0x69}},
      {"TwoBytes", {0x41, 0x42}, {0x00, 0x00, 0x00, 0x02, 0x41, 0x42, 0x93, 0x25, 0x00, 0x69}},
  };
  // The constructor value is not the state, which is still 0 after all the rows.
  Scrambler off(0x12345678);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrameLayer::EscapedFrameBytes(Str(c.payload), off), c.frame);
  }
  EXPECT_EQ(off.ScrambleState(), 0u);  // scrambling off: the state does not move
}

// The boot loader's side of a scrambled escaped frame: unescape, undo the
// scrambler with its own copy of the state and check the pair.
struct Peer {
  Scrambler s;
  // Works backwards through the sender's steps: strip start and end mark, drop the escapes, then
  // unscramble. Escapes must go first, because the sender scrambles before it escapes and a
  // scrambled byte may itself be zero.
  Bytes Decode(const Bytes& frame) {
    Bytes plain;
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 3), (Bytes{0, 0, 0}));
    EXPECT_EQ(Bytes(frame.end() - 2, frame.end()), (Bytes{0x00, 'i'}));
    Bytes data;
    // Starts at the length byte and stops before the two-byte end mark. The second ++i steps over
    // the 0x55, so it never reaches data.
    for (std::size_t i = 3; i + 2 < frame.size(); ++i) {
      data.push_back(frame[i]);
      if (frame[i] == 0x00) {
        EXPECT_EQ(frame[i + 1], 'U');
        ++i;
      }
    }
    // data holds the length, n payload bytes, c1 and c2, hence n + 3. The unscrambling loop starts
    // at 1 to leave the length as it is.
    std::uint8_t n = data[0];
    EXPECT_EQ(data.size(), n + 3u);
    for (std::size_t i = 1; i < data.size(); ++i) {
      // Undoes the four scrambling steps last to first, with byte arithmetic modulo 256. With
      // state 0xC0FFEE11, a plain 00 is scrambled as 00^11 = 11, +EE = FF, ^FF = 00, +C0 = C0.
      // Going back, C0-C0 = 00, ^FF = FF, -EE = 11, ^11 = 00. The state must be read before
      // ScrambleByte moves it on.
      std::uint32_t st = s.ScrambleState();
      auto t = static_cast<std::uint8_t>(data[i] - (st >> 24));
      t ^= static_cast<std::uint8_t>(st >> 16);
      t = static_cast<std::uint8_t>(t - (st >> 8));
      t ^= static_cast<std::uint8_t>(st);
      // Does two jobs: it proves that the recovered byte scrambles to the received one, and it
      // advances this side's state. Without the call the next byte would be decoded with an old
      // state.
      EXPECT_EQ(s.ScrambleByte(t), data[i]);
      plain.push_back(t);
    }
    // The pair is computed over the length and the plain payload, so it can be checked only after
    // unscrambling.
    Pair p = PairStep(kPairStart, n);
    for (std::size_t i = 0; i < n; ++i) p = PairStep(p, plain[i]);
    EXPECT_EQ(plain[n], p.c1);
    EXPECT_EQ(plain[n + 1], p.c2);
    return Bytes(plain.begin(), plain.begin() + n);
  }
};

// Both sides need the same constructor value, the same state and scrambling switched on. The state
// carries over between frames: each round scrambles 42 bytes, 40 of payload and 2 of the pair, and
// one step too many or too few on either side would spoil the following rounds.
TEST(EscapedFrame, ScrambledPayloadAndPairDecodeAtThePeer) {
  Scrambler ours(0x9E3779B9);
  ours.SetScrambleState(0xC0FFEE11);
  ours.SetScrambleOn(true);
  Peer peer{Scrambler(0x9E3779B9)};
  peer.s.SetScrambleState(0xC0FFEE11);
  peer.s.SetScrambleOn(true);

  Bytes payload;
  for (int i = 0; i < 40; ++i) payload.push_back(static_cast<std::uint8_t>(i * 7));
  for (int round = 0; round < 3; ++round) {  // the states stay in step
    Bytes frame = FrameLayer::EscapedFrameBytes(Str(payload), ours);
    EXPECT_EQ(frame[3], payload.size());  // the length is never scrambled
    EXPECT_EQ(peer.Decode(frame), payload);
    EXPECT_EQ(peer.s.ScrambleState(), ours.ScrambleState());
  }
}

// The 3 start bytes, the length, 510 payload bytes, the pair and the end mark come to at least 518
// bytes, more than two pieces of 250 can hold. The pieces are first collected directly, then
// compared with what SendEscaped writes.
TEST_F(FrameLayerTest, LongEscapedFramesGoOutInPieces) {
  Scrambler off(0);
  Bytes payload(255, 0x00);  // every byte doubles
  Bytes whole = FrameLayer::EscapedFrameBytes(Str(payload), off);
  std::vector<Bytes> pieces;
  // The callback copies each piece because it gets only a reference, which need not stay valid
  // after the call.
  FrameLayer::BuildEscapedFrame(Str(payload), off,
                                [&](const ByteStr& p) { pieces.emplace_back(p.begin(), p.end()); });
  ASSERT_EQ(pieces.size(), 3u);
  Bytes joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 < pieces.size()) {
      EXPECT_GT(pieces[i].size(), 248u);
    }
    EXPECT_LE(pieces[i].size(), 250u);
    joined = Cat(joined, pieces[i]);
  }
  EXPECT_EQ(joined, whole);

  ctx.deviceCode = 26;
  frames.SendEscaped(Str(payload), off);
  ASSERT_EQ(port.events.size(), 3u);
  EXPECT_EQ(port.Sent(), whole);

  // Behind a relay module every piece travels in its own envelope.
  port.events.clear();
  ctx.deviceCode = 94;
  frames.SendEscaped(Str(payload), off);
  ASSERT_EQ(port.events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The envelope adds K, Q, two length bytes, the type and two closing bytes, so a 250-byte
    // piece becomes a 257-byte write.
    EXPECT_EQ(port.events[i].written.size(), pieces[i].size() + 7);
    EXPECT_EQ(port.events[i].written[0], 'K');
  }
}

// -------------------------------------------------------------- receiving

struct ReceiveCase {
  // answers is empty where the frame must be dropped. A status of -1 skips the status check.
  const char* name;
  std::uint16_t code;
  Bytes input;
  Bytes answers;
  int status = -1;  // expected AnswerStatus, or -1
};

// The three good answers carry the data 11 22. The bytes before it are stripped, and in the FfLed
// answer the 05 becomes the AnswerStatus.
const Bytes kAddressedAnswer = {0xFF, 0xFF, 0x00, 0x05, 0x04, 0xFF, 0xEE, 0x11, 0x22, 0xC5, 0x31};
// The last byte is the sum of all the others modulo 256: FF+FF+05+05+81+EE+11+22 = 0x3AA, so AA.
const Bytes kByteSumAnswer = {0xFF, 0xFF, 0x05, 0x05, 0x81, 0xEE, 0x11, 0x22, 0xAA};
const Bytes kFfLedAnswer = {0xFF, 0xFF, 0x00, 0x00, 0x04, 0xFF, 0x05, 0x11, 0x22, 0xBC, 0xA9};

// The rows put garbage, extra 0xFF bytes or a damaged frame before a good one, or break one rule
// at a time. AddressedByte6NotFf, AddressedLengthBelow3 and FfLedByte4NotFf carry a matching
// checksum, so only the marker or length test can reject them. STagged data is changed by its tag:
// 0x59 puts V in front of the data, 0x57 adds 0xFF behind it, and 0x5A yields the data alone.
TEST_F(FrameLayerTest, DecodersResynchroniseAndDropBadFrames) {
  const ReceiveCase cases[] = {
      {"Addressed", 200, kAddressedAnswer, {0x11, 0x22}},
      {"AddressedThreeLeadingFf", 200, Cat({0xFF}, kAddressedAnswer), {0x11, 0x22}},
      {"AddressedGarbageFirst", 200, Cat({0x12, 0xFF, 0x34}, kAddressedAnswer), {0x11, 0x22}},
      {"AddressedBadSumThenGood",
       200,
       Cat({0xFF, 0xFF, 0x00, 0x05, 0x04, 0xFF, 0xEE, 0x11, 0x22, 0xC5, 0x30}, kAddressedAnswer),
       {0x11, 0x22}},
      {"AddressedByte6NotFf",
       200,
       {0xFF, 0xFF, 0x00, 0x05, 0x04, 0xFE, 0xEE, 0x11, 0x22, 0xC5, 0x21},
       {}},
      {"AddressedLengthBelow3", 200, {0xFF, 0xFF, 0x00, 0x05, 0x02, 0xFF, 0xEE, 0x71, 0x1A}, {}},
      {"Code189AnswersRaw", 189, {0xFF, 0x01, 0x00}, {0xFF, 0x01, 0x00}},
      {"ByteSum", 159, kByteSumAnswer, {0x11, 0x22}},
      {"ByteSumThreeLeadingFf", 159, Cat({0xFF}, kByteSumAnswer), {0x11, 0x22}},
      {"ByteSumBadSum", 159, {0xFF, 0xFF, 0x05, 0x05, 0x81, 0xEE, 0x11, 0x22, 0xAB}, {}},
      {"STaggedAcknowledge", 190, {0x53, 0x83, 0x08, 0x00, 0x05, 0x40, 0xBA, 0x71}, {'+'}},
      {"STaggedRefusal", 190, {0x53, 0x83, 0x09, 0x00, 0x05, 0x41, 0x07, 0x31, 0x3D}, {'-'}},
      {"STaggedError",
       190,
       {0x53, 0x83, 0x0A, 0x00, 0x05, 0x45, 0x01, 0x02, 0x3A, 0x4E},
       {0x45, 0x01, 0x02}},
      {"STaggedDataY",
       190,
       {0x53, 0x83, 0x0F, 0x00, 0x05, 0x90, 0x00, 0x1B, 0x9C, 0x7F, 0x59, 0x01, 0x02, 0xC6, 0x6F},
       {'V', 0x01, 0x02}},
      {"STaggedDataW",
       190,
       {0x53, 0x83, 0x0F, 0x00, 0x05, 0x90, 0x00, 0x1B, 0x9C, 0x7F, 0x57, 0x01, 0x02, 0xC7, 0x74},
       {0x01, 0x02, 0xFF}},
      {"STaggedDataOther",
       190,
       {0x53, 0x83, 0x0F, 0x00, 0x05, 0x90, 0x00, 0x1B, 0x9C, 0x7F, 0x5A, 0x01, 0x02, 0x96, 0x36},
       {0x01, 0x02}},
      {"STaggedUnknownBody", 190, {0x53, 0x83, 0x09, 0x00, 0x05, 0x33, 0x44, 0xAD, 0x2B}, {}},
      {"STaggedBadCrc", 190, {0x53, 0x83, 0x08, 0x00, 0x05, 0x40, 0xBA, 0x72}, {}},
      {"STaggedGarbageFirst",
       190,
       {'x', 'S', 0x03, 0x53, 0x83, 0x08, 0x00, 0x05, 0x40, 0xBA, 0x71},
       {'+'}},
      {"FfLedAcknowledge", 208, {0xFF, 0xFF, 0x00, 0x00, 0x02, 0xFF, 0x06, 0x6E, 0xFA}, {'+'}},
      {"FfLedStatusAndData", 208, kFfLedAnswer, {0x11, 0x22}, 0x05},
      {"FfLedLeadingFfs", 208, Cat({0xFF, 0xFF, 0xFF}, kFfLedAnswer), {0x11, 0x22}, 0x05},
      {"FfLedByte4NotFf", 208, {0xFF, 0xFF, 0x00, 0x00, 0x02, 0xFE, 0x06, 0x6E, 0xF6}, {}},
      {"FfLedBadSum", 208, {0xFF, 0xFF, 0x00, 0x00, 0x02, 0xFF, 0x06, 0x6E, 0xFB}, {}},
      {"HexText", 24, Cat({0x33, 0x00}, Text("fl002AB0127X")), {0xAB, 0x01}},
      {"HexTextBadSum", 24, Cat({0x00}, Text("fl002AB0128X")), {}},
      {"HexTextLowerCaseDigit", 24, Cat({0x00}, Text("fl002aB0127X")), {}},
      {"HexTextWrongLength", 24, Cat({0x00}, Text("fl003AB0127X")), {}},
      {"HexTextUpperCaseTag", 24, Cat({0x00}, Text("FL002AB0127X")), {}},
      {"RawDevice", 26, {0x00, 0x41, 0xFF}, {0x00, 0x41, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own context, port and layer, so bytes left by one row cannot join the next
    // row's frame.
    LinkContext fresh;
    fresh.serialChosen = 1;
    fresh.deviceCode = c.code;
    FakeSerial serial;
    FrameLayer layer(fresh, serial, usb);
    serial.Feed(c.input);
    Bytes out;
    std::uint8_t b;
    // One read for each input byte, plus four to drain the queue; no row expects more than three
    // answer bytes. A fixed count also ends when a decoder gets stuck.
    for (std::size_t i = 0; i < c.input.size() + 4; ++i)
      if (layer.ReadAnswerByte(b)) out.push_back(b);
    EXPECT_EQ(out, c.answers);
    if (c.status >= 0) {
      EXPECT_EQ(layer.AnswerStatus(), c.status);
    }
    // Hex text is left out because it is gathered in a buffer of its own, counted by HexRxCount.
    // For the framed kinds a rejected frame must leave nothing behind.
    if (ReceiveKind(c.code) != FrameKind::HexText && ReceiveKind(c.code) != FrameKind::Raw) {
      EXPECT_TRUE(layer.RxFrame().empty());
    }
  }
}

struct Crc32Case {
  const char* name;
  bool expectFf;
  std::uint8_t route;
  bool orbitex2;
  Bytes input;
  Bytes answers;
  int status;
};

// The length counts the bytes between itself and the four CRC bytes. In dataFf it is 04 for FF 05
// 11 22: the marker FF is removed, 05 becomes the status and 11 22 the data. A body of one byte,
// as in ackFf, yields + instead. Route 1 expects FF E1 FF before the body. With orbitex2 set, the
// status byte is also handed out as data.
TEST_F(FrameLayerTest, Crc32MarkersAndStatus) {
  const Bytes ackFf = {0x00, 0x02, 0xFF, 0x06, 0x90, 0x8C, 0xED, 0x0E};
  const Bytes dataFf = {0x00, 0x04, 0xFF, 0x05, 0x11, 0x22, 0xC0, 0xBD, 0x56, 0x50};
  const Bytes routedAck = {0x00, 0x04, 0xFF, 0xE1, 0xFF, 0x06, 0x61, 0x67, 0xA8, 0xD6};
  const Bytes plain = {0x00, 0x02, 0x05, 0x11, 0x1B, 0x58, 0xA2, 0xC7};
  const Crc32Case cases[] = {
      {"OneBodyByteIsAcknowledge", true, 0, false, ackFf, {'+'}, -1},
      {"StatusThenData", true, 0, false, dataFf, {0x11, 0x22}, 0x05},
      {"Orbitex2YieldsWholeBody", true, 0, true, dataFf, {0x05, 0x11, 0x22}, 0x05},
      {"GarbageBeforeTheZero", true, 0, false, Cat({0x33, 0x44}, dataFf), {0x11, 0x22}, 0x05},
      {"RoutedAnswer", true, 1, false, routedAck, {'+'}, -1},
      {"RouteMarkerMissing", true, 1, false, ackFf, {}, -1},
      {"FfMarkerMissing", true, 0, false, plain, {}, -1},
      {"NoFfMarkerExpected", false, 0, false, plain, {0x11}, 0x05},
      {"BadCrc", true, 0, false, {0x00, 0x02, 0xFF, 0x06, 0x90, 0x8C, 0xED, 0x0F}, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkContext fresh;
    fresh.serialChosen = 1;
    fresh.deviceCode = 167;
    fresh.orbitex2Expanders = c.orbitex2;
    FakeSerial serial;
    FrameLayer layer(fresh, serial, usb);
    // Both expectations are set before the first read, since they decide which markers a complete
    // frame must carry.
    layer.SetExpectFfMarker(c.expectFf);
    layer.SetRouteMarker(c.route);
    serial.Feed(c.input);
    Bytes out;
    std::uint8_t b;
    for (std::size_t i = 0; i < c.input.size() + 4; ++i)
      if (layer.ReadAnswerByte(b)) out.push_back(b);
    EXPECT_EQ(out, c.answers);
    if (c.status >= 0) {
      EXPECT_EQ(layer.AnswerStatus(), c.status);
    }
    // A routed answer, matching or not, returns the marker to 0.
    EXPECT_EQ(layer.RouteMarker(), 0);
  }
}

// The decoder drops a wrong first byte only once seven bytes are held. The six fed first stay put,
// 0x05 pushes out x and 0x40 pushes out y. Then 0xBA and 0x71 complete the eight bytes that the
// length 0x08 asks for.
TEST_F(FrameLayerTest, STaggedGarbageWaitsForSevenBytes) {
  ctx.deviceCode = 190;
  const Bytes in = {'x', 'y', 0x53, 0x83, 0x08, 0x00};
  for (std::uint8_t b : in) {
    port.Feed({b});
    std::uint8_t out;
    frames.ReadAnswerByte(out);
  }
  ASSERT_EQ(frames.RxFrame().size(), 6u);
  EXPECT_EQ(frames.RxFrame()[0], 'x');
  EXPECT_EQ(Receive({0x05}), Bytes{});
  EXPECT_EQ(frames.RxFrame().size(), 6u);
  EXPECT_EQ(frames.RxFrame()[0], 'y');
  EXPECT_EQ(Receive({0x40, 0xBA, 0x71}), Bytes{'+'});
}

// No 0x33 can start a CRC-32 frame, so nothing is kept, yet the bytes are counted. A count that
// wrapped would show 300 - 256 = 44 instead of 255. Raw bytes pass without framing and are not
// counted.
TEST_F(FrameLayerTest, RxByteCountCountsFramedBytesAndSaturates) {
  ctx.deviceCode = 166;
  Receive(Bytes(300, 0x33));
  EXPECT_EQ(frames.RxByteCount(), 255);
  EXPECT_TRUE(frames.RxFrame().empty());

  LinkContext raw;
  raw.serialChosen = 1;
  raw.deviceCode = 26;
  FakeSerial serial;
  FrameLayer layer(raw, serial, usb);
  serial.Feed({1, 2, 3});
  std::uint8_t b;
  while (layer.ReadAnswerByte(b)) {
  }
  EXPECT_EQ(layer.RxByteCount(), 0);
}

TEST_F(FrameLayerTest, ImpossibleLengthDoesNotStallTheDecoder) {
  // 0x00 0xFA announces a frame longer than the accumulator holds; once it
  // is full the frame fails its check and the next answer gets through.
  ctx.deviceCode = 166;
  frames.SetExpectFfMarker(true);
  Bytes garbage = {0x00, 0xFA};
  // A body of 0xFA = 250 bytes needs 2 bytes before it and 4 for the CRC, 256 in all, one more
  // than the 255 fed here. The filler 0x77 cannot start a frame, so none of it survives the failed
  // check.
  garbage.resize(255, 0x77);
  EXPECT_EQ(Receive(garbage), Bytes{});
  EXPECT_EQ(Receive({0x00, 0x02, 0xFF, 0x06, 0x90, 0x8C, 0xED, 0x0E}), Bytes{'+'});
}

TEST_F(FrameLayerTest, HexTextBufferRestartsAtEveryZero) {
  ctx.deviceCode = 86;
  EXPECT_EQ(Receive(Cat(Cat({0x00}, Text("fl0")), Cat({0x00}, Text("fl001FF??X")))), Bytes{});
  EXPECT_EQ(frames.HexRxCount(), 11);
  EXPECT_EQ(Receive(Cat({0x00}, Text("fl002AB0127X"))), (Bytes{0xAB, 0x01}));
  // Bytes after a frame do not repeat it.
  EXPECT_EQ(Receive(Text("X")), Bytes{});
}

// Of the 1101 bytes, those beyond 1024 are dropped. The next zero restarts the full buffer, so a
// long run without one does not block later answers.
TEST_F(FrameLayerTest, HexTextBufferStopsStoringWhenFull) {
  ctx.deviceCode = 24;
  EXPECT_EQ(Receive(Cat({0x00}, Bytes(1100, 'A'))), Bytes{});
  EXPECT_EQ(frames.HexRxCount(), 1024);
  EXPECT_EQ(Receive(Cat({0x00}, Text("fl002AB0127X"))), (Bytes{0xAB, 0x01}));
}

TEST_F(FrameLayerTest, ClosedPortAndEmptyQueueGiveNothing) {
  ctx.deviceCode = 193;
  std::uint8_t b;
  EXPECT_FALSE(frames.ReadAnswerByte(b));
}

TEST_F(FrameLayerTest, UsbDevicesReadTheUsbBuffer) {
  ctx.deviceCode = 165;
  // Overrides the fixture's choice of 1, under which code 165 would be read from the serial port.
  ctx.serialChosen = 0;
  usb.bytes[0] = 0x10;
  usb.bytes[1] = 0x20;
  usb.count = 2;
  port.Feed({0x99});
  Bytes out;
  std::uint8_t b;
  while (frames.ReadAnswerByte(b)) out.push_back(b);
  EXPECT_EQ(out, (Bytes{0x10, 0x20}));
  EXPECT_EQ(usb.count, 0);
  EXPECT_EQ(port.input.size(), 1u);  // the serial port is not touched

  // The last slot is never handed out, but the count still goes down.
  usb.readIndex = 1023;
  usb.count = 1;
  EXPECT_FALSE(frames.ReadAnswerByte(b));
  EXPECT_EQ(usb.count, 0);
}

// 2100 bytes pass through in three rounds, so both indices go around more than once. The ring is
// then filled to capacity: the refused byte must not overwrite the oldest one, which still comes
// out first.
TEST(AnswerQueue, WrapsAndRefusesOverflow) {
  AnswerQueue q;
  std::uint8_t b;
  for (int round = 0; round < 3; ++round) {  // indices wrap from 1024 to 0
    for (int i = 0; i < 700; ++i) ASSERT_TRUE(q.Push(static_cast<std::uint8_t>(i)));
    for (int i = 0; i < 700; ++i) {
      ASSERT_TRUE(q.Take(b));
      ASSERT_EQ(b, static_cast<std::uint8_t>(i));
    }
    EXPECT_TRUE(q.Empty());
  }
  for (int i = 0; i < AnswerQueue::kCapacity; ++i)
    ASSERT_TRUE(q.Push(static_cast<std::uint8_t>(i)));
  EXPECT_FALSE(q.Push(0xEE));  // a full ring keeps what it holds
  EXPECT_EQ(q.Count(), AnswerQueue::kCapacity);
  ASSERT_TRUE(q.Take(b));
  EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace isp::link
