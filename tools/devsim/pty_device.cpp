#include "devsim/pty_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/serial_posix.hpp"

namespace isp::devsim {

namespace {

// While nobody has the terminal open the master reports a hang-up at once,
// so it is left out of poll() and looked at again after this long.
constexpr int kIdleProbeMs = 20;
// With `once`, a tool that closes the terminal and opens it again within
// this time (a port re-opened at a new line speed) is still the same run.
constexpr std::uint64_t kReopenGraceUs = 3'000'000;

speed_t SpeedCode(std::uint32_t baud) {
  static constexpr std::pair<std::uint32_t, speed_t> kCodes[] = {
      {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
      {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}};
  for (const auto& [b, code] : kCodes)
    if (b == baud) return code;
  return B115200;
}

}  // namespace

PtyDevice::PtyDevice(SimDevice& device, platform::Clock& clock, const FaultPlan& faults)
    : device_(device),
      clock_(clock),
      toDevice_(faults, LineDirection::ToDevice),
      toTool_(faults, LineDirection::ToTool),
      unplug_(faults.unplugAtUs) {}

PtyDevice::~PtyDevice() {
  RemoveLink();
  if (master_ >= 0) ::close(master_);
}

std::uint64_t PtyDevice::NowUs() const {
  return clock_.NowUs() - startUs_;
}

bool PtyDevice::Open(const std::string& linkPath, std::string& error) {
  if (!CreateTerminal(linkPath, error)) return false;
  startUs_ = clock_.NowUs();
  return true;
}

bool PtyDevice::CreateTerminal(const std::string& linkPath, std::string& error) {
  ownLinkPath_ = linkPath;
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  std::array<char, 128> name{};
  if (::ptsname_r(master_, name.data(), name.size()) != 0) {
    error = std::string("no name for the pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  terminalPath_ = name.data();
  // Raw at the device's speed until the tool sets its own. The master's
  // settings calls act on the terminal side.
  struct termios t {};
  if (::tcgetattr(master_, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, SpeedCode(device_.LineSettings().baud));
    t.c_lflag |= EXTPROC;
    (void)::tcsetattr(master_, TCSANOW, &t);
  }
  int on = 1;
  packets_ = ::ioctl(master_, TIOCPKT, &on) == 0;
  toolLine_ = {device_.LineSettings().baud, platform::SerialParity::None};
  struct stat st {};
  if (::lstat(linkPath.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = linkPath + ": exists and is not a symbolic link";
      return false;
    }
    ::unlink(linkPath.c_str());
  }
  if (::symlink(terminalPath_.c_str(), linkPath.c_str()) != 0) {
    error = linkPath + ": " + std::strerror(errno);
    return false;
  }
  linkPath_ = linkPath;
  return true;
}

void PtyDevice::RemoveLink() {
  if (linkPath_.empty()) return;
  // Only our own link: someone may have put another file there since.
  std::array<char, 256> target{};
  const ssize_t n = ::readlink(linkPath_.c_str(), target.data(), target.size() - 1);
  if (n > 0 && std::string(target.data(), static_cast<std::size_t>(n)) == terminalPath_)
    ::unlink(linkPath_.c_str());
  linkPath_.clear();
}

SerialLineSettings PtyDevice::ToolSide() const {
  SerialLineSettings s{device_.LineSettings().baud, platform::SerialParity::None};
  if (auto t = platform::ReadTerminalLineState(master_); t && t->baud != 0) s.baud = t->baud;
  return s;
}

SerialLineSettings PtyDevice::ToolSideForInput() const {
  return packets_ ? toolLine_ : ToolSide();
}

void PtyDevice::WatchSettings() {
  struct termios t {};
  if (::tcgetattr(master_, &t) != 0 || (t.c_lflag & EXTPROC) != 0) return;
  t.c_lflag |= EXTPROC;
  (void)::tcsetattr(master_, TCSANOW, &t);
}

SerialLineSettings PtyDevice::DeviceSide() const {
  return {device_.LineSettings().baud, platform::SerialParity::None};
}

std::uint64_t PtyDevice::BurstDelayUs() {
  if (latency_.jitterUs == 0) return latency_.us;
  // xorshift64: a fixed sequence, so that two runs see the same delays.
  jitterState_ ^= jitterState_ << 13;
  jitterState_ ^= jitterState_ >> 7;
  jitterState_ ^= jitterState_ << 17;
  return latency_.us + jitterState_ % (latency_.jitterUs + 1);
}

void PtyDevice::Send(std::span<const std::uint8_t> bytes, std::uint64_t atUs) {
  if (!connected_ || unplug_.Unplugged()) return;  // nobody listens
  const SerialLineSettings device = DeviceSide();
  const std::uint64_t each = CharacterTimeUs(device);
  const std::vector<std::uint8_t> sent = toTool_.Apply(bytes);
  counts_.bytesToTool += sent.size();
  counts_.wireUsToTool += static_cast<double>(sent.size()) * BitsPerCharacter(device) * 1e6 /
                          std::max<std::uint32_t>(device.baud, 1);
  // The adapter on the tool's side passes the burst on this much later;
  // never before what it passed on earlier.
  const std::uint64_t delay = BurstDelayUs();
  const std::uint64_t notBefore = out_.empty() ? 0 : out_.back().dueUs;
  if (pacing_ == Pacing::Off) {
    for (std::uint8_t b : sent)
      out_.push_back({b, delay == 0 ? 0 : std::max(atUs + delay, notBefore), device});
    return;
  }
  // The line stays idle from the moment the device acts until it answers.
  const std::uint64_t idleFrom = std::max(deviceNowUs_, lineFreeUs_);
  if (atUs > idleFrom) counts_.deviceWaitUs += atUs - idleFrom;
  std::uint64_t t = std::max(toTool_.DeliverAtUs(atUs), lineFreeUs_);
  for (std::uint8_t b : sent) {
    t += each;
    out_.push_back({b, std::max(t + delay, notBefore), device});
  }
  lineFreeUs_ = t;
}

void PtyDevice::ReadInput() {
  std::array<std::uint8_t, 257> packet{};
  bool settingsChanged = false;
  for (;;) {
    ssize_t n = ::read(master_, packet.data(), packets_ ? packet.size() : packet.size() - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // EIO: the tool closed the terminal.
      connected_ = false;
      break;
    }
    std::uint8_t* buf = packet.data();
    if (packets_) {
      // A status byte leads every read: 0 before data; otherwise a report
      // alone (the tool changed its settings, flushed its queues, ...).
      if (packet[0] != TIOCPKT_DATA) {
        if (packet[0] & TIOCPKT_IOCTL) settingsChanged = true;
        continue;
      }
      ++buf;
      --n;
      if (n == 0) continue;
    }
    SerialLineSettings tool = ToolSideForInput();
    if (settingsChanged) {
      // Bytes queued with a change of settings may have been written just
      // before it (a phrase, then the switch) or just after it (the switch,
      // then a command at the new speed). The device's speed tells which:
      // a tool switches to the speed it means to be heard at.
      const SerialLineSettings now = ToolSide();
      if (now.baud == DeviceSide().baud) tool = now;
    }
    // The adapter on the tool's side puts the burst on the wire this much
    // later, never before what it sent earlier.
    const std::uint64_t delay = BurstDelayUs();
    const std::uint64_t now = NowUs() + delay;
    const std::uint64_t notBefore = in_.empty() ? 0 : in_.back().dueUs;
    const std::uint32_t baud = std::max<std::uint32_t>(tool.baud, 1);
    const std::uint64_t bits = BitsPerCharacter(tool);
    counts_.bytesToDevice += static_cast<std::uint64_t>(n);
    counts_.wireUsToDevice += static_cast<double>(n) * static_cast<double>(bits) * 1e6 / baud;
    const std::vector<std::uint8_t> arrived =
        toDevice_.Apply(std::span(buf, static_cast<std::size_t>(n)));
    // Late chunks (latency, jitter, a stalled write queue) reach the device
    // when the faults say, where the device is paced.
    const std::uint64_t deliverUs = toDevice_.DeliverAtUs(now);
    for (std::uint8_t b : arrived) {
      if (pacing_ == Pacing::Both) {
        // The character is complete at the device once its stop bit is in;
        // nanoseconds keep the sum of many character times exact. The
        // device's UART samples it then, at the speed it has by that time.
        inLineFreeNs_ = std::max(deliverUs * 1000, inLineFreeNs_) + bits * 1'000'000'000ull / baud;
        in_.push_back({b, (inLineFreeNs_ + 999) / 1000, tool});
        continue;
      }
      if (delay != 0) {
        in_.push_back({b, std::max(now, notBefore), tool});
        continue;
      }
      // What the device's UART makes of a character sent at the tool's speed.
      const std::optional<std::uint8_t> c = SampleCharacter(b, tool, DeviceSide());
      if (c) {
        deviceNowUs_ = now;
        device_.OnByte(*c, now, *this);
      }
    }
  }
  // The bytes queued before the report were written at the old settings;
  // what comes from now on is at the new ones.
  if (packets_ && settingsChanged && connected_) {
    toolLine_ = ToolSide();
    WatchSettings();
  }
}

void PtyDevice::DeliverDue() {
  const std::uint64_t now = NowUs();
  for (;;) {
    const std::optional<std::uint64_t> wake = device_.NextWakeUs();
    const bool wakeDue = wake && *wake <= now;
    const bool inputDue = !in_.empty() && in_.front().dueUs <= now;
    if (wakeDue && (!inputDue || *wake <= in_.front().dueUs)) {
      deviceNowUs_ = *wake;
      device_.OnWake(*wake, *this);
    } else if (inputDue) {
      const Scheduled c = in_.front();
      in_.pop_front();
      deviceNowUs_ = c.dueUs;
      if (const std::optional<std::uint8_t> b = SampleCharacter(c.byte, c.sent, DeviceSide()))
        device_.OnByte(*b, c.dueUs, *this);
    } else {
      return;
    }
  }
}

void PtyDevice::WriteDue() {
  const std::uint64_t now = NowUs();
  if (!out_.empty() && out_.front().dueUs <= now) {
    const SerialLineSettings tool = packets_ ? toolLine_ : ToolSide();
    while (!out_.empty() && out_.front().dueUs <= now) {
      // Sampled as the device sent it: a device that has switched its
      // speed since does not garble an answer already on the wire.
      if (auto c = SampleCharacter(out_.front().byte, out_.front().sent, tool))
        pending_.push_back(*c);
      out_.pop_front();
    }
  }
  while (!pending_.empty()) {
    const ssize_t n = ::write(master_, pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // poll for POLLOUT
    connected_ = false;
    return;
  }
}

void PtyDevice::PullOut() {
  // Like a USB-serial adapter pulled out: the device node goes away and the
  // open terminal reads as hung up.
  RemoveLink();
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

PtyDevice::End PtyDevice::Run(int signalFd, bool once) {
  if (master_ < 0) return End::Failed;
  // The characters are paced to the microsecond: the kernel's default
  // timer slack (50 us) would let every timed wake-up come that much late.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL);
  for (;;) {
    std::uint64_t now = NowUs();
    if (wasConnected_ && !connected_) closedAtUs_ = now;
    wasConnected_ = connected_;
    if (!connected_ && once && everConnected_ && now - closedAtUs_ >= kReopenGraceUs)
      return End::ToolClosed;
    if (unplug_.Check(now)) {
      PullOut();
      return End::Unplugged;
    }
    DeliverDue();
    if (const std::optional<std::uint32_t> away = device_.TakePortAbsenceUs()) {
      // The device's USB-serial port goes away and comes back later as a
      // new terminal behind the same link.
      PullOut();
      connected_ = wasConnected_ = false;
      closedAtUs_ = NowUs();
      backAtUs_ = NowUs() + *away;
    }
    if (backAtUs_ && NowUs() >= *backAtUs_) {
      backAtUs_.reset();
      std::string error;
      if (!CreateTerminal(ownLinkPath_, error)) return End::Failed;
      closedAtUs_ = NowUs();
    }
    if (master_ < 0) {
      // Away: nothing to serve until the port is back.
      const std::uint64_t waitUs = backAtUs_ ? *backAtUs_ - std::min(*backAtUs_, NowUs()) : 0;
      const timespec t{static_cast<time_t>(waitUs / 1'000'000),
                       static_cast<long>(waitUs % 1'000'000) * 1000};
      if (signalFd >= 0) {
        pollfd sig{signalFd, POLLIN, 0};
        if (::ppoll(&sig, 1, &t, nullptr) > 0 && (sig.revents & POLLIN)) {
          signalfd_siginfo info{};
          (void)!::read(signalFd, &info, sizeof info);
          return End::Signal;
        }
      } else {
        ::nanosleep(&t, nullptr);
      }
      continue;
    }
    if (connected_) {
      WriteDue();
    } else {
      out_.clear();
      pending_.clear();
      in_.clear();
    }

    // Sleep until the next thing that is due.
    std::uint64_t nextUs = now + 1'000'000;
    now = NowUs();
    if (!out_.empty()) nextUs = std::min(nextUs, out_.front().dueUs);
    if (!in_.empty()) nextUs = std::min(nextUs, in_.front().dueUs);
    if (auto w = device_.NextWakeUs()) nextUs = std::min(nextUs, *w);
    if (auto u = unplug_.AtUs()) nextUs = std::min(nextUs, *u);
    std::uint64_t timeoutUs = std::max(nextUs, now) - now;
    if (!connected_) timeoutUs = std::min<std::uint64_t>(timeoutUs, kIdleProbeMs * 1000);
    // ppoll: the characters are paced to the microsecond, not to poll()'s
    // milliseconds.
    const timespec timeout{static_cast<time_t>(timeoutUs / 1'000'000),
                           static_cast<long>(timeoutUs % 1'000'000) * 1000};

    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    int sigIndex = -1, masterIndex = -1;
    if (signalFd >= 0) {
      sigIndex = static_cast<int>(count);
      fds[count++] = {signalFd, POLLIN, 0};
    }
    if (connected_) {
      masterIndex = static_cast<int>(count);
      fds[count++] = {master_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0};
    }
    const int r = ::ppoll(count ? fds.data() : nullptr, count, &timeout, nullptr);
    if (r < 0 && errno != EINTR) return End::Failed;
    if (sigIndex >= 0 && (fds[static_cast<std::size_t>(sigIndex)].revents & POLLIN)) {
      signalfd_siginfo info{};
      (void)!::read(signalFd, &info, sizeof info);
      return End::Signal;
    }

    if (!connected_) {
      // Is the terminal open now? A hang-up without data means it is not.
      pollfd probe{master_, POLLIN, 0};
      ::poll(&probe, 1, 0);
      if ((probe.revents & POLLHUP) && !(probe.revents & POLLIN)) continue;
      connected_ = everConnected_ = true;
      toolLine_ = ToolSide();
      WatchSettings();
      lineFreeUs_ = NowUs();
    }
    const short ev = masterIndex >= 0 ? fds[static_cast<std::size_t>(masterIndex)].revents : POLLIN;
    if (ev & (POLLIN | POLLHUP | POLLERR)) ReadInput();
    if (connected_ && (ev & POLLHUP) && !(ev & POLLIN)) connected_ = false;
  }
}

}  // namespace isp::devsim
