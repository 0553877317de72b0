// The serial port component on a real pseudo-terminal through termios: the
// component opens the slave side, the test plays the device on the master.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "components/serial_port.hpp"
#include "platform/scripted_ui.hpp"
#include "platform/serial_posix.hpp"

namespace isp::components {
namespace {

// Counts opens and lists the pseudo-terminal as the machine's only port.
class PtyBackend : public platform::SerialBackend {
 public:
  std::vector<std::string> ListPorts() override { return {port}; }
  bool PortExists(const std::string& name) override { return inner.PortExists(name); }
  platform::SerialOpenResult Open(const std::string& name) override {
    ++opens;
    return inner.Open(name);
  }

  platform::PosixSerialBackend inner;
  std::string port;
  int opens = 0;
};

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    char name[128] = {};
    ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
    slavePath_ = name;
    backend_.port = slavePath_;
    // An independent view of the slave's settings, opened before the
    // component takes the port exclusively.
    observer_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(observer_, 0);
    rs_.SetSelectedPort(slavePath_);
  }
  void TearDown() override {
    rs_.RSdone();
    if (observer_ >= 0) ::close(observer_);
    if (master_ >= 0) ::close(master_);
  }

  // Reads `n` bytes from the master, each wait bounded.
  std::vector<std::uint8_t> ReadMaster(std::size_t n) {
    std::vector<std::uint8_t> got;
    while (got.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      std::uint8_t buf[256];
      ssize_t k = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (k <= 0) break;
      got.insert(got.end(), buf, buf + k);
    }
    return got;
  }

  void WriteMaster(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Collects `n` bytes through RSread, waiting for input in between.
  std::vector<std::uint8_t> ReadComponent(std::size_t n) {
    std::vector<std::uint8_t> got;
    std::uint8_t b = 0;
    while (got.size() < n) {
      if (rs_.RSread(b)) {
        got.push_back(b);
        continue;
      }
      if (!rs_.RSwaitInput(2000)) break;
    }
    return got;
  }

  int master_ = -1;
  int observer_ = -1;
  std::string slavePath_;
  PtyBackend backend_;
  platform::VirtualClock clock_;
  platform::ScriptedUiPort ui_;
  TVTRS rs_{backend_, clock_, ui_};
};

TEST_F(PtyTest, RSinitSetsTheSpeedOnTheTerminal) {
  struct Case {
    std::uint16_t divisor;
    speed_t code;
  };
  for (const Case c : {Case{24, B4800}, Case{1, B115200}}) {
    ASSERT_TRUE(rs_.RSinit(c.divisor, 'N')) << c.divisor;
    termios t{};
    ASSERT_EQ(::tcgetattr(observer_, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), c.code) << c.divisor;
    EXPECT_EQ(::cfgetispeed(&t), c.code) << c.divisor;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INPCK), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
  }
}

// A pseudo-terminal keeps any speed but forces CS8 without parity, so
// parity itself is checked on the in-memory backend; here E and O must
// still open and keep the speed.
TEST_F(PtyTest, EveryDivisorIncludingNonStandardSpeeds) {
  struct Case {
    std::uint16_t divisor;
    char parity;
    std::uint32_t baud;
  };
  const Case cases[] = {
      {1, 'N', 115200}, {2, 'N', 57600}, {3, 'N', 38400}, {4, 'N', 28800}, {6, 'N', 19200},
      {12, 'N', 9600},  {18, 'N', 6400}, {24, 'E', 4800}, {24, 'O', 4800}, {96, 'N', 1200},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(rs_.RSinit(c.divisor, c.parity)) << c.divisor;
    auto state = platform::ReadTerminalLineState(observer_);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->baud, c.baud) << c.divisor << c.parity;
    EXPECT_EQ(state->dataBits, 8);
    EXPECT_EQ(state->stopBits, 1);
    EXPECT_FALSE(state->hardwareFlow);
    EXPECT_FALSE(state->softwareFlow);
    EXPECT_TRUE(state->raw);
  }
}

