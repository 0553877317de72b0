// Every frame decoder of the frame layer, fed one byte per ReadAnswerByte
// call as the serial port delivers them.
//
// Input: a selector byte (the device code, and so the frame kind, of the
// answers), a flag byte (the FF marker, the route marker, the ORBITEX 2
// option), then the bytes that arrive.
#include <cstdint>
#include <deque>
#include <span>

#include "link/frame_layer.hpp"

using namespace isp::link;

namespace {

// One device code per receive kind.
constexpr std::uint16_t kCodes[] = {
    24,   // HexText
    193,  // Addressed
    159,  // ByteSum
    190,  // STagged
    166,  // Crc32
    208,  // FfLed
    94,   // Raw (escaped-frame device)
    189,  // Raw (addressed sender)
};

class InputPort : public SerialLink {
 public:
  std::deque<std::uint8_t> input;
  bool Read(std::uint8_t& b) override {
    if (input.empty()) return false;
    b = input.front();
    input.pop_front();
    return true;
  }
  void Add(std::span<const std::uint8_t>) override {}
  void Flush() override {}
  std::uint16_t Clear(std::uint16_t ms) override {
    input.clear();
    return ms;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  LinkContext ctx;
  ctx.serialChosen = 1;
  ctx.deviceCode = kCodes[data[0] % std::size(kCodes)];
  ctx.orbitex2Expanders = data[1] & 0x08;
  InputPort port;
  UsbInputBuffer usb;
  FrameLayer frames(ctx, port, usb);
  frames.SetExpectFfMarker(data[1] & 0x01);
  frames.SetRouteMarker(static_cast<std::uint8_t>((data[1] >> 1) & 0x03));

  std::size_t answers = 0;
  std::uint8_t b;
  for (std::size_t i = 2; i < size; ++i) {
    port.input.push_back(data[i]);
    if (frames.ReadAnswerByte(b)) ++answers;
    if (frames.RxFrame().size() > 255 || frames.HexRxCount() > 1024) __builtin_trap();
  }
  while (frames.ReadAnswerByte(b)) ++answers;
  if (frames.AnswerWaiting()) __builtin_trap();
  (void)answers;
  return 0;
}
