// The tool's frame layer and command exchange against the simulated device,
// for one device code of every framed family: commands go out through
// Exchange::SendCommand over the in-process line on the virtual clock, the
// device's receiver checks them and its answers come back through the
// tool's decoders.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "components/serial_port.hpp"
#include "devsim/framed_link.hpp"
#include "devsim/sim_serial.hpp"
#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/tvtrs_link.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/scripted_ui.hpp"

namespace isp::devsim {
namespace {

using link::FrameKind;

constexpr const char* kPort = "ttyFRAMED0";
constexpr std::uint16_t kAddress = 3;
constexpr std::uint32_t kAnswerWaitMs = 400;

struct FramedCase {
  const char* name;
  std::uint16_t code;
  FrameKind commands;  // how the device receives
  FrameKind answers;   // how it answers (Raw: no frame, nothing to check)
  bool relay;          // reached through the relay module (no direct connection)
  bool escapedInside;  // the frame carries the command layer's escaped frame
  std::size_t flipAt;  // a command payload byte in the tool's written bytes
  Bytes answerGarbage;
};

void PrintTo(const FramedCase& c, std::ostream* os) {
  *os << c.name;
}
std::string CaseName(const ::testing::TestParamInfo<FramedCase>& info) {
  return info.param.name;
}

const FramedCase kCases[] = {
    {"Addressed", 195, FrameKind::Addressed, FrameKind::Addressed, false, false, 6, {0x13, 0x37}},
    {"AddressedSendOnly", 189, FrameKind::Addressed, FrameKind::Raw, false, false, 6, {}},
    {"ByteSum", 159, FrameKind::ByteSum, FrameKind::ByteSum, false, false, 5, {0x13, 0x37}},
    {"STagged", 190, FrameKind::STagged, FrameKind::STagged, false, false, 11, {0x13, 0x37}},
    {"Crc32", 166, FrameKind::Crc32, FrameKind::Crc32, false, false, 3, {0x13, 0x37}},
    // The 0xFF-led answers skip only 0xFF bytes before a frame.
    {"FfLed", 208, FrameKind::FfLed, FrameKind::FfLed, false, false, 6, {0xFF, 0xFF, 0xFF}},
    {"HexText", 24, FrameKind::HexText, FrameKind::HexText, false, true, 15, {0x13, 0x37}},
    {"RelayEnvelope", 94, FrameKind::Escaped, FrameKind::Raw, true, false, 9, {}},
};

// The device's answer: 'A' and the command bytes.
Bytes Answer(const FramedCommand& c) {
  Bytes a;
  a.reserve(c.payload.size() + 1);
  a.push_back('A');
  a.insert(a.end(), c.payload.begin(), c.payload.end());
  return a;
}

// The tool (serial port component, frame layer, command exchange) and the
// echo device on one in-process line and one virtual clock.
struct FramedSim {
  explicit FramedSim(const FramedCase& c)
      : device({devsim::FrameFamilyNamed(link::FrameKindName(c.commands)),
                devsim::FrameFamilyNamed(link::FrameKindName(c.answers)), c.relay, c.escapedInside,
                115200},
               Answer) {
    backend.AddPort(kPort, device);
    rs.SetSelectedPort(kPort);
    EXPECT_TRUE(rs.RSinit(1, 'N'));
    ctx.deviceCode = c.code;
    ctx.serialChosen = 1;  // code 159 also has a USB link
    ctx.directConnection = !c.relay;
    frames.SetTargetAddress(kAddress);
    frames.SetExpectFfMarker(true);  // as at the start of every update
  }

  // One command and its answer of `want` bytes; "" when none came in time.
  std::string RoundTrip(const ByteStr& command, std::size_t want, std::uint8_t route = 0) {
    ex.SendCommand(command, route);
    ByteStr got;
    if (!ex.ReadAnswer(want, kAnswerWaitMs, got)) return "";
    return std::string(got.begin(), got.end());
  }

