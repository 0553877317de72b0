/*
 * Drives simulated USB HID devices end to end on a virtual clock. A test adds a device to a
 * UsbBench, opens a handle, writes output reports, and reads the answers as the bench steps time.
 * Results are checked at both ends: the handle shows answers and whether the device is gone, while
 * the device shows the transfers it decoded, its drop and loss counts and its boot loader model.
 * Nothing moves until the clock advances, so the waits are part of the test logic. Once a device
 * has left the bus its old handle stays dead, and a new one must be opened.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "link/frame_layer.hpp"
#include "link/scrambler.hpp"
#include "usb_host.hpp"

namespace isp::devsim::test {
namespace {

using Report = std::vector<std::uint8_t>;

// Zero-fills a report to the device's full report size, because a report of the right content but
// short of that size is dropped.
Report Pad(Report r, std::size_t size) {
  r.resize(size, 0);
  return r;
}

// A new scrambler is built per call, so no state carries over from one frame to the next and
// frames can be made in any order.
std::vector<std::uint8_t> Framed(const UsbBench& b, const ByteStr& payload) {
  link::Scrambler s(b.codes.scrambleAddend);
  return link::FrameLayer::EscapedFrameBytes(payload, s);
}

// Builds the expected identification answer: form letter, version text, device code, then the byte
// sum of everything before it, modulo 256. For 'Y', "2.10" and 159 the text adds up to 282 and the
// code bytes 0x00 0x9F bring it to 441, so the last byte is 0xB9 and the answer is 8 bytes long.
std::string Ident(char form, std::string_view version, std::uint16_t code) {
  std::string a(1, form);
  a += version;
  // Form 'W' has room for a one-byte code only, so its answer is 7 bytes; the other form sends two
  // bytes, high byte first.
  if (form == 'W') {
    a.push_back(static_cast<char>(code));
  } else {
    a.push_back(static_cast<char>(code >> 8));
    a.push_back(static_cast<char>(code));
  }
  std::uint8_t sum = 0;
  for (char c : a) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  a.push_back(static_cast<char>(sum));
  return a;
}

TEST(SimHidTest, AThreeBytePayloadIsOneReportAndItsAnswerComesBackChunkedAfterAFrame) {
  UsbBench b;
  SimUsbDevice& d = b.Add(41, true);
  auto h = b.Open(d);
  ASSERT_EQ(h->OutputReportLength(), 64u);
  // The flash timer command, 0x8A and two bytes.
  ASSERT_TRUE(UsbBench::Write(*h, Pad({0x01, 0x80, 0x00, 0x03, 0x8A, 0x10, 0x27}, 64)));
  // The 57 padding bytes must not show up here: the length field 0x00 0x03 ends the transfer after
  // three bytes. 0x80 marks chunk 0 as also the last one.
  ASSERT_EQ(d.Transfers().size(), 1u);
  EXPECT_EQ(d.Transfers()[0].data, (std::vector<std::uint8_t>{0x8A, 0x10, 0x27}));
  EXPECT_EQ(d.Model().Commands().back(), (ByteStr{0x8A, 0x10, 0x27}));

  Report r;
  EXPECT_FALSE(h->ReadReport(r)) << "an answer needs a USB frame or so";
  const auto reports = b.Reports(*h, 5);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], Pad({0x01, 0x80, 0x00, 0x01, '+'}, 64));
}

TEST(SimHidTest, A148ByteTransferInThreeReportsArrivesWhole) {
  UsbBench b;
  SimUsbDevice& d = b.Add(41, true);
  auto h = b.Open(d);
  std::vector<std::uint8_t> data(148);
  // All 148 values differ (0x70 up to 0xFF, then 0 to 3), so a swapped or shifted chunk cannot
  // compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x70 + i);
  // Chunk 0 loses two of its 62 bytes to the length, so the data splits as 60 + 62 + 26 = 148. The
  // first two reports fill 64 bytes exactly and just the last needs padding.
  Report r0{0x01, 0x00, 0x00, 148};
  r0.insert(r0.end(), data.begin(), data.begin() + 60);
  Report r1{0x01, 0x01};
  r1.insert(r1.end(), data.begin() + 60, data.begin() + 122);
  Report r2{0x01, 0x82};
  r2.insert(r2.end(), data.begin() + 122, data.end());
  for (const Report& r : {r0, r1, Pad(r2, 64)}) ASSERT_TRUE(UsbBench::Write(*h, r));
  ASSERT_EQ(d.Transfers().size(), 1u);
  EXPECT_EQ(d.Transfers()[0].data, data);
  EXPECT_FALSE(d.Transfers()[0].lengthMarker);
  EXPECT_EQ(d.Dropped(), 0u);
}

TEST(SimHidTest, ReportsOutOfOrderOrShortOfTheirLengthAreDropped) {
  const Report whole = Pad({0x01, 0x80, 0x00, 0x01, 'Y'}, 64);
  struct Case {
    const char* what;
    std::vector<Report> reports;
    std::size_t transfers;
    unsigned dropped;
  };
  // Lengths are chosen against the chunk capacity: 0x90 is 144 bytes and needs three chunks, so
  // chunk 2 straight after chunk 0 leaves a gap. 0x80 is 128 bytes, but a lone chunk carries at
  // most 60. A partial transfer replaced by a new chunk 0 does not add to the drop count.
  const std::vector<Case> cases = {
      {"a last chunk 1 without chunk 0", {Pad({0x01, 0x81}, 64)}, 0, 1},
      {"chunk 2 after chunk 0", {Pad({0x01, 0x00, 0x00, 0x90}, 64), Pad({0x01, 0x82}, 64)}, 0, 1},
      {"a new chunk 0 discards a partial transfer",
       {Pad({0x01, 0x00, 0x00, 0x90}, 64), whole},
       1,
       0},
      {"a length beyond the chunks", {Pad({0x01, 0x80, 0x00, 0x80, 'Y'}, 64)}, 0, 1},
      {"a short report", {Report{0x01, 0x80, 0x00, 0x01, 'Y'}}, 0, 1},
  };
  for (const Case& c : cases) {
    // A new bench per case keeps the counters and any half-received transfer from leaking into the
    // next one.
    UsbBench b;
    SimUsbDevice& d = b.Add(41, true);
    auto h = b.Open(d);
    for (const Report& r : c.reports) UsbBench::Write(*h, r);
    EXPECT_EQ(d.Transfers().size(), c.transfers) << c.what;
    EXPECT_EQ(d.Dropped(), c.dropped) << c.what;
  }
}

TEST(SimHidTest, WritesWithAnotherIdentifierOrTooLongFail) {
  UsbBench b;
  SimUsbDevice& d = b.Add(41, true);
  auto h = b.Open(d);
  std::string text;
  std::uint32_t code = 0;
  // Unlike the malformed reports that are counted as dropped, these are refused at the write
  // itself. This device takes identifier 1 and at most 64 bytes.
  EXPECT_FALSE(h->WriteReport(Pad({0x02, 0x80, 0x00, 0x01, 'Y'}, 64), text, code));
  EXPECT_FALSE(h->WriteReport(Pad({0x01, 0x80, 0x00, 0x01, 'Y'}, 65), text, code));
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(d.Transfers().empty());
}

TEST(SimHidTest, TheLengthMarkerCarriesAnEmptyCommand) {
  UsbBench b;
  SimUsbDevice& d = b.Add(131, true);
  auto h = b.Open(d);
  // With no data the helper still emits one report, with 0xFF 0xFF in place of the length. The
  // device must tell this from an ordinary transfer and send no answer.
  ASSERT_TRUE(UsbBench::Transfer(*h, {}, true));
  ASSERT_EQ(d.Transfers().size(), 1u);
  EXPECT_TRUE(d.Transfers()[0].lengthMarker);
  EXPECT_TRUE(d.Transfers()[0].data.empty());
  EXPECT_TRUE(b.Messages(*h, 20).empty());
}

TEST(SimHidTest, LongAnswersGoAsMessagesOfAtMostThreeChunks) {
  UsbBench b;
  // A blank check over a large flash answers one "." per step.
  SimUsbDevice& d = b.Add(41, true, DeviceProfile{.rawKind = 0x3DE44});
  auto h = b.Open(d);
  ASSERT_TRUE(UsbBench::Transfer(*h, {0x95}));
  ChunkAssembler a;
  std::string all;
  std::size_t messages = 0;
  for (const auto& r : b.Reports(*h, 50)) {
    // ChunkAssembler goes back to expecting chunk 0 after chunk 2, so a chunk 3 would never match.
    // Three chunks hold 3 * 62 - 2 = 184 answer bytes.
    ASSERT_LT(r[1] & 0x7F, 3) << "a message beyond three chunks would be lost";
    if (auto m = a.Feed(r)) {
      ++messages;
      all.append(m->begin(), m->end());
    }
  }
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '+');
  // The first byte that is not a dot must be the very last one, so the two messages join without a
  // gap, a repeat or an early '+'.
  EXPECT_EQ(all.find_first_not_of('.'), all.size() - 1);
  ASSERT_GT(all.size(), kChunkedMessageMax);
  EXPECT_EQ(messages, 2u);
}

TEST(SimHidTest, SingleReportDevicesTakeIdentifierOneOrTwoAndAnswerInTheirSize) {
  UsbBench b;
  SimUsbDevice& d = b.Add(159, true);
  auto h = b.Open(d);
  ASSERT_EQ(h->OutputReportLength(), 133u);

  // A 33-byte payload goes in report 2.
  Report payload(33);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0x40 + i);
  Report r{0x02};
  r.insert(r.end(), payload.begin(), payload.end());
  ASSERT_TRUE(UsbBench::Write(*h, Pad(r, 133)));
  ASSERT_EQ(d.Transfers().size(), 1u);
  EXPECT_EQ(d.Transfers()[0].reportId, 2);
  // Single reports have no length field, so the transfer is the whole 132 bytes after the
  // identifier, padding included. Only the first 33 can be compared with the payload.
  ASSERT_EQ(d.Transfers()[0].data.size(), 132u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), d.Transfers()[0].data.begin()));

  // The identification query in report 1; the answer in a 32-byte report 1.
  ASSERT_TRUE(UsbBench::Write(*h, Pad({0x01, 'Y'}, 133)));
  // The transfer again carries trailing zeros, yet the command the model records is the single
  // byte.
  EXPECT_EQ(d.Model().Commands().back(), ByteStr("Y"));
  const auto in = b.Reports(*h, 5);
  ASSERT_EQ(in.size(), 1u);
  const std::string ident = Ident('Y', "2.10", 159);
  Report want{0x01};
  want.insert(want.end(), ident.begin(), ident.end());
  EXPECT_EQ(in[0], Pad(want, 33));
}

TEST(SimHidTest, SingleReportAnswersLongerThan32BytesUseReportTwo) {
  UsbBench b;
  SimUsbDevice& d = b.Add(189, true, DeviceProfile{.rawKind = 0x3DE44});
  auto h = b.Open(d);
  ASSERT_TRUE(UsbBench::Write(*h, Pad({0x01, 0x95}, 133)));
  const auto in = b.Reports(*h, 20);
  ASSERT_FALSE(in.empty());
  std::string all;
  for (const auto& r : in) {
    // The identifier fixes the size: 32 payload bytes in report 1, 132 in report 2, plus the
    // identifier byte itself.
    ASSERT_EQ(r.size(), r[0] == 1 ? 33u : 133u);
    all.append(r.begin() + 1, r.end());
  }
  // Strips the last report's padding, which works because the answer ends in '+' and not in a zero
  // byte. If nothing but zeros came, npos + 1 is 0, the text is emptied and the next assertion
  // fails.
  all.erase(all.find_last_not_of('\0') + 1);
  ASSERT_GT(all.size(), kSingleLongPayload);
  EXPECT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0][0], 2);
  EXPECT_EQ(all.back(), '+');
}

TEST(SimHidTest, TheBootCommandMakesTheDeviceLeaveAndComeBackInItsBootLoaderWithItsName) {
  UsbBench b;
  SimUsbDevice& d = b.Add(41, false);
  // Kept from before the restart, since the device returns under a new path and this copy is what
  // later checks compare against.
  const platform::HidDeviceInfo before = d.Info();
  ASSERT_TRUE(b.Listed(d));
  auto h = b.Open(d);

  // The running firmware does not answer the boot loader's query.
  ASSERT_TRUE(UsbBench::Transfer(*h, {'Y'}));
  EXPECT_TRUE(b.Messages(*h, 20).empty());

  const auto boot = b.data.BootCommandsFor(41);
  ASSERT_FALSE(boot.empty());
  ASSERT_TRUE(UsbBench::Transfer(*h, boot[0]));
  const auto answer = b.Messages(*h, 10);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].size(), 9u) << "the readiness text";
  EXPECT_EQ(d.BootCommandsTaken(), 1u);

  // The options hold microseconds and the clock takes milliseconds, hence the division here and in
  // the later waits.
  b.clock.Advance(d.Options().bootLeaveUs / 1000);
  EXPECT_TRUE(h->Gone());
  EXPECT_FALSE(b.Listed(d));
  EXPECT_TRUE(b.backend.Enumerate().empty());
  EXPECT_FALSE(UsbBench::Transfer(*h, {'Y'}));
  EXPECT_EQ(b.backend.Open(before).status, platform::HidOpenStatus::NotFound);

  b.clock.Advance(d.Options().offBusUs / 1000);
  const auto list = b.backend.Enumerate();
  ASSERT_EQ(list.size(), 1u);
  platform::HidDeviceInfo after = list[0];
  EXPECT_NE(after.path, before.path);
  // The path is the one field allowed to change, so it is levelled out before comparing all the
  // others at once.
  after.path = before.path;
  EXPECT_EQ(after, before) << "the same identifiers and strings";
  EXPECT_EQ(d.Arrivals(), 2u);
  EXPECT_TRUE(h->Gone()) << "an old handle stays gone";

  auto h2 = b.Open(d);
  ASSERT_TRUE(UsbBench::Transfer(*h2, Framed(b, ByteStr("Y"))));
  EXPECT_EQ(b.Messages(*h2, 10), std::vector<std::string>{Ident('Y', "2.10", 41)});
}

TEST(SimHidTest, TheRestartLeavesTheBusAndTheRunningFirmwareComesBack) {
  UsbBench b;
  SimUsbDevice& d = b.Add(105, true);
  auto h = b.Open(d);
  ASSERT_TRUE(UsbBench::Transfer(*h, {0xF4}));
  EXPECT_EQ(b.Messages(*h, 5), std::vector<std::string>{"+"});
  // The answer comes first and the bus drop later: the model already runs its firmware while the
  // old handle is still usable.
  EXPECT_EQ(d.Model().CurrentState(), DeviceModel::State::Running);
  b.clock.Advance(d.Options().restartLeaveUs / 1000);
  EXPECT_TRUE(h->Gone());
  b.clock.Advance(d.Options().offBusUs / 1000);
  ASSERT_TRUE(b.Listed(d));
  EXPECT_EQ(d.Model().CurrentState(), DeviceModel::State::Running);
  // Running again: the boot command works once more.
  auto h2 = b.Open(d);
  ASSERT_TRUE(UsbBench::Transfer(*h2, b.data.BootCommandsFor(105).at(0)));
  EXPECT_EQ(d.BootCommandsTaken(), 1u);
}

TEST(SimHidTest, SelfProgrammingModulesReportOnTheBusThenReEnumerate) {
  struct Case {
    std::uint16_t code;
    const char* report;
  };
  for (const Case& c :
       {Case{131, "OK:ETH"}, Case{144, "OK:ETH"}, Case{154, "OK:KQ"}, Case{191, "OK:KORAL"}}) {
    UsbBench b;
    SimUsbDevice& d = b.Add(c.code, true);
    auto h = b.Open(d);
    ASSERT_TRUE(UsbBench::Transfer(*h, Framed(b, ByteStr{0xF4})));
    EXPECT_EQ(b.Messages(*h, 5), std::vector<std::string>{"+"}) << c.code;
    // The module stays on the bus while it copies the image.
    ASSERT_TRUE(UsbBench::Transfer(*h, {}, true));
    // Messages advances the clock through the whole copy time, so the report falls inside the
    // window while the departure still lies ahead.
    const std::uint32_t copyMs = d.Options().selfProgramUs / 1000;
    EXPECT_EQ(b.Messages(*h, copyMs), std::vector<std::string>{c.report}) << c.code;
    EXPECT_TRUE(b.Listed(d));
    b.clock.Advance(d.Options().restartLeaveUs / 1000);
    EXPECT_TRUE(h->Gone()) << c.code;
    b.clock.Advance(d.Options().offBusUs / 1000);
    EXPECT_TRUE(b.Listed(d)) << c.code;
  }
}

TEST(SimHidTest, DevicesThatProgramThemselvesStayListedForAWhileAfterTheRestart) {
  UsbBench b;
  SimUsbDevice& d = b.Add(189, true);
  auto h = b.Open(d);
  ASSERT_TRUE(UsbBench::Write(*h, Pad({0x01, 0xF4}, 133)));
  b.clock.Advance(1000);
  EXPECT_TRUE(b.Listed(d)) << "still programming itself";
  b.clock.Advance(d.Options().restartLeaveUs / 1000);
  EXPECT_FALSE(b.Listed(d)) << "self down";
  b.clock.Advance(d.Options().offBusUs / 1000);
  EXPECT_TRUE(b.Listed(d));
}

TEST(SimHidTest, AnUnpluggedDeviceIsGoneAndStaysAway) {
  UsbBench b;
  SimUsbDevice& d = b.Add(41, true);
  auto h = b.Open(d);
  // The unplug time is absolute, in microseconds: at 9 ms the device is still there, at exactly 10
  // ms it is gone.
  d.UnplugAt(b.backend.NowUs() + 10'000);
  b.clock.Advance(9);
  EXPECT_FALSE(h->Gone());
  b.clock.Advance(1);
  EXPECT_TRUE(h->Gone());
  EXPECT_TRUE(d.Unplugged());
  b.clock.Advance(60'000);
  EXPECT_TRUE(b.backend.Enumerate().empty());
}

TEST(SimHidTest, UnplugAfterTransfersAnswersThoseThenFailsTheNextWrite) {
  UsbBench b;
  SimUsbOptions o = DefaultUsbOptions(41, b.data);
  o.startInBootLoader = true;
  // The second transfer reaches the limit but is still answered; the failure shows on the third
  // write.
  o.unplugAfterTransfers = 2;
  SimUsbDevice& d = b.Add(41, o);
  auto h = b.Open(d);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(UsbBench::Transfer(*h, {'Y'}));
    EXPECT_EQ(b.Messages(*h, 5).size(), 1u);
  }
  EXPECT_FALSE(UsbBench::Transfer(*h, {'Y'}));
  EXPECT_TRUE(h->Gone());
  EXPECT_FALSE(b.Listed(d));
}

TEST(SimHidTest, LostReportsNeverArriveWhileTheWriteStillSucceeds) {
  // Every report lost in one direction, none in the other; then a rate
  // that loses some: the same seed loses the same reports.
  struct Case {
    std::uint32_t outputPpm, inputPpm;
    bool transferArrives, answerArrives;
  };
  for (const Case c : {Case{1'000'000, 0, false, false}, Case{0, 1'000'000, true, false},
                       Case{0, 0, true, true}}) {
    UsbBench b;
    SimUsbOptions o = DefaultUsbOptions(41, b.data);
    o.startInBootLoader = true;
    o.outputLossPpm = c.outputPpm;
    o.inputLossPpm = c.inputPpm;
    SimUsbDevice& d = b.Add(41, o);
    auto h = b.Open(d);
    ASSERT_TRUE(UsbBench::Transfer(*h, {'Y'}));
    EXPECT_EQ(d.Transfers().size(), c.transferArrives ? 1u : 0u);
    EXPECT_EQ(b.Messages(*h, 5).size(), c.answerArrives ? 1u : 0u);
    // The one-byte query and its answer take one report each, so a full loss rate counts exactly
    // 1. A lost query produces no answer, which leaves the input count at 0.
    EXPECT_EQ(d.LostOutputReports(), c.outputPpm ? 1u : 0u);
    EXPECT_EQ(d.LostInputReports(), c.inputPpm ? 1u : 0u);
  }
  // Returns which of 40 queries were answered at a 30 % loss rate, about 12 losses on average. The
  // bounds below rule out all-or-nothing runs, which would make comparing seeds meaningless.
  auto lost = [](std::uint32_t seed) {
    UsbBench b;
    SimUsbOptions o = DefaultUsbOptions(41, b.data);
    o.startInBootLoader = true;
    o.inputLossPpm = 300'000;
    o.lossSeed = seed;
    SimUsbDevice& d = b.Add(41, o);
    auto h = b.Open(d);
    std::vector<bool> arrived;
    for (int i = 0; i < 40; ++i) {
      // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
      // returns one.
      EXPECT_TRUE(UsbBench::Transfer(*h, {'Y'}));
      arrived.push_back(!b.Messages(*h, 5).empty());
    }
    EXPECT_GT(d.LostInputReports(), 0u);
    EXPECT_LT(d.LostInputReports(), 40u);
    return arrived;
  };
  EXPECT_EQ(lost(7), lost(7));
  EXPECT_NE(lost(7), lost(8));
}

TEST(SimHidTest, TwoIdenticalDevicesDifferOnlyBySerialNumber) {
  UsbBench b;
  SimUsbOptions o = DefaultUsbOptions(41, b.data);
  b.Add(41, o);
  o.serialNumber = "SIM41-2";
  b.Add(41, o);
  const auto list = b.backend.Enumerate();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].path, list[1].path);
  EXPECT_NE(list[0].serialNumber, list[1].serialNumber);
  EXPECT_EQ(list[0].vendorId, b.data.vendorId);
  EXPECT_EQ(list[0].productId, 41);
  EXPECT_EQ(list[0].product, list[1].product);
  EXPECT_EQ(list[0].manufacturer, list[1].manufacturer);
}

TEST(SimHidTest, AnImageWrittenThroughChunkedReportsEndsUpInTheFlash) {
  UsbBench b;
  SimUsbDevice& d = b.Add(41, true, DeviceProfile{.rawKind = 0x8004});
  // Filled with a value other than 0xFF, so the blank tail checked at the end proves that the old
  // content was erased.
  d.Model().LoadFlash(std::vector<std::uint8_t>(0x8000, 0x3C));
  auto h = b.Open(d);
  ASSERT_TRUE(UsbBench::Transfer(*h, {'k'}));
  ASSERT_EQ(b.Messages(*h, 400), std::vector<std::string>{"+"});

  std::vector<std::uint8_t> image(64 * 128);
  // i * 131 alone repeats every 256 bytes, that is every two blocks. Mixing in the block number i
  // >> 7 makes all 64 blocks differ, so a block written to the wrong address is noticed.
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
  for (std::uint32_t n = 0; n < 64; ++n) {
    // The address goes low byte first: block 3 starts at 384 = 0x0180 and sends 0x80, 0x01.
    ByteStr m{'#', static_cast<std::uint8_t>(n * 128), static_cast<std::uint8_t>((n * 128) >> 8)};
    m.Append(std::span(image).subspan(n * 128, 128));
    // Every other block in the escaped frame (boot framing on).
    const std::vector<std::uint8_t> data = n % 2 ? Framed(b, m) : std::vector(m.begin(), m.end());
    ASSERT_TRUE(UsbBench::Transfer(*h, data));
    ASSERT_EQ(b.Messages(*h, 10), std::vector<std::string>{"+"}) << "block " << n;
  }
  const auto flash = d.Model().Flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.end(),
                          [](std::uint8_t v) { return v == 0xFF; }));
}

TEST(SimHidTest, TheCommunicatorBehindTheDeviceAnswersThroughTheRelayAndRestartsWithIt) {
  UsbBench b;
  SimUsbOptions o = DefaultUsbOptions(41, b.data);
  o.module = DeviceProfile{.deviceCode = 39, .identForm = IdentForm::W};
  SimUsbDevice& d = b.Add(41, o);
  auto h = b.Open(d);
  // The relay byte stands in front of the frame, outside its escaping and scrambling.
  auto relayed = [&b](const ByteStr& payload) {
    std::vector<std::uint8_t> t{0xE1};
    const auto frame = Framed(b, payload);
    t.insert(t.end(), frame.begin(), frame.end());
    return t;
  };
  // The wake command (raw, with the relay byte), then the framed query.
  ASSERT_TRUE(UsbBench::Transfer(*h, {0xE1, 0x00, 0x00, 0x00, 0x01, 0x00, 0xBA}));
  ASSERT_TRUE(UsbBench::Transfer(*h, relayed(ByteStr("Y"))));
  const std::vector<std::string> ident{Ident('W', "2.10", 39)};
  EXPECT_EQ(b.Messages(*h, 10), ident);
  ASSERT_NE(d.Module(), nullptr);
  EXPECT_EQ(d.Module()->Receiver().Stats().resets, 1u);
  EXPECT_TRUE(d.Model().Commands().empty()) << "the relay's own boot loader got nothing";

  // The communicator's restart: its boot loader answers again after its start.
  ASSERT_TRUE(UsbBench::Transfer(*h, relayed(ByteStr{0xF4})));
  EXPECT_EQ(b.Messages(*h, 10), std::vector<std::string>{"+"});
  ASSERT_TRUE(UsbBench::Transfer(*h, relayed(ByteStr("Y"))));
  EXPECT_TRUE(b.Messages(*h, 10).empty()) << "restarting";
  b.clock.Advance(d.Options().moduleRestartUs / 1000);
  ASSERT_TRUE(UsbBench::Transfer(*h, relayed(ByteStr("Y"))));
  // One answer, not two: the query sent during the restart is lost, not held back and answered
  // late.
  EXPECT_EQ(b.Messages(*h, 10), ident);

  // The relay's own restart, unframed: acknowledged, then it re-enumerates.
  ASSERT_TRUE(UsbBench::Transfer(*h, {0xF4}));
  EXPECT_EQ(b.Messages(*h, 10), std::vector<std::string>{"+"});
  EXPECT_EQ(d.RunningRestarts(), 1u);
  b.clock.Advance(d.Options().restartLeaveUs / 1000);
  EXPECT_TRUE(h->Gone());
  b.clock.Advance(d.Options().offBusUs / 1000);
  EXPECT_TRUE(b.Listed(d));
}

}  // namespace
}  // namespace isp::devsim::test
