#include "devsim/hid_socket_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace isp::devsim {

using platform::hidsock::Message;
using platform::hidsock::MsgType;
using platform::hidsock::Reader;
using platform::hidsock::Writer;

namespace {

// The longest sleep between looks at the devices (their next event is
// known, this only bounds a clock that jumps).
constexpr int kMaxSleepMs = 50;
// A client that does not read its input for this much is dropped.
constexpr std::size_t kMaxPendingOut = 1 << 20;

}  // namespace

HidSocketServer::HidSocketServer(SimHidBackend& backend) : backend_(backend) {}

HidSocketServer::~HidSocketServer() {
  RemoveSocket();
}

bool HidSocketServer::Listen(const std::string& path, std::string& error) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    error = path + ": socket path too long or empty";
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + ": exists and is not a socket";
      return false;
    }
    ::unlink(path.c_str());
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listenFd_, 8) != 0) {
    error = path + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  path_ = path;
  return true;
}

void HidSocketServer::RemoveSocket() {
  // The clients see the end of the stream: their devices are gone.
  for (auto& c : clients_) ::close(c->fd);
  clients_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

int HidSocketServer::TimeoutMs() const {
  const auto next = backend_.NextEventUs();
  if (!next) return kMaxSleepMs;
  const std::uint64_t now = backend_.NowUs();
  if (*next <= now) return 1;  // the clock counts whole milliseconds
  return static_cast<int>(std::min<std::uint64_t>((*next - now + 999) / 1000, kMaxSleepMs));
}

HidSocketServer::End HidSocketServer::Run(int stopFd, bool once) {
  if (listenFd_ < 0) return End::Failed;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({listenFd_, POLLIN, 0});
    if (stopFd >= 0) fds.push_back({stopFd, POLLIN, 0});
    const std::size_t first = fds.size();
    for (const auto& c : clients_)
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    const int n = ::poll(fds.data(), fds.size(), TimeoutMs());
    if (n < 0 && errno != EINTR) return End::Failed;
    if (stopFd >= 0 && (fds[1].revents & POLLIN)) return End::Stopped;
    if (fds[0].revents & POLLIN) Accept();

    backend_.Pump();
    bool anyLeft = false;
    for (std::size_t i = 0; i < clients_.size();) {
      Client& c = *clients_[i];
      const short revents = first + i < fds.size() ? fds[first + i].revents : 0;
      bool alive = true;
      if (revents & (POLLIN | POLLHUP | POLLERR)) alive = Serve(c);
      if (alive) Forward(c);
      if (alive) alive = Flush(c);
      if (!alive) {
        ::close(c.fd);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(first + i));
        anyLeft = true;
        continue;
      }
      ++i;
    }
    if (once && anyLeft && clients_.empty()) return End::ClientLeft;
  }
}

void HidSocketServer::Accept() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_unique<Client>();
    c->fd = fd;
    clients_.push_back(std::move(c));
    ++clientsServed_;
  }
}

bool HidSocketServer::Serve(Client& c) {
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      c.in.Append(std::span(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  while (auto m = c.in.Next()) Handle(c, *m);
  return !c.in.Bad();
}

void HidSocketServer::Handle(Client& c, const Message& m) {
  Reader r(m.body);
  std::uint32_t request = 0;
  auto queue = [&c](const std::vector<std::uint8_t>& frame) {
    c.out.insert(c.out.end(), frame.begin(), frame.end());
  };
  switch (m.type) {
    case MsgType::Enumerate: {
      if (!r.U32(request)) return;
      const auto list = backend_.Enumerate();
      Writer w;
      w.U32(request).U16(static_cast<std::uint16_t>(list.size()));
      for (const auto& info : list) w.Info(info);
      queue(w.Frame(MsgType::DeviceList));
      return;
    }
    case MsgType::Open: {
      std::string path;
      if (!r.U32(request) || !r.Str(path)) return;
      platform::HidDeviceInfo info;
      for (const auto& i : backend_.Enumerate())
        if (i.path == path) info = i;
      info.path = path;
      platform::HidOpenResult res = backend_.Open(info);
      Writer w;
      std::uint32_t handle = 0;
      std::uint16_t outLen = 0;
      if (res.status == platform::HidOpenStatus::Ok) {
        handle = nextHandle_++;
        outLen = static_cast<std::uint16_t>(res.device->OutputReportLength());
        c.handles[handle] = std::move(res.device);
      }
      w.U32(request)
          .U8(static_cast<std::uint8_t>(res.status))
          .U32(handle)
          .U16(outLen)
          .Str(res.error);
      queue(w.Frame(MsgType::Opened));
      return;
    }
    case MsgType::Write: {
      std::uint32_t handle = 0;
      std::vector<std::uint8_t> report;
      if (!r.U32(request) || !r.U32(handle) || !r.Bytes(report)) return;
      bool ok = false;
      std::string text = std::strerror(ENODEV);
      std::uint32_t code = ENODEV;
      if (auto it = c.handles.find(handle); it != c.handles.end())
        ok = it->second->WriteReport(report, text, code);
      Writer w;
      w.U32(request).U8(ok ? 1 : 0).U32(ok ? 0 : code).Str(ok ? std::string() : text);
      queue(w.Frame(MsgType::Written));
      return;
    }
    case MsgType::Close: {
      std::uint32_t handle = 0;
      if (r.U32(handle)) c.handles.erase(handle);
      return;
    }
    default:
      return;  // not a request: ignored
  }
}

void HidSocketServer::Forward(Client& c) {
  for (auto it = c.handles.begin(); it != c.handles.end();) {
    std::vector<std::uint8_t> report;
    while (it->second->ReadReport(report)) {
      const auto frame = Writer().U32(it->first).Bytes(report).Frame(MsgType::Input);
      c.out.insert(c.out.end(), frame.begin(), frame.end());
    }
    if (it->second->Gone()) {
      const auto frame = Writer().U32(it->first).Frame(MsgType::Gone);
      c.out.insert(c.out.end(), frame.begin(), frame.end());
      it = c.handles.erase(it);
      continue;
    }
    ++it;
  }
}

bool HidSocketServer::Flush(Client& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out.erase(c.out.begin(), c.out.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  return c.out.size() <= kMaxPendingOut;
}

}  // namespace isp::devsim
