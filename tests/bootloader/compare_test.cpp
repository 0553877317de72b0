// The read-back comparison against a boot loader that holds a flash image,
// for one kind of each check-value method, and the protection check.
#include <gtest/gtest.h>

#include "boot_fixture.hpp"
#include "firmware/container.hpp"

namespace isp::isp_proto::test {
namespace {

// Gives every run the same bytes. Without the term for the block number the pattern would repeat
// after 256 bytes and blocks 0 and 2 would be equal; with it, offset 0 gives 5 and offset 256
// gives 2 * 17 + 5 = 39. The whole pattern repeats after 256 blocks.
std::uint8_t Noise(std::size_t i) {
  return static_cast<std::uint8_t>((i * 131u + (i >> 7) * 17u + 5u) & 0xFF);
}

// Image and device start out with the same content, and a test makes them differ by changing
// device->flash alone. Compare_uP then has to find the difference through its queries, whose
// number and addresses are read from commands, and its verdict from the status line.
class CompareTest : public BootFixture {
 protected:
  // Loads a plain image whose check-value table (if the kind has one) holds
  // the values the device computes, as far as it has room before the
  // identification record, and gives the device the same flash.
  void LoadWithTable(std::uint32_t rawKind) {
    LoadPlain(rawKind, Noise);
    const firmware::ImageLayout& layout = firmware::LayoutOf(rawKind);
    auto work = Work();
    const std::uint32_t record = firmware::RecordOffset(0, rawKind).value();
    if (layout.check == firmware::CheckSource::Table) {
      for (std::uint32_t i = 0; i < layout.verifyBlocks; ++i) {
        // An entry that would not fit before the identification record is left out, so that the
        // record stays intact. Kinds with short tables thus have blocks without a stored value.
        if (!firmware::TableEntryOffset(layout, i, record)) continue;
        const std::uint32_t v = firmware::BlockCheckValue(
            readback, firmware::ReadTarget(layout, i).address,
            work.subspan(std::size_t{i} * firmware::kBlockSize, firmware::kBlockSize));
        // The value is stored low byte first: 0x11223344 becomes 44 33 22 11.
        for (int k = 0; k < 4; ++k)
          work[layout.tableOffset + 4 * i + static_cast<std::size_t>(k)] =
              static_cast<std::uint8_t>(v >> (8 * k));
      }
    }
    // The flash is copied after the table has been filled in, because the table is part of the
    // image and the two must agree there too.
    device = std::make_unique<FlashModel>(readback, rawKind, Bytes(work.begin(), work.end()));
    // The lambda captures this and not the model itself, so after a second load it talks to the
    // new device.
    answer = [this](const Bytes& c) { return device->Answer(c); };
  }

  // Looks only at the line where the cursor stands, so an earlier verdict further up does not
  // count.
  bool ResultShown(const std::string& word) const {
    return status.Line(status.Cursor()).find(word) != std::string_view::npos;
  }