  platform::VirtualClock clock;
  SimSerialBackend backend{clock};
  FramedEchoDevice device;
  platform::ScriptedUiPort ui;
  components::TVTRS rs{backend, clock, ui};
  link::TvtrsLink link{rs};
  link::LinkContext ctx;
  link::UsbInputBuffer usb;
  link::FrameLayer frames{ctx, link, usb};
  link::Scrambler scrambler{0x1234567};
  link::NoUsbLink usbLink;
  link::Exchange ex{ctx, frames, link, link, scrambler, usb, usbLink, ui, clock};
};

std::string Expected(const ByteStr& command) {
  return "A" + std::string(command.begin(), command.end());
}

class FramedLinkTest : public ::testing::TestWithParam<FramedCase> {};

TEST_P(FramedLinkTest, ACommandAndItsAnswerRoundTrip) {
  const FramedCase& c = GetParam();
  FramedSim sim(c);
  ASSERT_EQ(sim.frames.CurrentSendKind(), c.relay ? FrameKind::Escaped : c.commands);
  // Zeros and 0xFF bytes inside the payload must not read as frame marks.
  const ByteStr commands[] = {ByteStr{0x10, 0x20, 0x30}, ByteStr{0x00, 0xFF, 0xFF, 0x00, 0x55}};
  for (const ByteStr& command : commands) {
    const std::uint64_t start = sim.clock.NowMs();
    EXPECT_EQ(sim.RoundTrip(command, command.size() + 1), Expected(command)) << c.name;
    // Answered well within the wait: a few characters at 115200 bit/s.
    EXPECT_LT(sim.clock.NowMs() - start, 50u) << c.name;
    ASSERT_FALSE(sim.device.Received().empty()) << c.name;
    const FramedCommand& got = sim.device.Received().back();
    EXPECT_EQ(got.payload, Bytes(command.begin(), command.end())) << c.name;
    EXPECT_FALSE(got.rawBody) << c.name;
    if (c.commands == FrameKind::Addressed || c.commands == FrameKind::ByteSum ||
        c.commands == FrameKind::STagged) {
      EXPECT_EQ(got.address, kAddress) << c.name;
    }
    if (c.answers == FrameKind::Crc32 || c.answers == FrameKind::FfLed) {
      EXPECT_EQ(sim.frames.AnswerStatus(), FramedEchoDevice::kAnswerStatus) << c.name;
    }
  }
  EXPECT_EQ(sim.device.Stats().checksumErrors, 0u) << c.name;
  EXPECT_EQ(sim.device.Stats().skipped, 0u) << c.name;
}

TEST_P(FramedLinkTest, ACorruptedCommandIsDroppedByTheDeviceAndTheNextOneAnswered) {
  const FramedCase& c = GetParam();
  FramedSim sim(c);
  const ByteStr command{0x10, 0x20, 0x30};
  sim.backend.FlipBitToDevice(kPort, c.flipAt);
  EXPECT_EQ(sim.RoundTrip(command, 4), "") << c.name;
  EXPECT_EQ(sim.device.Stats().commands, 0u) << c.name;
  EXPECT_EQ(sim.device.Stats().checksumErrors, 1u) << c.name;

  EXPECT_EQ(sim.RoundTrip(command, 4), Expected(command)) << c.name;
  EXPECT_EQ(sim.device.Stats().commands, 1u) << c.name;
}

TEST_P(FramedLinkTest, GarbageBeforeAFrameIsSkippedOnBothSides) {
  const FramedCase& c = GetParam();
  FramedSim sim(c);
  const ByteStr command{0x01, 0x02};
  // Line noise from the tool's side, right before its frame; it includes a
  // 0xFF that could start most of the framed kinds.
  const Bytes noise{0x13, 0x37, 0xFF, 0x5A};
  sim.rs.RSwrite(noise);
  sim.device.PrefixNextAnswer(c.answerGarbage);
  EXPECT_EQ(sim.RoundTrip(command, 3), Expected(command)) << c.name;
  EXPECT_EQ(sim.device.Stats().skipped, noise.size()) << c.name;
  EXPECT_EQ(sim.device.Stats().checksumErrors + sim.device.Stats().malformed, 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(EveryFramedFamily, FramedLinkTest, ::testing::ValuesIn(kCases), CaseName);

// The families whose answers carry a check (raw answers have none).
std::vector<FramedCase> CheckedAnswerCases() {
  std::vector<FramedCase> out;
  for (const FramedCase& c : kCases)
    if (c.answers != FrameKind::Raw) out.push_back(c);
  return out;
}

class FramedCheckedAnswerTest : public ::testing::TestWithParam<FramedCase> {};

TEST_P(FramedCheckedAnswerTest, ACorruptedAnswerIsDroppedByTheToolAndTheNextOneDecoded) {
  const FramedCase& c = GetParam();
  FramedSim sim(c);
  const ByteStr command{0x41, 0x42, 0x43};
  sim.device.CorruptNextAnswer();
  EXPECT_EQ(sim.RoundTrip(command, 4), "") << c.name;
  EXPECT_EQ(sim.device.Stats().commands, 1u) << c.name;

  EXPECT_EQ(sim.RoundTrip(command, 4), Expected(command)) << c.name;
  EXPECT_EQ(sim.device.Stats().commands, 2u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(EveryFramedFamily, FramedCheckedAnswerTest,
                         ::testing::ValuesIn(CheckedAnswerCases()), CaseName);

// A routed CRC-32 command: the device sees the route's markers and its
// answer, which mirrors them, is decoded; the route then returns to 0.
TEST(FramedLinkCrc32Test, ARoutedCommandIsAnsweredWithTheRoutesMarker) {
  FramedSim sim(kCases[4]);
  ASSERT_EQ(sim.frames.CurrentSendKind(), FrameKind::Crc32);
  const ByteStr command{0x21, 0x22};
  EXPECT_EQ(sim.RoundTrip(command, 3, 1), Expected(command));
  EXPECT_EQ(sim.device.LastRoute(), 1);
  EXPECT_EQ(sim.frames.RouteMarker(), 0);
  EXPECT_EQ(sim.RoundTrip(command, 3, 0), Expected(command));
  EXPECT_EQ(sim.device.LastRoute(), 0);
}

// An 'S' frame that carries a prepared body instead of the command header
// reaches the device as that body.
TEST(FramedLinkSTaggedTest, APendingBodyArrivesAsItIs) {
  FramedSim sim(kCases[3]);
  ASSERT_EQ(sim.frames.CurrentSendKind(), FrameKind::STagged);
  const ByteStr body{0x90, 0x01, 0x02};
  sim.frames.SetPendingSBody(body);
  EXPECT_EQ(sim.RoundTrip(ByteStr{0x55}, 4), "A\x90\x01\x02");
  ASSERT_EQ(sim.device.Received().size(), 1u);
  EXPECT_TRUE(sim.device.Received()[0].rawBody);
  EXPECT_TRUE(sim.frames.PendingSBody().empty());
  // The next command carries the header again.
  EXPECT_EQ(sim.RoundTrip(ByteStr{0x55}, 2), "A\x55");
  EXPECT_FALSE(sim.device.Received()[1].rawBody);
}

// A partial frame is forgotten when the line goes quiet, so it cannot
// swallow the next command.
TEST(FramedEchoDeviceTest, AFrameCutShortIsForgottenAfterAQuietLine) {
  const FramedCase& c = kCases[0];
  FramedSim sim(c);
  // Half of an addressed frame, then silence, then a whole command.
  const Bytes half{0xFF, 0xFF, 0x00, kAddress, 0x09, 0xFF, 0x01};
  sim.rs.RSwrite(half);
  sim.clock.Advance(100);
  sim.backend.Pump();
  const ByteStr command{0x07};
  EXPECT_EQ(sim.RoundTrip(command, 2), Expected(command));
  EXPECT_EQ(sim.device.Stats().checksumErrors, 0u);
}

}  // namespace
}  // namespace isp::devsim
