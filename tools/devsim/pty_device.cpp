#include "devsim/pty_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  return (clock_.NowMs() - startMs_) * 1000;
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
  startMs_ = clock_.NowMs();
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

void PtyDevice::Send(std::span<const std::uint8_t> bytes, std::uint64_t atUs) {
  if (!connected_ || unplug_.Unplugged()) return;  // nobody listens
  const std::uint64_t each = CharacterTimeUs(DeviceSide());
  std::uint64_t t = std::max(atUs, lineFreeUs_);
  for (std::uint8_t b : toTool_.Apply(bytes)) {
    t += each;
    out_.push_back({b, t});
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
    const std::uint64_t now = NowUs();
    for (std::uint8_t b : toDevice_.Apply(std::span(buf.data(), static_cast<std::size_t>(n)))) {
      // What the device's UART makes of a character sent at the tool's speed.
      if (auto c = SampleCharacter(b, tool, DeviceSide())) device_.OnByte(*c, now, *this);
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
  for (;;) {
    std::uint64_t now = NowUs();
    if (unplug_.Check(now)) {
      PullOut();
      return End::Unplugged;
    }
    while (auto w = device_.NextWakeUs()) {
      if (*w > now) break;
      device_.OnWake(*w, *this);
    }
    if (connected_) {
      WriteDue();
    } else {
      out_.clear();
      pending_.clear();
    }

    // Sleep until the next thing that is due.
    std::uint64_t nextUs = now + 1'000'000;
    if (!out_.empty()) nextUs = std::min(nextUs, out_.front().dueUs);
    if (auto w = device_.NextWakeUs()) nextUs = std::min(nextUs, *w);
    if (auto u = unplug_.AtUs()) nextUs = std::min(nextUs, *u);
    int timeout = static_cast<int>((std::max(nextUs, now) - now + 999) / 1000);
    if (!connected_) timeout = std::min(timeout, kIdleProbeMs);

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
    const int r = ::poll(count ? fds.data() : nullptr, count, timeout);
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