  // Empty until LoadWithTable has run; each load replaces it and with it any change a test made to
  // the flash.
  std::unique_ptr<FlashModel> device;
};

struct MethodCase {
  const char* name;
  std::uint32_t rawKind;
  // The number of blocks a full comparison reads, and so the number of "L" queries when all of
  // them match.
  std::uint32_t blocks;
};

const MethodCase kMethods[] = {
    {"check-value table", 0x63C8, 192},
    {"checksum pair", 0x8004, 256},
    {"rolling value", 0x194B, 50},
};

TEST_F(CompareTest, SameImageAndOneDifferingBlockForEveryMethod) {
  for (const MethodCase& c : kMethods) {
    SCOPED_TRACE(c.name);
    LoadWithTable(c.rawKind);
    commands.clear();
    EXPECT_TRUE(boot.Compare_uP("Comparing", false, 0, true));
    EXPECT_EQ(CommandsStarting('L').size(), c.blocks);
    EXPECT_TRUE(ResultShown("the same"));

    // Changes one bit of byte 2185 in the device, inside block 17. The image keeps its old
    // content. The load at the start of the next round undoes the change.
    device->flash[17 * firmware::kBlockSize + 9] ^= 0x40;
    commands.clear();
    EXPECT_FALSE(boot.Compare_uP("Comparing", false, 0, true));
    // Blocks 0..16 once, block 17 three times, then the comparison ends.
    EXPECT_EQ(CommandsStarting('L').size(), 17u + 3u);
    EXPECT_TRUE(ResultShown("new"));
    EXPECT_FALSE(ex.StopFlag());
  }
}

// Kind 0x194B starts at 0x8700 and sends three bytes, high byte first, so block 3 is 0x8700 +
// 0x180 = 0x8880. Kind 0x8004 starts at 0 and sends two bytes, low byte first, so block 2 at 0x100
// becomes 00 01.
TEST_F(CompareTest, QueriesCarryTheKindsAddresses) {
  LoadWithTable(0x194B);
  boot.Compare_uP("Comparing", false, 0, false);
  const auto queries = CommandsStarting('L');
  ASSERT_EQ(queries.size(), 50u);
  EXPECT_EQ(queries[0], B({'L', 0x00, 0x87, 0x00}));
  EXPECT_EQ(queries[3], B({'L', 0x00, 0x88, 0x80}));
  LoadWithTable(0x8004);
  commands.clear();
  boot.Compare_uP("Comparing", false, 0, false);
  EXPECT_EQ(CommandsStarting('L')[2], B({'L', 0x00, 0x01}));
}

TEST_F(CompareTest, OneMismatchFollowedByAMatchGoesOn) {
  LoadWithTable(0x63C8);
  int queriesOf5 = 0;
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    // The address 0x000280 is block 5. The counter rises only for that block, because the right
    // side of && runs only when the command matches. The false answer has the full four bytes, so
    // it counts as a mismatch and not as silence.
    if (c == B({'L', 0x00, 0x02, 0x80}) && ++queriesOf5 == 1) return Bytes{1, 2, 3, 4};
    return device->Answer(c);
  };
  EXPECT_TRUE(boot.Compare_uP("Verifying", true, 0, false));
  EXPECT_EQ(queriesOf5, 2);
}

TEST_F(CompareTest, MissingAnswersRetryFiveTimesThenRestartUntilStopped) {
  LoadWithTable(0x63C8);
  answer = [](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] == 'L') return std::nullopt;
    return Bytes{'+'};
  };
  onMessages = [&] {
    // The stop falls in the third start: 5 + 5 + 2 = 12 queries. The test of the flag keeps the
    // stop from being given again while the comparison winds down.
    if (CommandsStarting('L').size() >= 12 && !ex.StopFlag()) ex.StopCommand();
  };
  EXPECT_FALSE(boot.Compare_uP("Comparing", false, 0, true));
  EXPECT_TRUE(ex.StopFlag());
  // Five tries per start: the third start was under way when Stop came.
  const auto queries = CommandsStarting('L');
  EXPECT_EQ(queries.size(), 12u);
  // Each restart begins again at the first block, and with no answer it never gets past it.
  for (const Bytes& q : queries) EXPECT_EQ(q, B({'L', 0x00, 0x00, 0x00}));
  int captions = 0;
  for (const std::string& line : Lines()) captions += line.rfind("Comparing", 0) == 0;
  // Each start writes its own caption, so three captions mean two restarts. After a user stop no
  // verdict is shown, neither "new" nor "the same".
  EXPECT_EQ(captions, 3);
  EXPECT_FALSE(ResultShown("new"));
  EXPECT_FALSE(ResultShown("the same"));
  // Between tries: a new session.
  EXPECT_GE(CommandsStarting(0xC4).size(), 11u);
}

