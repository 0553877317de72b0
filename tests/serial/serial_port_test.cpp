// The serial port component over the in-memory backend and the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/serial_port.hpp"
#include "platform/scripted_ui.hpp"
#include "platform/serial_fake.hpp"

namespace isp::components {
namespace {

using platform::FakeSerialPort;
using platform::SerialOpenStatus;
using platform::SerialParity;
using Events = std::vector<std::string>;

// Runs TVTRS without hardware: a fake backend supplies ports and logs what is done to them, a
// virtual clock supplies the time, and a scripted user interface lets a test act while messages
// are processed. The usual path is VTinit to list the ports, CheckAvail to enable the choices, a
// click to select one, RSinit to open it, then queued writes and single-byte reads. Tests set the
// fake's answers and compare its events, writes and settings with the state the component reports.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  // The cast wraps at 256, so longer runs repeat: Bytes(1025, 3) ends in 3 again, because 3 + 1024
  // is 3 modulo 256.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

// GoogleTest builds a new fixture for each test, so ports, clock time and selection do not carry
// over.
class SerialPortTest : public ::testing::Test {
 protected:
  // Lists the ports and selects `name` as the user would.
  void Choose(const std::string& name) {
    rs.VTinit(0, 0, true, 0);
    // Passing true enables the choices without opening a port, so choosing leaves no events in the
    // fake's log and does not run into a refused open.
    rs.CheckAvail(true);
    // Index 0 is the "none" choice, so real ports run from 1 up to and including PortCount.
    for (int i = 1; i <= rs.PortCount(); ++i)
      if (rs.PortNames()[static_cast<std::size_t>(i)] == name) rs.ClickChoice(i);
    ASSERT_EQ(rs.SelectedPort(), name);
  }

