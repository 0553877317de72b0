// The device's end of the escaped-frame family: its copy of the link
// scrambler (run backwards, to recover what the tool scrambled) and the
// receiver that finds frames in the byte stream, removes the 'U' escapes,
// unscrambles and checks the checksum pair. Answers go back as raw bytes.
#pragma once

#include <cstdint>

#include "common/bytestr.hpp"
#include "link/checksums.hpp"

namespace isp::devsim {

// The boot loader's scrambler state machine: recovers the tool's byte from a
// scrambled one and advances the state exactly as the tool's side did.
class DeviceDescrambler {
 public:
  explicit DeviceDescrambler(std::uint32_t addend) : addend_(addend) {}

  bool On() const { return on_; }
  void SetOn(bool on) { on_ = on; }
  std::uint32_t State() const { return state_; }
  void SetState(std::uint32_t s) { state_ = s; }

  // The identity (and no state change) while off.
  std::uint8_t Unscramble(std::uint8_t y);

 private:
  std::uint32_t addend_;
  bool on_ = false;
  std::uint32_t state_ = 0;
};

// The sequence that resets the link: it cannot occur inside escaped frames
// (there a 0x00 is always followed by 'U' or 'i'), so the device looks for
// it in the raw stream at any time.
inline constexpr std::uint8_t kLinkReset[5] = {0x00, 0x00, 0x01, 0x00, 0xBA};

class EscapedReceiver {
 public:
  explicit EscapedReceiver(std::uint32_t scrambleAddend) : scrambler_(scrambleAddend) {}

  enum class Event {
    None,
    Frame,          // a frame with a correct checksum pair: Payload()
    ChecksumError,  // a whole frame whose pair did not match (dropped)
    Malformed,      // a frame cut short, too long or badly escaped (dropped)
    LinkReset,      // the reset sequence: scrambling is now off
  };

  // Feeds one raw byte from the line.
  Event Feed(std::uint8_t b);
  // The payload of the last Frame event.
  const ByteStr& Payload() const { return payload_; }

  DeviceDescrambler& Scrambler() { return scrambler_; }
  const DeviceDescrambler& Scrambler() const { return scrambler_; }

  // Counters of what was received.
  struct Counts {
    unsigned frames = 0;
    unsigned checksumErrors = 0;
    unsigned malformed = 0;
    unsigned resets = 0;
  };
  const Counts& Stats() const { return counts_; }

 private:
  Event Data(std::uint8_t b);
  Event EndOfFrame();
  Event Drop(Event why);
  void Idle(unsigned zeros);

  DeviceDescrambler scrambler_;
  // Idle: counting zeros of the start; in a frame after three of them.
  bool inFrame_ = false;
  unsigned zeros_ = 0;
  bool pendingZero_ = false;
  bool haveLength_ = false;
  std::uint8_t length_ = 0;
  unsigned count_ = 0;  // bytes after the length
  link::Pair pair_{};
  std::uint8_t got1_ = 0;
  bool checksumBad_ = false;
  ByteStr payload_;
  ByteStr building_;
  std::uint8_t window_[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Counts counts_;
};

}  // namespace isp::devsim
