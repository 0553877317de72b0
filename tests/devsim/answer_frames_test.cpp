/*
 * Feeds answers framed by the simulator into the tool's real frame layer and checks that the
 * original content comes out. A scripted link stands in for the serial port: Decoder queues the
 * bytes, then polls the frame layer, which picks its decoding from the device code set in the
 * context. One test covers each family behind leading noise, the other a damaged frame followed by
 * a good one.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "devsim/answer_frames.hpp"
#include "link/frame_layer.hpp"

namespace isp::devsim {
namespace {

// The frame layer's link with scripted input (nothing is sent here).
class InputLink : public link::SerialLink {
 public:
  std::deque<std::uint8_t> input;
  bool Read(std::uint8_t& b) override {
    // An empty queue reads as a silent line, and b is left as it was.
    if (input.empty()) return false;
    b = input.front();
    input.pop_front();
    return true;
  }
  void Add(std::span<const std::uint8_t>) override {}
  void Flush() override {}
  // Leaves the queue alone, so scripted bytes survive when the frame layer clears its input.
  std::uint16_t Clear(std::uint16_t ms) override { return ms; }
};

struct Decoder {
  explicit Decoder(std::uint16_t code) {
    ctx.deviceCode = code;
    ctx.serialChosen = 1;  // on the serial link (code 159 also has a USB one)
  }
  std::string Decode(const Bytes& bytes) {
    link.input.insert(link.input.end(), bytes.begin(), bytes.end());
    std::string out;
    // A false result doesn't end the loop, since noise or a dropped frame may come before further
    // data. The fixed count ends it instead and caps the output at 2000 bytes.
    for (int i = 0; i < 2000; ++i) {
      std::uint8_t b = 0;
      if (frames.ReadAnswerByte(b)) out.push_back(static_cast<char>(b));
    }
    return out;
  }
  link::LinkContext ctx;
  InputLink link;
  link::UsbInputBuffer usb;
  // Declared last because members are built in declaration order and this one is constructed from
  // the three above.
  link::FrameLayer frames{ctx, link, usb};
};

std::string S(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(AnswerFramesTest, TheToolDecodesEveryFramedFamilysAnswers) {
  const Bytes data{0x31, 0x00, 0xFF, 0x7E};
  const Bytes one{0x2B};
  struct Case {
    const char* name;
    std::uint16_t code;
    Bytes frame;
    std::string expected;
  };
  // The leading 0x06 is the status byte: it is expected from AnswerStatus and not in the decoded
  // text.
  Bytes crcBody{0x06};
  crcBody.insert(crcBody.end(), data.begin(), data.end());
  const Case cases[] = {
      {"Addressed", 195, AddressedAnswer(0x0102, data), S(data)},
      {"Addressed one byte", 195, AddressedAnswer(7, one), "+"},
      {"ByteSum", 159, ByteSumAnswer(3, data), S(data)},
      {"STagged ack", 190, STaggedAnswer(5, STaggedAck()), "+"},
      {"STagged refusal", 190, STaggedAnswer(5, STaggedRefusal(0x11)), "-"},
      {"STagged Y", 190, STaggedAnswer(5, STaggedData('Y', data)), "V" + S(data)},
      {"STagged W", 190, STaggedAnswer(5, STaggedData('W', data)), S(data) + "\xFF"},
      {"Crc32 status", 166, Crc32Answer(crcBody), S(data)},
      {"Crc32 ack", 166, Crc32Answer(one), "+"},
      {"FfLed status", 208, FfLedAnswer(crcBody), S(data)},
      {"FfLed ack", 208, FfLedAnswer(one), "+"},
      {"HexText", 24, HexTextAnswer(data), S(data)},
  };
  for (const Case& c : cases) {
    Decoder d(c.code);
    // Noise first, as on a line that has just been switched over; the
    // 0xFF-led family skips only 0xFF bytes before a frame.
    Bytes noisy = c.code == 208 ? Bytes{0xFF, 0xFF, 0xFF} : Bytes{0x13, 0x37};
    noisy.insert(noisy.end(), c.frame.begin(), c.frame.end());
    EXPECT_EQ(d.Decode(noisy), c.expected) << c.name;
    if ((c.code == 166 || c.code == 208) && c.expected != "+") {
      EXPECT_EQ(d.frames.AnswerStatus(), 0x06) << c.name;
    }
  }
}

TEST(AnswerFramesTest, ACorruptedAnswerIsDroppedAndTheNextOneDecoded) {
  const Bytes data{0x10, 0x20, 0x30};
  struct Case {
    std::uint16_t code;
    std::function<Bytes(const Bytes&)> build;
  };
  const Case cases[] = {
      {195, [](const Bytes& d) { return AddressedAnswer(1, d); }},
      {159, [](const Bytes& d) { return ByteSumAnswer(1, d); }},
      {190, [](const Bytes& d) { return STaggedAnswer(1, STaggedData(0x01, d)); }},
      {166,
       [](const Bytes& d) {
         return Crc32Answer(Bytes{0x00, d[0], d[1], d[2]});
       }},
      {208,
       [](const Bytes& d) {
         return FfLedAnswer(Bytes{0x00, d[0], d[1], d[2]});
       }},
      {24, [](const Bytes& d) { return HexTextAnswer(d); }},
  };
  for (const Case& c : cases) {
    Decoder d(c.code);
    // Hex text needs the smaller flip to stay a digit: 0x01 turns '1' into '0', while 0x40 would
    // make it 'q'.
    Bytes bad = c.build(data);
    // A data bit flipped on the way (a hex digit for the text frames).
    bad[bad.size() - 4] ^= c.code == 24 ? 0x01 : 0x40;
    EXPECT_EQ(d.Decode(bad), "") << c.code;
    // Uses the same Decoder, so whatever the bad frame left behind must not spoil this one.
    EXPECT_EQ(d.Decode(c.build(data)), S(data)) << c.code;
  }
}

}  // namespace
}  // namespace isp::devsim
