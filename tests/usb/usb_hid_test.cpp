#include <gtest/gtest.h>

#include <algorithm>

#include "link/usb_hid.hpp"
#include "platform/hid_hidapi.hpp"
#include "usb_fixture.hpp"

namespace isp::link::test {
namespace {

// Bytes count up from 0xA0 and wrap from 0xFF to 0x00 after 96 of them. Up to 256 bytes no value
// repeats, so a lost, doubled or swapped byte shows in a comparison.
ByteStr Payload(std::size_t n) {
  ByteStr p;
  for (std::size_t i = 0; i < n; ++i) p.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return p;
}

// ------------------------------------------------------------- device names

TEST(DeviceNameTest, TagAndDescriptionFollowTheReportedStrings) {
  struct Case {
    std::optional<std::string> product, serial, maker;
    const char* name;
  };
  // The letters before the equals sign name only the strings the device reported, in the fixed
  // order N, S, M. The identifiers are four hexadecimal digits, so product 41 reads 0029.
  const Case cases[] = {
      {"USB module", "0042", "Maker", "V/I/N/S/M = 1209 0029 USB module 0042 Maker"},
      {std::nullopt, std::nullopt, std::nullopt, "V/I = 1209 0029"},
      {std::nullopt, "0042", std::nullopt, "V/I/S = 1209 0029 0042"},
      {"USB module", std::nullopt, "Maker", "V/I/N/M = 1209 0029 USB module Maker"},
  };
  for (const Case& c : cases) {
    platform::HidDeviceInfo info;
    info.vendorId = 0x1209;
    info.productId = 41;
    info.product = c.product;
    info.serialNumber = c.serial;
    info.manufacturer = c.maker;
    EXPECT_EQ(DeviceName(info), c.name);
  }
}

TEST(DeviceNameTest, LongStringsAreCutTo255Characters) {
  platform::HidDeviceInfo info;
  // The product string alone is past the limit, so the cut must happen whatever the identifiers in
  // front of it add.
  info.product = std::string(300, 'p');
  EXPECT_EQ(DeviceName(info).size(), 255u);
}

// ------------------------------------------------------------------ sending

class UsbSendTest : public UsbFixture {};

TEST_F(UsbSendTest, ThreeBytesToAChunkedDeviceTakeOneReport) {
  auto d = Selected(41);
  ex.SendCommand(ByteStr{0x11, 0x22, 0x33}, 0);
  ASSERT_EQ(d->written.size(), 1u);
  // Report identifier 1, then the chunk byte: 0x80 marks the last chunk and the low bits hold its
  // number, here 0. The payload length follows with its high byte first, then the data.
  Bytes want{0x01, 0x80, 0x00, 0x03, 0x11, 0x22, 0x33};
  want.resize(64, 0);
  EXPECT_EQ(d->written[0], want);
}

TEST_F(UsbSendTest, ATransferOf148DataBytesTakesThreeChunks) {
  auto d = Selected(141);
  // The length takes two bytes, so 150 bytes travel at 62 per report: 62 + 62 = 124 in the first
  // two and 26 in the third. Its chunk byte is 2 with the last-chunk bit, 0x82.
  const ByteStr payload = Payload(148);
  ex.SendCommand(payload, 0);
  ASSERT_EQ(d->written.size(), 3u);
  EXPECT_EQ(d->written[0][1], 0x00);
  EXPECT_EQ(d->written[1][1], 0x01);
  EXPECT_EQ(d->written[2][1], 0x82);
  for (const Bytes& r : d->written) {
    EXPECT_EQ(r.size(), 64u);
    EXPECT_EQ(r[0], 0x01);
  }
  EXPECT_EQ(TransferData(d->written), Bytes(payload.begin(), payload.end()));
  // The rest of the last report is zero.
  EXPECT_TRUE(std::all_of(d->written[2].begin() + 2 + (150 - 124), d->written[2].end(),
                          [](std::uint8_t b) { return b == 0; }));
}

TEST_F(UsbSendTest, LastChunkIsTheOneWhoseWindowReachesTheEnd) {
  // chunk * 62 + 60 >= data bytes: 60 bytes fit one report, 61 need two.
  struct Case {
    std::size_t bytes;
    std::size_t reports;
  };
  // The pairs sit on both sides of each limit: 2 x 62 + 60 = 184 bytes still fit three reports,
  // 185 need a fourth. An empty payload still makes one report, which carries only the length 0.
  for (const Case c : {Case{0, 1}, Case{60, 1}, Case{61, 2}, Case{122, 2}, Case{123, 3},
                       Case{184, 3}, Case{185, 4}, Case{255, 5}}) {
    const auto reports = UsbHid::ChunkedReports(Payload(c.bytes), false, false, false);
    ASSERT_EQ(reports.size(), c.reports) << c.bytes;
    // Only the final report may have the top bit set; the others carry their bare number.
    for (std::size_t i = 0; i < reports.size(); ++i)
      EXPECT_EQ(reports[i][1], i + 1 == reports.size() ? (0x80 | i) : i) << c.bytes;
    EXPECT_EQ(TransferData(reports).size(), c.bytes);
  }
}

TEST_F(UsbSendTest, BootFramingWrapsTheEscapedFrameUnscrambledAfterE1ForTheCommunicators) {
  const ByteStr payload{'Y'};
  Scrambler plain(0);
  // The expected frame is built with a scrambler of state 0, so it holds the plain escaped bytes
  // whatever the session's scrambler is doing.
  const Bytes frame = FrameLayer::EscapedFrameBytes(payload, plain);
  // A scrambled session of the serial link leaves the USB frames alone.
  scrambler.SetScrambleOn(true);
  scrambler.SetScrambleState(0x12345678);

  // The device code is 100 while the attached product is 41, a pairing the list rules allow.
  auto d = Selected(100, 41);
  usbHid.UsbBootFraming = true;
  ex.SendCommand(payload, 0);
  Bytes want{0xE1};
  want.insert(want.end(), frame.begin(), frame.end());
  EXPECT_EQ(TransferData(d->written), want);

  // Only the device code changes and the selection stays, so the missing 0xE1 shows that the
  // prefix follows the code in the context and not the product on the bus.
  ctx.deviceCode = 41;
  d->written.clear();
  ex.SendCommand(payload, 0);
  EXPECT_EQ(TransferData(d->written), frame);

  // With boot framing off the payload goes out bare: no escaping, no prefix.
  usbHid.UsbBootFraming = false;
  d->written.clear();
  ex.SendCommand(payload, 0);
  EXPECT_EQ(TransferData(d->written), Bytes{'Y'});
}

TEST_F(UsbSendTest, LengthMarkerReplacesTheLengthOfOneTransferOnly) {
  auto d = Selected(131);
  usbHid.UsbLengthMarker = true;
  // An empty command would normally carry the length 00 00; the marker puts FF FF there. The
  // second command has its true length 00 01 again, because the first transfer cleared the flag.
  ex.SendCommand(ByteStr{}, 0);
  ex.SendCommand(ByteStr{0x05}, 0);
  ASSERT_EQ(d->written.size(), 2u);
  EXPECT_EQ(d->written[0][0], 0x01);
  EXPECT_EQ(d->written[0][1], 0x80);
  EXPECT_EQ(d->written[0][2], 0xFF);
  EXPECT_EQ(d->written[0][3], 0xFF);
  EXPECT_EQ(d->written[1][2], 0x00);
  EXPECT_EQ(d->written[1][3], 0x01);
  EXPECT_FALSE(usbHid.UsbLengthMarker);
}

TEST_F(UsbSendTest, SingleReportDevicesChooseTheReportByPayloadLength) {
  struct Case {
    std::uint16_t code;
    std::size_t bytes;
    std::uint8_t id;
  };
  // For device 159, 32 bytes are the most that go out in report 1; one more byte moves the payload
  // to report 2.
  for (const Case c : {Case{159, 33, 2}, Case{159, 32, 1}, Case{138, 1, 1}, Case{189, 100, 2}}) {
    hid.devices.clear();
    auto d = Selected(c.code);
    d->outputLength = 133;
    ex.SendCommand(Payload(c.bytes), 0);
    ASSERT_EQ(d->written.size(), 1u) << c.code;
    // These devices get no chunk byte and no length: the identifier is followed directly by the
    // payload, and zeros fill the report up to the device's output length.
    Bytes want{c.id};
    const ByteStr p = Payload(c.bytes);
    want.insert(want.end(), p.begin(), p.end());
    want.resize(133, 0);
    EXPECT_EQ(d->written[0], want) << c.code << " " << c.bytes;
  }
}

TEST_F(UsbSendTest, EveryFailedReportAddsAWriteErrorLineAndTheRestAreStillSent) {
  auto d = Selected(41);
  // The first two of the three reports fail. Sending goes on regardless, so the one report that
  // arrives is the third, with chunk byte 0x82.
  d->failWrites = 2;
  ex.SendCommand(Payload(148), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"WRITE ERROR: Broken pipe (20)",
                                             "WRITE ERROR: Broken pipe (20)"}));
  ASSERT_EQ(d->written.size(), 1u);
  EXPECT_EQ(d->written[0][1], 0x82);

