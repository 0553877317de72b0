// The programming cycle end to end against a fake boot loader with a flash:
// its outcomes, the attempts, the blocks left out, multi-part and
// two-processor images.
#include <gtest/gtest.h>

#include "../support/link_stack.hpp"
#include "cycle_fixture.hpp"

namespace isp::update::test {
namespace {

constexpr std::uint32_t kModule = 0x8004;  // 256 blocks, two erase passes, verified

// A module image: every block holds its number, block 5 is all 0xFF.
std::uint8_t ModuleByte(std::size_t i) {
  const std::size_t block = i / 128;
  return block == 5 ? 0xFF : static_cast<std::uint8_t>(block + i % 7);
}

class CycleTest : public CycleFixture {
 protected:
  CycleTest() { LoadImage(kModule, ModuleByte); }

  bool FlashHoldsImage() const {
    for (std::size_t i = 0; i < images.PayloadLength(); ++i)
      if (model->flash[i] != images.WorkImage.At(i)) return false;
    return true;
  }
};

TEST_F(CycleTest, GoodOnTheFirstAttempt) {
  ex.SetKeepAliveTicks(1);  // armed while the questions were open
  EXPECT_EQ(cycle.Run(), CycleOutcome::Good);
  EXPECT_EQ(cycle.AttemptCount, 1);
  EXPECT_FALSE(cycle.VerifyFailed);
  EXPECT_TRUE(state.programmed);
  EXPECT_EQ(ex.KeepAliveTicks(), 0);
  EXPECT_TRUE(FlashHoldsImage());
  EXPECT_EQ(locks, std::vector<bool>{true});  // device 50: the whole window locked
  // The block of 0xFF is left out: 255 of the 256 blocks are written.
  EXPECT_EQ(writes, 255);
  for (const Bytes& w : Sent('#')) EXPECT_FALSE(w[1] == 0x80 && w[2] == 0x02) << "block 5 sent";
  EXPECT_EQ(Sent('k').size(), 2u);  // two erase passes for module images
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("Erasing", 0), 0u);
  EXPECT_EQ(lines[1].rfind("Blank checking", 0), 0u);
  EXPECT_EQ(lines[2].rfind("Programming", 0), 0u);
  EXPECT_EQ(lines[3].rfind("Verifying", 0), 0u);
  EXPECT_EQ(LinesEnding("ok"), 3);
  EXPECT_EQ(LinesEnding("ERROR"), 0);
}

TEST_F(CycleTest, AVerificationErrorIsFollowedByASecondAttempt) {
  lostBlock = 17;
  loseAttempts = 1;
  EXPECT_EQ(cycle.Run(), CycleOutcome::Good);
  EXPECT_EQ(cycle.AttemptCount, 2);
  EXPECT_FALSE(cycle.VerifyFailed);
  EXPECT_TRUE(FlashHoldsImage());
  EXPECT_EQ(LinesStarting("Erasing"), 2);
  EXPECT_EQ(LinesStarting("Verifying"), 2);
  EXPECT_EQ(LinesEnding("ERROR"), 1);
  EXPECT_EQ(locks.size(), 2u);
}

TEST_F(CycleTest, ThreeFailedVerificationsEndTheCycleWithAnEmptyLine) {
  lostBlock = 200;
  loseAttempts = 99;
  EXPECT_EQ(cycle.Run(), CycleOutcome::Failed);
  EXPECT_EQ(cycle.AttemptCount, 4);
  EXPECT_TRUE(cycle.VerifyFailed);
  EXPECT_EQ(blankChecks, 3);  // no fourth attempt
  EXPECT_EQ(LinesEnding("ERROR"), 3);
  EXPECT_TRUE(LastLineEmpty());
}

TEST_F(CycleTest, BlankCheckFailuresStartTheNextAttemptWithoutAnEmptyLine) {
  blankAnswers = {Bytes{'.', '-'}, Bytes{'-'}, Bytes{'.', '.', '-'}};
  EXPECT_EQ(cycle.Run(), CycleOutcome::Failed);
  EXPECT_FALSE(cycle.VerifyFailed);
  EXPECT_EQ(LinesStarting("Erasing"), 3);
  EXPECT_EQ(Sent('#').size(), 0u);  // nothing written after a failed blank check
  EXPECT_FALSE(LastLineEmpty());
}

TEST_F(CycleTest, ASilentBlankCheckCountsAsNotBlankThenTheNextAttemptSucceeds) {
  blankAnswers = {Bytes{}};  // no answer at all
  EXPECT_EQ(cycle.Run(), CycleOutcome::Good);
  EXPECT_EQ(cycle.AttemptCount, 2);
  EXPECT_EQ(LinesStarting("Erasing"), 2);
}

TEST_F(CycleTest, TheStopCommandDuringWritingEndsTheCycle) {
  onMessages = [this] {
    if (writes == 10 && !ex.StopFlag()) ex.StopCommand();
  };
  EXPECT_EQ(cycle.Run(), CycleOutcome::Stopped);
  EXPECT_EQ(cycle.AttemptCount, 1);
  EXPECT_LE(writes, 11);
  EXPECT_EQ(Sent('L').size(), 0u);  // no verification
  EXPECT_EQ(LinesStarting("Erasing"), 1);
}

TEST_F(CycleTest, AStopDuringVerificationEndsTheCycle) {
  onMessages = [this] {
    if (!Sent('L').empty() && !ex.StopFlag()) ex.StopCommand();
  };
  EXPECT_EQ(cycle.Run(), CycleOutcome::Stopped);
  EXPECT_EQ(cycle.AttemptCount, 1);
  EXPECT_EQ(LinesEnding("ERROR"), 0);
}

TEST_F(CycleTest, ANoToTheRetryQuestionStopsTheCycle) {
  silentWrites = true;
  ui.QueueAnswer(platform::BoxAnswer::No);
  EXPECT_EQ(cycle.Run(), CycleOutcome::Stopped);
  EXPECT_TRUE(ex.UserStopped());
  EXPECT_EQ(Sent('#').size(), 4u);  // one block, four attempts, then the question
  EXPECT_EQ(LinesStarting("Erasing"), 1);
}

TEST_F(CycleTest, ClosingCommandsOfTheStm32Kind) {
  LoadImage(0x103E44, [](std::size_t) { return 0xFF; });
  EXPECT_TRUE(cycle.ClosingCommands());
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().payload, B({0xCC, 0x23, 0x01, 0x67, 0x45, 0xAB, 0x89, 0xEF, 0xCD}));
}