  platform::FakeSerialBackend backend;
  platform::VirtualClock clock;
  platform::ScriptedUiPort ui;
  // Declared last because it works on the three objects above: members are built in declaration
  // order and destroyed in reverse, so they outlive it.
  TVTRS rs{backend, clock, ui};
};

// --- the list ----------------------------------------------------------------

TEST_F(SerialPortTest, NoPortsOffersOnlyNone) {
  rs.VTinit(0, 0, true, 0);
  rs.CheckAvail(false);
  // The "none" choice is in Choices but not in PortCount, so the list is one longer than the
  // count.
  ASSERT_EQ(rs.Choices().size(), 1u);
  EXPECT_EQ(rs.Choices()[0].caption, "&none");
  EXPECT_TRUE(rs.Choices()[0].checked);
  EXPECT_TRUE(rs.Choices()[0].enabled);
  EXPECT_EQ(rs.PortCount(), 0);
  EXPECT_TRUE(rs.SelectedPort().empty());
  EXPECT_FALSE(rs.RSinit(1, 'N'));
}

TEST_F(SerialPortTest, BuildsSortedChoicesWithDefaultGeometry) {
  for (const char* n : {"ttyUSB10", "ttyS0", "ttyUSB2"}) backend.AddPort(n);
  rs.SetExtraChoice("&USB");
  rs.VTinit(0, 0, true, 0);

  EXPECT_EQ(rs.PortCount(), 4);
  // The empty name at index 0 stands for "none" and keeps PortNames in step with Choices. The
  // extra choice goes last, outside the sorting.
  EXPECT_EQ(rs.PortNames(), (std::vector<std::string>{"", "ttyS0", "ttyUSB2", "ttyUSB10", "&USB"}));
  std::vector<std::string> captions;
  for (const auto& c : rs.Choices()) captions.push_back(c.caption);
  EXPECT_EQ(captions,
            (std::vector<std::string>{"&none", "ttyS&0", "ttyUSB&2", "ttyUSB&10", "&USB"}));
  EXPECT_EQ(rs.Width(), 98);
  EXPECT_EQ(rs.Height(), 124);
  EXPECT_EQ(rs.VertScrollMargin(), 8);
  EXPECT_TRUE(rs.LiveTracking());
  for (int i = 0; i <= rs.PortCount(); ++i) {
    const PortChoice& c = rs.Choices()[static_cast<std::size_t>(i)];
    EXPECT_EQ(c.left, 8);
    // A choice is 17 high with a gap of 1, which gives the step of 18: choice 2 starts at 44 and
    // ends at 61, and choice 3 starts at 62.
    EXPECT_EQ(c.top, 18 * i + 8);
    EXPECT_EQ(c.width, 64);
    EXPECT_EQ(c.height, 17);
    EXPECT_EQ(c.checked, i == 0);
  }
}

TEST_F(SerialPortTest, GivenGeometryKeepsTheSizeAndNoneCaptionWithoutAccelerators) {
  backend.AddPort("ttyS1");
  rs.VTinit(4, 2, false, 20);
  EXPECT_EQ(rs.Choices()[0].caption, "non&e");
  EXPECT_EQ(rs.Choices()[1].caption, "ttyS1");
  EXPECT_EQ(rs.Choices()[1].left, 4);
  // The step is the given height plus 1, so choice 1 starts at 2 + 1 * (20 + 1) = 23.
  EXPECT_EQ(rs.Choices()[1].top, 23);
  EXPECT_EQ(rs.Choices()[1].height, 20);
  EXPECT_EQ(rs.Width(), 98);
}

TEST_F(SerialPortTest, KeepsAtMost255PortsAndTheExtraChoiceReplacesTheLast) {
  for (int i = 0; i < 300; ++i) backend.AddPort("ttyX" + std::to_string(i));
  rs.VTinit(0, 0, true, 0);
  EXPECT_EQ(rs.PortCount(), 255);
  // Index 0 is "none", so ttyX0 is at index 1 and ttyX254 at 255. With the extra choice, the count
  // stays at 255 and ttyX254 gives up its place.
  EXPECT_EQ(rs.PortNames()[255], "ttyX254");

  rs.SetExtraChoice("&USB");
  rs.VTinit(0, 0, true, 0);
  EXPECT_EQ(rs.PortCount(), 255);
  EXPECT_EQ(rs.PortNames()[254], "ttyX253");
  EXPECT_EQ(rs.PortNames()[255], "&USB");
}

TEST_F(SerialPortTest, ChoosingAPortSetsSelectedPortAndCallsTheClickHandler) {
  backend.AddPort("ttyUSB0");
  backend.AddPort("ttyUSB1").openAnswer = SerialOpenStatus::InUse;
  int clicks = 0;
  rs.OnClick = [&] { ++clicks; };
  rs.VTinit(0, 0, true, 0);
  // Passing false probes the ports, and the InUse answer set above disables choice 2 before it is
  // clicked.
  rs.CheckAvail(false);

  rs.ClickChoice(1);
  EXPECT_EQ(rs.SelectedPort(), "ttyUSB0");
  EXPECT_EQ(rs.CheckedIndex(), 1);
  EXPECT_EQ(clicks, 1);

  rs.ClickChoice(2);  // disabled: nothing changes
  EXPECT_EQ(rs.SelectedPort(), "ttyUSB0");
  EXPECT_EQ(clicks, 1);

  rs.ClickChoice(0);
  EXPECT_TRUE(rs.SelectedPort().empty());
  EXPECT_EQ(clicks, 2);
  EXPECT_FALSE(rs.Choices()[1].checked);

  // A name can be selected without being in the list, so ResetChoice has to clear the name as well
  // as the check mark.
  rs.SetSelectedPort("COM3");  // from the command line
  rs.ResetChoice();
  EXPECT_TRUE(rs.SelectedPort().empty());
  EXPECT_EQ(rs.CheckedIndex(), 0);

  rs.VTdisable();
  for (const auto& c : rs.Choices()) EXPECT_FALSE(c.enabled);
}

// --- probing -------------------------------------------------------------------

TEST_F(SerialPortTest, ProbingDisablesPortsInUseOrForbiddenAndLeavesAllClosed) {
  backend.AddPort("ttyS0");
  // These references are used after further AddPort calls, so the backend must not move its ports
  // when it grows.
  FakeSerialPort& held = backend.AddPort("ttyUSB0");
  FakeSerialPort& forbidden = backend.AddPort("ttyUSB1");
  forbidden.openAnswer = SerialOpenStatus::PermissionDenied;
  forbidden.ownerGroup = "dialout";
  FakeSerialPort& usb = backend.AddPort("&USB");
  usb.listed = false;  // the extra choice is not a serial port
  rs.SetExtraChoice("&USB");
  std::vector<std::string> status;
  rs.OnStatusMessage = [&](const std::string& m) { status.push_back(m); };

  // Another program holds ttyUSB0.
  auto other = backend.Open("ttyUSB0");
  // The open lasts as long as this line object lives. It must survive the scan below, or the probe
  // would find ttyUSB0 free.
  ASSERT_NE(other.line, nullptr);

  rs.VTinit(0, 0, true, 0);
  rs.CheckAvail(false);

  // none, ttyS0, ttyUSB0, ttyUSB1, &USB
  std::vector<bool> enabled;
  for (const auto& c : rs.Choices()) enabled.push_back(c.enabled);
  EXPECT_EQ(enabled, (std::vector<bool>{true, true, false, false, true}));
  EXPECT_NE(rs.Choices()[2].hint.find("in use"), std::string::npos);
  // Only the forbidden port sends a status message. The port in use explains itself through its
  // hint alone.
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(status[0].find("\"dialout\""), std::string::npos);
  EXPECT_EQ(rs.Choices()[3].hint, status[0]);
  EXPECT_EQ(usb.openCount, 0);  // never probed

  // The probe opened ttyS0 at 115200 without parity and closed it again.
  FakeSerialPort& s0 = *backend.Port("ttyS0");
  // Unlike RSinit, the probe ends with both lines low and does not raise them before closing.
  EXPECT_EQ(s0.events, (Events{"open", "config 115200 N", "dtr 0", "rts 0", "close"}));
  EXPECT_FALSE(s0.open);
  EXPECT_FALSE(rs.PortOpen());
  EXPECT_EQ(held.openCount, 1);  // only the other program's open

  // Once the other program lets go, a rescan enables the port.
  other.line.reset();
  // VTinit rebuilds the list and CheckAvail(false) probes it afresh, so the earlier disabled state
  // and hint do not stick.
  rs.VTinit(0, 0, true, 0);
  rs.CheckAvail(false);
  EXPECT_TRUE(rs.Choices()[2].enabled);
  EXPECT_TRUE(rs.Choices()[2].hint.empty());
}

TEST_F(SerialPortTest, NoScanEnablesEveryChoiceWithoutOpening) {
  backend.AddPort("ttyS0").openAnswer = SerialOpenStatus::PermissionDenied;
  backend.AddPort("ttyUSB0");
  rs.VTinit(0, 0, true, 0);
  // Disabling first makes the check below meaningful: CheckAvail(true) has to switch the choices
  // on itself.
  rs.VTdisable();
  rs.CheckAvail(true);
  for (const auto& c : rs.Choices()) EXPECT_TRUE(c.enabled);
  EXPECT_EQ(backend.Port("ttyS0")->openCount, 0);
  EXPECT_EQ(backend.Port("ttyUSB0")->openCount, 0);
}

TEST_F(SerialPortTest, PermissionDeniedOnRSinitTellsTheUser) {
  FakeSerialPort& p = backend.AddPort("ttyACM0");
  Choose("ttyACM0");
  p.openAnswer = SerialOpenStatus::PermissionDenied;
  // The group reported by the backend ends up quoted in the message, so the advice fits the
  // machine instead of assuming one fixed group.
  p.ownerGroup = "uucp";
  std::vector<std::string> status;
  rs.OnStatusMessage = [&](const std::string& m) { status.push_back(m); };
  EXPECT_FALSE(rs.RSinit(1, 'N'));
  EXPECT_EQ(rs.LastOpenStatus(), SerialOpenStatus::PermissionDenied);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(status[0].find("\"uucp\""), std::string::npos);
}

// --- opening -------------------------------------------------------------------

TEST_F(SerialPortTest, RSinitOpensOnceAndReopensOnOtherSettings) {
  FakeSerialPort& p = backend.AddPort("ttyUSB0");
  Choose("ttyUSB0");

  ASSERT_TRUE(rs.RSinit(1, 'N'));
  // Both lines go low after the settings are applied and then high, so the device sees a pulse at
  // each real open.
  EXPECT_EQ(p.events, (Events{"open", "config 115200 N", "dtr 0", "rts 0", "dtr 1", "rts 1"}));
  EXPECT_EQ(rs.OpenPortName(), "ttyUSB0");
  EXPECT_EQ(rs.OpenDivisor(), 1);
  EXPECT_EQ(rs.OpenParity(), 'N');

  // Same settings: no reopen, waiting input is drained.
  p.Feed("stale");
  // The count is taken before the second RSinit because opening and choosing may already have
  // processed messages.
  std::size_t before = ui.processCount();
  ASSERT_TRUE(rs.RSinit(1, 'N'));
  EXPECT_EQ(p.openCount, 1);
  EXPECT_TRUE(p.input.empty());
  EXPECT_GT(ui.processCount(), before);  // messages processed while draining

  // Other settings: close, reopen, DTR and RTS pulsed low.
  p.events.clear();
  // Divisor 24 gives 115200 / 24 = 4800 baud. The old line must be closed before the new open,
  // since both use the same port.
  ASSERT_TRUE(rs.RSinit(24, 'E'));
  EXPECT_EQ(p.openCount, 2);
  EXPECT_EQ(p.events,
            (Events{"close", "open", "config 4800 E", "dtr 0", "rts 0", "dtr 1", "rts 1"}));

  rs.RSdone();
  EXPECT_FALSE(p.open);
  EXPECT_TRUE(rs.OpenPortName().empty());
  // Clearing the remembered settings is what makes the next RSinit open the port again instead of
  // treating it as already set up.
  EXPECT_EQ(rs.OpenDivisor(), 0);
  // After RSdone the same settings open again.
  ASSERT_TRUE(rs.RSinit(24, 'E'));
  EXPECT_EQ(p.openCount, 3);
}

TEST_F(SerialPortTest, EveryDivisorAndParityLetterConfiguresTheLine) {
  FakeSerialPort& p = backend.AddPort("ttyUSB0");
  Choose("ttyUSB0");
  struct Case {
    std::uint16_t divisor;
    char parity;
    std::uint32_t baud;
    SerialParity expected;
  };
  // The speed is 115200 divided by the divisor, so 18 gives 6400 and 5 gives 23040, neither of
  // them a usual rate. Parity letters work in either case, and an unknown letter such as X means
  // no parity.
  const Case cases[] = {
      {1, 'N', 115200, SerialParity::None}, {2, 'N', 57600, SerialParity::None},
      {3, 'N', 38400, SerialParity::None},  {4, 'N', 28800, SerialParity::None},
      {6, 'N', 19200, SerialParity::None},  {12, 'N', 9600, SerialParity::None},
      {18, 'N', 6400, SerialParity::None},  {24, 'E', 4800, SerialParity::Even},
      {24, 'e', 4800, SerialParity::Even},  {24, 'O', 4800, SerialParity::Odd},
      {24, 'o', 4800, SerialParity::Odd},   {96, 'N', 1200, SerialParity::None},
      {96, 'X', 1200, SerialParity::None},  {5, 'N', 23040, SerialParity::None},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(rs.RSinit(c.divisor, c.parity)) << c.divisor;
    EXPECT_EQ(p.settings.baud, c.baud) << c.divisor << c.parity;
    EXPECT_EQ(p.settings.parity, c.expected) << c.divisor << c.parity;
  }
}

TEST_F(SerialPortTest, UnusableDivisorOrRefusedSettingsFailClosed) {
  FakeSerialPort& p = backend.AddPort("ttyUSB0");
  Choose("ttyUSB0");
  // Zero must be caught before the speed is worked out, as 115200 cannot be divided by it, and
  // before the port is touched.
  EXPECT_FALSE(rs.RSinit(0, 'N'));  // no speed at all
  EXPECT_EQ(p.openCount, 0);
  EXPECT_FALSE(rs.PortOpen());

  // Here the open succeeds and the settings are refused afterwards, so RSinit has to close the
  // line it has just opened.
  p.refuseConfigure = true;
  EXPECT_FALSE(rs.RSinit(1, 'N'));
  EXPECT_FALSE(p.open);
  EXPECT_FALSE(rs.PortOpen());
}

TEST_F(SerialPortTest, VTinitClosesAnOpenPort) {
  FakeSerialPort& p = backend.AddPort("ttyUSB0");
  Choose("ttyUSB0");
  ASSERT_TRUE(rs.RSinit(1, 'N'));
  rs.VTinit(0, 0, true, 0);
  EXPECT_FALSE(p.open);
  EXPECT_TRUE(rs.OpenPortName().empty());
  // The selection goes too, so a port must be chosen again after VTinit before RSinit can succeed.
  EXPECT_TRUE(rs.SelectedPort().empty());
}

// --- transfer ------------------------------------------------------------------

TEST_F(SerialPortTest, QueuedBytesGoOutInOneWriteAndAFullBufferFlushesFirst) {
  FakeSerialPort& p = backend.AddPort("ttyUSB0");
  Choose("ttyUSB0");
  ASSERT_TRUE(rs.RSinit(1, 'N'));

  auto a = Bytes(255);
  // Starting at 7 makes the second block differ from the first, so a swapped or repeated block
  // would show. Together they make 255 + 45 = 300 bytes.
  auto b = Bytes(45, 7);
  rs.RSadd(a);
  rs.RSadd(b);
  EXPECT_TRUE(p.writes.empty());
  EXPECT_EQ(rs.TxCount(), 300);
  rs.RSflush();
  ASSERT_EQ(p.writes.size(), 1u);
  EXPECT_EQ(p.writes[0].size(), 300u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), p.writes[0].begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), p.writes[0].begin() + 255));
  EXPECT_EQ(rs.TxCount(), 0);

  // 1025 bytes: the 1025th forces a write of the first 1024.
  p.writes.clear();
  auto big = Bytes(1025, 3);
  // Five calls of 205 make 1025. Four leave 820 queued, the fifth fills the buffer with 204 more,
  // and its last byte forces the write and stays queued.
  for (std::size_t off = 0; off < big.size(); off += 205)
    rs.RSadd(std::span(big).subspan(off, 205));
  ASSERT_EQ(p.writes.size(), 1u);
  EXPECT_EQ(p.writes[0].size(), 1024u);
  EXPECT_EQ(rs.TxCount(), 1);
  // RSwrite adds to the queue and then flushes it, so the byte left over goes out first, in the
  // same write.
  rs.RSwrite(ByteStr{0xAA});
  ASSERT_EQ(p.writes.size(), 2u);
  EXPECT_EQ(p.writes[1], (std::vector<std::uint8_t>{big[1024], 0xAA}));

  // RSinit throws away what was queued and not flushed.
  rs.RSadd(ByteStr("lost"));
  ASSERT_TRUE(rs.RSinit(1, 'N'));
  EXPECT_EQ(rs.TxCount(), 0);
  // Flushing an empty queue must not reach the line: the number of writes stays at 2.
  rs.RSflush();
  EXPECT_EQ(p.writes.size(), 2u);
}