  lines.clear();
  hid.devices.clear();
  // The single-report path must give the same error line as the chunked one.
  auto single = Selected(159);
  single->failWrites = 1;
  ex.SendCommand(Payload(3), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"WRITE ERROR: Broken pipe (20)"});
}

TEST_F(UsbSendTest, WithoutASelectedDeviceNothingIsWrittenAndTheWaitTimesOut) {
  ctx.deviceCode = 41;
  auto d = hid.Add(kVendor, 41);
  // Rebuilding the list makes the device available but does not select it, so the command has
  // nowhere to go.
  usbHid.RebuildList();
  ex.SendCommand(ByteStr{'Y'}, 0);
  EXPECT_TRUE(d->written.empty());
  const std::uint64_t start = clock.NowMs();
  // A missing device is no reason to stop: the wait runs its full 400 ms and leaves the stop flag
  // clear.
  EXPECT_TRUE(Answer(400).empty());
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_GE(clock.NowMs() - start, 400u);
}

// ---------------------------------------------------------------- receiving

class UsbReceiveTest : public UsbFixture {};

// Builds one raw chunk report, padded with zeros to 64 bytes. The data starts at offset 2, so it
// must not exceed 62 bytes, and in chunk 0 its first two bytes are the message length.
Bytes Report(std::uint8_t chunk, const Bytes& data) {
  Bytes r(64, 0);
  r[0] = 1;
  r[1] = chunk;
  std::copy(data.begin(), data.end(), r.begin() + 2);
  return r;
}

