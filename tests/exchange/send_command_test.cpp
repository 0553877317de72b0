// SendCommand: the serial families and their routes, the relay wrapping of
// escaped frames, the stage route of multi-part images, the keep-alive
// restart and the USB branch.
#include <gtest/gtest.h>

#include "exchange_fixture.hpp"
#include "link/checksums.hpp"

namespace isp::link::test {
namespace {

// Sends commands through the fixture's exchange and compares the bytes that reach the port, or the
// USB recorder, with frames built independently: by hand, by a second frame layer, or by a second
// scrambler kept in step. Relayed frames are also decoded again with EscapedPayloads, once for the
// outer commands and once for the frame they carry. The tests change ctx to pick the device
// family, and loops clear writes before each case because Sent joins everything recorded so far.
class SendCommandTest : public ExchangeFixture {
 protected:
  // Joins the writes in order, so a comparison holds however many writes a frame was split into.
  Bytes Sent() const {
    Bytes all;
    for (const Write& w : writes) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
    return all;
  }
  // The scrambler here is never switched on, so the result is the plain frame.
  static Bytes Escaped(const ByteStr& payload) {
    Scrambler off(kAddend);
    return FrameLayer::EscapedFrameBytes(payload, off);
  }
  static ByteStr Str(const Bytes& b) {
    ByteStr s;
    s.Append(b);
    return s;
  }
};

// prefix is what must precede the payload inside the frame, marker what RouteMarker must report
// after the send.
struct Crc32RouteCase {
  std::uint8_t route;
  Bytes prefix;
  std::uint8_t marker;
};

TEST_F(SendCommandTest, Crc32FamilyMarksTheRouteInsideTheFrame) {
  ctx.deviceCode = 166;
  const Crc32RouteCase cases[] = {
      {0, {0xFF}, 0},
      {1, {0xFF, 0xE1, 0xFF}, 1},
      {2, {0xFF, 0xE2, 0xFF}, 2},
      {3, {0xFF}, 0},  // no relay behind route 3
  };
  for (const Crc32RouteCase& c : cases) {
    SCOPED_TRACE(int{c.route});
    writes.clear();
    // Starts each case from 0, so the 2 left by route 2 cannot reach the check for route 3.
    frames.SetRouteMarker(0);
    ex.SendCommand(ByteStr{0x41, 0x42}, c.route);
    Bytes body = c.prefix;
    body.push_back(0x41);
    body.push_back(0x42);
    // The length counts prefix and payload only, while the checksum also covers these two header
    // bytes. Route 1 gives 00 05 FF E1 FF 41 42 and then the CRC, high byte first.
    Bytes expected{0x00, static_cast<std::uint8_t>(body.size())};
    expected.insert(expected.end(), body.begin(), body.end());
    std::uint32_t crc = Crc32Of(expected);
    for (int s = 24; s >= 0; s -= 8) expected.push_back(static_cast<std::uint8_t>(crc >> s));
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(frames.RouteMarker(), c.marker);
  }
}

// The expected frame is built without any route, so routes 1 and 2 must change nothing. The
// fixture's serialChosen keeps the USB-capable 159 on the serial side.
TEST_F(SendCommandTest, FramedFamiliesSendThePayloadWhateverTheRoute) {
  const ByteStr payload{0x52, 0x00, 0x10};
  for (std::uint16_t code : {193, 189, 159, 190, 296, 208, 300}) {
    for (std::uint8_t route : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "code " << code << " route " << int{route});
      ctx.deviceCode = code;
      writes.clear();
      ex.SendCommand(payload, route);
      EXPECT_EQ(Sent(), FramedBy(code, payload));
    }
  }
}

TEST_F(SendCommandTest, EscapedDevicesWrapRouteOneInARelayCommand) {
  const ByteStr plain{0x10, 0x00, 0x20};
  const ByteStr relayed{0xE1, 0x10, 0x00};
  struct Case {
    const char* name;
    ByteStr payload;
    std::uint8_t route;
    Bytes expected;
  } cases[] = {
      {"route 0", plain, 0, Escaped(plain)},
      {"route 2 has no relay here", plain, 2, Escaped(plain)},
      {"route 1: the frame becomes a relay command", plain, 1,
       [&] {
         // The inner frame is complete before 0xE1 goes in front, so its zero bytes are escaped a
         // second time by the outer frame.
         ByteStr outer{0xE1};
         outer.Append(Escaped(plain));
         return Escaped(outer);
       }()},
      {"route 1 with a relay command already", relayed, 1, Escaped(relayed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writes.clear();
    ex.SendCommand(c.payload, c.route);
    EXPECT_EQ(Sent(), c.expected);
  }
}

TEST_F(SendCommandTest, RelayedFrameIsScrambledInsideAndOutside) {
  const std::uint32_t state = 0x0BADF00D;
  scrambler.SetScrambleState(state);
  scrambler.SetScrambleOn(true);
  Scrambler ref(kAddend);
  ref.SetScrambleState(state);
  ref.SetScrambleOn(true);

  const ByteStr payload{0x33, 0x44};
  ex.SendCommand(payload, 1);

  // Both frames draw on one scramble state, so ref must build the inner one first. The equal end
  // states show that nothing else was scrambled in between.
  ByteStr outer{0xE1};
  outer.Append(FrameLayer::EscapedFrameBytes(payload, ref));
  EXPECT_EQ(Sent(), FrameLayer::EscapedFrameBytes(outer, ref));
  EXPECT_EQ(scrambler.ScrambleState(), ref.ScrambleState());
}

// The escaped frames on a wire (unscrambled): their payloads in order.
// Data zeros travel as 0x00 'U', 0x00 'i' ends a frame; the length byte and
// the checksum pair are checked.
std::vector<Bytes> EscapedPayloads(const Bytes& wire) {
  std::vector<Bytes> out;
  std::size_t i = 0;
  while (i + 3 <= wire.size()) {
    // Three zeros in a row open a frame and cannot occur inside one, where a data zero is followed
    // by 'U'.
    if (!(wire[i] == 0 && wire[i + 1] == 0 && wire[i + 2] == 0)) {
      ++i;
      continue;
    }
    i += 3;
    Bytes content;
    bool closed = false;
    while (i < wire.size() && !closed) {
      const std::uint8_t b = wire[i++];
      if (b != 0x00) {
        content.push_back(b);
        continue;
      }
      if (i >= wire.size()) break;
      const std::uint8_t e = wire[i++];
      if (e == 'U')
        content.push_back(0x00);
      else
        closed = e == 'i';
    }
    EXPECT_TRUE(closed) << "frame " << out.size() << " is closed";
    if (!closed || content.size() < 3) break;
    // Payload 10 00 20 leaves the content 03 10 00 20 c1 c2 once unescaped: six bytes, less the
    // length byte and the checksum pair, is 3.
    EXPECT_EQ(content[0], content.size() - 3) << "length byte of frame " << out.size();
    Bytes payload(content.begin() + 1, content.end() - 2);
    Pair p = PairStep(kPairStart, content[0]);
    for (std::uint8_t b : payload) p = PairStep(p, b);
    EXPECT_EQ(p.c1, content[content.size() - 2]);
    EXPECT_EQ(p.c2, content[content.size() - 1]);
    out.push_back(payload);
  }
  return out;
}

// A second-processor block whose zero bytes escape its frame past what one
// relay command holds reaches the relay in more than one command; the
// second processor sees the bytes of all of them as the one frame.
TEST_F(SendCommandTest, RelayedFrameLongerThanOneCommandGoesInPieces) {
  struct Case {
    const char* name;
    int zeros;
    std::size_t relays;
  };
  const Case cases[] = {
      {"fits one relay command", 20, 1},
      {"128 zero bytes of a block", 128, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writes.clear();
    // A block write: command, three address bytes, 128 data bytes.
    ByteStr payload{0x83, 0x00, 0x02, 0x80};
    // Filler bytes are odd and so never zero. With the zero in the address, the 132 payload bytes
    // hold 21 or 129 zeros and escape to 153 or 261 bytes before framing is added.
    for (int i = 0; i < 128; ++i)
      payload.push_back(i < c.zeros ? 0x00 : static_cast<std::uint8_t>(i | 1));
    ex.SendCommand(payload, 1);
    const std::vector<Bytes> outer = EscapedPayloads(Sent());
    ASSERT_EQ(outer.size(), c.relays);
    Bytes stream;
    for (const Bytes& relay : outer) {
      ASSERT_FALSE(relay.empty());
      EXPECT_EQ(relay[0], 0xE1);
      EXPECT_LE(relay.size(), ByteStr::kCapacity);
      stream.insert(stream.end(), relay.begin() + 1, relay.end());
    }
    // Only the joined stream is decoded, so the cut between two relay commands may fall anywhere,
    // even inside an escape pair.
    const std::vector<Bytes> inner = EscapedPayloads(stream);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0], Bytes(payload.begin(), payload.end()));
  }
}

TEST_F(SendCommandTest, MultiPartImageSendsOnTheRouteOfItsPart) {
  ctx.deviceCode = 167;
  std::optional<std::uint8_t> part = 2;
  // The lambda holds part by reference, so the reset further down changes the route without
  // setting it again. While part has a value it overrides the route passed in: 0 is sent as 2.
  ex.SetStageRoute([&] { return part; });
  ex.SendCommand(ByteStr{0x70}, 0);
  EXPECT_EQ(Sent(), FramedBy(167, ByteStr{0xFF, 0xE2, 0xFF, 0x70}));
  EXPECT_EQ(frames.RouteMarker(), 2);

  writes.clear();
  part.reset();  // not a multi-part image: the route stands
  ex.SendCommand(ByteStr{0x70}, 1);
  EXPECT_EQ(Sent(), FramedBy(167, ByteStr{0xFF, 0xE1, 0xFF, 0x70}));
}

// An armed counter goes back to 1, not 0, because 0 means disarmed and must stay so after a
// command.
TEST_F(SendCommandTest, EveryCommandRestartsAnArmedKeepAlive) {
  ex.SetKeepAliveTicks(30);
  ex.SendCommand(ByteStr("A"), 0);
  EXPECT_EQ(ex.KeepAliveTicks(), 1);
  ex.SetKeepAliveTicks(0);
  ex.SendCommand(ByteStr("A"), 0);
  EXPECT_EQ(ex.KeepAliveTicks(), 0);
}

// The route is ignored on USB: the payload goes over without a relay prefix. Old input is dropped
// even when no device is selected, so a stale byte cannot pass for an answer.
TEST_F(SendCommandTest, UsbDevicesGetTheTransferAndAnEmptyInputBuffer) {
  ctx.deviceCode = 39;
  ctx.serialChosen = 0;
  usb.count = 5;
  ex.SendCommand(ByteStr{0x01, 0x02}, 1);
  EXPECT_EQ(usb.count, 0);
  ASSERT_EQ(usbLink.transfers.size(), 1u);
  EXPECT_EQ(usbLink.transfers[0], (Bytes{0x01, 0x02}));
  EXPECT_TRUE(writes.empty());

  // No device selected: the command is dropped, its wait will time out.
  usbLink.selected = false;
  usb.count = 5;
  ex.SendCommand(ByteStr{0x03}, 0);
  EXPECT_EQ(usb.count, 0);
  EXPECT_EQ(usbLink.transfers.size(), 1u);
  EXPECT_TRUE(writes.empty());
}

TEST_F(SendCommandTest, UsbCapableDeviceOnAChosenSerialPortUsesTheSerialFraming) {
  ctx.deviceCode = 159;
  ctx.serialChosen = 1;
  ex.SendCommand(ByteStr{0x05}, 0);
  EXPECT_TRUE(usbLink.transfers.empty());
  EXPECT_EQ(Sent(), FramedBy(159, ByteStr{0x05}));
}

}  // namespace
}  // namespace isp::link::test
