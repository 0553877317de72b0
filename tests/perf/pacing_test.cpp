// The simulator's pacing modes and its line counts over a real
// pseudo-terminal: the tool's side writes a burst, a recording device
// echoes every byte, and the moments the device heard them and the counts
// are checked. Every wait is bounded.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "devsim/pty_device.hpp"
#include "platform/clock.hpp"

namespace isp::devsim::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kBaud = 9600;
constexpr std::uint32_t kEchoDelayUs = 500;
constexpr double kCharUs = 10 * 1e6 / kBaud;  // 1041.7 us

// Hears bytes at 9600 bit/s and echoes each one kEchoDelayUs later.
class EchoDevice : public SimDevice {
 public:
  SerialLineSettings LineSettings() const override { return {kBaud, platform::SerialParity::None}; }
  void OnByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) override {
    heardUs.push_back(atUs);
    tx.Send(std::span(&b, 1), atUs + kEchoDelayUs);
  }
  std::vector<std::uint64_t> heardUs;
};

struct LineRun {
  LineCounts counts;
  std::vector<std::uint64_t> heardUs;
  std::string echoed;
};

// Writes `text` in one burst from the tool's side and reads the echo.
LineRun Exchange(Pacing pacing, const std::string& text) {
  const fs::path link =
      fs::temp_directory_path() / ("perf-pacing-" + std::to_string(::getpid()) + "-tty");
  EchoDevice device;
  platform::MonotonicClock clock;
  PtyDevice pty(device, clock, FaultPlan{});
  pty.SetPacing(pacing);
  std::string error;
  EXPECT_TRUE(pty.Open(link.string(), error)) << error;
  int stop[2];
  EXPECT_EQ(::pipe(stop), 0);
  std::thread serve([&] { pty.Run(stop[0], false); });

  LineRun r;
  const int tool = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(tool, 0);
  termios t{};
  ::tcgetattr(tool, &t);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B9600);
  ::tcsetattr(tool, TCSANOW, &t);
  EXPECT_EQ(::write(tool, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (r.echoed.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{tool, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(tool, buf, sizeof buf);
    if (n > 0) r.echoed.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(::write(stop[1], "x", 1), 1);
  serve.join();
  ::close(tool);
  ::close(stop[0]);
  ::close(stop[1]);
  r.counts = pty.Counts();
  r.heardUs = device.heardUs;
  return r;
}

const std::string kBurst = "0123456789ABCDEFGHIJ";

TEST(PacingTest, BothDirectionsPacedTheDeviceHearsEachCharacterOneCharacterTimeAfterThePrevious) {
  const LineRun r = Exchange(Pacing::Both, kBurst);
  EXPECT_EQ(r.echoed, kBurst);
  ASSERT_EQ(r.heardUs.size(), kBurst.size());
  for (std::size_t i = 1; i < r.heardUs.size(); ++i)
    EXPECT_GE(static_cast<double>(r.heardUs[i] - r.heardUs[i - 1]), kCharUs - 1) << i;
}

TEST(PacingTest, CountsEveryCharacterItsWireTimeAndTheDevicesOwnWaitInEachMode) {
  // Only the first echo waits on the device (the others queue behind it on
  // the line); with pacing off the device answers at once.
  const struct {
    Pacing pacing;
    std::uint64_t deviceWaitUs;
  } kCases[] = {{Pacing::Answers, kEchoDelayUs}, {Pacing::Both, kEchoDelayUs}, {Pacing::Off, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.pacing));
    const LineRun r = Exchange(c.pacing, kBurst);
    EXPECT_EQ(r.echoed, kBurst);
    EXPECT_EQ(r.counts.bytesToDevice, kBurst.size());
    EXPECT_EQ(r.counts.bytesToTool, kBurst.size());
    EXPECT_NEAR(r.counts.wireUsToDevice, kBurst.size() * kCharUs, 0.01);
    EXPECT_NEAR(r.counts.wireUsToTool, kBurst.size() * kCharUs, 0.01);
    EXPECT_EQ(r.counts.deviceWaitUs, c.deviceWaitUs);
  }
}

}  // namespace
}  // namespace isp::devsim::test
