// This is the only file that includes <asm/termbits.h> (for termios2 and
// BOTHER, which give 6400 and 28800 bit/s). It must never meet <termios.h>,
// whose struct termios has the same name and another layout.
#include "platform/serial_posix.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/clock.hpp"

namespace isp::platform {

namespace {

struct SpeedCode {
  std::uint32_t baud;
  unsigned code;
};

// The classic speed codes; any other speed goes through BOTHER.
constexpr std::array<SpeedCode, 13> kSpeedCodes{{{300, B300},
                                                 {600, B600},
                                                 {1200, B1200},
                                                 {1800, B1800},
                                                 {2400, B2400},
                                                 {4800, B4800},
                                                 {9600, B9600},
                                                 {19200, B19200},
                                                 {38400, B38400},
                                                 {57600, B57600},
                                                 {115200, B115200},
                                                 {230400, B230400},
                                                 {460800, B460800}}};

unsigned SpeedCodeFor(std::uint32_t baud) {
  for (const auto& s : kSpeedCodes)
    if (s.baud == baud) return s.code;
  return BOTHER;
}

std::string ErrorText(int err) {
  return std::strerror(err);
}

// The group that owns a device node, for the "join this group" hint.
std::string OwnerGroup(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  struct group grp {};
  struct group* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getgrgid_r(st.st_gid, &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return {};
  return found->gr_name;
}

class PosixSerialLine : public SerialLine {
 public:
  explicit PosixSerialLine(int fd) : fd_(fd) {}
  ~PosixSerialLine() override {
    // The exclusive mode belongs to the terminal, not to the descriptor: it
    // would outlive this one while another stays open, and make the next
    // open take the port for held. The lock goes with the descriptor.
    (void)::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }
  PosixSerialLine(const PosixSerialLine&) = delete;
  PosixSerialLine& operator=(const PosixSerialLine&) = delete;

  bool Configure(const SerialLineSettings& settings) override {
    if (gone_ || settings.baud == 0) return false;  // speed 0 would hang the line up
    struct termios2 t {};
    t.c_iflag = 0;  // no parity check, no break or CR/LF handling, no XON/XOFF
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL | HUPCL | SpeedCodeFor(settings.baud);
    if (settings.parity == SerialParity::Even) t.c_cflag |= PARENB;
    if (settings.parity == SerialParity::Odd) t.c_cflag |= PARENB | PARODD;
    t.c_ispeed = settings.baud;
    t.c_ospeed = settings.baud;
    // VMIN 1 with O_NONBLOCK: an empty queue reads as EAGAIN, so that a
    // read of 0 bytes means the terminal was hung up (VMIN 0 would read 0).
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // A change of settings waits until what was written has left the port:
    // a phrase sent at one speed must not be cut by the switch to the next.
    if (::ioctl(fd_, baud_ != 0 ? TCSETSW2 : TCSETS2, &t) != 0) return false;
    baud_ = settings.baud;
    readMinimum_ = 1;
    return true;
  }

  bool ReadByte(std::uint8_t& out) override {
    // The bytes are handed out one at a time but read from the terminal as
    // many as are there: one system call per answer instead of per byte.
    if (gone_) return false;
    if (inPos_ < inLen_) {
      out = in_[inPos_++];
      return true;
    }
    for (;;) {
      ssize_t n = ::read(fd_, in_.data(), in_.size());
      if (n > 0) {
        inLen_ = static_cast<std::size_t>(n);
        inPos_ = 1;
        out = in_[0];
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      // 0 (a hung-up terminal) or EIO (the other side is gone).
      gone_ = true;
      return false;
    }
  }

  bool Write(std::span<const std::uint8_t> bytes) override {
    if (gone_) return false;
    // Time for the bytes at the line speed (10 bits each, with margin) plus
    // two seconds; a device that never drains its queue cannot hang us.
    std::uint64_t bound = 2000 + bytes.size() * 11000ull / baud_;
    MonotonicClock clock;
    std::uint64_t deadline = clock.NowMs() + bound;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::uint64_t now = clock.NowMs();
        if (now >= deadline) return false;
        struct pollfd p {
          fd_, POLLOUT, 0
        };
        int r = ::poll(&p, 1, static_cast<int>(deadline - now));
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
          gone_ = true;
          return false;
        }
        continue;
      }
      gone_ = true;  // EIO: the device went away
      return false;
    }
    return true;
  }