TEST_F(CycleTest, AFailedProtectionCheckEndsTheCycle) {
  LoadImage(0xD6C4, [](std::size_t) { return 0x00; });
  scripted[0xA0] = std::nullopt;  // the option bytes are not answered
  EXPECT_EQ(cycle.Run(), CycleOutcome::ProtectionFailed);
  EXPECT_EQ(Sent('k').size() + Sent(0x8B).size(), 0u);
}

TEST_F(CycleTest, AProtectionWriteThatRestartsTheDeviceAsksForANewEntry) {
  LoadImage(0x143E44, [](std::size_t) { return 0xFF; });
  scripted[0xB0] = Bytes{0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFF};  // not protected
  EXPECT_EQ(cycle.Run(), CycleOutcome::EnterAgain);
  EXPECT_TRUE(boot.RestartMode);
  EXPECT_EQ(Sent(0xB1).size(), 1u);
}

// The STM8L option bytes answer: protection byte, seven option bytes and
// the check pair over them.
Bytes Stm8LOptions(std::uint8_t protection, std::uint8_t firstOption) {
  Bytes a{protection, firstOption, 0, 0, 0, 0, 0, 0};
  link::Pair p{0x9B, 0x45};
  for (std::uint8_t b : a) p = link::PairStep(p, b);
  a.push_back(p.c1);
  a.push_back(p.c2);
  return a;
}

