#include "devsim/framed_link.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "common/text.hpp"
#include "link/checksums.hpp"

namespace isp::devsim {

namespace {

using Shape = FramedReceiver::Shape;
using Span = std::span<const std::uint8_t>;

constexpr std::uint8_t kFF = 0xFF;

std::uint16_t Be16(std::uint8_t hi, std::uint8_t lo) {
  return static_cast<std::uint16_t>((hi << 8) | lo);
}

// Reads upper-case hex digits (at most three); nullopt on any other
// character, lower-case letters included.
std::optional<unsigned> HexValue(Span digits) {
  std::uint16_t v = 0;
  if (!ParseHexWord(std::string_view(reinterpret_cast<const char*>(digits.data()), digits.size()),
                    v))
    return std::nullopt;
  return v;
}

bool IsHexDigit(std::uint8_t c) {
  return HexValue(std::span(&c, 1)).has_value();
}

// A byte the frame must carry at a position, checked as soon as it is in.
struct Fixed {
  std::size_t at;
  std::uint8_t value;
};

bool FixedBytesMatch(Span buf, std::initializer_list<Fixed> fixed) {
  for (const Fixed& f : fixed)
    if (buf.size() > f.at && buf[f.at] != f.value) return false;
  return true;
}

// Whether the buffered bytes can still be the beginning of a command frame
// of the shape; the receiver drops the first byte while they cannot.
bool Plausible(Shape shape, Span buf) {
  const std::size_t n = buf.size();
  switch (shape) {
    case Shape::Addressed:
      // 0xFF 0xFF, address high (never 0xFF: that reads as one more leading
      // 0xFF), address low, N >= 1, 0xFF.
      return FixedBytesMatch(buf, {{0, kFF}, {1, kFF}, {5, kFF}}) && !(n > 2 && buf[2] == kFF) &&
             !(n > 4 && buf[4] < 1);
    case Shape::ByteSum:
      // 0xFF 0xFF, address, N >= 2, 0x81.
      return FixedBytesMatch(buf, {{0, kFF}, {1, kFF}, {4, 0x81}}) && !(n > 3 && buf[3] < 2);
    case Shape::STagged: {
      // 0xFF 'S', the address with bit 7 clear, a little-endian length of
      // at least 7 (the header, the CRC) that fits a 255-byte frame, 0x04.
      if (!FixedBytesMatch(buf, {{0, kFF}, {1, 'S'}, {5, 0x04}})) return false;
      if (n > 2 && (buf[2] & 0x80) != 0) return false;
      if (n > 4) {
        const unsigned length = buf[3] | (buf[4] << 8);
        if (length < 7 || length > 254) return false;
      }
      return true;
    }
    case Shape::Crc32:
      return buf[0] == 0x00;
    case Shape::FfLed:
      // 0xFF 0xFF 0x00 0x00, N >= 1, 0xFF.
      return FixedBytesMatch(buf, {{0, kFF}, {1, kFF}, {2, 0x00}, {3, 0x00}, {5, kFF}}) &&
             !(n > 4 && buf[4] < 1);
    case Shape::HexText: {
      // 0x00 'F' 'L' 'W', then a three-digit length of at most 0x0FF.
      if (!FixedBytesMatch(buf, {{0, 0x00}, {1, 'F'}, {2, 'L'}, {3, 'W'}})) return false;
      for (std::size_t i = 4; i < std::min<std::size_t>(n, 7); ++i)
        if (!IsHexDigit(buf[i])) return false;
      return !(n > 4 && buf[4] != '0');
    }
    case Shape::Relay: {
      // "KQ", a length of at least 3 (type byte and checksum).
      if (!FixedBytesMatch(buf, {{0, 'K'}, {1, 'Q'}})) return false;
      return !(n > 3 && Be16(buf[2], buf[3]) < 3);
    }
  }
  return false;
}

// The whole frame's size once the header that declares it is in.
std::optional<std::size_t> TotalSize(Shape shape, Span buf) {
  const std::size_t n = buf.size();
  switch (shape) {
    case Shape::Addressed:
    case Shape::FfLed:
      if (n > 4) return buf[4] + 7u;
      break;
    case Shape::ByteSum:
      if (n > 3) return buf[3] + 4u;
      break;
    case Shape::STagged:
      // The length counts from 'S'; the leading 0xFF is outside it.
      if (n > 4) return (buf[3] | (buf[4] << 8)) + 1u;
      break;
    case Shape::Crc32:
      if (n > 1) return buf[1] + 6u;
      break;
    case Shape::HexText:
      // Header, length, two digits per byte, two checksum digits, 'X'.
      if (n > 6) return 7 + 2 * HexValue(buf.subspan(4, 3)).value_or(0) + 3;
      break;
    case Shape::Relay:
      if (n > 3) return Be16(buf[2], buf[3]) + 4u;
      break;
  }
  return std::nullopt;
}

std::uint16_t SumRotate16Of(std::uint16_t start, Span bytes) {
  return link::Fold(start, bytes, link::SumRotate16);
}

}  // namespace

FramedReceiver::FramedReceiver(FrameFamily kind) {
  switch (kind) {
    case FrameFamily::HexText:
      shape_ = Shape::HexText;
      break;
    case FrameFamily::Addressed:
      shape_ = Shape::Addressed;
      break;
    case FrameFamily::ByteSum:
      shape_ = Shape::ByteSum;
      break;
    case FrameFamily::STagged:
      shape_ = Shape::STagged;
      break;
    case FrameFamily::Crc32:
      shape_ = Shape::Crc32;
      break;
    case FrameFamily::FfLed:
      shape_ = Shape::FfLed;
      break;
    default:
      throw std::invalid_argument("no framed receiver for this frame kind");
  }
}

FramedReceiver FramedReceiver::RelayEnvelope() {
  return FramedReceiver(Shape::Relay);
}

FramedReceiver::Event FramedReceiver::Feed(std::uint8_t b) {
  buffer_.push_back(b);
  while (!buffer_.empty() && !Plausible(shape_, buffer_)) {
    buffer_.erase(buffer_.begin());
    ++counts_.skipped;
  }
  if (buffer_.empty()) return Event::None;
  const std::optional<std::size_t> total = TotalSize(shape_, buffer_);
  if (!total || buffer_.size() < *total) return Event::None;
  const Bytes frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*total));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*total));
  const Event e = Check(frame);
  if (e == Event::Frame) ++counts_.frames;
  if (e == Event::ChecksumError) ++counts_.checksumErrors;
  if (e == Event::Malformed) ++counts_.malformed;
  return e;
}

