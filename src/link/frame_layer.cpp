/*
 * Turns command payloads into the wire frame of the current device family and turns received bytes
 * back into plain answer bytes. Sending goes from SendFrame through the build function in kSend,
 * then out queued, inside a relay envelope, or by Write; escaped frames are built first and pass
 * through SendFrame piece by piece. Receiving goes from ReadAnswerByte through Decode into a
 * resynchronising accumulator, and a frame whose checksum holds has its answer put into answers_.
 * The two directions share state: a framed send clears the half-received frame and discards stale
 * answers. USB input skips the decoders.
 */
#include "link/frame_layer.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "link/checksums.hpp"

namespace isp::link {

namespace {

constexpr std::uint8_t kFF = 0xFF;
constexpr std::size_t kMaxFrame = 255;
// The escaped-frame builder hands on what it has gathered once it holds
// more than this.
constexpr std::size_t kEscapedPiece = 248;

// 1-based byte of a received frame, as the frame layouts count them.
std::uint8_t At(const ByteStr& f, std::size_t pos) {
  // No bounds check here: pos must lie between 1 and f.size(). The completion tests check the size
  // first for this reason.
  return f[pos - 1];
}

// Bytes first..last (1-based, inclusive); empty when last < first.
std::span<const std::uint8_t> Range(const ByteStr& f, std::size_t first, std::size_t last) {
  // Callers compute last from the frame length, so a short answer can give last < first; without
  // this test the unsigned subtraction would wrap. last is not compared with the frame size, so
  // callers must keep it within the frame.
  if (last < first || first < 1) return {};
  return f.span().subspan(first - 1, last - first + 1);
}

// f must not be empty. The drop tests see to that by asking for at least one byte.
void DropFirst(ByteStr& f) {
  ByteStr rest;
  rest.Append(f.span().subspan(1));
  f = rest;
}

std::uint16_t Be16(std::uint8_t hi, std::uint8_t lo) {
  return static_cast<std::uint16_t>((hi << 8) | lo);
}

void PutBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void PutText(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Leading double 0xFF of the addressed and 8-bit-sum answers: drop the first
// byte while the frame does not start with 0xFF 0xFF, or starts with three.
bool DropBeforeDoubleFf(const ByteStr& f) {
  // A single byte proves nothing yet and is kept until the second arrives. A longer run such as FF
  // FF FF 01 loses its first byte, so exactly two lead bytes remain and the length byte sits at
  // its fixed position.
  std::size_t len = f.size();
  return (len >= 2 && !(At(f, 1) == kFF && At(f, 2) == kFF)) ||
         (len >= 3 && At(f, 1) == kFF && At(f, 2) == kFF && At(f, 3) == kFF);
}

// 'S' answers carry the address with bit 7 set; garbage is only thrown away
// once seven bytes have gathered.
bool DropBeforeS(const ByteStr& f) {
  // BuildSTagged sends the address with bit 7 clear, so this test also tells an answer from an
  // echo of a sent frame.
  return f.size() >= 7 && (At(f, 1) != 'S' || (At(f, 2) & 0x80) == 0);
}

bool DropBeforeZero(const ByteStr& f) {
  return f.size() >= 1 && At(f, 1) != 0x00;
}
// Both lead bytes go, not just surplus ones, so positions in FfLedComplete and AcceptFfLed count
// from the byte after them.
bool DropLeadingFf(const ByteStr& f) {
  return f.size() >= 1 && At(f, 1) == kFF;
}

// Completion tests. A declared length that the 255-byte accumulator can
// never hold counts as reached when it is full, so a garbage length cannot
// stall the decoder.
std::size_t Capped(std::size_t need) {
  // Example: a CRC-32 frame declaring 255 needs 261 bytes; it is taken as complete at 255, fails
  // its checksum in all likelihood and frees the accumulator.
  return std::min(need, kMaxFrame);
}

// The sum wraps at 256, so the needed length is always reachable. A length byte of 4 needs 11
// bytes; 250 gives 257, wraps to 1, and the frame ends at the minimum of 7.
bool AddressedComplete(const ByteStr& f) {
  return f.size() >= 7 && f.size() >= (At(f, 5) + 7u) % 256;
}
bool ByteSumComplete(const ByteStr& f) {
  return f.size() >= 6 && f.size() >= (At(f, 4) + 4u) % 256;
}
bool STaggedComplete(const ByteStr& f) {
  return f.size() >= 7 && f.size() >= Capped(At(f, 3) | (At(f, 4) << 8));
}
bool Crc32Complete(const ByteStr& f) {
  return f.size() >= 7 && f.size() >= Capped(At(f, 2) + 6u);
}
bool FfLedComplete(const ByteStr& f) {
  return f.size() >= 7 && f.size() >= Capped(At(f, 3) + 5u);
}

}  // namespace

// How one frame kind is sent. SendFrame takes the queued path first, so framed has no effect on a
// queued kind.
struct FrameLayer::SendRule {
  FrameKind kind;
  Bytes (FrameLayer::*build)(const ByteStr&);
  // Framed kinds throw stale answers away before every send.
  bool framed;
  // Queued in the transmit buffer and flushed once: no length cut, no relay
  // envelope, no last-byte delay.
  bool queued;
  // Bytes the frame adds to the payload. A payload of up to 255 minus this is sent uncut, for
  // example 242 for STagged.
  std::size_t overhead;
};

// The three steps of a framed decoder, run by FeedFramed in this order. accept relies on complete
// having ensured the minimum length, because it indexes back from the end of the frame.
struct FrameLayer::FramedRule {
  bool (*dropFirst)(const ByteStr&);
  bool (*complete)(const ByteStr&);
  bool (FrameLayer::*accept)(const ByteStr&);
};

// A new FrameKind needs an entry in both tables. Only the order of kSend is checked at compile
// time; a misplaced entry in kFramed would compile and decode with the wrong layout.
struct FrameLayerRules {
  using L = FrameLayer;
  // Indexed by FrameKind.
  static constexpr L::SendRule kSend[kFrameKindCount] = {
      {FrameKind::HexText, &L::BuildHexText, false, true, 0},
      {FrameKind::Addressed, &L::BuildAddressed, true, false, 8},
      {FrameKind::ByteSum, &L::BuildByteSum, true, false, 6},
      {FrameKind::STagged, &L::BuildSTagged, true, false, 13},
      {FrameKind::Crc32, &L::BuildCrc32, true, false, 6},
      {FrameKind::FfLed, &L::BuildFfLed, true, false, 8},
      {FrameKind::Escaped, &L::BuildRaw, false, false, 0},
      {FrameKind::Raw, &L::BuildRaw, false, false, 0},
  };