TEST_F(UsbReceiveTest, ChunksAreReassembledAndHandedOutByteByByte) {
  auto d = Selected(41);
  Bytes message(150);
  // Steps of 7 modulo 256 repeat only after 256 bytes, so chunks joined in the wrong order cannot
  // pass for the message.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
  for (const Bytes& r : ChunkedAnswer(message)) d->input.push_back(r);
  EXPECT_EQ(Answer(300), message);
}

TEST_F(UsbReceiveTest, ChunkDropRules) {
  const Bytes more(62, 'x');
  Bytes sixtyTwo(62);
  for (std::size_t i = 0; i < sixtyTwo.size(); ++i) sixtyTwo[i] = static_cast<std::uint8_t>(i + 1);
  // With its two length bytes the message is 64 bytes long, two more than a report holds, which
  // makes it the shortest kind of case with a second chunk.
  const std::vector<Bytes> twoChunks = ChunkedAnswer(sixtyTwo);  // chunks 0x00 and 0x81
  struct Case {
    const char* what;
    std::vector<Bytes> reports;
    Bytes handedOut;
  };
  // In the second case the length is 4, and chunk 0 already has room for 60 data bytes. The answer
  // is therefore a, b and two padding zeros; c and d lie beyond the length. An empty result means
  // that no byte came out within the wait.
  const Case cases[] = {
      {"a last chunk 1 before chunk 0 is dropped", {Report(0x81, more)}, {}},
      {"chunk 0, then the last chunk 1",
       {Report(0x00, {0x00, 0x04, 'a', 'b'}), Report(0x81, {'c', 'd'})},
       {'a', 'b', 0, 0}},
      {"chunk 0 restarts a partial message",
       {Report(0x00, more), Report(0x80, {0x00, 0x02, 'o', 'k'})},
       {'o', 'k'}},
      {"an out-of-order chunk is dropped and the message still completes",
       {twoChunks[0], Report(0x02, more), twoChunks[1]},
       sixtyTwo},
      {"a fourth chunk is never taken",
       {Report(0x00, more), Report(0x01, more), Report(0x02, more), Report(0x83, more)},
       {}},
      {"report identifier 2 is not a chunk",
       {[] {
         // Report always writes identifier 1, so the identifier is changed afterwards and the rest
         // stays a valid one-chunk message.
         Bytes r = Report(0x80, {0x00, 0x01, 'z'});
         r[0] = 2;
         return r;
       }()},
       {}},
      {"a short report is not a chunk", {Bytes{1, 0x80, 0x00, 0x01, 'z'}}, {}},
  };
  for (const Case& c : cases) {
    hid.devices.clear();
    auto d = Selected(41);
    for (const Bytes& r : c.reports) d->input.push_back(r);
    EXPECT_EQ(Answer(200), c.handedOut) << c.what;
  }
}