FramedReceiver::Event FramedReceiver::Check(Span f) {
  const std::size_t len = f.size();
  FramedCommand c;
  switch (shape_) {
    case Shape::Addressed:
    case Shape::FfLed: {
      // Rotating sum from 0x1357 over everything after the two leading
      // 0xFF up to the end of the payload, high byte first.
      if (SumRotate16Of(link::kSumRotate16Start, f.subspan(2, len - 4)) !=
          Be16(f[len - 2], f[len - 1]))
        return Event::ChecksumError;
      if (shape_ == Shape::Addressed) c.address = Be16(f[2], f[3]);
      c.payload.assign(f.begin() + 6, f.end() - 2);
      break;
    }
    case Shape::ByteSum: {
      std::uint8_t sum = 0;
      for (std::uint8_t b : f.first(len - 1)) sum = static_cast<std::uint8_t>(sum + b);
      if (sum != f[len - 1]) return Event::ChecksumError;
      c.address = f[2];
      c.payload.assign(f.begin() + 5, f.end() - 1);
      break;
    }
    case Shape::STagged: {
      // CRC-16 from 0x1D0F over 'S' .. body, low byte first.
      const std::uint16_t crc =
          link::Fold(link::kCrc16Start, f.subspan(1, len - 3), link::Crc16Step);
      if (crc != Be16(f[len - 1], f[len - 2])) return Event::ChecksumError;
      c.address = f[2];
      const Span body = f.subspan(6, len - 8);
      static constexpr std::uint8_t kHeader[] = {0x80, 0x00, 0x1B, 0x9C};
      if (body.size() >= 5 && std::equal(std::begin(kHeader), std::end(kHeader), body.begin()) &&
          (body[4] == 0x7F || body[4] == kFF)) {
        c.marker = body[4];
        c.payload.assign(body.begin() + 5, body.end());
      } else {
        c.rawBody = true;
        c.payload.assign(body.begin(), body.end());
      }
      break;
    }
    case Shape::Crc32: {
      std::uint32_t got = 0;
      for (std::uint8_t b : f.last(4)) got = (got << 8) | b;
      if (link::Crc32Of(f.first(len - 4)) != got) return Event::ChecksumError;
      c.payload.assign(f.begin() + 2, f.end() - 4);
      break;
    }
    case Shape::HexText: {
      if (f[len - 1] != 'X') return Event::Malformed;
      const std::size_t digits = len - 10;  // two per data byte
      for (std::size_t i = 7; i < len - 1; ++i)
        if (!IsHexDigit(f[i])) return Event::Malformed;
      // Rotating 8-bit sum from 7 over the length and the data digits.
      const std::uint8_t sum =
          link::Fold(link::kSumRotate8Start, f.subspan(4, 3 + digits), link::SumRotate8);
      if (HexValue(f.subspan(7 + digits, 2)) != unsigned{sum}) return Event::ChecksumError;
      for (std::size_t i = 0; i < digits; i += 2) {
        c.payload.push_back(static_cast<std::uint8_t>(*HexValue(f.subspan(7 + i, 2))));
      }
      break;
    }
    case Shape::Relay: {
      // Rotating sum from 0 over the type byte and the wrapped bytes,
      // inverted, high byte first.
      const auto sum = static_cast<std::uint16_t>(~SumRotate16Of(0, f.subspan(4, len - 6)));
      if (sum != Be16(f[len - 2], f[len - 1])) return Event::ChecksumError;
      c.envelopeType = f[4];
      c.payload.assign(f.begin() + 5, f.end() - 2);
      break;
    }
  }
  command_ = std::move(c);
  return Event::Frame;
}

