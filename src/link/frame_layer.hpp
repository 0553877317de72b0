// The frame layer: wraps payloads in the wire format of the current device
// family and writes them to the serial port; decodes the bytes that come
// back into answer bytes, one link byte per ReadAnswerByte call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/bytestr.hpp"
#include "common/trace.hpp"
#include "link/answer_queue.hpp"
#include "link/device_sets.hpp"
#include "link/link_context.hpp"
#include "link/scrambler.hpp"

namespace isp::link {

// Bytes a kind adds around the payload; a frame longer than 255 bytes is
// cut, so callers keep their payload within 255 minus this. Hex-text frames
// (two characters per byte) are never cut and give 0.
std::size_t FrameOverhead(FrameKind kind);

class FrameLayer {
 public:
  // ctx, port and usb must outlive the layer; ctx is read on every call.
  FrameLayer(const LinkContext& ctx, SerialLink& port, UsbInputBuffer& usb);

  // Builds one frame of the current kind around payload and writes it. With
  // a non-zero lastByteDelay the last byte goes out after input has been
  // discarded for that many milliseconds (plain writes only).
  void SendFrame(const ByteStr& payload, std::uint16_t lastByteDelay);

  // Reads at most one link byte, decodes it, then hands out one answer
  // byte; false when no answer byte is waiting.
  bool ReadAnswerByte(std::uint8_t& out);

  // The escaped frame of the remaining serial devices: passed to emit in
  // pieces as it is built (a new piece whenever more than 248 bytes have
  // accumulated). The payload and the checksum pair go through the
  // scrambler; the length byte never does.
  static void BuildEscapedFrame(const ByteStr& payload, Scrambler& scrambler,
                                const std::function<void(const ByteStr&)>& emit);
  // The whole escaped frame in one piece.
  static std::vector<std::uint8_t> EscapedFrameBytes(const ByteStr& payload, Scrambler& scrambler);
  // Builds the escaped frame and sends its pieces with SendFrame.
  void SendEscaped(const ByteStr& payload, Scrambler& scrambler);

  FrameKind CurrentSendKind() const { return SendKind(ctx_.Mapped()); }
  FrameKind CurrentReceiveKind() const { return ReceiveKind(ctx_.Mapped()); }

  std::uint16_t TargetAddress() const { return targetAddress_; }
  void SetTargetAddress(std::uint16_t a) { targetAddress_ = a; }
  const ByteStr& RxFrame() const { return rxFrame_; }
  void ClearRxFrame() { rxFrame_.clear(); }
  std::uint8_t RxByteCount() const { return rxByteCount_; }
  void SetRxByteCount(std::uint8_t n) { rxByteCount_ = n; }
  std::uint8_t AnswerStatus() const { return answerStatus_; }
  // true while decoded answer bytes wait in the answer queue.
  bool AnswerWaiting() const { return !answers_.Empty(); }
  bool ExpectFfMarker() const { return expectFfMarker_; }
  void SetExpectFfMarker(bool on) { expectFfMarker_ = on; }
  std::uint8_t RouteMarker() const { return routeMarker_; }
  void SetRouteMarker(std::uint8_t route) { routeMarker_ = route; }
  const ByteStr& PendingSBody() const { return pendingSBody_; }
  void SetPendingSBody(const ByteStr& body) { pendingSBody_ = body; }
  // The communication trace (null: none); must outlive the layer.
  void SetTrace(Trace* trace) { trace_ = trace; }

  // Bytes held in the hex-text receive buffer.
  std::uint16_t HexRxCount() const { return hexRxCount_; }

 private:
  using Bytes = std::vector<std::uint8_t>;
  struct SendRule;
  struct FramedRule;
  friend struct FrameLayerRules;

  Bytes BuildHexText(const ByteStr& payload);
  Bytes BuildAddressed(const ByteStr& payload);
  Bytes BuildByteSum(const ByteStr& payload);
  Bytes BuildSTagged(const ByteStr& payload);
  Bytes BuildCrc32(const ByteStr& payload);
  Bytes BuildFfLed(const ByteStr& payload);
  Bytes BuildRaw(const ByteStr& payload);

  void Decode(FrameKind kind, std::uint8_t b);
  void FeedFramed(const FramedRule& rule, std::uint8_t b);
  void FeedHexText(std::uint8_t b);
  bool AcceptAddressed(const ByteStr& f);
  bool AcceptByteSum(const ByteStr& f);
  bool AcceptSTagged(const ByteStr& f);
  bool AcceptCrc32(const ByteStr& f);
  bool AcceptFfLed(const ByteStr& f);
  // Answers of one-status-byte bodies: "+" for a single byte, otherwise the
  // first byte becomes AnswerStatus and the rest (or all) is pushed.
  void PushStatusBody(std::span<const std::uint8_t> body, bool wholeBody);
  void Push(std::span<const std::uint8_t> bytes) { answers_.Push(bytes); }
  void Push(std::string_view text);

  bool TakeUsbByte(std::uint8_t& out);
  void Write(const Bytes& frame, std::uint16_t lastByteDelay);

  const LinkContext& ctx_;
  SerialLink& port_;
  UsbInputBuffer& usb_;

  std::uint16_t targetAddress_ = 0;
  ByteStr rxFrame_;
  std::uint8_t rxByteCount_ = 0;
  AnswerQueue answers_;
  std::uint8_t answerStatus_ = 0;
  bool expectFfMarker_ = false;
  std::uint8_t routeMarker_ = 0;
  ByteStr pendingSBody_;
  std::array<std::uint8_t, 1024> hexRxBuffer_{};
  std::uint16_t hexRxCount_ = 0;
  Trace* trace_ = nullptr;
};

}  // namespace isp::link
