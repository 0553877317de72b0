// A simulated ORBITEX 2 panel that updates its own expanders: it asks the
// tool's expander file server for pieces of named files and records what
// comes back. Requests go out as the panel's CRC-32 answer frames (0x00,
// N, body, CRC-32), one at a time; the next follows a reply, or a time-out
// when none comes. The tool's replies arrive as CRC-32 command frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/answer_frames.hpp"
#include "devsim/framed_link.hpp"
#include "devsim/sim_serial.hpp"

namespace isp::devsim {

// One request of the script: the piece and the 32 name bytes as they go on
// the wire (shorter names are filled with zero bytes).
struct FilePieceRequest {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  Bytes nameBytes;

  static FilePieceRequest Of(std::string_view name, std::uint32_t offset, std::uint32_t length);
  // The 41 request bytes: 0xFD, offset, length, name (cut or zero-filled
  // to 32 bytes).
  Bytes Body() const;
};

// A reply as the panel reads it.
struct FilePieceReply {
  Bytes bytes;  // the whole reply; empty when none came in time
  bool received = false;

  // 0xFD and the two header fields (false for a reply shorter than 9).
  bool HasHeader() const { return bytes.size() >= 9 && bytes[0] == 0xFD; }
  std::uint32_t Offset() const;
  std::uint32_t Size() const;
  // The file bytes after the header.
  std::span<const std::uint8_t> Data() const;
};

class FileRequestPanel : public SimDevice {
 public:
  static constexpr std::uint32_t kBaud = 115200;
  // Time before the first request, between a reply and the next request,
  // and the longest wait for a reply.
  static constexpr std::uint64_t kStartDelayUs = 20'000;
  static constexpr std::uint64_t kGapUs = 2'000;
  static constexpr std::uint64_t kReplyTimeoutUs = 300'000;

  explicit FileRequestPanel(std::vector<FilePieceRequest> script);

  SerialLineSettings LineSettings() const override;
  void OnByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) override;
  std::optional<std::uint64_t> NextWakeUs() const override;
  void OnWake(std::uint64_t atUs, DeviceTx& tx) override;

  // Adds a request to the end of the script (also after it ran out).
  void Append(const FilePieceRequest& request);
  // Every request of the script has its reply or its time-out.
  bool Done() const { return replies_.size() == script_.size(); }
  // One entry per request done, in order.
  const std::vector<FilePieceReply>& Replies() const { return replies_; }
  // Frames from the tool that arrived while no request was open.
  unsigned UnexpectedFrames() const { return unexpected_; }

 private:
  void SendNext(std::uint64_t atUs, DeviceTx& tx);

  std::vector<FilePieceRequest> script_;
  std::vector<FilePieceReply> replies_;
  FramedReceiver receiver_{FrameFamily::Crc32};
  // When the next request goes out, if none is open.
  std::optional<std::uint64_t> sendAtUs_;
  // The time-out of the open request.
  std::optional<std::uint64_t> deadlineUs_;
  // Tries of the open request so far.
  unsigned tries_ = 0;
  unsigned unexpected_ = 0;
};

}  // namespace isp::devsim
