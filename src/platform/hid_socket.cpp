/*
 * Reaches HID devices through a server on a Unix stream socket, using length-prefixed binary
 * messages. Writer builds message bodies and Reader takes them apart in the same field order;
 * FrameBuffer cuts the received stream back into messages. A Connection, shared by the backend and
 * its opened devices, sorts those messages: input and removal notices go to per-handle state, the
 * rest to a reply queue that a waiting request searches by its number. Nothing runs in the
 * background, so input is taken in only when a call drains the socket. A lost connection is never
 * revived: its devices stay gone and the backend connects anew.
 */
#include "platform/hid_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace isp::platform {

namespace hidsock {

// --- message bodies ---------------------------------------------------------

Writer& Writer::U8(std::uint8_t v) {
  body_.push_back(v);
  return *this;
}

// Most significant byte first: 0x1234 becomes 12 34. Reader::U16 relies on the same order.
Writer& Writer::U16(std::uint16_t v) {
  body_.push_back(static_cast<std::uint8_t>(v >> 8));
  body_.push_back(static_cast<std::uint8_t>(v));
  return *this;
}

Writer& Writer::U32(std::uint32_t v) {
  U16(static_cast<std::uint16_t>(v >> 16));
  return U16(static_cast<std::uint16_t>(v));
}

Writer& Writer::Bytes(std::span<const std::uint8_t> b) {
  // The length field has 16 bits, so longer data is cut to 65535 bytes; the count written and the
  // bytes that follow then agree.
  const std::size_t n = std::min<std::size_t>(b.size(), 0xFFFF);
  U16(static_cast<std::uint16_t>(n));
  body_.insert(body_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  return *this;
}

Writer& Writer::Str(const std::string& s) {
  return Bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The leading byte keeps an absent string apart from an empty one.
Writer& Writer::OptStr(const std::optional<std::string>& s) {
  if (!s) return U8(0);
  U8(1);
  return Str(*s);
}

Writer& Writer::Info(const HidDeviceInfo& info) {
  Str(info.path);
  U16(info.vendorId);
  U16(info.productId);
  OptStr(info.product);
  OptStr(info.serialNumber);
  return OptStr(info.manufacturer);
}

std::vector<std::uint8_t> Writer::Frame(MsgType type) const {
  // The length counts the type byte and the body but not itself: a 6-byte body gives n = 7 and a
  // frame of 11 bytes.
  const auto n = static_cast<std::uint32_t>(body_.size() + 1);
  std::vector<std::uint8_t> f(5 + body_.size());
  f[0] = static_cast<std::uint8_t>(n >> 24);
  f[1] = static_cast<std::uint8_t>(n >> 16);
  f[2] = static_cast<std::uint8_t>(n >> 8);
  f[3] = static_cast<std::uint8_t>(n);
  f[4] = static_cast<std::uint8_t>(type);
  std::copy(body_.begin(), body_.end(), f.begin() + 5);
  return f;
}

// The reads below go through here. The first shortfall clears ok_ for good, so a later, smaller
// read cannot succeed on misplaced data. The pointer handed out points into the message body and
// is valid only as long as that is.
bool Reader::Take(std::size_t n, const std::uint8_t*& p) {
  if (!ok_ || b_.size() - at_ < n) {
    ok_ = false;
    return false;
  }
  p = b_.data() + at_;
  at_ += n;
  return true;
}

bool Reader::U8(std::uint8_t& v) {
  const std::uint8_t* p = nullptr;
  if (!Take(1, p)) return false;
  v = p[0];
  return true;
}

bool Reader::U16(std::uint16_t& v) {
  const std::uint8_t* p = nullptr;
  if (!Take(2, p)) return false;
  v = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  return true;
}

bool Reader::U32(std::uint32_t& v) {
  const std::uint8_t* p = nullptr;
  if (!Take(4, p)) return false;
  v = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  return true;
}

bool Reader::Bytes(std::vector<std::uint8_t>& v) {
  std::uint16_t n = 0;
  const std::uint8_t* p = nullptr;
  if (!U16(n) || !Take(n, p)) return false;
  v.assign(p, p + n);
  return true;
}

bool Reader::Str(std::string& s) {
  std::vector<std::uint8_t> v;
  if (!Bytes(v)) return false;
  s.assign(v.begin(), v.end());
  return true;
}

bool Reader::OptStr(std::optional<std::string>& s) {
  std::uint8_t present = 0;
  if (!U8(present) || present > 1) {
    ok_ = false;
    return false;
  }
  s.reset();
  if (present == 0) return true;
  std::string v;
  if (!Str(v)) return false;
  s = std::move(v);
  return true;
}

bool Reader::Info(HidDeviceInfo& info) {
  return Str(info.path) && U16(info.vendorId) && U16(info.productId) && OptStr(info.product) &&
         OptStr(info.serialNumber) && OptStr(info.manufacturer);
}

void FrameBuffer::Append(std::span<const std::uint8_t> bytes) {
  // Drop what has been consumed before growing.
  if (at_ > 0 && at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  } else if (at_ > 4096) {
    // The consumed front is cut off only past 4096 bytes, so that the rest is not moved for each
    // small message.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<Message> FrameBuffer::Next() {
  if (bad_ || buf_.size() - at_ < 4) return std::nullopt;
  const std::uint8_t* p = buf_.data() + at_;
  const std::uint32_t n =
      std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  // The type byte is counted, so 0 is impossible in a valid frame. After a wrong length the start
  // of the next message cannot be found, hence the lasting bad_.
  if (n == 0 || n > kMaxMessage) {
    bad_ = true;
    return std::nullopt;
  }
  if (buf_.size() - at_ - 4 < n) return std::nullopt;
  Message m;
  m.type = static_cast<MsgType>(p[4]);
  m.body.assign(p + 5, p + 4 + n);
  at_ += 4 + n;
  return m;
}

namespace {

using Steady = std::chrono::steady_clock;

// Never negative, because poll would take a negative time-out as no limit.
int MsLeft(Steady::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

// The deadline covers the whole buffer, however many partial sends it takes. On false some bytes
// may already be out, which is why Connection::Send drops the connection: the server would read
// the next frame as the rest of this one.
bool SendAll(int fd, std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) {
  const auto end = Steady::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int left = MsLeft(end);
      if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace hidsock

using hidsock::Message;
using hidsock::MsgType;
using hidsock::Reader;
using hidsock::Writer;

// --- the connection ---------------------------------------------------------------

class SocketHidBackend::Connection {
 public:
  explicit Connection(std::uint32_t timeoutMs) : timeoutMs_(timeoutMs) {}
  ~Connection() { Drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  struct HandleState {
    std::deque<std::vector<std::uint8_t>> in;
    bool gone = false;
  };
  // Input reports kept per device before the oldest are dropped (as a HID
  // driver drops them when its buffers are full).
  static constexpr std::size_t kMaxQueued = 1024;

  bool Connect(const std::string& path) {
    sockaddr_un addr{};
    // A path as long as sun_path is refused too, since a terminating zero must fit; the zeroed
    // struct supplies it.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return true;
    if (errno == EAGAIN || errno == EINPROGRESS) {
      // The server's backlog is full: wait a bounded time for room.
      pollfd p{fd_, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof(err);
      if (::poll(&p, 1, static_cast<int>(timeoutMs_)) == 1 &&
          ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
        return true;
    }
    Drop();
    return false;
  }

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // The entries are marked, not erased, so that each device object still finds its own and
    // reports itself gone.
    for (auto& [id, h] : handles) {
      h.gone = true;
      h.in.clear();
    }
    replies_.clear();
  }

  // Reads what has arrived, without blocking.
  void Drain() {
    std::uint8_t buf[4096];
    // Empties the socket first and then cuts out messages, so one call handles a burst however it
    // was split.
    while (fd_ >= 0) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        in_.Append(std::span(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Drop();  // closed by the server, or failed
      return;
    }
    while (fd_ >= 0) {
      std::optional<Message> m = in_.Next();
      if (!m) break;
      Dispatch(std::move(*m));
    }
    if (in_.Bad()) Drop();
  }

  bool Send(const std::vector<std::uint8_t>& frame) {
    if (fd_ < 0) return false;
    if (hidsock::SendAll(fd_, frame, timeoutMs_)) return true;
    Drop();
    return false;
  }

  std::uint32_t NextRequest() { return next_++; }

  // Sends a request and waits (bounded) for its reply; the body after the
  // request number. nullopt (and the connection dropped) on a time-out.
  std::optional<std::vector<std::uint8_t>> Request(MsgType type, const Writer& w,
                                                   std::uint32_t request, MsgType replyType) {
    if (!Send(w.Frame(type))) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (;;) {
      // Draining also files input and removal notices that arrive ahead of the reply, for any
      // device on this connection.
      Drain();
      if (fd_ < 0) return std::nullopt;
      while (!replies_.empty()) {
        Message m = std::move(replies_.front());
        replies_.pop_front();
        std::uint32_t id = 0;
        Reader r(m.body);
        if (m.type != replyType || !r.U32(id) || id != request) continue;  // a stale reply
        return std::vector<std::uint8_t>(m.body.begin() + 4, m.body.end());
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // A poll that fails, for instance through a signal, is not a time-out: the loop drains again
      // and checks the deadline again.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        Drop();
        return std::nullopt;
      }
    }
  }

  // Keyed by the handle numbers the server gives out. Device objects use this map directly and
  // without a lock, so all users of one connection must stay on one thread.
  std::map<std::uint32_t, HandleState> handles;

 private:
  void Dispatch(Message m) {
    Reader r(m.body);
    std::uint32_t id = 0;
    switch (m.type) {
      case MsgType::Input: {
        std::vector<std::uint8_t> report;
        if (!r.U32(id) || !r.Bytes(report)) return;
        auto it = handles.find(id);
        // Input can still be under way for a handle that was closed or is gone; it is discarded.
        if (it == handles.end() || it->second.gone) return;
        if (it->second.in.size() >= kMaxQueued) it->second.in.pop_front();
        it->second.in.push_back(std::move(report));
        return;
      }
      case MsgType::Gone: {
        if (!r.U32(id)) return;
        auto it = handles.find(id);
        if (it == handles.end()) return;
        it->second.gone = true;
        it->second.in.clear();
        return;
      }
      case MsgType::Opened: {
        // Input for the new handle may follow before the caller has taken
        // the reply: keep it from now on.
        std::uint8_t status = 0;
        // id first takes the request number and then the handle. Indexing the map creates an empty
        // queue. The reader looks into m.body, so it must be finished before m is moved into the
        // queue.
        if (r.U32(id) && r.U8(status) && status == 0 && r.U32(id)) handles[id];
        replies_.push_back(std::move(m));
        return;
      }
      default:
        replies_.push_back(std::move(m));
        return;
    }
  }

  // Bounds the connecting, the sending and the wait for a reply separately, so a request can take
  // about twice this long.
  std::uint32_t timeoutMs_;
  int fd_ = -1;
  hidsock::FrameBuffer in_;
  std::deque<Message> replies_;
  std::uint32_t next_ = 1;
};

// --- one opened device ---------------------------------------------------------------

namespace {

// Shares ownership of the connection, which therefore outlives the backend while a device is open.
class SocketHidDevice : public HidDevice {
 public:
  SocketHidDevice(std::shared_ptr<SocketHidBackend::Connection> conn, HidDeviceInfo info,
                  std::uint32_t handle, std::size_t outputLength)
      : conn_(std::move(conn)), info_(std::move(info)), handle_(handle), outLen_(outputLength) {
    // Makes sure the entry exists; one that Dispatch has already created keeps the input queued in
    // it.
    conn_->handles[handle_];
  }
  ~SocketHidDevice() override {
    auto it = conn_->handles.find(handle_);
    // Close is sent only while the server still knows the handle. The entry is erased last, after
    // any use of the iterator; Send may drop the connection but leaves entries in place.
    if (it != conn_->handles.end() && !it->second.gone && conn_->Connected())
      conn_->Send(Writer().U32(handle_).Frame(MsgType::Close));
    conn_->handles.erase(handle_);
  }

  const HidDeviceInfo& Info() const override { return info_; }
  std::size_t OutputReportLength() const override { return outLen_; }
  void SetInputBuffers(int) override {}

  bool WriteReport(std::span<const std::uint8_t> report, std::string& errorText,
                   std::uint32_t& errorCode) override {
    // Gone() drains first, so a removal that has already arrived is noticed before anything is
    // sent.
    if (Gone()) return Fail(ENODEV, errorText, errorCode);
    const std::uint32_t request = conn_->NextRequest();
    Writer w;
    w.U32(request).U32(handle_).Bytes(report);
    auto reply = conn_->Request(MsgType::Write, w, request, MsgType::Written);
    // No reply means a time-out or a lost connection; both are reported as ETIMEDOUT.
    if (!reply) return Fail(ETIMEDOUT, errorText, errorCode);
    Reader r(*reply);
    std::uint8_t ok = 0;
    std::uint32_t code = 0;
    std::string text;
    if (!r.U8(ok) || !r.U32(code) || !r.Str(text)) return Fail(EPROTO, errorText, errorCode);
    if (ok == 1) return true;
    errorText = text;
    errorCode = code;
    return false;
  }

  bool ReadReport(std::vector<std::uint8_t>& report) override {
    conn_->Drain();
    auto it = conn_->handles.find(handle_);
    if (it == conn_->handles.end() || it->second.gone || it->second.in.empty()) return false;
    report = std::move(it->second.in.front());
    it->second.in.pop_front();
    return true;
  }

  bool Gone() override {
    conn_->Drain();
    auto it = conn_->handles.find(handle_);
    return !conn_->Connected() || it == conn_->handles.end() || it->second.gone;
  }

  // One socket serves the devices of a connection, so readable may also mean news for another
  // device.
  int Fd() const override { return conn_->Fd(); }

 private:
  static bool Fail(int e, std::string& text, std::uint32_t& code) {
    text = std::strerror(e);
    code = static_cast<std::uint32_t>(e);
    return false;
  }

  std::shared_ptr<SocketHidBackend::Connection> conn_;
  HidDeviceInfo info_;
  std::uint32_t handle_;
  std::size_t outLen_;
};

}  // namespace

// --- the backend ------------------------------------------------------------------------

SocketHidBackend::SocketHidBackend(std::string socketPath, std::uint32_t replyTimeoutMs)
    : path_(std::move(socketPath)), timeoutMs_(replyTimeoutMs) {}

SocketHidBackend::~SocketHidBackend() = default;

bool SocketHidBackend::Connected() const {
  return conn_ && conn_->Connected();
}

bool SocketHidBackend::EnsureConnected() {
  if (conn_ && conn_->Connected()) return true;
  // A new connection: devices opened on the old one stay gone.
  auto c = std::make_shared<Connection>(timeoutMs_);
  if (!c->Connect(path_)) return false;
  // Replaced only after success. Old devices keep the old connection and its map, so equal handle
  // numbers from the new one cannot mix with theirs.
  conn_ = std::move(c);
  return true;
}

std::vector<HidDeviceInfo> SocketHidBackend::Enumerate() {
  std::vector<HidDeviceInfo> list;
  if (!EnsureConnected()) return list;
  const std::uint32_t request = conn_->NextRequest();
  Writer w;
  w.U32(request);
  auto reply = conn_->Request(MsgType::Enumerate, w, request, MsgType::DeviceList);
  if (!reply) return list;
  Reader r(*reply);
  std::uint16_t count = 0;
  if (!r.U16(count)) return list;
  for (std::uint16_t i = 0; i < count; ++i) {
    HidDeviceInfo info;
    // One malformed entry discards the whole list, including the devices already read from it.
    if (!r.Info(info)) return {};
    list.push_back(std::move(info));
  }
  return list;
}

HidOpenResult SocketHidBackend::Open(const HidDeviceInfo& info) {
  HidOpenResult res;
  if (!EnsureConnected()) {
    res.status = HidOpenStatus::NotFound;
    res.error = std::strerror(ECONNREFUSED);
    return res;
  }
  const std::uint32_t request = conn_->NextRequest();
  Writer w;
  w.U32(request).Str(info.path);
  auto reply = conn_->Request(MsgType::Open, w, request, MsgType::Opened);
  // The status keeps its initial Failed here and on a malformed reply below.
  if (!reply) {
    res.error = std::strerror(ETIMEDOUT);
    return res;
  }
  Reader r(*reply);
  std::uint8_t status = 0;
  std::uint32_t handle = 0;
  std::uint16_t outLen = 0;
  std::string error;
  // The range check has to precede the cast: 0 to 3 are the four HidOpenStatus values in order, so
  // reordering that enum would change the protocol.
  if (!r.U8(status) || !r.U32(handle) || !r.U16(outLen) || !r.Str(error) || status > 3) {
    res.error = std::strerror(EPROTO);
    return res;
  }
  res.status = static_cast<HidOpenStatus>(status);
  res.error = error;
  if (res.status == HidOpenStatus::Ok)
    res.device = std::make_unique<SocketHidDevice>(conn_, info, handle, outLen);
  return res;
}

}  // namespace isp::platform
