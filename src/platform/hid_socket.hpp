// HID devices served over a Unix stream socket (by `isp-devsim --usb PATH`):
// the message format both ends speak, and SocketHidBackend, the client
// that the programs use as their HID backend when ISP_HID_SOCKET names
// such a socket. docs/usb-socket.md describes the protocol.
//
// Every call of the client is bounded: replies are awaited at most
// `replyTimeoutMs`, reads never block, writes wait for room at most that
// long. A connection that fails or times out is dropped: its devices are
// gone, enumeration lists nothing, and the next enumeration connects again.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/hid_backend.hpp"

namespace isp::platform {

namespace hidsock {

// The environment variable that names the socket.
inline constexpr const char* kEnvVar = "ISP_HID_SOCKET";
// The largest message (type and body) either end accepts.
inline constexpr std::uint32_t kMaxMessage = 65536;

enum class MsgType : std::uint8_t {
  // client -> server
  Enumerate = 0x01,  // u32 request
  Open = 0x02,       // u32 request, str path
  Write = 0x03,      // u32 request, u32 handle, bytes report
  Close = 0x04,      // u32 handle (no reply)
  // server -> client
  DeviceList = 0x81,  // u32 request, u16 count, count x device
  Opened = 0x82,      // u32 request, u8 status, u32 handle, u16 output length, str error
  Written = 0x83,     // u32 request, u8 ok, u32 error code, str error text
  Input = 0x90,       // u32 handle, bytes report
  Gone = 0x91,        // u32 handle
};

struct Message {
  MsgType type{};
  std::vector<std::uint8_t> body;
};

// Builds a message body; Frame() gives the bytes on the socket (u32 length
// of type and body, big-endian, the type, the body).
class Writer {
 public:
  Writer& U8(std::uint8_t v);
  Writer& U16(std::uint16_t v);
  Writer& U32(std::uint32_t v);
  // u16 length, then the bytes (at most 65535).
  Writer& Bytes(std::span<const std::uint8_t> b);
  Writer& Str(const std::string& s);
  // u8 1 and the string, or u8 0.
  Writer& OptStr(const std::optional<std::string>& s);
  Writer& Info(const HidDeviceInfo& info);
  std::vector<std::uint8_t> Frame(MsgType type) const;

 private:
  std::vector<std::uint8_t> body_;
};

// Reads a message body; every call fails once the body is exhausted or
// malformed, and stays failed.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : b_(body) {}
  bool U8(std::uint8_t& v);
  bool U16(std::uint16_t& v);
  bool U32(std::uint32_t& v);
  bool Bytes(std::vector<std::uint8_t>& v);
  bool Str(std::string& s);
  bool OptStr(std::optional<std::string>& s);
  bool Info(HidDeviceInfo& info);
  // true when everything was read and nothing failed.
  bool Complete() const { return ok_ && at_ == b_.size(); }

 private:
  bool Take(std::size_t n, const std::uint8_t*& p);
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Cuts messages out of a byte stream.
class FrameBuffer {
 public:
  void Append(std::span<const std::uint8_t> bytes);
  // The next whole message; nullopt when none is complete yet. A length of
  // 0 or above kMaxMessage makes the stream bad (Bad() from then on).
  std::optional<Message> Next();
  bool Bad() const { return bad_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t at_ = 0;
  bool bad_ = false;
};

// Writes all of `bytes` to a non-blocking socket, waiting for room at most
// `timeoutMs` in total. false on error or time-out.
bool SendAll(int fd, std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs);

}  // namespace hidsock

class SocketHidBackend : public HidBackend {
 public:
  explicit SocketHidBackend(std::string socketPath, std::uint32_t replyTimeoutMs = 500);
  ~SocketHidBackend() override;
  SocketHidBackend(const SocketHidBackend&) = delete;
  SocketHidBackend& operator=(const SocketHidBackend&) = delete;

  // Connects when not connected; nothing listed when the server is not there.
  std::vector<HidDeviceInfo> Enumerate() override;
  HidOpenResult Open(const HidDeviceInfo& info) override;

  bool Connected() const;
  const std::string& SocketPath() const { return path_; }

  class Connection;

 private:
  bool EnsureConnected();

  std::string path_;
  std::uint32_t timeoutMs_;
  std::shared_ptr<Connection> conn_;
};

}  // namespace isp::platform