TEST_F(SerialPortTest, ClosedPortIgnoresEveryOperation) {
  rs.RSadd(ByteStr("abc"));
  // Bytes added while closed are not kept, so they cannot leak out when a port is opened later.
  EXPECT_EQ(rs.TxCount(), 0);
  rs.RSwrite(ByteStr("abc"));
  std::uint8_t b = 0;
  EXPECT_FALSE(rs.RSread(b));
  EXPECT_FALSE(rs.RSgetCTS());
  rs.RSsetDTR();
  rs.RSclrRTS();
  EXPECT_EQ(rs.RSfd(), -1);
  // RSclear on a closed port passes its time on the (virtual) clock.
  EXPECT_EQ(rs.RSclear(250), 250);
  EXPECT_EQ(clock.NowMs(), 250u);
}

TEST_F(SerialPortTest, ReadsSingleBytesAndModemLines) {
  FakeSerialPort& p = backend.AddPort("ttyUSB0");
  Choose("ttyUSB0");
  ASSERT_TRUE(rs.RSinit(1, 'N'));
  // 0xFF must arrive as data. RSread reports success apart from the byte, so no value has to serve
  // as an end marker.
  p.Feed("\x01\xFF");
  std::uint8_t b = 0;
  ASSERT_TRUE(rs.RSread(b));
  EXPECT_EQ(b, 0x01);
  ASSERT_TRUE(rs.RSread(b));
  EXPECT_EQ(b, 0xFF);
  EXPECT_FALSE(rs.RSread(b));

  EXPECT_FALSE(rs.RSgetCTS());
  p.cts = true;
  EXPECT_TRUE(rs.RSgetCTS());
  rs.RSclrDTR();
  rs.RSclrRTS();
  EXPECT_FALSE(p.dtr);
  EXPECT_FALSE(p.rts);
  rs.RSsetDTR();
  rs.RSsetRTS();
  EXPECT_TRUE(p.dtr);
  EXPECT_TRUE(p.rts);
}

