/*
 * Plays a scripted list of file-piece requests against the tool, one at a time. The number of
 * replies stored so far is also the index of the request in hand, so a reply or a final time-out
 * moves the script on by appending an entry. Either a send time or a reply deadline is pending,
 * and OnWake acts on whichever is set.
 */
#include "devsim/file_requests.hpp"

#include <algorithm>

namespace isp::devsim {

namespace {

constexpr std::size_t kNameBytes = 32;
constexpr std::size_t kHeaderBytes = 9;
// Tries of one request before the panel gives up on it (the tool may not
// be serving yet when the panel starts asking).
constexpr unsigned kMaxTries = 20;

void PutBe32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t Be32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

FilePieceRequest FilePieceRequest::Of(std::string_view name, std::uint32_t offset,
                                      std::uint32_t length) {
  FilePieceRequest r;
  r.offset = offset;
  r.length = length;
  r.nameBytes.assign(name.begin(), name.end());
  return r;
}

Bytes FilePieceRequest::Body() const {
  Bytes body{0xFD};
  PutBe32(body, offset);
  PutBe32(body, length);
  Bytes name = nameBytes;
  // Works on a copy, so a name longer than the field is cut only on the wire.
  name.resize(kNameBytes, 0);
  body.insert(body.end(), name.begin(), name.end());
  return body;
}

std::uint32_t FilePieceReply::Offset() const {
  return HasHeader() ? Be32(std::span(bytes).subspan(1, 4)) : 0;
}

std::uint32_t FilePieceReply::Size() const {
  return HasHeader() ? Be32(std::span(bytes).subspan(5, 4)) : 0;
}

std::span<const std::uint8_t> FilePieceReply::Data() const {
  if (!HasHeader()) return {};
  return std::span(bytes).subspan(kHeaderBytes);
}

FileRequestPanel::FileRequestPanel(std::vector<FilePieceRequest> script)
    : script_(std::move(script)) {
  if (!script_.empty()) sendAtUs_ = kStartDelayUs;
}

SerialLineSettings FileRequestPanel::LineSettings() const {
  return {kBaud, platform::SerialParity::None};
}

void FileRequestPanel::Append(const FilePieceRequest& request) {
  script_.push_back(request);
  // Time 0 is already past, so the next wake sends at once; a pending send or an open request will
  // reach the new entry by itself.
  if (!sendAtUs_ && !deadlineUs_) sendAtUs_ = 0;
}

std::optional<std::uint64_t> FileRequestPanel::NextWakeUs() const {
  if (deadlineUs_) return deadlineUs_;
  return sendAtUs_;
}

void FileRequestPanel::SendNext(std::uint64_t atUs, DeviceTx& tx) {
  sendAtUs_.reset();
  if (Done()) return;
  // The index stays put until a reply is stored, so a retry sends the same request again.
  const Bytes frame = Crc32Answer(script_[replies_.size()].Body());
  tx.Send(frame, atUs);
  deadlineUs_ = atUs + kReplyTimeoutUs;
}

void FileRequestPanel::OnWake(std::uint64_t atUs, DeviceTx& tx) {
  if (deadlineUs_) {
    if (atUs < *deadlineUs_) return;
    // No reply: ask again, or give the request up.
    deadlineUs_.reset();
    receiver_.Reset();
    // The 20th time-out gives up, about 6 s (20 x 300 ms) after the first send; an empty reply
    // keeps the later ones in step.
    if (++tries_ < kMaxTries) {
      SendNext(atUs, tx);
      return;
    }
    tries_ = 0;
    replies_.push_back(FilePieceReply{});
    if (!Done()) sendAtUs_ = atUs + kGapUs;
    return;
  }
  if (sendAtUs_ && atUs >= *sendAtUs_) SendNext(std::max(atUs, *sendAtUs_), tx);
}

void FileRequestPanel::OnByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& /*tx*/) {
  // A damaged frame leaves the deadline running, so it ends in a retry.
  if (receiver_.Feed(b) != FramedReceiver::Event::Frame) return;
  if (!deadlineUs_) {
    ++unexpected_;
    return;
  }
  deadlineUs_.reset();
  tries_ = 0;
  FilePieceReply reply;
  reply.bytes = receiver_.Command().payload;
  reply.received = true;
  replies_.push_back(std::move(reply));
  if (!Done()) sendAtUs_ = atUs + kGapUs;
}

}  // namespace isp::devsim