TEST_F(CompareTest, AnUnattendedLimitEndsTheRestartsWithAnError) {
  // Nobody can press Stop in an unattended run: after the limit of rounds
  // the comparison gives up as a failure instead of restarting for ever.
  LoadWithTable(0x63C8);
  answer = [](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] == 'L') return std::nullopt;
    return Bytes{'+'};
  };
  // Two rounds of five tries give the 10 queries below. The stop flag is set, but UserStopped
  // stays false, which lets a caller tell this failure from a stop by hand.
  boot.CompareRestartLimit = 2;
  EXPECT_FALSE(boot.Compare_uP("Comparing", false, 0, true));
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_FALSE(ex.UserStopped());
  EXPECT_EQ(CommandsStarting('L').size(), 10u);
  EXPECT_TRUE(ResultShown("ERROR"));
  EXPECT_FALSE(ResultShown("the same"));
}

// For device 230 the reading starts at block 24, whose address is 24 * 128 = 0xC00, and 192 - 24 =
// 168 queries remain.
TEST_F(CompareTest, ReadingsStopAtFirstBlockOfLateStarters) {
  LoadWithTable(0x63C8);
  images.DeviceCode = 230;
  EXPECT_TRUE(boot.Compare_uP("Comparing", false, 0, false));
  const auto queries = CommandsStarting('L');
  ASSERT_EQ(queries.size(), 192u - 24u);
  EXPECT_EQ(queries[0], B({'L', 0x00, 0x0C, 0x00}));
}

TEST_F(CompareTest, RandomValueBlockOfDevices6And57IsIgnoredWhenComparing) {
  LoadWithTable(0x8004);
  images.DeviceCode = 57;
  // Changes the first byte of block 127. The same difference is passed over when comparing before
  // the write and reported when verifying after it.
  device->flash[127 * firmware::kBlockSize] ^= 0xFF;
  EXPECT_TRUE(boot.Compare_uP("Comparing", false, 0, false));
  EXPECT_FALSE(boot.Compare_uP("Verifying", true, 0, false));
}

TEST_F(CompareTest, Kind1ImageIsOneWholeImageQuery) {
  // Gives 2632 bytes, of which the working image holds 2628, as the length counts 4 bytes more.
  constexpr std::uint32_t kLength = 72 + 128 * 20;
  std::uint8_t* p = images.WorkImage.Reserve(kLength - 4);
  for (std::size_t i = 0; i < kLength - 4; ++i) p[i] = Noise(i);
  images.ImageLength = kLength;
  images.ImageKind = 1;
  images.RawKind.reset();
  firmware::ImageCheck check(readback);
  for (std::uint32_t i = 0; i < firmware::Kind1EndBlock(kLength); ++i)
    check.Add(i * 128, std::span<const std::uint8_t>(p + i * 128, 128));
  // The check value over all blocks is stored high byte first, in the same form in which the
  // device returns it.
  const Bytes value = FlashModel::Be(check.value());
  std::copy(value.begin(), value.end(), p + firmware::Kind1CheckOffset(kLength));
  // A copy of its own, so that changing it below alters the device's answer and not the value in
  // the image.
  Bytes held = value;
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c == Text("I")) return held;
    return Bytes{'+'};
  };
  EXPECT_TRUE(boot.Compare_uP("Comparing", false, 0, true));
  EXPECT_EQ(CommandsStarting('I').size(), 1u);
  held[3] ^= 1;
  EXPECT_FALSE(boot.Compare_uP("Comparing", false, 0, true));
  // The commands were not cleared: one query from the matching run, then three more, since a
  // mismatch must repeat here as well before it counts.
  EXPECT_EQ(CommandsStarting('I').size(), 1u + 3u);
}