  bool WaitReadable(std::uint32_t ms) override {
    if (inPos_ < inLen_) return true;
    int timeout = static_cast<int>(std::min<std::uint32_t>(ms, 60000));
    if (!gone_) {
      SetReadMinimum(1);
      struct pollfd p {
        fd_, POLLIN, 0
      };
      int r = ::poll(&p, 1, timeout);
      if (r > 0 && (p.revents & POLLIN)) return true;  // a read tells data from hang-up
      if (r == 0 || (r < 0 && errno == EINTR)) return false;
      gone_ = true;  // POLLHUP / POLLERR without data
    }
    // A gone line has nothing to wait on: let the bound pass without spinning.
    ::poll(nullptr, 0, timeout);
    return false;
  }

  bool WaitEvents(std::uint32_t ms, std::uint32_t linkBytes, int wakeFd) override {
    if (linkBytes != 0 && inPos_ < inLen_) return true;
    const int timeout = static_cast<int>(std::min<std::uint32_t>(ms, 60000));
    std::array<struct pollfd, 2> p{};
    nfds_t n = 0;
    const bool watchLine = linkBytes != 0 && !gone_;
    if (watchLine) {
      // The terminal reports input only once VMIN characters are there (no
      // VTIME): a loop that needs a whole answer wakes once for it, not
      // once per character. Reads are non-blocking and take what is there.
      SetReadMinimum(linkBytes);
      p[n++] = {fd_, POLLIN, 0};
    }
    if (wakeFd >= 0) p[n++] = {wakeFd, POLLIN, 0};
    const int r = ::poll(n != 0 ? p.data() : nullptr, n, timeout);
    if (r <= 0 || !watchLine || p[0].revents == 0) return false;  // time, signal, front end
    if (p[0].revents & POLLIN) return true;                       // a read tells data from hang-up
    // POLLHUP / POLLERR without data: nothing to wait on any more but the
    // front end (a hang-up at once: the whole bound; later: at most that).
    gone_ = true;
    return WaitEvents(ms, 0, wakeFd);
  }

  LatencyFacts Latency() const override { return latency_; }
  void SetLatency(LatencyFacts facts) { latency_ = std::move(facts); }

  void SetDtr(bool on) override { ModemBits(TIOCM_DTR, on); }
  void SetRts(bool on) override { ModemBits(TIOCM_RTS, on); }

  bool GetCts() override {
    if (gone_) return false;
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) return false;  // no modem lines (pty)
    return (bits & TIOCM_CTS) != 0;
  }

  bool Gone() override {
    if (gone_) return true;
    if (inPos_ < inLen_) return false;  // bytes that arrived before a hang-up are still read
    struct pollfd p {
      fd_, POLLIN, 0
    };
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) &&
        !(p.revents & POLLIN))
      gone_ = true;
    return gone_;
  }

  int Fd() const override { return fd_; }

 private:
  // VMIN of the terminal, changed only when it differs (one ioctl per
  // change: the waits of one phase of an update all want the same).
  void SetReadMinimum(std::uint32_t bytes) {
    const auto want = static_cast<cc_t>(std::clamp<std::uint32_t>(bytes, 1, kMaxReadMinimum));
    if (want == readMinimum_) return;
    struct termios2 t {};
    if (::ioctl(fd_, TCGETS2, &t) != 0) return;
    t.c_cc[VMIN] = want;
    t.c_cc[VTIME] = 0;
    // TCSETS2 applies at once and neither drains nor flushes the queues.
    if (::ioctl(fd_, TCSETS2, &t) == 0) readMinimum_ = want;
  }
  // Longest answer waited for as a whole; longer ones wake per 64 bytes.
  static constexpr std::uint32_t kMaxReadMinimum = 64;

  void ModemBits(int bit, bool on) {
    if (gone_) return;
    // Pseudo-terminals have no modem lines; the failure is ignored.
    (void)::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
  }

  int fd_;
  cc_t readMinimum_ = 1;
  LatencyFacts latency_;
  std::uint32_t baud_ = 115200;
  bool gone_ = false;
  std::array<std::uint8_t, 256> in_{};  // read from the terminal, not yet handed out
  std::size_t inPos_ = 0;
  std::size_t inLen_ = 0;
};

