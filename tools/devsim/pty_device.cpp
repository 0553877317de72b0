#include "devsim/pty_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
    (void)::tcsetattr(master_, TCSANOW, &t);
  }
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
  startUs_ = clock_.NowUs();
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
      out_.push_back({b, delay == 0 ? 0 : std::max(atUs + delay, notBefore)});
    return;
  }
  // The line stays idle from the moment the device acts until it answers.
  const std::uint64_t idleFrom = std::max(deviceNowUs_, lineFreeUs_);
  if (atUs > idleFrom) counts_.deviceWaitUs += atUs - idleFrom;
  std::uint64_t t = std::max(atUs, lineFreeUs_);
  for (std::uint8_t b : sent) {
    t += each;
    out_.push_back({b, std::max(t + delay, notBefore)});
  }
  lineFreeUs_ = t;
}

void PtyDevice::ReadInput() {
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    const ssize_t n = ::read(master_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // EIO: the tool closed the terminal.
      connected_ = false;
      return;
    }
    const SerialLineSettings tool = ToolSide();
    // The adapter on the tool's side puts the burst on the wire this much
    // later, never before what it sent earlier.
    const std::uint64_t delay = BurstDelayUs();
    const std::uint64_t now = NowUs() + delay;
    const std::uint64_t notBefore = in_.empty() ? 0 : in_.back().dueUs;
    const std::uint32_t baud = std::max<std::uint32_t>(tool.baud, 1);
    const std::uint64_t bits = BitsPerCharacter(tool);
    counts_.bytesToDevice += static_cast<std::uint64_t>(n);
    counts_.wireUsToDevice += static_cast<double>(n) * static_cast<double>(bits) * 1e6 / baud;
    for (std::uint8_t b : toDevice_.Apply(std::span(buf.data(), static_cast<std::size_t>(n)))) {
      // What the device's UART makes of a character sent at the tool's speed.
      const std::optional<std::uint8_t> c = SampleCharacter(b, tool, DeviceSide());
      if (pacing_ == Pacing::Both) {
        // The character is complete at the device once its stop bit is in;
        // nanoseconds keep the sum of many character times exact.
        inLineFreeNs_ = std::max(now * 1000, inLineFreeNs_) + bits * 1'000'000'000ull / baud;
        if (c) in_.push_back({*c, (inLineFreeNs_ + 999) / 1000});
      } else if (c && delay != 0) {
        in_.push_back({*c, std::max(now, notBefore)});
      } else if (c) {
        deviceNowUs_ = now;
        device_.OnByte(*c, now, *this);
      }
    }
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
      device_.OnByte(c.byte, c.dueUs, *this);
    } else {
      return;
    }
  }
}

void PtyDevice::WriteDue() {
  const std::uint64_t now = NowUs();
  if (!out_.empty() && out_.front().dueUs <= now) {
    const SerialLineSettings tool = ToolSide();
    while (!out_.empty() && out_.front().dueUs <= now) {
      if (auto c = SampleCharacter(out_.front().byte, DeviceSide(), tool)) pending_.push_back(*c);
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
    if (unplug_.Check(now)) {
      PullOut();
      return End::Unplugged;
    }
    DeliverDue();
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
      lineFreeUs_ = NowUs();
    }
    const short ev = masterIndex >= 0 ? fds[static_cast<std::size_t>(masterIndex)].revents : POLLIN;
    if (ev & (POLLIN | POLLHUP | POLLERR)) ReadInput();
    if (connected_ && (ev & POLLHUP) && !(ev & POLLIN)) connected_ = false;
    if (!connected_ && once && everConnected_) return End::ToolClosed;
  }
}

}  // namespace isp::devsim