TEST_F(SerialPortTest, RSclearDiscardsInputForTheGivenTime) {
  FakeSerialPort& p = backend.AddPort("ttyUSB0");
  Choose("ttyUSB0");
  ASSERT_TRUE(rs.RSinit(1, 'N'));

  // RSclear(0) returns at once after reading at most one byte.
  p.Feed("abc");
  EXPECT_EQ(rs.RSclear(0), 0);
  EXPECT_EQ(p.input.size(), 2u);

  // Bytes arriving during the wait are dropped; a byte after it is kept.
  p.input.clear();
  const std::uint64_t start = clock.NowMs();
  std::vector<std::uint64_t> arrivals{30, 60};
  // The handler runs whenever RSclear processes messages and feeds one byte once its time has
  // come, at 30 and then 60 ms after the start. Both fall inside the 100 ms wait.
  ui.OnProcessMessages([&] {
    if (!arrivals.empty() && clock.NowMs() - start >= arrivals.front()) {
      arrivals.erase(arrivals.begin());
      p.Feed("x");
    }
  });
  EXPECT_EQ(rs.RSclear(100), 100);
  EXPECT_EQ(clock.NowMs() - start, 100u);
  EXPECT_TRUE(arrivals.empty());
  EXPECT_TRUE(p.input.empty());
  // The handler refers to locals of this test, while the user interface object outlives them, so
  // it is removed before they go.
  ui.OnProcessMessages(nullptr);

  // The wait counts on the full clock: starting just below a 16-bit wrap
  // still ends after the requested time.
  clock.Advance(65536 - (clock.NowMs() % 65536) - 5);
  // The clock now stands at 65531 modulo 65536. After 200 ms its low 16 bits read 195, below the
  // starting value, so a wait that compared only those bits would go wrong.
  EXPECT_EQ(rs.RSclear(200), 200);
}

