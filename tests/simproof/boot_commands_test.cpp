// The tool's boot-loader commands against the simulated boot loader: what
// the simulator receives and carries out is what the tool meant to send.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim_boot.hpp"

namespace isp::simproof {
namespace {

using devsim::DeviceProfile;
using devsim::IdentForm;

// Drives single boot-loader commands through a SimBoot and checks the results from both ends: the
// commands the simulated device recorded and its flash, and the tool's stop flag and message
// boxes. Tests that need an open session start from WriteSetup, or repeat its steps: build a demo
// image, load it, identify the device, set up the session. Where such a test injects faults, it
// does so after this preparation, so that the fault plan meets the command under test and not the
// identification. Device profiles choose the image kind and module version, which decide the bytes
// expected.
TEST(SimBootCommandsTest, IdentificationTakesThreeIdenticalAnswers) {
  struct Case {
    IdentForm form;
    std::uint16_t code;
    unsigned missed;  // identification queries the boot loader misses
    std::uint16_t reported;
  };
  const Case cases[] = {
      {IdentForm::Y, 139, 0, 139},
      {IdentForm::W, 40, 0, 40},
      {IdentForm::L, 301, 0, 301},
      // The complement pair changes with every answer and still compares equal.
      {IdentForm::V, 262, 0, 262},
      // Missed answers are retried within the nine tries.
      {IdentForm::Y, 139, 2, 139},
  };
  for (const Case& c : cases) {
    SimBoot s(DeviceProfile{.deviceCode = c.code, .version = "2.34", .identForm = c.form});
    devsim::FaultPlan plan;
    plan.ignoreCommand = 'Y';
    plan.ignoreCount = c.missed;
    s.SetFaults(plan);
    isp_proto::IdentAnswer a;
    ASSERT_TRUE(s.boot.IspReadyQuery(a, 0, 0, 0)) << c.code;
    // Three equal answers end the query, and each missed one costs one more try: with 2 missed, 3
    // + 2 = 5 queries arrive.
    EXPECT_EQ(s.CommandsStarting('Y').size(), 3u + c.missed) << c.code;
    EXPECT_EQ(a.code, c.reported);
    EXPECT_EQ(a.VersionDigits(), "234");
    EXPECT_EQ(a.form, s.model.IdentAnswer()[0]);
  }
}

TEST(SimBootCommandsTest, IdentificationFailsWhenTheBootLoaderStaysSilent) {
  SimBoot s(DeviceProfile{.deviceCode = 139});
  devsim::FaultPlan plan;
  // Silence from the very first command, so no answer ever arrives and the query uses up all nine
  // tries before it gives up.
  plan.silentAfter = 0;
  s.SetFaults(plan);
  isp_proto::IdentAnswer a;
  EXPECT_FALSE(s.boot.IspReadyQuery(a, 0, 0, 0));
  EXPECT_EQ(s.CommandsStarting('Y').size(), 9u);
}

// Block messages of a 0x8004 image as the tool builds them.
struct WriteSetup {
  // The steps depend on each other: the image must be loaded before the device is identified, and
  // the session comes last. Commands sent here are recorded too, so a test that counts commands of
  // the same kind must take its own count afterwards.
  explicit WriteSetup(const DeviceProfile& p) : s(p) {
    image = DemoPayload(p.rawKind, p.deviceCode, 3, s.pd);
    s.LoadImage(image);
    // EXPECT because ASSERT returns from the function and cannot be used in a constructor; a
    // failed identification is recorded, but the test body still runs.
    EXPECT_TRUE(s.Identify());
    s.boot.SessionSetup();
  }
  // Compares the 128 bytes at the block's own address, so block 3 means bytes 384 to 511 of both
  // flash and image. The image must reach to the end of the block, since its length is not checked
  // here.
  bool FlashHolds(std::uint32_t block) const {
    const auto f = s.model.Flash().subspan(std::size_t{block} * 128, 128);
    return std::equal(f.begin(), f.end(), image.begin() + std::ptrdiff_t{block} * 128);
  }
  SimBoot s;
  std::vector<std::uint8_t> image;
};

TEST(SimBootCommandsTest, AnAcknowledgedWriteSucceedsOnThePlusAfterOtherBytes) {
  WriteSetup w(DeviceProfile{.deviceCode = 139, .rawKind = 0x8004});
  devsim::FaultPlan plan;
  // None of these bytes may end the wait, not even the "-": the tool has to read on until the plus
  // arrives.
  plan.writeAckNoise = {'-', 0x13, 0xFE};
  w.s.SetFaults(plan);
  const auto m = w.s.boot.BlockWriteMessage(3);
  ASSERT_TRUE(m);

  w.s.boot.SendAcked(m->message, false, 0);

  EXPECT_FALSE(w.s.ex.StopFlag());
  // One attempt: the noise did not make the tool send again or ask.
  EXPECT_EQ(w.s.CommandsStarting('#').size(), 1u);
  EXPECT_TRUE(w.s.ui.messages().empty());
  EXPECT_TRUE(w.FlashHolds(3));
}

TEST(SimBootCommandsTest, FourSilentAttemptsAskTheRetryQuestion) {
  struct Case {
    const char* name;
    std::optional<platform::BoxAnswer> answer;  // nullopt: no box expected
    int counterBefore;
    std::size_t writes;  // write commands the boot loader got
    bool stopped;
    int counterAfter;
  };
  const Case cases[] = {
      // Yes repeats the whole procedure: the fifth send is acknowledged.
      {"yes", platform::BoxAnswer::Yes, 0, 5, false, 3},
      // No stops the update as a user stop.
      {"no", platform::BoxAnswer::No, 0, 4, true, 0},
      // An earlier Yes still answers: no box, one use of the counter.
      {"counter", std::nullopt, 3, 5, false, 2},
  };
  for (const Case& c : cases) {
    WriteSetup w(DeviceProfile{.deviceCode = 139, .rawKind = 0x8004});
    devsim::FaultPlan plan;
    plan.ignoreCommand = '#';
    // Exactly one round of attempts is lost. If a second round starts, its first send gets
    // through, which gives 4 + 1 = 5 writes; without one the count stays at 4.
    plan.ignoreCount = 4;
    w.s.SetFaults(plan);
    if (c.answer) w.s.ui.QueueAnswer(*c.answer);
    w.s.boot.RetryCounter = c.counterBefore;
    // Session setup in WriteSetup may already have sent this command, so only the difference
    // counts the sessions opened by the retries.
    const std::size_t sessionsBefore = w.s.CommandsStarting(0xC4).size();
    const auto m = w.s.boot.BlockWriteMessage(3);
    ASSERT_TRUE(m);

    w.s.boot.SendAcked(m->message, false, 0);

    EXPECT_EQ(w.s.CommandsStarting('#').size(), c.writes) << c.name;
    // A new session before attempts 2, 3 and 4 of each round.
    EXPECT_GE(w.s.CommandsStarting(0xC4).size() - sessionsBefore, 3u) << c.name;
    ASSERT_EQ(w.s.ui.messages().size(), c.answer ? 1u : 0u) << c.name;
    if (c.answer) {
      EXPECT_EQ(w.s.ui.messages()[0].text, "Error - try again ?") << c.name;
    }
    EXPECT_EQ(w.s.ex.StopFlag(), c.stopped) << c.name;
    EXPECT_EQ(w.s.ex.UserStopped(), c.stopped) << c.name;
    EXPECT_EQ(w.s.boot.RetryCounter, c.counterAfter) << c.name;
    // A stopped run never got a write through, so the block must still differ from the image.
    EXPECT_EQ(w.FlashHolds(3), !c.stopped) << c.name;
  }
}

TEST(SimBootCommandsTest, Stm8RetryQuestionShowsTheBytesThatCameInstead) {
  // An STM8 boot loader that refuses four writes with "-" and 0x07.
  WriteSetup w(DeviceProfile{.deviceCode = 40, .rawKind = 0x214B});
  devsim::FaultPlan plan;
  plan.ignoreCommand = '#';
  plan.ignoreCount = 4;
  // Each refused write returns both bytes, so four attempts collect 4 * 2 = 8 bytes, which the
  // question lists in order of arrival.
  plan.ignoredAnswer = {'-', 0x07};
  w.s.SetFaults(plan);
  w.s.ui.QueueAnswer(platform::BoxAnswer::No);
  const auto m = w.s.boot.BlockWriteMessage(20);
  ASSERT_TRUE(m);

  w.s.boot.SendAcked(m->message, false, 0);

  ASSERT_EQ(w.s.ui.messages().size(), 1u);
  EXPECT_EQ(w.s.ui.messages()[0].text,
            "Error - try again ?\r\n\r\nErrors: 0x2D 0x07 0x2D 0x07 0x2D 0x07 0x2D 0x07");
  EXPECT_TRUE(w.s.ex.UserStopped());
}

TEST(SimBootCommandsTest, SetTimingBytesAsTheBootLoaderReceivesThem) {
  struct Case {
    std::uint32_t rawKind;
    bool doubled;
    ByteStr expected;  // empty: nothing is sent
  };
  // For the 0x8A command the two bytes are 65536 minus the timing value, low byte first: 65536 -
  // 16000 = 49536 = 0xC180, sent as 0x80 0xC1. Doubling gives 65536 - 32000 = 33536 = 0x8300, sent
  // as 0x00 0x83.
  const Case cases[] = {
      {0x8004, false, ByteStr{0x8A, 0x80, 0xC1}},
      {0x8004, true, ByteStr{0x8A, 0x00, 0x83}},
      {0x10004, false, ByteStr{0x8A, 0x80, 0xC1}},
      {0xE004, false, ByteStr{0x5A, 0x08}},
      {0x63C8, false, ByteStr{}},
  };
  for (const Case& c : cases) {
    WriteSetup w(DeviceProfile{.deviceCode = 139, .rawKind = c.rawKind});
    w.s.boot.DoubleTiming = c.doubled;
    const std::size_t before = w.s.model.Commands().size();
    w.s.boot.SetTiming(16000);
    EXPECT_FALSE(w.s.ex.StopFlag());
    const auto& cmds = w.s.model.Commands();
    if (c.expected.empty()) {
      // An unchanged total shows that no command of any kind went out, not just that the timing
      // command is missing.
      EXPECT_EQ(cmds.size(), before) << std::hex << c.rawKind;
    } else {
      ASSERT_EQ(cmds.size(), before + 1) << std::hex << c.rawKind;
      EXPECT_EQ(cmds.back(), c.expected) << std::hex << c.rawKind;
    }
  }
}

TEST(SimBootCommandsTest, EraseAndWriteLettersChangeAtModuleVersion500) {
  struct Case {
    const char* version;
    std::uint8_t erase, write;
  };
  for (const Case& c : {Case{"4.99", 'k', '#'}, Case{"5.00", 0x8B, 0x83}}) {
    WriteSetup w(DeviceProfile{.deviceCode = 139, .rawKind = 0x8004, .version = c.version});
    // 0x8000 bytes are 256 blocks of 128, filled with a value other than 0xFF so that the blank
    // check depends on the erase having worked.
    const std::vector<std::uint8_t> old(0x8000, 0x5A);
    w.s.model.LoadFlash(old);
    ASSERT_TRUE(w.s.boot.Erase()) << c.version;
    EXPECT_EQ(w.s.boot.BlankCheck(), isp_proto::BlankResult::Blank) << c.version;
    ASSERT_TRUE(w.s.boot.WriteBlocks()) << c.version;
    EXPECT_FALSE(w.s.ex.StopFlag());
    // The 0x8004 kind erases twice.
    EXPECT_EQ(w.s.CommandsStarting(c.erase).size(), 2u) << c.version;
    EXPECT_FALSE(w.s.CommandsStarting(c.write).empty()) << c.version;
    // The letters of the other version range must not appear at all, so a tool that sent both sets
    // would fail here.
    EXPECT_TRUE(w.s.CommandsStarting(c.erase == 'k' ? 0x8B : 'k').empty()) << c.version;
    EXPECT_TRUE(w.s.CommandsStarting(c.write == '#' ? 0x83 : '#').empty()) << c.version;
    EXPECT_TRUE(std::equal(w.image.begin(), w.image.begin() + 256 * 128, w.s.model.Flash().begin()))
        << c.version;
  }
}

TEST(SimBootCommandsTest, AnAllFfBlockIsSkippedFor63C8AndSentForStm8) {
  struct Case {
    std::uint32_t rawKind;
    std::uint32_t ffBlock;
    bool sent;
  };
  for (const Case& c : {Case{0x63C8, 5, false}, Case{0x214B, 30, true}}) {
    SimBoot s(DeviceProfile{.deviceCode = 40, .rawKind = c.rawKind});
    std::vector<std::uint8_t> image = DemoPayload(c.rawKind, 40, 5, s.pd);
    // Done before LoadImage, so the tool works from the image with the blank block. Block 5 covers
    // bytes 640 to 767.
    std::fill_n(image.begin() + std::ptrdiff_t{c.ffBlock} * 128, 128, 0xFF);
    s.LoadImage(image);
    ASSERT_TRUE(s.Identify());
    s.boot.SessionSetup();
    // Whatever the flash held at the block must go if the block is sent.
    std::vector<std::uint8_t> old(s.model.Flash().size(), 0xFF);
    // An all-0xFF flash lets the final comparison hold for a skipped block as well, because its
    // content already equals the image.
    s.model.LoadFlash(old);

    ASSERT_TRUE(s.boot.WriteBlocks()) << std::hex << c.rawKind;

    const std::uint32_t first = s.boot.WriteFirstBlock(), end = s.boot.WriteEndBlock();
    std::size_t nonFf = 0;
    for (std::uint32_t n = first; n < end; ++n)
      nonFf += !std::all_of(image.begin() + std::ptrdiff_t{n} * 128,
                            image.begin() + std::ptrdiff_t{n + 1} * 128,
                            [](std::uint8_t b) { return b == 0xFF; });
    const std::size_t writes = s.CommandsStarting('#').size();
    // A kind that sends blank blocks writes the whole range, end - first; the other writes just
    // the blocks with some byte other than 0xFF.
    EXPECT_EQ(writes, c.sent ? end - first : nonFf) << std::hex << c.rawKind;
    // Proves that at least one blank block lies inside the written range. Otherwise both expected
    // counts would be equal and the check above could not tell skipping from sending.
    EXPECT_LT(nonFf, end - first);
    for (std::uint32_t n = first; n < end; ++n) {
      const auto f = s.model.Flash().subspan(std::size_t{n} * 128, 128);
      ASSERT_TRUE(std::equal(f.begin(), f.end(), image.begin() + std::ptrdiff_t{n} * 128))
          << std::hex << c.rawKind << " block " << std::dec << n;
    }
  }
}

}  // namespace
}  // namespace isp::simproof