// The identification held by the device is compared first. Sixty-four "x" do not match the 0x33
// bytes of the image, so the verdict is "new" without a single command.
TEST_F(CompareTest, MultiPartImageOfAnotherVersionIsNewWithoutReading) {
  std::uint8_t* p = images.WorkImage.Reserve(4096);
  std::fill(p, p + 4096, 0x33);
  images.ImageLength = 4100;
  images.ImageKind = 2;
  images.RawKind.reset();
  boot.HwIdBlock = std::string(64, 'x');
  EXPECT_FALSE(boot.Compare_uP("Comparing", false, 0, true));
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(ResultShown("new"));
  // The same identification: the part is read as a whole.
  boot.HwIdBlock = std::string(64, '\x33');
  answer = [](const Bytes& c) -> std::optional<Bytes> {
    // The image is all 0x33, so its stored check value is four such bytes and this answer matches
    // it.
    if (c == Text("I")) return Bytes{0x33, 0x33, 0x33, 0x33};
    return Bytes{'+'};
  };
  EXPECT_TRUE(boot.Compare_uP("Comparing", false, 0, true));
}

// Blocks 0 to 1983 are read with "L" and blocks 2016 to 8374 with "C", so the 32 blocks between
// them are left out. The first "C" address is 2016 * 128 = 0x3F000.
TEST_F(CompareTest, Image107A88NeverReadsTheSkippedBlocksWhenComparing) {
  LoadWithTable(0x107A88);
  EXPECT_TRUE(boot.Compare_uP("Comparing", false, 0, false));
  const auto l = CommandsStarting('L');
  const auto c = CommandsStarting('C');
  EXPECT_EQ(l.size(), 1984u);
  EXPECT_EQ(c.size(), 8375u - 2016u);
  EXPECT_EQ(c.front(), B({'C', 0x03, 0xF0, 0x00}));  // block 2016
}

// Three kinds read back more blocks than their check-value tables have room
// for before the identification record: 0x100C44 verifies 7968 blocks with
// 7936 values, 0x1354B4 9600 with 9500, 0x107A88 compares and verifies 8375
// with 1985. A device that holds the image compares "the same" and
// verifies; one block that differs past the table's room fails what reads it.
TEST_F(CompareTest, KindsWithShortTablesJudgeEveryBlockTheyReadBack) {
  struct Case {
    std::uint32_t rawKind;
    std::uint32_t pastTable;  // a block without a table entry
    bool compared;            // also read before writing
  };
  const Case cases[] = {
      {0x100C44, 7950, false},
      {0x1354B4, 9550, false},
      {0x107A88, 5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rawKind);
    LoadWithTable(c.rawKind);
    const firmware::ImageLayout& layout = firmware::LayoutOf(c.rawKind);
    // Makes sure that the chosen block really has no table entry; with one, the test would not
    // exercise the case it is about.
    ASSERT_FALSE(firmware::TableEntryOffset(layout, c.pastTable,
                                            firmware::RecordOffset(0, c.rawKind).value()));
    EXPECT_TRUE(boot.Compare_uP("Comparing", false, 0, true));
    EXPECT_TRUE(ResultShown("the same"));
    EXPECT_TRUE(boot.Compare_uP("Verifying", true, 0, false));

    device->flash[std::size_t{c.pastTable} * firmware::kBlockSize + 77] ^= 0x04;
    // For the first two kinds the changed block is not read before writing, so the comparison
    // still says the same. Only 0x107A88 reads it in both modes. Verifying must find it for all
    // three.
    EXPECT_EQ(boot.Compare_uP("Comparing", false, 0, true), !c.compared);
    EXPECT_FALSE(boot.Compare_uP("Verifying", true, 0, false));
    EXPECT_FALSE(ex.StopFlag());
  }
}

// The mode alone changes the range: 1984 blocks when comparing and 1985 when verifying.
TEST_F(CompareTest, Image3FFC8VerifiesOneBlockMore) {
  LoadWithTable(0x3FFC8);
  EXPECT_TRUE(boot.Compare_uP("Comparing", false, 0, false));
  EXPECT_EQ(CommandsStarting('L').size(), 1984u);
  commands.clear();
  EXPECT_TRUE(boot.Compare_uP("Verifying", true, 0, false));
  EXPECT_EQ(CommandsStarting('L').size(), 1985u);
}

// -------------------------------------------------------------- protection