TEST_F(SerialPortTest, ReentrantCloseDuringTheDrainDoesNotCrash) {
  FakeSerialPort& p = backend.AddPort("ttyUSB0");
  Choose("ttyUSB0");
  ASSERT_TRUE(rs.RSinit(1, 'N'));
  p.Feed("zz");
  // RSinit processes messages while draining, so a handler can close the port in the middle of the
  // call. It must check the port again after the drain instead of using the line it started with.
  ui.OnProcessMessages([&] { rs.RSdone(); });
  // The drain finds the port closed by the handler and opens it again.
  EXPECT_TRUE(rs.RSinit(1, 'N'));
  ui.OnProcessMessages(nullptr);
  EXPECT_TRUE(rs.PortOpen());
}

TEST_F(SerialPortTest, VanishedPortReadsNothingDropsWritesAndFailsTheNextRSinit) {
  FakeSerialPort& p = backend.AddPort("ttyUSB0");
  Choose("ttyUSB0");
  ASSERT_TRUE(rs.RSinit(1, 'N'));
  EXPECT_TRUE(rs.PortExists("ttyUSB0"));

  p.Vanish();
  EXPECT_FALSE(rs.PortExists("ttyUSB0"));
  std::uint8_t b = 0;
  EXPECT_FALSE(rs.RSread(b));
  rs.RSwrite(ByteStr("dropped"));
  EXPECT_TRUE(p.writes.empty());
  // Bytes for a vanished port are dropped, not held back, so they do not go out when the device
  // returns.
  EXPECT_EQ(rs.TxCount(), 0);
  EXPECT_FALSE(rs.RSgetCTS());
  EXPECT_FALSE(rs.RSinit(1, 'N'));  // same settings, but the device is gone
  EXPECT_FALSE(rs.PortOpen());

  // Plugged in again: the next RSinit opens it.
  p.listed = true;
  // The selection survives the failed RSinit, so no new click is needed once the device is back.
  EXPECT_TRUE(rs.RSinit(1, 'N'));
}

}  // namespace
}  // namespace isp::components