// The adapter's latency timer in sysfs (FTDI and similar USB-serial
// drivers): class/tty/NAME/device/latency_timer. Read, and lowered to
// kGoodLatencyTimerMs when it is above and the file may be written (root,
// or a udev rule that grants it); otherwise left for the user to set.
void ReadLatencyTimer(const std::filesystem::path& sysRoot, const std::string& devicePath,
                      LatencyFacts& facts) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(devicePath, ec);
  if (ec) return;
  const std::filesystem::path file =
      sysRoot / "class" / "tty" / real.filename() / "device" / "latency_timer";
  auto read = [&file]() -> std::optional<int> {
    std::ifstream in(file);
    int value = 0;
    if (in >> value) return value;
    return std::nullopt;
  };
  facts.timerMs = read();
  if (!facts.timerMs) return;
  facts.timerPath = file.string();
  if (*facts.timerMs <= kGoodLatencyTimerMs) return;
  {
    std::ofstream out(file);
    if (!out) return;
    out << kGoodLatencyTimerMs << '\n';
  }
  if (std::optional<int> now = read(); now && *now != *facts.timerMs) {
    facts.timerWasMs = facts.timerMs;
    facts.timerMs = now;
  }
}

SerialOpenStatus StatusForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return SerialOpenStatus::NotFound;
    case EACCES:
    case EPERM:
      return SerialOpenStatus::PermissionDenied;
    case EBUSY:
      return SerialOpenStatus::InUse;
    default:
      return SerialOpenStatus::Failed;
  }
}

}  // namespace

PosixSerialBackend::PosixSerialBackend(PortListConfig config) : ports_(std::move(config)) {}

std::vector<std::string> PosixSerialBackend::ListPorts() {
  return ports_.List();
}

bool PosixSerialBackend::PortExists(const std::string& name) {
  return ports_.Exists(name);
}

SerialOpenResult PosixSerialBackend::Open(const std::string& name) {
  auto path = ports_.Resolve(name);
  if (!path) {
    SerialOpenResult r;
    r.status = SerialOpenStatus::NotFound;
    r.error = "no device for this port name";
    return r;
  }
  return OpenPath(path->string());
}

SerialOpenResult PosixSerialBackend::OpenPath(const std::string& path) {
  SerialOpenResult r;
  r.path = path;
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    r.status = StatusForErrno(err);
    r.error = ErrorText(err);
    if (r.status == SerialOpenStatus::PermissionDenied) r.group = OwnerGroup(path);
    return r;
  }
  if (!::isatty(fd)) {
    ::close(fd);
    r.status = SerialOpenStatus::Failed;
    r.error = "not a terminal device";
    return r;
  }
  // Another instance of this tool (or any program that locks) holds it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    r.status = err == EWOULDBLOCK ? SerialOpenStatus::InUse : SerialOpenStatus::Failed;
    r.error = ErrorText(err);
    return r;
  }
  // A program that holds the port in exclusive mode without the lock: the
  // open itself succeeds for a privileged user, but the kernel still tells.
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    ::close(fd);
    r.status = SerialOpenStatus::InUse;
    r.error = ErrorText(EBUSY);
    return r;
  }
  // Refuse later opens by other programs while we hold the port.
  (void)::ioctl(fd, TIOCEXCL);
  // Low latency where the driver has it (USB-serial adapters and UARTs);
  // boot-loader answers are short and waited for byte by byte.
  // The request is read back: a driver may ignore it.
  LatencyFacts latency;
  struct serial_struct ss {};
  if (::ioctl(fd, TIOCGSERIAL, &ss) == 0) {
    latency.lowLatencyAsked = true;
    ss.flags |= ASYNC_LOW_LATENCY;
    (void)::ioctl(fd, TIOCSSERIAL, &ss);
    struct serial_struct back {};
    latency.lowLatencyOn =
        ::ioctl(fd, TIOCGSERIAL, &back) == 0 && (back.flags & ASYNC_LOW_LATENCY) != 0;
  }
  ReadLatencyTimer(ports_.config().sysRoot, path, latency);
  auto line = std::make_unique<PosixSerialLine>(fd);
  line->SetLatency(std::move(latency));
  r.line = std::move(line);
  r.status = SerialOpenStatus::Ok;
  return r;
}

std::optional<TerminalLineState> ReadTerminalLineState(int fd) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
  TerminalLineState s;
  s.baud = t.c_ospeed;
  if (t.c_cflag & PARENB) s.parity = (t.c_cflag & PARODD) ? SerialParity::Odd : SerialParity::Even;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      s.dataBits = 5;
      break;
    case CS6:
      s.dataBits = 6;
      break;
    case CS7:
      s.dataBits = 7;
      break;
    default:
      s.dataBits = 8;
      break;
  }
  s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  s.hardwareFlow = (t.c_cflag & CRTSCTS) != 0;
  s.softwareFlow = (t.c_iflag & (IXON | IXOFF)) != 0;
  s.raw = !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_oflag & OPOST) &&
          !(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP));
  return s;
}

}  // namespace isp::platform
