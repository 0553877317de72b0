// The real line's waits that block until something happens (a pseudo-
// terminal opened through termios: the test plays the device on the master
// side), the latency facts read at opening, and the advice they give.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "components/serial_port.hpp"
#include "platform/serial_posix.hpp"

namespace isp::platform {
namespace {

namespace fs = std::filesystem;

class WaitEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    char name[128] = {};
    ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
    slave_ = name;
    sysRoot_ = fs::path(::testing::TempDir()) / ("sys-" + std::to_string(::getpid()));
    fs::remove_all(sysRoot_);
  }
  void TearDown() override {
    line_.reset();
    if (master_ >= 0) ::close(master_);
    fs::remove_all(sysRoot_);
  }

  void Open() {
    PosixSerialBackend backend(PortListConfig{sysRoot_, "/dev", {}});
    SerialOpenResult r = backend.OpenPath(slave_);
    ASSERT_EQ(r.status, SerialOpenStatus::Ok) << r.error;
    line_ = std::move(r.line);
    ASSERT_TRUE(line_->Configure({115200, SerialParity::None}));
  }

  // The adapter's latency timer file as a USB-serial driver has it.
  fs::path TimerFile(const std::string& value) {
    const fs::path dir = sysRoot_ / "class" / "tty" / fs::path(slave_).filename() / "device";
    fs::create_directories(dir);
    std::ofstream(dir / "latency_timer") << value << "\n";
    return dir / "latency_timer";
  }

  static double MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

  int master_ = -1;
  std::string slave_;
  fs::path sysRoot_;
  std::unique_ptr<SerialLine> line_;
};

TEST_F(WaitEventsTest, InputEndsTheWaitAndIsRead) {
  Open();
  ASSERT_EQ(::write(master_, "k", 1), 1);
  EXPECT_TRUE(line_->WaitEvents(5000, true, -1));
  std::uint8_t b = 0;
  ASSERT_TRUE(line_->ReadByte(b));
  EXPECT_EQ(b, 'k');
}

TEST_F(WaitEventsTest, TheFrontEndsDescriptorEndsTheWait) {
  Open();
  const int ev = ::eventfd(1, EFD_CLOEXEC);  // already readable
  ASSERT_GE(ev, 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(line_->WaitEvents(5000, true, ev));
  EXPECT_LT(MsSince(t0), 4000);
  ::close(ev);
}

TEST_F(WaitEventsTest, AWaitThatIgnoresTheLineLastsItsTimeWithInputWaiting) {
  Open();
  ASSERT_EQ(::write(master_, "xyz", 3), 3);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(line_->WaitEvents(60, false, -1));
  EXPECT_GE(MsSince(t0), 59.0);  // not ended by the waiting bytes
  std::uint8_t b = 0;
  ASSERT_TRUE(line_->ReadByte(b));  // and they are still there
  EXPECT_EQ(b, 'x');
  // Bytes read from the terminal but not handed out yet count as input.
  EXPECT_TRUE(line_->WaitEvents(5000, true, -1));
}

TEST_F(WaitEventsTest, AWaitForAWholeAnswerIsNotEndedByPartOfIt) {
  Open();
  ASSERT_EQ(::write(master_, "ab", 2), 2);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(line_->WaitEvents(120, 4, -1));
  EXPECT_GE(MsSince(t0), 119.0);
  // The part that came is read all the same.
  std::uint8_t b = 0;
  ASSERT_TRUE(line_->ReadByte(b));
  EXPECT_EQ(b, 'a');
  ASSERT_TRUE(line_->ReadByte(b));
  EXPECT_EQ(b, 'b');
  EXPECT_FALSE(line_->ReadByte(b));
  ASSERT_EQ(::write(master_, "cdef", 4), 4);
  EXPECT_TRUE(line_->WaitEvents(5000, 4, -1));
  for (char c : std::string("cdef")) {
    ASSERT_TRUE(line_->ReadByte(b));
    EXPECT_EQ(b, static_cast<std::uint8_t>(c));
  }
  // A wait for any byte wakes for one again.
  ASSERT_EQ(::write(master_, "g", 1), 1);
  EXPECT_TRUE(line_->WaitReadable(5000));
  ASSERT_EQ(::write(master_, "h", 1), 1);
  EXPECT_TRUE(line_->WaitEvents(5000, 1, -1));
}

TEST_F(WaitEventsTest, AGoneLineWaitsOutItsTimeInsteadOfSpinning) {
  Open();
  ::close(master_);
  master_ = -1;
  // The hang-up reads as input once; the read tells that the line is gone.
  if (line_->WaitEvents(5000, true, -1)) {
    std::uint8_t b = 0;
    EXPECT_FALSE(line_->ReadByte(b));
  }
  EXPECT_TRUE(line_->Gone());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(line_->WaitEvents(80, true, -1));
  EXPECT_GE(MsSince(t0), 79.0);
}

TEST_F(WaitEventsTest, AHighLatencyTimerIsLoweredWhereItMayBeWritten) {
  const fs::path file = TimerFile("16");
  Open();
  const LatencyFacts f = line_->Latency();
  ASSERT_TRUE(f.timerMs.has_value());
  EXPECT_EQ(*f.timerMs, kGoodLatencyTimerMs);
  ASSERT_TRUE(f.timerWasMs.has_value());
  EXPECT_EQ(*f.timerWasMs, 16);
  EXPECT_EQ(f.timerPath, file.string());
  int now = 0;
  std::ifstream(file) >> now;
  EXPECT_EQ(now, 1);
}

TEST_F(WaitEventsTest, ALowTimerIsLeftAloneAndNoTimerMeansNoFacts) {
  TimerFile("1");
  Open();
  EXPECT_EQ(line_->Latency().timerMs, 1);
  EXPECT_FALSE(line_->Latency().timerWasMs.has_value());
  line_.reset();
  fs::remove_all(sysRoot_);
  Open();
  EXPECT_FALSE(line_->Latency().timerMs.has_value());
  // A pseudo-terminal has no serial driver flags to ask.
  EXPECT_FALSE(line_->Latency().lowLatencyAsked);
}

TEST(LatencyAdviceTest, SaysWhatTheAdapterCostsAndHowToLowerIt) {
  struct Case {
    const char* name;
    LatencyFacts facts;
    std::size_t blocks;
    std::string contains;  // empty: no advice
  };
  LatencyFacts high;
  high.timerMs = 16;
  high.timerPath = "/sys/class/tty/ttyUSB0/device/latency_timer";
  LatencyFacts lowered = high;
  lowered.timerWasMs = 16;
  lowered.timerMs = 1;
  LatencyFacts low;
  low.timerMs = 1;
  const Case cases[] = {
      // 16256 blocks, two answers each, 15 ms held back per answer: 487.7 s.
      {"a 16 ms timer", high, 16256, "about 488 s less"},
      {"a 16 ms timer names the file", high, 16256, "sudo tee " + high.timerPath},
      {"lowered by the tool", lowered, 16256, "lowered from 16 to 1 ms"},
      {"already 1 ms", low, 16256, ""},
      {"no timer at all", LatencyFacts{}, 16256, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string advice = components::LatencyAdvice(c.facts, c.blocks);
    if (c.contains.empty())
      EXPECT_EQ(advice, "");
    else
      EXPECT_NE(advice.find(c.contains), std::string::npos) << advice;
  }
}

}  // namespace
}  // namespace isp::platform