TEST_F(UsbReceiveTest, ALengthBeyondTheReceivedChunksHandsOutOnlyWhatCame) {
  auto d = Selected(41);
  // The length claims 65535 bytes, but one chunk holds 62 less the two length bytes, so 60 are
  // handed out: a, b and 58 zeros.
  d->input.push_back(Report(0x80, {0xFF, 0xFF, 'a', 'b'}));
  EXPECT_EQ(Answer(200).size(), 60u);
}

TEST_F(UsbReceiveTest, SingleReportDevicesCountByReportIdentifier) {
  struct Case {
    std::uint8_t id;
    std::size_t dataBytes;
    std::size_t count;
  };
  // Identifier 1 stands for 32 bytes and identifier 2 for 132, even if fewer arrived. Identifier 3
  // has no fixed count here, so the 10 bytes received are the 10 handed out.
  for (const Case c : {Case{1, 32, 32}, Case{2, 132, 132}, Case{3, 10, 10}, Case{2, 40, 132}}) {
    hid.devices.clear();
    auto d = Selected(159);
    // An earlier, longer message must not show through.
    d->input.push_back(Bytes(1 + 132, 0xEE));
    // Takes the long message out first, so that its 0xEE bytes could only reappear from a buffer
    // that was not cleared.
    Answer(50);
    Bytes r{c.id};
    for (std::size_t i = 0; i < c.dataBytes; ++i) r.push_back(static_cast<std::uint8_t>(i + 1));
    d->input.push_back(r);
    Bytes got = Answer(100);
    ASSERT_EQ(got.size(), c.count) << int(c.id);
    // Past the bytes received, a fixed-count report must read as zeros.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], i < c.dataBytes ? i + 1 : 0) << int(c.id) << " at " << i;
  }
}

TEST_F(UsbReceiveTest, ASendEmptiesTheInputBuffer) {
  auto d = Selected(41);
  d->input.push_back(ChunkedAnswer({'o', 'l', 'd'})[0]);
  // Lets the link take the report in before the send; otherwise the send would have no old input
  // to throw away.
  ex.PollStep();
  ex.SendCommand(ByteStr{'Y'}, 0);
  std::uint8_t b;
  EXPECT_FALSE(ex.ReadAnswerByte(b));
}

// ----------------------------------------------------------- list and events

class UsbListTest : public UsbFixture {};

TEST_F(UsbListTest, ProductIdentifierRules) {
  struct Case {
    std::uint16_t deviceCode;
    std::set<std::uint16_t> present;
    std::vector<std::uint16_t> listed;
  };
  // The same devices are attached in every case, so the differences between the lists come only
  // from the device code and the set of present modules. Product 39 is attached but is not listed
  // even for device code 39, which gets 41 and 105.
  const std::vector<std::uint16_t> attached{41, 105, 131, 154, 191, 142, 39};
  const Case cases[] = {
      {142, {}, {142}},
      {41, {41}, {41}},
      {142, {41, 142}, {41, 142}},
      {39, {}, {41, 105}},
      {100, {105}, {41, 105}},
      {131, {131, 191}, {131, 191}},
      // The module rule wins over the device code.
      {142, {154}, {154}},
      {159, {}, {}},
  };
  for (const Case& c : cases) {
    hid.devices.clear();
    // The serial number repeats the product identifier in decimal. It is the last word of the
    // listed name, and the loop below reads the product back from there.
    for (std::uint16_t p : attached) hid.Add(kVendor, p, "M", std::to_string(p));
    // Same product but another vendor: it must stay out of the list in each case.
    hid.Add(kVendor + 1, c.deviceCode, "Other maker", "x");
    ctx.deviceCode = c.deviceCode;
    present = c.present;
    usbHid.RebuildList();
    std::vector<std::uint16_t> listed;
    for (std::size_t i = 0; i < usbHid.ListedCount(); ++i)
      listed.push_back(static_cast<std::uint16_t>(
          std::stoi(usbHid.ListedName(i).substr(usbHid.ListedName(i).rfind(' ') + 1))));
    // Sorting keeps the order of enumeration out of the comparison.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.listed) << c.deviceCode;
  }
}