class ProtectionTest : public BootFixture {};

// The device matters as well as the kind: 0x3FFC8 has a check of its own, but for device 176
// nothing is sent.
TEST_F(ProtectionTest, NothingToDoForOtherKinds) {
  LoadPlain(0x8004, Noise);
  EXPECT_EQ(boot.ProtectionCheck(true), kProtectionNothing);
  EXPECT_TRUE(commands.empty());
  LoadPlain(0x3FFC8, Noise);
  images.DeviceCode = 176;
  EXPECT_EQ(boot.ProtectionCheck(true), kProtectionNothing);
  EXPECT_TRUE(commands.empty());
}

TEST_F(ProtectionTest, OptionWordInOrder) {
  LoadPlain(0x3FFC8, Noise);
  answer = [](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] == 0xB0) return Bytes{0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
    return Bytes{'+'};
  };
  EXPECT_EQ(boot.ProtectionCheck(true), kProtectionInOrder);
  EXPECT_EQ(status.Line(1).substr(0, 16), "Option registers");
  EXPECT_NE(status.Line(1).find("ok"), std::string_view::npos);
}

// With writing forbidden, an option word that is not in order fails the check and no 0xB1 goes
// out. Silence fails it too, after three readings, even though writing is allowed then.
TEST_F(ProtectionTest, FailsWhenAWriteIsNeededButNotAllowedOrNothingAnswers) {
  LoadPlain(0x3FFC8, Noise);
  answer = [](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] == 0xB0) return Bytes{0xAA, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
    return Bytes{'+'};
  };
  EXPECT_EQ(boot.ProtectionCheck(false), kProtectionFailed);
  EXPECT_TRUE(CommandsStarting(0xB1).empty());
  answer = [](const Bytes&) { return std::nullopt; };
  commands.clear();
  EXPECT_EQ(boot.ProtectionCheck(true), kProtectionFailed);
  EXPECT_EQ(CommandsStarting(0xB0).size(), 3u);
}

// The last byte read is 0xFF where the word in order has 0xFC, so a write follows. The device
// restarts without a "+", so the write goes out once, without retries or a question, and
// RestartMode records that the device is coming back.
TEST_F(ProtectionTest, ProtectionWriteRestartsTheDevice) {
  LoadPlain(0x143E44, Noise);
  answer = [](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] == 0xB0) return Bytes{0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFF};
    if (c[0] == 0xB1) return std::nullopt;  // restarts without an answer
    return Bytes{'+'};
  };
  EXPECT_EQ(boot.ProtectionCheck(true), kProtectionDeviceRestarts);
  EXPECT_TRUE(boot.RestartMode);
  const auto w = CommandsStarting(0xB1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], B({0xB1, 0x45, 0x67, 0x01, 0x23, 0xCD, 0xEF, 0x89, 0xAB, 0x45, 0x67, 0x01,
                     0x23, 0xCD, 0xEF, 0x89, 0xAB, 0xBB, 0x00, 0x00, 0x00, 0x03, 0xD9}));
  EXPECT_EQ(status.Line(status.Cursor()).substr(0, 10), "Restarting");
  EXPECT_TRUE(ui.messages().empty());
}

// An STM8L boot loader: protection byte, seven option bytes, check pair.
Bytes Stm8LOptions(std::uint8_t rop, const Bytes& options) {
  Bytes a{rop};
  a.insert(a.end(), options.begin(), options.end());
  link::Pair p{0x9B, 0x45};
  for (std::uint8_t b : a) p = link::PairStep(p, b);
  a.push_back(p.c1);
  a.push_back(p.c2);
  return a;
}

