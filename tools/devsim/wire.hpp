// The wire between the tool and a simulated device: each character takes
// 10 bit times (start, 8 data, stop), 11 with a parity bit, at the line
// speed of its sender. A receiver set to another speed or parity samples
// the sender's waveform at its own bit times, so it reads garbled
// characters or drops them as framing or parity errors, as a real UART does.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "platform/serial_backend.hpp"

namespace isp::devsim {

using platform::SerialLineSettings;

// Bit times per character: 10, or 11 with parity.
unsigned BitsPerCharacter(const SerialLineSettings& s);
// Microseconds one character occupies the wire (rounded up).
std::uint64_t CharacterTimeUs(const SerialLineSettings& s);

// What a receiver set to `rx` reads from one character sent with `tx` on an
// otherwise idle line; nullopt for a framing or parity error. With equal
// settings it is the byte itself.
std::optional<std::uint8_t> SampleCharacter(std::uint8_t byte, const SerialLineSettings& tx,
                                            const SerialLineSettings& rx);

// One direction of the line: characters in flight with the time their stop
// bit ends at the receiver.
class WireChannel {
 public:
  // Sends bytes from `atUs` on (or when the previous character has left),
  // back to back at the sender's speed.
  void Transmit(std::span<const std::uint8_t> bytes, std::uint64_t atUs,
                const SerialLineSettings& tx);

  struct Received {
    std::uint8_t byte;
    std::uint64_t atUs;  // when the character was complete
  };
  // The next character complete by `nowUs`, as the receiver reads it;
  // characters lost to framing or parity errors are skipped.
  std::optional<Received> Take(std::uint64_t nowUs, const SerialLineSettings& rx);
  // true when a character the receiver can read is complete by `nowUs`;
  // unreadable ones complete before it are dropped on the way.
  bool Ready(std::uint64_t nowUs, const SerialLineSettings& rx);
  // When the next character in flight is complete; nullopt when none is.
  std::optional<std::uint64_t> NextArrivalUs() const;
  // Drops every character in flight.
  void Clear() { flight_.clear(); }
  bool Empty() const { return flight_.empty(); }

 private:
  struct InFlight {
    std::uint8_t byte;
    SerialLineSettings tx;
    std::uint64_t doneUs;
  };
  std::deque<InFlight> flight_;
  std::uint64_t lineFreeUs_ = 0;
};

}  // namespace isp::devsim