  static constexpr L::FramedRule kAddressed{DropBeforeDoubleFf, AddressedComplete,
                                            &L::AcceptAddressed};
  static constexpr L::FramedRule kByteSum{DropBeforeDoubleFf, ByteSumComplete, &L::AcceptByteSum};
  static constexpr L::FramedRule kSTagged{DropBeforeS, STaggedComplete, &L::AcceptSTagged};
  static constexpr L::FramedRule kCrc32{DropBeforeZero, Crc32Complete, &L::AcceptCrc32};
  static constexpr L::FramedRule kFfLed{DropLeadingFf, FfLedComplete, &L::AcceptFfLed};

  // Indexed by FrameKind; null for the kinds without a framed decoder.
  static constexpr const L::FramedRule* kFramed[kFrameKindCount] = {
      nullptr, &kAddressed, &kByteSum, &kSTagged, &kCrc32, &kFfLed, nullptr, nullptr};
};

// A missing row is caught too: it would be zero-filled and carry kind 0 at a nonzero index.
constexpr bool SendRulesInKindOrder() {
  for (std::size_t i = 0; i < kFrameKindCount; ++i)
    if (static_cast<std::size_t>(FrameLayerRules::kSend[i].kind) != i) return false;
  return true;
}
static_assert(SendRulesInKindOrder(), "kSend is indexed by FrameKind");

// The 0 for HexText does not mean that the frame is as long as the payload: hex doubles it, but
// queued frames are not cut.
std::size_t FrameOverhead(FrameKind kind) {
  return FrameLayerRules::kSend[static_cast<std::size_t>(kind)].overhead;
}

FrameLayer::FrameLayer(const LinkContext& ctx, SerialLink& port, UsbInputBuffer& usb)
    : ctx_(ctx), port_(port), usb_(usb) {}

// ---------------------------------------------------------------- sending

FrameLayer::Bytes FrameLayer::BuildHexText(const ByteStr& payload) {
  // The leading "0" makes the count three digits, the width FeedHexText parses. The checksum
  // covers the text of count and data, not "FLW": payload 41 42 gives digits "0024142" and a
  // 14-byte frame.
  std::string digits = "0" + ByteHex(static_cast<std::uint8_t>(payload.size()));
  for (std::uint8_t b : payload) digits += ByteHex(b);
  auto sum = Fold(kSumRotate8Start,
                  std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()),
                  SumRotate8);
  Bytes f{0x00, 'F', 'L', 'W'};
  PutText(f, digits);
  PutText(f, ByteHex(sum));
  f.push_back('X');
  return f;
}

FrameLayer::Bytes FrameLayer::BuildAddressed(const ByteStr& payload) {
  Bytes f{kFF, kFF};
  PutBe16(f, targetAddress_);
  // Counts the 0xFF after it as well as the payload, so the whole frame is this value plus 7, as
  // in AddressedComplete.
  f.push_back(static_cast<std::uint8_t>(payload.size() + 1));
  f.push_back(kFF);
  f.insert(f.end(), payload.begin(), payload.end());
  // The sum starts after the two lead bytes; AcceptAddressed likewise starts at byte 3.
  PutBe16(f, Fold(kSumRotate16Start, std::span(f).subspan(2), SumRotate16));
  return f;
}

// The address field is one byte, so addresses from 256 up are sent as 0. Unlike the addressed
// kind, the sum includes both lead bytes.
FrameLayer::Bytes FrameLayer::BuildByteSum(const ByteStr& payload) {
  Bytes f{kFF, kFF, static_cast<std::uint8_t>(targetAddress_ < 256 ? targetAddress_ : 0),
          static_cast<std::uint8_t>(payload.size() + 2), 0x81};
  f.insert(f.end(), payload.begin(), payload.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : f) AddByte(sum, b);
  f.push_back(sum);
  return f;
}

FrameLayer::Bytes FrameLayer::BuildSTagged(const ByteStr& payload) {
  Bytes body;
  // A pending body is used for one send only and replaces the standard header as well as the
  // payload, so the payload passed in is ignored for that frame.
  if (!pendingSBody_.empty()) {
    body.assign(pendingSBody_.begin(), pendingSBody_.end());
    pendingSBody_.clear();
  } else {
    body = {0x80, 0x00, 0x1B, 0x9C, static_cast<std::uint8_t>(targetAddress_ < 127 ? 0x7F : 0xFF)};
    body.insert(body.end(), payload.begin(), payload.end());
  }
  // The length counts every byte from 'S' to the end of the CRC.
  auto length = static_cast<std::uint16_t>(5 + body.size() + 2);
  Bytes f{kFF,
          'S',
          static_cast<std::uint8_t>(targetAddress_ & 0x7F),
          static_cast<std::uint8_t>(length & 0xFF),
          static_cast<std::uint8_t>(length >> 8),
          0x04};
  f.insert(f.end(), body.begin(), body.end());
  std::uint16_t crc = Fold(kCrc16Start, std::span(f).subspan(1), Crc16Step);
  // The CRC goes low byte first, unlike the 16-bit sums of the other kinds; AcceptSTagged reads it
  // back in that order.
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

FrameLayer::Bytes FrameLayer::BuildCrc32(const ByteStr& payload) {
  Bytes f{0x00, static_cast<std::uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  // The CRC covers the 0x00 and the length byte too and is sent high byte first.
  std::uint32_t crc = Crc32Of(f);
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(crc >> shift));
  return f;
}

FrameLayer::Bytes FrameLayer::BuildFfLed(const ByteStr& payload) {
  Bytes f{kFF, kFF, 0x00, 0x00, static_cast<std::uint8_t>(payload.size() + 1), kFF};
  f.insert(f.end(), payload.begin(), payload.end());
  PutBe16(f, Fold(kSumRotate16Start, std::span(f).subspan(2), SumRotate16));
  return f;
}

FrameLayer::Bytes FrameLayer::BuildRaw(const ByteStr& payload) {
  return Bytes(payload.begin(), payload.end());
}

void FrameLayer::SendFrame(const ByteStr& payload, std::uint16_t lastByteDelay) {
  const SendRule& rule = FrameLayerRules::kSend[static_cast<std::size_t>(CurrentSendKind())];
  Bytes frame = (this->*rule.build)(payload);
  // Queued frames leave here, before the cut, the stale-answer drain and the relay envelope.
  if (rule.queued) {
    port_.Add(frame);
    port_.Flush();
    return;
  }
  if (frame.size() > kMaxFrame) frame.resize(kMaxFrame);
  if (rule.framed) {
    // A half-received frame is forgotten before the drain, so its bytes cannot become the start of
    // the next answer.
    rxFrame_.clear();
    rxByteCount_ = 0;
    std::uint8_t stale;
    while (ReadAnswerByte(stale)) {
    }
  }
  if (auto type = RelayEnvelopeType(ctx_.deviceCode); type && !ctx_.directConnection) {
    Bytes env{'K', 'Q'};
    // The length counts the type byte, the frame and the two checksum bytes: 13 for a 10-byte
    // frame. The checksum is the complement of the rotating sum from the type byte on, hence the
    // skip of four bytes. lastByteDelay has no effect on this path.
    PutBe16(env, static_cast<std::uint16_t>(1 + frame.size() + 2));
    env.push_back(*type);
    env.insert(env.end(), frame.begin(), frame.end());
    auto sum = Fold<std::uint16_t>(0, std::span(env).subspan(4), SumRotate16);
    PutBe16(env, static_cast<std::uint16_t>(~sum));
    port_.Add(env);
    port_.Flush();
    return;
  }
  Write(frame, lastByteDelay);
}

void FrameLayer::Write(const Bytes& frame, std::uint16_t lastByteDelay) {
  // Without a delay the frame goes out in one write. The empty test also keeps all.size() - 1 from
  // wrapping below.
  if (lastByteDelay == 0 || frame.empty()) {
    port_.Write(frame);
    return;
  }
  std::span<const std::uint8_t> all(frame);
  port_.Write(all.first(all.size() - 1));
  port_.Clear(lastByteDelay);
  port_.Write(all.last(1));
}

// Pieces belong to one byte stream and must go out in order with nothing between them. An escaped
// zero is never split, but the closing 0x00 and 'i' can fall into different pieces.
void FrameLayer::BuildEscapedFrame(const ByteStr& payload, Scrambler& scrambler,
                                   const std::function<void(const ByteStr&)>& emit) {
  ByteStr piece;
  auto handOn = [&] {
    if (piece.size() > kEscapedPiece) {
      emit(piece);
      piece.clear();
    }
  };
  auto raw = [&](std::uint8_t b) {
    piece.push_back(b);
    handOn();
  };
  // A data zero travels as 0x00 'U'; 0x00 'i' ends the frame.
  auto escaped = [&](std::uint8_t b) {
    piece.push_back(b);
    if (b == 0x00) piece.push_back('U');
    handOn();
  };

  raw(0x00);
  raw(0x00);
  raw(0x00);
  auto n = static_cast<std::uint8_t>(payload.size());
  // The check pair is computed over the length and the unscrambled payload, while the length
  // itself travels unscrambled.
  Pair pair = PairStep(kPairStart, n);
  escaped(n);
  for (std::uint8_t x : payload) {
    pair = PairStep(pair, x);
    // Escaping comes after scrambling because the scrambled value decides whether a zero appears
    // on the wire. The scrambler is called once per payload byte in order, then for the two check
    // bytes.
    escaped(scrambler.ScrambleByte(x));
  }
  escaped(scrambler.ScrambleByte(pair.c1));
  escaped(scrambler.ScrambleByte(pair.c2));
  raw(0x00);
  raw('i');
  // Empty when the final byte has just pushed the piece over its limit and it was already handed
  // on.
  if (!piece.empty()) emit(piece);
}

// Makes the same ScrambleByte calls as sending the frame would, so it affects the scrambler in the
// same way.
std::vector<std::uint8_t> FrameLayer::EscapedFrameBytes(const ByteStr& payload,
                                                        Scrambler& scrambler) {
  std::vector<std::uint8_t> out;
  BuildEscapedFrame(payload, scrambler, [&](const ByteStr& piece) {
    out.insert(out.end(), piece.begin(), piece.end());
  });
  return out;
}

void FrameLayer::SendEscaped(const ByteStr& payload, Scrambler& scrambler) {
  // Each piece is a send of its own, so a device behind a relay module gets one envelope per
  // piece.
  BuildEscapedFrame(payload, scrambler, [&](const ByteStr& piece) { SendFrame(piece, 0); });
}

// -------------------------------------------------------------- receiving

bool FrameLayer::ReadAnswerByte(std::uint8_t& out) {
  if (ctx_.Usb()) return TakeUsbByte(out);
  std::uint8_t b;
  // At most one port byte is decoded per call, but one byte may complete a frame and release many
  // answer bytes. Later calls hand those out even when the port has nothing new.
  if (port_.Read(b)) Decode(CurrentReceiveKind(), b);
  return answers_.Take(out);
}

bool FrameLayer::TakeUsbByte(std::uint8_t& out) {
  if (usb_.count <= 0) return false;
  bool took = false;
  if (usb_.readIndex >= 0 &&
      usb_.readIndex < static_cast<std::int32_t>(UsbInputBuffer::kSize) - 1) {
    out = usb_.bytes[static_cast<std::size_t>(usb_.readIndex)];
    ++usb_.readIndex;
    took = true;
  }
  // Lowered even when the index is out of range and no byte is returned; otherwise count would
  // stay above zero and Exchange's idle wait would keep returning at once.
  --usb_.count;
  return took;
}

void FrameLayer::Decode(FrameKind kind, std::uint8_t b) {
  if (const FramedRule* rule = FrameLayerRules::kFramed[static_cast<std::size_t>(kind)]) {
    FeedFramed(*rule, b);
  } else if (kind == FrameKind::HexText) {
    FeedHexText(b);
  } else {
    answers_.Push(b);
  }
}

void FrameLayer::FeedFramed(const FramedRule& rule, std::uint8_t b) {
  // Counts dropped garbage as well and stops at 255 instead of wrapping.
  if (rxByteCount_ < 255) ++rxByteCount_;
  rxFrame_.push_back(b);  // bytes beyond 255 are dropped
  while (rule.dropFirst(rxFrame_)) DropFirst(rxFrame_);
  if (!rule.complete(rxFrame_)) return;
  // The accumulator is emptied whether or not the frame is accepted, so after a bad checksum
  // decoding starts afresh with the next byte.
  ByteStr frame = rxFrame_;
  rxFrame_.clear();
  const bool accepted = (this->*rule.accept)(frame);
  if (trace_)
    trace_->Event("frame", std::string(FrameKindName(CurrentReceiveKind())) + " in, " +
                               std::to_string(frame.size()) + " bytes, " +
                               (accepted ? "checksum ok" : "checksum or layout bad, dropped"));
}

void FrameLayer::Push(std::string_view text) {
  answers_.Push(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool FrameLayer::AcceptAddressed(const ByteStr& f) {
  std::size_t len = f.size();
  std::uint16_t sum = Fold(kSumRotate16Start, Range(f, 3, len - 2), SumRotate16);
  // A length byte of 3 is the smallest that yields data: the frame has 10 bytes and byte 8 alone
  // is pushed. With a wrapped length of 250 the frame has 7 bytes and the range from 8 to 5 is
  // empty.
  if (sum != Be16(At(f, len - 1), At(f, len)) || At(f, 5) < 3 || At(f, 6) != kFF) return false;
  // Byte 7 is dropped; the answer never reaches into the checksum, even when
  // the declared length wrapped.
  Push(Range(f, 8, std::min<std::size_t>(At(f, 5) + 5u, len - 2)));
  return true;
}

bool FrameLayer::AcceptByteSum(const ByteStr& f) {
  std::size_t len = f.size();
  std::uint8_t sum = 0;
  for (std::uint8_t b : Range(f, 1, len - 1)) AddByte(sum, b);
  // Below 8 bytes there is no byte 7 in front of the checksum, so nothing could be delivered.
  if (At(f, len) != sum || len < 8) return false;
  Push(Range(f, 7, len - 1));
  return true;
}

bool FrameLayer::AcceptSTagged(const ByteStr& f) {
  std::size_t len = f.size();
  std::uint16_t crc = Fold(kCrc16Start, Range(f, 1, len - 2), Crc16Step);
  if (crc != Be16(At(f, len), At(f, len - 1)) || len < 8) return false;
  std::span<const std::uint8_t> body = Range(f, 6, len - 2);

  static constexpr std::uint8_t kDataHeader[] = {0x90, 0x00, 0x1B, 0x9C, 0x7F};
  // Short status bodies are translated to "+" or "-", while an 'E' body passes whole. A body that
  // matches no branch still counts as accepted but delivers nothing.
  if (body.size() == 1 && body[0] == '@') {
    Push("+");
  } else if (body.size() == 2 && body[0] == 'A') {
    Push("-");
  } else if (!body.empty() && body[0] == 'E') {
    Push(body);
  } else if (body.size() >= 6 &&
             std::equal(std::begin(kDataHeader), std::end(kDataHeader), body.begin())) {
    std::uint8_t code = body[5];
    std::span<const std::uint8_t> data = body.subspan(6);
    // The code byte itself is not passed on. 'Y' puts a "V" before the data and 'W' puts 0xFF
    // after it.
    if (code == 'Y') Push("V");
    Push(data);
    if (code == 'W') answers_.Push(kFF);
  }
  return true;
}

bool FrameLayer::AcceptCrc32(const ByteStr& f) {
  std::size_t len = f.size();
  std::uint32_t crc = Crc32Of(Range(f, 1, len - 4));
  std::uint32_t got = 0;
  for (std::uint8_t b : Range(f, len - 3, len)) got = (got << 8) | b;
  if (crc != got) return false;
  std::span<const std::uint8_t> body = Range(f, 3, len - 4);

  // A marker byte that must lead the body; the body is lost without it.
  auto strip = [&body](std::uint8_t marker) {
    if (!body.empty() && body[0] == marker)
      body = body.subspan(1);
    else
      body = {};
  };
  // With both markers expected on route 1, body FF E1 FF 41 42 is reduced to 41 42; 41 becomes the
  // status and 42 the answer.
  if (expectFfMarker_) strip(kFF);
  if (routeMarker_ == 1 || routeMarker_ == 2) {
    strip(static_cast<std::uint8_t>(0xE0 + routeMarker_));
    if (expectFfMarker_) strip(kFF);
    // The route marker holds for one valid frame. Exchange sets it after SendFrame, since a stale
    // frame decoded during the drain there could otherwise use it up.
    routeMarker_ = 0;
  }
  PushStatusBody(body, ctx_.orbitex2Expanders);
  return true;
}

bool FrameLayer::AcceptFfLed(const ByteStr& f) {
  std::size_t len = f.size();
  std::uint16_t sum = Fold(kSumRotate16Start, Range(f, 1, len - 2), SumRotate16);
  if (sum != Be16(At(f, len - 1), At(f, len)) || At(f, 4) != kFF) return false;
  PushStatusBody(Range(f, 5, len - 2), false);
  return true;
}

void FrameLayer::PushStatusBody(std::span<const std::uint8_t> body, bool wholeBody) {
  // A lone byte becomes "+" and leaves answerStatus_ unchanged. An empty body, as after a missing
  // marker, delivers nothing.
  if (body.size() == 1) {
    Push("+");
  } else if (body.size() > 1) {
    answerStatus_ = body[0];
    Push(wholeBody ? body : body.subspan(1));
  }
}

void FrameLayer::FeedHexText(std::uint8_t b) {
  // A 0x00 starts a new frame at any point. Nothing else resets the buffer, so text after a
  // finished frame only makes the count mismatch until the next 0x00.
  if (b == 0x00) hexRxCount_ = 0;
  if (hexRxCount_ < hexRxBuffer_.size()) hexRxBuffer_[hexRxCount_++] = b;
  std::size_t count = hexRxCount_;
  if (count < 9 || hexRxBuffer_[0] != 0x00 || hexRxBuffer_[1] != 'f' || hexRxBuffer_[2] != 'l' ||
      hexRxBuffer_[count - 1] != 'X')
    return;
  std::string_view text(reinterpret_cast<const char*>(hexRxBuffer_.data()), count);
  std::uint16_t n = 0;
  // Nine characters are fixed: 0x00, "fl", three count digits, two checksum digits and 'X'. With n
  // = 2 the frame has 13 characters, data at index 6 and checksum at index 10.
  if (!ParseHexWord(text.substr(3, 3), n) || 2u * n + 9 != count) return;
  std::vector<std::uint8_t> data;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t v = 0;
    if (!ParseHexWord(text.substr(6 + 2 * i, 2), v)) return;
    data.push_back(static_cast<std::uint8_t>(v));
  }
  auto sum = Fold(kSumRotate8Start, std::span(hexRxBuffer_).subspan(3, 3 + 2u * n), SumRotate8);
  // Compared as text, so the checksum digits must be in the letter case that ByteHex writes.
  const bool ok = ByteHex(sum) == text.substr(6 + 2u * n, 2);
  if (trace_)
    trace_->Event("frame", "hex-text in, " + std::to_string(count) + " characters, " +
                               (ok ? "checksum ok" : "checksum bad, dropped"));
  if (!ok) return;
  answers_.Push(data);
}

}  // namespace isp::link
