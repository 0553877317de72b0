// The device's end of the framed families: receivers that find the tool's
// command frames in the byte stream (hex text, addressed, 8-bit sum,
// 'S'-tagged, zero-led CRC-32, 0xFF-led) and the relay module's envelope,
// check them and hand out the command; and FramedEchoDevice, a small device
// that answers every command in its family's answer frames, for tests of
// the tool's frame layer and command exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "devsim/answer_frames.hpp"
#include "devsim/device_table.hpp"
#include "devsim/escaped_link.hpp"
#include "devsim/sim_serial.hpp"

namespace isp::devsim {

// What one checked frame carried.
struct FramedCommand {
  // Addressed: the 16-bit bus address; ByteSum: the address byte;
  // STagged: the 7-bit address. 0 for the other kinds.
  std::uint16_t address = 0;
  // The command bytes. STagged: the body after its command header, or the
  // whole body when it carries none (rawBody). Crc32: everything after the
  // length, route markers included. Relay envelope: the wrapped bytes.
  Bytes payload;
  // STagged: the body did not start with the command header.
  bool rawBody = false;
  // STagged: the header's last byte (0x7F to one address, 0xFF beyond).
  std::uint8_t marker = 0;
  // Relay envelope: its type byte.
  std::uint8_t envelopeType = 0;
};

// Counters of what a receiver saw.
struct FramedCounts {
  unsigned frames = 0;          // frames that passed their checks
  unsigned checksumErrors = 0;  // whole frames whose checksum did not match (dropped)
  unsigned malformed = 0;       // whole frames with a bad end or bad digits (dropped)
  unsigned skipped = 0;         // bytes thrown away while looking for a frame start
};

// Finds and checks the frames of one kind. Bytes that cannot begin a frame
// are skipped one at a time; a frame is taken as a whole once its declared
// length is in, so a frame that fails its checks is dropped completely and
// the receiver starts afresh with the next byte.
class FramedReceiver {
 public:
  // kind: HexText, Addressed, ByteSum, STagged, Crc32 or FfLed (any other
  // kind is a programming error and throws std::invalid_argument).
  explicit FramedReceiver(FrameFamily kind);
  // Frames named by another enumeration with a FrameKindName (the tool's,
  // found where the caller includes it): the family of the same name.
  template <typename Kind>
  requires(std::is_enum_v<Kind> &&
           !std::is_same_v<Kind, FrameFamily>) explicit FramedReceiver(Kind kind)
      : FramedReceiver(FrameFamilyNamed(FrameKindName(kind))) {}
  // The relay module's envelope: "KQ", a 16-bit length, a type byte, the
  // wrapped bytes and the inverted rotating sum.
  static FramedReceiver RelayEnvelope();

  enum class Event { None, Frame, ChecksumError, Malformed };
  // Feeds one byte from the line.
  Event Feed(std::uint8_t b);
  // Forgets a partly received frame (the line went quiet in the middle).
  void Reset() { buffer_.clear(); }

  // The command of the last Frame event.
  const FramedCommand& Command() const { return command_; }
  const FramedCounts& Stats() const { return counts_; }

  enum class Shape : std::uint8_t { HexText, Addressed, ByteSum, STagged, Crc32, FfLed, Relay };

 private:
  explicit FramedReceiver(Shape shape) : shape_(shape) {}
  Event Check(std::span<const std::uint8_t> frame);

  Shape shape_;
  Bytes buffer_;
  FramedCommand command_;
  FramedCounts counts_;
};

// The markers that lead a zero-led CRC-32 command: 0xFF, or 0xFF, the
// relay route marker (0xE1 or 0xE2) and 0xFF again.
struct Crc32Route {
  Bytes markers;           // the leading markers as they came
  std::uint8_t route = 0;  // 0, or 1 / 2 for 0xE1 / 0xE2
  Bytes command;           // what follows them
};
Crc32Route SplitCrc32Route(std::span<const std::uint8_t> payload);

// A device that answers every command it receives. The handler turns a
// command into the answer bytes the tool is to read (none: no answer); the
// device frames them the way its family answers: addressed, 8-bit sum,
// 'S'-tagged data answer, CRC-32 with the command's markers mirrored and a
// status byte, 0xFF-led with a status byte, hex text, or the bytes as they
// are (Raw). The line going quiet for kIdleResetUs drops a partial frame.
class FramedEchoDevice : public SimDevice {
 public:
  using Handler = std::function<Bytes(const FramedCommand&)>;

  struct Config {
    // How commands arrive: one of the framed kinds, or Escaped.
    FrameFamily commands = FrameFamily::Addressed;
    // How answers go back: one of the framed kinds, or Raw.
    FrameFamily answers = FrameFamily::Addressed;
    // Commands arrive wrapped in the relay module's envelope.
    bool relayEnvelope = false;
    // The framed kind's payload is an escaped frame that carries the
    // command (the hex-text devices: the command layer escapes the command
    // and the frame layer wraps the result).
    bool escapedInside = false;
    std::uint32_t baud = 115200;
  };

  // The status byte that leads CRC-32 and 0xFF-led answers.
  static constexpr std::uint8_t kAnswerStatus = 0x06;
  static constexpr std::uint64_t kIdleResetUs = 20000;
  static constexpr std::uint64_t kTurnaroundUs = 500;

  FramedEchoDevice(const Config& config, Handler handler);

  SerialLineSettings LineSettings() const override;
  void OnByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) override;

  // The next answer frame goes out with the lowest bit of its third byte
  // from the end inverted.
  void CorruptNextAnswer() { corruptNext_ = true; }
  // The next answer frame goes out after these bytes.
  void PrefixNextAnswer(Bytes garbage) { prefix_ = std::move(garbage); }

  // Every command handled, in order (Crc32: route markers removed).
  const std::vector<FramedCommand>& Received() const { return received_; }
  // The route of the last CRC-32 command.
  std::uint8_t LastRoute() const { return lastRoute_; }

  struct Counts {
    unsigned commands = 0;        // commands handled
    unsigned checksumErrors = 0;  // frames dropped for their checksum, any layer
    unsigned malformed = 0;       // frames dropped as malformed, any layer
    unsigned skipped = 0;         // bytes skipped before a frame, any layer
  };
  Counts Stats() const;

 private:
  void Inner(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx);
  void Escaped(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx);
  void Handle(FramedCommand command, std::uint64_t atUs, DeviceTx& tx);
  Bytes Frame(const FramedCommand& command, std::span<const std::uint8_t> answer) const;

  Config config_;
  Handler handler_;
  std::optional<FramedReceiver> relay_;
  std::optional<FramedReceiver> framed_;
  std::optional<EscapedReceiver> escaped_;
  std::optional<std::uint64_t> lastByteUs_;
  Bytes crc32Markers_;
  std::uint8_t lastRoute_ = 0;
  bool corruptNext_ = false;
  Bytes prefix_;
  std::vector<FramedCommand> received_;
};

}  // namespace isp::devsim