Crc32Route SplitCrc32Route(Span payload) {
  Crc32Route r;
  std::size_t at = 0;
  if (at < payload.size() && payload[at] == kFF) ++at;
  if (at + 1 < payload.size() && (payload[at] == 0xE1 || payload[at] == 0xE2) &&
      payload[at + 1] == kFF) {
    r.route = payload[at] == 0xE1 ? 1 : 2;
    at += 2;
  }
  r.markers.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(at));
  r.command.assign(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end());
  return r;
}

// ------------------------------------------------------------ echo device

FramedEchoDevice::FramedEchoDevice(const Config& config, Handler handler)
    : config_(config), handler_(std::move(handler)) {
  if (config.relayEnvelope) relay_ = FramedReceiver::RelayEnvelope();
  // Scrambling stays off in the escaped receiver: it passes bytes as they
  // are.
  if (config.commands == FrameFamily::Escaped || config.escapedInside) escaped_.emplace(0);
  if (config.commands != FrameFamily::Escaped) framed_.emplace(config.commands);
}

SerialLineSettings FramedEchoDevice::LineSettings() const {
  return {config_.baud, platform::SerialParity::None};
}

void FramedEchoDevice::OnByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) {
  // A quiet line ends whatever frame was under way.
  if (lastByteUs_ && atUs - *lastByteUs_ > kIdleResetUs) {
    if (relay_) relay_->Reset();
    if (framed_) framed_->Reset();
  }
  lastByteUs_ = atUs;
  if (!relay_) {
    Inner(b, atUs, tx);
    return;
  }
  if (relay_->Feed(b) != FramedReceiver::Event::Frame) return;
  // The relay module passes the wrapped bytes on to the device.
  const Bytes wrapped = relay_->Command().payload;
  for (std::uint8_t x : wrapped) Inner(x, atUs, tx);
}

void FramedEchoDevice::Inner(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) {
  if (!framed_) {
    Escaped(b, atUs, tx);
    return;
  }
  if (framed_->Feed(b) != FramedReceiver::Event::Frame) return;
  FramedCommand c = framed_->Command();
  if (escaped_) {
    for (std::uint8_t x : c.payload) Escaped(x, atUs, tx);
    return;
  }
  crc32Markers_.clear();
  if (config_.commands == FrameFamily::Crc32) {
    Crc32Route r = SplitCrc32Route(c.payload);
    crc32Markers_ = std::move(r.markers);
    lastRoute_ = r.route;
    c.payload = std::move(r.command);
  }
  Handle(std::move(c), atUs, tx);
}

void FramedEchoDevice::Escaped(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) {
  if (escaped_->Feed(b) != EscapedReceiver::Event::Frame) return;
  FramedCommand c;
  c.payload.assign(escaped_->Payload().begin(), escaped_->Payload().end());
  Handle(std::move(c), atUs, tx);
}

void FramedEchoDevice::Handle(FramedCommand command, std::uint64_t atUs, DeviceTx& tx) {
  const Bytes answer = handler_ ? handler_(command) : Bytes{};
  received_.push_back(std::move(command));
  if (answer.empty()) return;
  Bytes out = std::move(prefix_);
  prefix_.clear();
  Bytes frame = Frame(received_.back(), answer);
  if (corruptNext_ && frame.size() >= 3) {
    frame[frame.size() - 3] ^= 0x01;
    corruptNext_ = false;
  }
  out.insert(out.end(), frame.begin(), frame.end());
  tx.Send(out, atUs + kTurnaroundUs);
}

Bytes FramedEchoDevice::Frame(const FramedCommand& command, Span answer) const {
  auto withStatus = [&](Bytes lead) {
    lead.push_back(kAnswerStatus);
    lead.insert(lead.end(), answer.begin(), answer.end());
    return lead;
  };
  switch (config_.answers) {
    case FrameFamily::Addressed:
      return AddressedAnswer(command.address, answer);
    case FrameFamily::ByteSum:
      return ByteSumAnswer(static_cast<std::uint8_t>(command.address), answer);
    case FrameFamily::STagged:
      // A data answer to an ordinary command code.
      return STaggedAnswer(static_cast<std::uint8_t>(command.address & 0x7F),
                           STaggedData(0x01, answer));
    case FrameFamily::Crc32:
      return Crc32Answer(withStatus(crc32Markers_));
    case FrameFamily::FfLed:
      return FfLedAnswer(withStatus({}));
    case FrameFamily::HexText:
      return HexTextAnswer(answer);
    default:
      return Bytes(answer.begin(), answer.end());
  }
}

FramedEchoDevice::Counts FramedEchoDevice::Stats() const {
  Counts c;
  c.commands = static_cast<unsigned>(received_.size());
  auto add = [&c](const FramedCounts& f) {
    c.checksumErrors += f.checksumErrors;
    c.malformed += f.malformed;
    c.skipped += f.skipped;
  };
  if (relay_) add(relay_->Stats());
  if (framed_) add(framed_->Stats());
  if (escaped_) {
    c.checksumErrors += escaped_->Stats().checksumErrors;
    c.malformed += escaped_->Stats().malformed;
  }
  return c;
}

}  // namespace isp::devsim