TEST_F(CycleTest, OptionBytesThatMustBeLoweredStartTheUpdateAgain) {
  LoadImage(0x844B, [](std::size_t) { return 0x00; });
  int reads = 0;
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] != '5') return Device(c);
    // Unprotected first; after the protection write the option bytes
    // hold more than the image asks for.
    return ++reads == 1 ? Stm8LOptions(0xAA, 0x00) : Stm8LOptions(0x00, 0x10);
  };
  EXPECT_EQ(cycle.Run(), CycleOutcome::StartAgain);
  EXPECT_EQ(Sent('k').size() + Sent(0x8B).size(), 0u);  // nothing erased
  ASSERT_FALSE(ui.messages().empty());
  EXPECT_EQ(ui.messages().back().text, isp_proto::BootLoader::kUnprotectNotice);
}

TEST_F(CycleTest, Devices49And92ArePreparedAroundErasingAndWriting) {
  images.DeviceCode = 49;
  EXPECT_EQ(cycle.Run(), CycleOutcome::Good);
  std::vector<char> order;  // p: preparation, e: erase, w: write, P: end of preparation
  for (const Received& r : received) {
    if (r.payload == B({0x1D, 0x12})) order.push_back('p');
    if (r.payload == B({0x1D, 0x00})) order.push_back('P');
    if (r.payload[0] == 'k' && (order.empty() || order.back() != 'e')) order.push_back('e');
    if (r.payload[0] == '#' && (order.empty() || order.back() != 'w')) order.push_back('w');
  }
  EXPECT_EQ(order, (std::vector<char>{'p', 'e', 'w', 'P'}));
}

TEST_F(CycleTest, DevicesThatAreNeverErasedStartWithWritingAtBlock24) {
  images.DeviceCode = 28;  // self-programming, never erased, not verified
  EXPECT_EQ(cycle.Run(), CycleOutcome::Good);
  EXPECT_EQ(Sent('k').size(), 0u);
  EXPECT_EQ(blankChecks, 0);
  EXPECT_EQ(Sent('L').size(), 0u);
  EXPECT_EQ(Lines().front().rfind("Writing to memory", 0), 0u);
  const auto w = Sent('#');
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.front()[1], 0x00);  // block 24: address 0x0C00, low byte first
  EXPECT_EQ(w.front()[2], 0x0C);
  EXPECT_EQ(locks, std::vector<bool>{false});  // the Stop button stays usable
}