TEST_F(PtyTest, BytesTravelUnchangedBothWays) {
  ASSERT_TRUE(rs_.RSinit(1, 'N'));
  // Line ends, XON/XOFF, Ctrl-C, NUL and 0xFF must all pass as they are.
  const std::vector<std::uint8_t> out{'O', 'K', '\r', '\n', 0x11, 0x13, 0x03, 0x00, 0xFF};
  rs_.RSwrite(out);
  EXPECT_EQ(ReadMaster(out.size()), out);

  std::vector<std::uint8_t> big(700);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  rs_.RSadd(std::span(big).first(255));
  rs_.RSadd(std::span(big).subspan(255));
  rs_.RSflush();
  EXPECT_EQ(ReadMaster(big.size()), big);

  const std::vector<std::uint8_t> in{0x7E, '\r', 0x11, 0x13, 0x03, 0x1A, 0x00, 0xFF, '\n'};
  WriteMaster(in);
  EXPECT_EQ(ReadComponent(in.size()), in);
  std::uint8_t b = 0;
  EXPECT_FALSE(rs_.RSread(b));  // nothing echoed or left over
}

TEST_F(PtyTest, RSinitWithTheSameSettingsOpensOnceAndDrains) {
  ASSERT_TRUE(rs_.RSinit(1, 'N'));
  ASSERT_TRUE(rs_.RSinit(1, 'N'));
  EXPECT_EQ(backend_.opens, 1);

  WriteMaster({'s', 't', 'a', 'l', 'e'});
  ASSERT_TRUE(rs_.RSwaitInput(2000));
  ASSERT_TRUE(rs_.RSinit(1, 'N'));
  EXPECT_EQ(backend_.opens, 1);
  std::uint8_t b = 0;
  EXPECT_FALSE(rs_.RSread(b));  // drained (one master write arrives as one batch)

  ASSERT_TRUE(rs_.RSinit(2, 'N'));
  EXPECT_EQ(backend_.opens, 2);
}

TEST_F(PtyTest, APortHeldByAnotherProgramShowsDisabled) {
  ASSERT_TRUE(rs_.RSinit(1, 'N'));

  PtyBackend otherBackend;
  otherBackend.port = slavePath_;
  TVTRS other(otherBackend, clock_, ui_);
  other.VTinit(0, 0, true, 0);
  other.CheckAvail(false);
  ASSERT_EQ(other.PortCount(), 1);
  EXPECT_FALSE(other.Choices()[1].enabled);
  EXPECT_EQ(other.LastOpenStatus(), platform::SerialOpenStatus::InUse);

  rs_.RSdone();
  other.VTinit(0, 0, true, 0);
  other.CheckAvail(false);
  EXPECT_TRUE(other.Choices()[1].enabled);
  EXPECT_FALSE(other.PortOpen());  // probing leaves it closed
}

TEST_F(PtyTest, VanishedPortReadsNothingAndDropsWrites) {
  ASSERT_TRUE(rs_.RSinit(1, 'N'));
  // Modem-line calls on a pseudo-terminal are ignored.
  rs_.RSclrDTR();
  rs_.RSsetRTS();
  EXPECT_FALSE(rs_.RSgetCTS());

  ::close(master_);
  master_ = -1;

  std::uint8_t b = 0;
  EXPECT_FALSE(rs_.RSread(b));
  rs_.RSwrite(std::vector<std::uint8_t>(2000, 0x55));  // returns, no signal, no hang
  EXPECT_FALSE(rs_.RSread(b));
  EXPECT_FALSE(rs_.RSgetCTS());
  EXPECT_EQ(rs_.RSclear(0), 0);
  EXPECT_FALSE(rs_.RSinit(1, 'N'));
  EXPECT_FALSE(rs_.PortOpen());
  EXPECT_FALSE(rs_.RSinit(1, 'N'));
}

}  // namespace
}  // namespace isp::components