TEST_F(ProtectionTest, Stm8ProtectedHereWithLowerOptionsMustRestartTheUpdate) {
  LoadPlain(0x844B, Noise);
  // The options wanted for the device are the last seven bytes of the working image.
  const Bytes imageOptions(Work().end() - 7, Work().end());
  bool protectedNow = false;
  const Bytes reported{0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    // Command "4" protects the simulated device and still gets its "+" at the end. From then on
    // each "5" reports the protection byte 0x00 instead of 0xAA.
    if (c[0] == '4') protectedNow = true;
    if (c[0] == '5') return Stm8LOptions(protectedNow ? 0x00 : 0xAA, reported);
    return Bytes{'+'};
  };
  // The case depends on the image asking for a lower first option than the 0xFF the device
  // reports. If the noise pattern changes, this stops the test before it checks something else.
  ASSERT_LT(imageOptions[0], 0xFF);
  EXPECT_EQ(boot.ProtectionCheck(true), kProtectionRestartUpdate);
  EXPECT_EQ(CommandsStarting('1').size(), 2u);  // the key sequences
  EXPECT_EQ(CommandsStarting('4'), std::vector<Bytes>{B({'4', 0x00})});
  Bytes write{'3'};
  write.insert(write.end(), imageOptions.begin(), imageOptions.end());
  EXPECT_EQ(CommandsStarting('3'), std::vector<Bytes>{write});
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_EQ(ui.messages()[0].text, BootLoader::kUnprotectNotice);
}

// Protection byte 0x00 means that the device was protected before this run. The differing options
// are then reported as ERROR on the status line but not written, and the return value is still
// kProtectionInOrder, so the result alone does not show the error.
TEST_F(ProtectionTest, Stm8AlreadyProtectedWithOtherOptionsIsAnErrorWithoutWrite) {
  LoadPlain(0x844B, Noise);
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] == '5') return Stm8LOptions(0x00, Bytes(7, 0x12));
    return Bytes{'+'};
  };
  EXPECT_EQ(boot.ProtectionCheck(true), kProtectionInOrder);
  EXPECT_TRUE(CommandsStarting('3').empty());
  EXPECT_NE(status.Line(1).find("ERROR"), std::string_view::npos);
}

TEST_F(ProtectionTest, QueryKindsAreProtectedAndCheckedAgain) {
  LoadPlain(0x100C44, Noise);
  bool written = false;
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] == 0xA5) written = true;
    // The state query is refused until 0xA5 has been seen. Three "-" answers are needed before the
    // protection is written, and one "+" afterwards confirms it, which makes the 3 + 1 queries
    // below.
    if (c[0] == 0xA4) return Bytes{static_cast<std::uint8_t>(written ? '+' : '-')};
    return Bytes{'+'};
  };
  EXPECT_EQ(boot.ProtectionCheck(true), kProtectionInOrder);
  EXPECT_EQ(CommandsStarting(0xA5),
            std::vector<Bytes>{B({0xA5, 0x3B, 0x2A, 0x19, 0x08, 0x7F, 0x6E, 0x5D, 0x4C})});
  EXPECT_EQ(CommandsStarting(0xA4).size(), 3u + 1u);
}

// The registers are in order as read, so the flash is unlocked with its two 0xCC commands and 0xB2
// is sent once, while 0xA2 and 0xB3 stay unused. FlashUnlocked remains set, so a later UnlockFlash
// in the same update sends nothing.
TEST_F(ProtectionTest, ConfigurationBitsOfTheCcKinds) {
  LoadPlain(0x3FF44, Noise);
  boot.ModuleVersion = "150";
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    if (c[0] == 0xB1) return Bytes{0x00, 0xFC};  // read as 0x00 0xF8 0xFC
    return Bytes{'+'};
  };
  EXPECT_EQ(boot.ProtectionCheck(true), kProtectionInOrder);
  EXPECT_EQ(CommandsStarting(0xCC).size(), 2u);
  EXPECT_EQ(CommandsStarting(0xB2).size(), 1u);
  EXPECT_TRUE(CommandsStarting(0xA2).empty());
  EXPECT_TRUE(CommandsStarting(0xB3).empty());
  EXPECT_TRUE(boot.FlashUnlocked);
}

}  // namespace
}  // namespace isp::isp_proto::test