TEST(CycleLockTest, FullLockByDeviceAndMode) {
  struct Case {
    std::uint16_t device;
    bool unattended;
    bool fullLock;
  };
  const Case cases[] = {
      {50, false, true},    // not self-programming
      {28, false, false},   // self-programming, interactive
      {28, true, true},     // self-programming, unattended
      {167, true, false},   // 166..168 keep the Stop button
      {212, false, false},  // 210..214
      {250, true, false},   // 249..253
      {254, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    ProductData pd = ProductData::Embedded();
    platform::ScriptedUiPort ui;
    testsupport::NullFirmwareView view;
    platform::ResourceStore resources;
    firmware::FirmwareImages images{pd, ui, view, resources, firmware::FirmwareConfig{}};
    images.DeviceCode = c.device;
    UpdateState state;
    state.Mode.Unattended = c.unattended;
    // FullLock reads only the images and the state; the rest is not used.
    platform::VirtualClock clock;
    platform::FakeSerialBackend backend;
    components::TVTRS rs{backend, clock, ui};
    link::TvtrsLink tl{rs};
    link::LinkContext ctx;
    link::UsbInputBuffer usb;
    link::FrameLayer frames{ctx, tl, usb};
    link::Scrambler scrambler{0};
    link::NoUsbLink usbLink;
    link::Exchange ex{ctx, frames, tl, tl, scrambler, usb, usbLink, ui, clock};
    components::TVTStatus status;
    isp_proto::BootLoader boot{isp_proto::BootLinks{ex, scrambler, ctx, usb}, images, status, ui,
                               isp_proto::BootLoaderCodes{}};
    ProgrammingCycle cycle{boot, ex, images, status, state};
    EXPECT_EQ(cycle.FullLock(), c.fullLock);
  }
}

// ------------------------------------------------------------ multi-part

class MultiPartCycleTest : public CycleFixture {
 protected:
  MultiPartCycleTest() {
    // Two parts of layout 0; part 1's three blocks lie at 0x400, its
    // middle block all 0xFF.
    std::uint8_t* p = images.WorkImage.Reserve(0x800);
    std::fill(p, p + 0x800, 0x11);
    images.ImageLength = 0x804;
    images.ImageKind = 2;
    images.RawKind.reset();
    std::fill(p + 0x480, p + 0x500, 0xFF);
    p[firmware::kPartLayoutByte] = 0;
    firmware::PartHeader h0{0x100, 2, 0x01020304, {0x01}};
    firmware::PartHeader h1{0x400, 3, 0xA1B2C3D4, {0x05, 0x06}};
    EXPECT_TRUE(firmware::WritePartHeader(Work(), 0, h0));
    EXPECT_TRUE(firmware::WritePartHeader(Work(), 1, h1));
    boot.PartIndex = 1;
    wholeAnswer = Bytes{0xA1, 0xB2, 0xC3, 0xD4};  // part 1's whole-part value
  }
};

TEST_F(MultiPartCycleTest, APartIsErasedByItsListAndWrittenWholeThenVerifiedAsAWhole) {
  EXPECT_EQ(cycle.Run(), CycleOutcome::Good);
  EXPECT_EQ(Sent('k'), std::vector<Bytes>{B({'k', 0x05, 0x06})});
  const auto w = Sent('#');
  ASSERT_EQ(w.size(), 3u);  // the block of 0xFF is sent too
  EXPECT_EQ(Bytes(w[1].begin() + 1, w[1].begin() + 4), B({0x00, 0x00, 0x80}));
  EXPECT_EQ(w[1][4], 0xFF);
  EXPECT_EQ(w[2][4], 0x11);
  EXPECT_EQ(Sent('I').size(), 1u);
}

TEST_F(MultiPartCycleTest, AWrongWholePartValueFailsTheVerification) {
  wholeAnswer = Bytes{0x01, 0x02, 0x03, 0x04};  // part 0's value
  EXPECT_EQ(cycle.Run(), CycleOutcome::Failed);
  EXPECT_EQ(LinesEnding("ERROR"), 3);
}

// The block ranges of the part-header layouts: where the data of block i
// comes from and where the part ends.
TEST_F(CycleFixture, BlockRangesOfThePartHeaderLayouts) {
  struct Case {
    const char* what;
    std::uint8_t layout;
    std::uint16_t device;
    std::uint32_t part;
    std::uint32_t endBlock;
    std::vector<std::pair<std::uint32_t, std::size_t>> blocks;  // block, image offset of its data
  };
  const Case cases[] = {
      {"layout 0: the part's data", 0, 50, 1, 4, {{0, 0x400}, {3, 0x580}}},
      // v0 = 0x200: n = 2; part 2's data at 0x300, 4 blocks: (0x300 + 512) / 128.
      {"layout 1: the whole image", 1, 50, 0, 10, {{0, 0}, {1, 128}, {9, 9 * 128}}},
      {"layout 2: its own header first", 2, 50, 1, 5, {{0, 128}, {1, 0x400}, {4, 0x580}}},
      {"layout 2, device 266, part 0: three headers",
       2,
       266,
       0,
       5,
       {{0, 0}, {1, 128}, {2, 256}, {3, 0x200}, {4, 0x280}}},
      {"another layout byte", 7, 50, 1, 256, {{0, 0}, {255, 255 * 128}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint8_t* p = images.WorkImage.Reserve(0x8000);
    for (std::size_t i = 0; i < 0x8000; ++i) p[i] = static_cast<std::uint8_t>(i % 251);
    images.ImageLength = 0x8004;
    images.ImageKind = 2;
    images.RawKind.reset();
    images.DeviceCode = c.device;
    EXPECT_TRUE(firmware::WritePartHeader(Work(), 0, {0x200, 2, 0, {}}));
    EXPECT_TRUE(firmware::WritePartHeader(Work(), 1, {0x400, 4, 0, {}}));
    EXPECT_TRUE(firmware::WritePartHeader(Work(), 2, {0x300, 4, 0, {}}));
    p[firmware::kPartLayoutByte] = c.layout;
    boot.PartIndex = c.part;
    EXPECT_EQ(boot.WriteFirstBlock(), 0u);
    EXPECT_EQ(boot.WriteEndBlock(), c.endBlock);
    for (const auto& [block, offset] : c.blocks) {
      SCOPED_TRACE(block);
      const auto m = boot.BlockWriteMessage(block);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->route, 0);
      const std::uint32_t address = block * 128;  // the device address is the block's
      EXPECT_EQ(Bytes(m->message.begin() + 1, m->message.begin() + 4),
                B({static_cast<std::uint8_t>(address >> 16),
                   static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)}));
      for (std::size_t i = 0; i < 128; ++i)
        ASSERT_EQ(m->message[4 + i], images.WorkImage.At(offset + i)) << "byte " << i;
    }
  }
}

TEST_F(CycleFixture, AnImageWithTrailingLengthIsWrittenUpToItsCheckValue) {
  // L = 3 * 128 + 72: blocks 0..2, the whole-image value at L - 72.
  constexpr std::int32_t kLength = 3 * 128 + 72;
  std::uint8_t* p = images.WorkImage.Reserve(kLength - 4);
  std::fill(p, p + kLength - 4, 0x33);
  std::fill(p + 128, p + 256, 0xFF);
  const std::uint8_t check[] = {0x12, 0x34, 0x56, 0x78};
  std::copy(std::begin(check), std::end(check), p + kLength - 72);
  images.ImageLength = kLength;
  images.ImageKind = 1;
  images.RawKind.reset();
  wholeAnswer = Bytes(std::begin(check), std::end(check));
  EXPECT_EQ(cycle.Run(), CycleOutcome::Good);
  EXPECT_EQ(Sent('#').size(), 3u);  // the block of 0xFF too
  EXPECT_EQ(Sent('I').size(), 1u);
}

// ------------------------------------------------------- two processors

TEST_F(CycleFixture, TheTwoProcessorImageWritesBlocksFrom1985ToTheSecondProcessor) {
  ctx.deviceCode = 220;  // unscrambled: the relayed frames can be read back
  images.DeviceCode = 220;
  LoadImage(0x143E44, [](std::size_t i) {
    const std::size_t block = i / 128;
    return (block == 1984 || block == 1985 || block == 1990) ? 0x5A : 0xFF;
  });
  boot.BootDeviceCode = 241;  // two banks: both processors erased and checked
  ASSERT_TRUE(boot.TwoBank());
  scripted[0xB0] = Bytes{0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};  // protected already
  EXPECT_EQ(cycle.Run(), CycleOutcome::Good);                  // 220 is not verified

  const auto first = Sent('#', 0);
  const auto second = Sent('#', 1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(Bytes(first[0].begin() + 1, first[0].begin() + 4), B({0x03, 0xE0, 0x00}));
  EXPECT_EQ(Bytes(second[0].begin() + 1, second[0].begin() + 4), B({0x00, 0x00, 0x00}));
  EXPECT_EQ(Bytes(second[1].begin() + 1, second[1].begin() + 4), B({0x00, 0x02, 0x80}));
  EXPECT_EQ(Sent('k', 0).size(), 1u);
  EXPECT_EQ(Sent('k', 1).size(), 1u);
  EXPECT_EQ(Sent(0x95, 1).size(), 1u);
  EXPECT_EQ(LinesStarting("Erasing 1/2"), 1);
  EXPECT_EQ(LinesStarting("Erasing 2/2"), 1);
  EXPECT_EQ(LinesStarting("Blank checking 1/2"), 1);
  EXPECT_EQ(LinesStarting("Blank checking 2/2"), 1);
  EXPECT_EQ(LinesStarting("Writing to memory"), 1);
}

}  // namespace
}  // namespace isp::update::test