TEST_F(UsbListTest, StatusBarShowsTheOnlyDevice) {
  ctx.deviceCode = 41;
  hid.Add(kVendor, 41, "USB module", "A17");
  usbHid.RebuildList();
  EXPECT_EQ(usbHid.StatusBarText(), " USB module  A17");
  // With two devices listed, neither can stand for the link, so the text shrinks to a single
  // blank.
  hid.Add(kVendor, 41, "USB module", "B22");
  usbHid.RebuildList();
  EXPECT_EQ(usbHid.StatusBarText(), " ");
}

TEST_F(UsbListTest, NoListWhileTheDeviceIsNotOnUsb) {
  ctx.deviceCode = 41;
  // The device is attached and its code fits, so this setting alone keeps the list empty, and
  // selecting entry 0 then fails.
  ctx.serialChosen = 2;
  hid.Add(kVendor, 41);
  usbHid.RebuildList();
  EXPECT_EQ(usbHid.ListedCount(), 0u);
  EXPECT_FALSE(usbHid.SelectListed(0));
}

TEST_F(UsbListTest, TheListFollowsArrivalsAndRemovalsOnThe100msCadence) {
  ctx.deviceCode = 41;
  usbHid.RebuildList();
  const int before = hid.enumerations;
  auto d = hid.Add(kVendor, 41);
  ex.WaitMs(1000, false);
  EXPECT_EQ(usbHid.ListedCount(), 1u);
  // Ten looks a second, not one per polling step.
  EXPECT_GE(hid.enumerations - before, 9);
  EXPECT_LE(hid.enumerations - before, 11);
  d->attached = false;
  // Longer than one interval, so at least one look falls after the removal. No device was
  // selected, hence no stop.
  ex.WaitMs(150, false);
  EXPECT_EQ(usbHid.ListedCount(), 0u);
  EXPECT_FALSE(ex.StopFlag());
}

TEST_F(UsbListTest, TwoIdenticalDevicesAreBothListedAndReArrivalMatchesTheSerialNumber) {
  ctx.deviceCode = 41;
  auto a = hid.Add(kVendor, 41, "USB module", "0001");
  auto b = hid.Add(kVendor, 41, "USB module", "0002");
  usbHid.RebuildList();
  ASSERT_EQ(usbHid.ListedCount(), 2u);
  EXPECT_EQ(usbHid.StatusBarText(), " ");
  // The order of the list is not assumed; the entry is found by its serial number.
  std::size_t second = usbHid.ListedName(0).find("0002") != std::string::npos ? 0 : 1;
  ASSERT_TRUE(usbHid.SelectListed(second));
  EXPECT_EQ(usbHid.SelectedHidName(), "V/I/N/S = 1209 0029 USB module 0002");
  EXPECT_EQ(b->inputBuffers, UsbHid::kInputBuffers);

  // The release comes before the unplugging: losing a selected device would count as a stop by the
  // user, whereas a device expected to restart may leave the bus.
  usbHid.ReleaseSelection();
  usbHid.AwaitRearrival = true;
  // Both restart; the other one comes back first.
  a->attached = false;
  b->attached = false;
  ex.WaitMs(200, false);
  // The same product with the wrong serial number returns. It must neither be selected nor end the
  // waiting.
  auto a2 = hid.Replug(a);
  ex.WaitMs(200, false);
  EXPECT_FALSE(usbHid.DeviceSelected());
  EXPECT_TRUE(usbHid.AwaitRearrival);
  auto b2 = hid.Replug(b);
  ex.WaitMs(200, false);
  EXPECT_TRUE(usbHid.DeviceSelected());
  EXPECT_FALSE(usbHid.AwaitRearrival);
  // The write shows which device is really behind the selection: the returned 0002, not its twin.
  ex.SendCommand(ByteStr{'Y'}, 0);
  EXPECT_EQ(b2->written.size(), 1u);
  EXPECT_TRUE(a2->written.empty());
  EXPECT_FALSE(ex.StopFlag());
}

TEST_F(UsbListTest, ReArrivalIsIgnoredUnlessAwaited) {
  auto d = Selected(41);
  usbHid.ReleaseSelection();
  // The device comes back as the only one on the bus, and still is not selected, because
  // AwaitRearrival was not set.
  hid.Replug(d);
  ex.WaitMs(200, false);
  EXPECT_FALSE(usbHid.DeviceSelected());
}

TEST_F(UsbListTest, UnpluggingTheSelectedDeviceEndsAWaitAtOnce) {
  auto d = Selected(41);
  onMessages = [&] {
    if (clock.NowMs() >= 1000) d->attached = false;
  };
  // The predicate never accepts a byte, so only the 30 s time-out or the unplugging at 1000 ms can
  // end the wait. It must end within 10 ms and count as a stop by the user.
  ex.AwaitAnswer(30000, [](std::uint8_t) { return false; });
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_TRUE(ex.UserStopped());
  EXPECT_LE(clock.NowMs(), 1010u);
  EXPECT_FALSE(usbHid.DeviceSelected());
}

TEST_F(UsbListTest, UnpluggingAnotherDeviceDoesNotStop) {
  auto d = Selected(41);
  // Same product as the selected device, so only the serial number and the connection tell them
  // apart when it leaves.
  auto other = hid.Add(kVendor, 41, "USB module", "0009");
  ex.WaitMs(200, false);
  other->attached = false;
  ex.WaitMs(200, false);
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_TRUE(usbHid.DeviceSelected());
}

TEST_F(UsbListTest, ADeviceThatCannotBeOpenedNamesItsNodeAndTheUdevRule) {
  ctx.deviceCode = 41;
  auto d = hid.Add(kVendor, 41);
  // The device can be listed but not opened. The failed selection must leave nothing selected and
  // give exactly one line.
  d->openStatus = platform::HidOpenStatus::PermissionDenied;
  usbHid.RebuildList();
  EXPECT_FALSE(usbHid.SelectListed(0));
  EXPECT_FALSE(usbHid.DeviceSelected());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(d->info.path), std::string::npos);
  EXPECT_NE(lines[0].find("70-isp-hid.rules"), std::string::npos);
}

// ------------------------------------------------------ report descriptors

TEST(ReportDescriptorTest, OutputReportLengthIsTheLongestOutputReportPlusItsIdentifier) {
  // Vendor page; report 1: 63 bytes out, 63 in; report 2: 132 bytes out.
  const Bytes withIds{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,  // usage page, usage, collection
                      0x85, 0x01, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02,  // input
                      0x09, 0x01, 0x91, 0x02,                                      // output
                      0x85, 0x02, 0x96, 0x84, 0x00, 0x09, 0x01, 0x91, 0x02,        // output, 132
                      0xC0};
  // Report 2 has a two-byte count, 84 00, low byte first: 132 bytes plus the identifier make 133.
  // Its 8-bit field size carries over from report 1, whose output of 63 bytes is shorter.
  EXPECT_EQ(platform::OutputReportLengthOf(withIds), 133u);
  const Bytes noIds{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75,
                    0x08, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0};
  // The count 0x40 is 64 bytes. One byte is added for the identifier even though this descriptor
  // declares none.
  EXPECT_EQ(platform::OutputReportLengthOf(noIds), 65u);
  // The descriptor ends right after the 0x75 prefix, before its data byte; with no output item
  // found the length is 0.
  EXPECT_EQ(platform::OutputReportLengthOf(Bytes{0x06, 0x00, 0xFF, 0x75}), 0u);
}

}  // namespace
}  // namespace isp::link::test
