/*
 * Checks how firmware blocks are scrambled, how the identification record is placed in a payload,
 * and how blocks are found in a file. The scrambler tests work on plain buffers. The search tests
 * write a small file of filler and blocks, then ask FindBlock for the n-th block from a given
 * start. The last test covers MarkerScanStart, which gives the position where the content of an
 * executable ends, or 0 for a file that is no executable.
 */
#include <gtest/gtest.h>

#include "firmware/container.hpp"
#include "fixtures.hpp"

namespace isp::firmware {
namespace {

using test::Seeds;

TEST(Container, ScrambleAndUnscrambleAreInverse) {
  std::vector<std::uint8_t> plain(1000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<std::uint8_t> scrambled(plain.size()), back(plain.size());
  std::uint32_t sum = Scramble(plain, scrambled.data(), Seeds());
  // Without this check a scrambler that merely copied its input would pass the round trip.
  EXPECT_NE(scrambled, plain);
  EXPECT_EQ(Unscramble(scrambled, back.data(), Seeds()), sum);
  EXPECT_EQ(back, plain);
}

TEST(Container, AFlippedByteChangesTheChecksum) {
  std::vector<std::uint8_t> plain(300, 0x55), scrambled(300), back(300);
  std::uint32_t sum = Scramble(plain, scrambled.data(), Seeds());
  // First, middle and last byte: the last matters because no later byte follows to carry its
  // change into the sum.
  for (std::size_t at : {std::size_t{0}, std::size_t{150}, std::size_t{299}}) {
    auto bad = scrambled;
    bad[at] ^= 0x01;
    EXPECT_NE(Unscramble(bad, back.data(), Seeds()), sum) << at;
  }
}

TEST(Container, KnownScramblerStep) {
  // One zero byte with seeds key=0x01, sum=0x10: d = 0 ^ 0x01 = 1... scrambled
  // byte e = d ^ low(key) must come back as d; checksum = rol(sum + d).
  std::uint8_t plain[1] = {0x00}, e[1], d[1];
  std::uint32_t sum = Scramble(plain, e, {0x01, 0x10});
  EXPECT_EQ(e[0], 0x01);
  // The sum takes the plain byte, not the scrambled one: 0x10 + 0x00 rotated left by one bit is
  // 0x20, whereas adding e = 0x01 would have given 0x22.
  EXPECT_EQ(sum, 0x20u);  // rol(0x10 + 0)
  EXPECT_EQ(Unscramble(e, d, {0x01, 0x10}), 0x20u);
  EXPECT_EQ(d[0], 0x00);
}

TEST(Container, RawKindsAndRecordOffsets) {
  // For kind 0 the exact length selects the offset, so 0x7004 gives 0 but 0x7005, one byte more,
  // gives none. Kind 1 counts 68 back from the end (5000 gives 4932), and kind 2 is 64 here.
  struct Case {
    int kind;
    std::uint32_t length;
    std::optional<std::uint32_t> offset;
  } cases[] = {
      {0, 0x80004, 68},         {0, 0x7004, 0},
      {0, 0xE004, 0},           {0, 0x1E004, 240},
      {0, 0x63C8, 0x63C8 - 68}, {0, 0x1354B4, 0x1354B4 - 68},
      {0, 0x194B, 0x194B - 75}, {0, 0x2104B, 0x2104B - 75},
      {0, 0x8004, 0x8004 - 68}, {0, 0x7005, std::nullopt},
      {1, 5000, 5000 - 68},     {2, 12345, 64},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RecordOffset(c.kind, c.length), c.offset) << std::hex << c.length;
  EXPECT_EQ(RawKinds().size(), 34u);
  EXPECT_FALSE(LookupRawKind(0));
  EXPECT_EQ(LookupRawKind(0x10004)->place, RecordPlace::LegacySearch);
}

// The fixture is built while its test is running, so TempPath yields a separate file for each
// test. Find reopens that file on each call, and its index counts from 1.
class FindBlockTest : public ::testing::Test {
 protected:
  std::string path = test::TempPath("findblock");
  std::optional<BlockLocation> Find(std::uint64_t start, int index) {
    platform::BinaryFile f;
    EXPECT_TRUE(f.Open(path));
    return FindBlock(f, start, index);
  }
};

TEST_F(FindBlockTest, ConsecutiveBlocksAndGaps) {
  std::vector<std::uint8_t> a(40, 1), b(10, 2), c(20, 3);
  auto ba = BuildBlock(0, a, Seeds());
  auto bb = BuildBlock(1, b, Seeds());
  auto bc = BuildBlock(2, c, Seeds());
  std::vector<std::uint8_t> gap(13, 0xEE);
  test::WriteExe(path, {ba, bb, gap, bc}, 50);
  auto first = Find(0, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, 0);
  // The length field covers 4 bytes more than the payload: 40 + 4 here, 20 + 4 for the third
  // block. The payload starts 20 bytes after the block does.
  EXPECT_EQ(first->length, 44u);
  EXPECT_EQ(first->payloadOffset, 50u + 20);
  auto second = Find(0, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, 1);
  EXPECT_EQ(second->payloadOffset, 50u + ba.size() + 20);
  // The 13 filler bytes before this block must neither stop the search nor count as a block.
  auto third = Find(0, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->kind, 2);
  EXPECT_EQ(third->length, 24u);
  EXPECT_FALSE(Find(0, 4));
}

TEST_F(FindBlockTest, MarkerAcrossTheScanStartIsNotFound) {
  std::vector<std::uint8_t> a(40, 1);
  test::WriteExe(path, {BuildBlock(0, a, Seeds())}, 50);
  EXPECT_TRUE(Find(50, 1));
  // The marker starts at 50, right behind the filler; a scan from 51 sees only its tail and must
  // not match.
  EXPECT_FALSE(Find(51, 1));
}

TEST_F(FindBlockTest, MarkerTooCloseToTheEndIsNotFound) {
  // A marker whose length field is cut off by the end of the file.
  std::vector<std::uint8_t> bytes(kMarkers[0].begin(), kMarkers[0].end());
  // Just one byte of the four-byte length follows the marker.
  bytes.push_back(0x10);
  test::WriteExe(path, {bytes}, 10);
  EXPECT_FALSE(Find(0, 1));
}

TEST_F(FindBlockTest, ZeroLengthMarkerIsSkipped) {
  std::vector<std::uint8_t> zero(kMarkers[0].begin(), kMarkers[0].end());
  zero.insert(zero.end(), {0, 0, 0, 0});
  std::vector<std::uint8_t> a(40, 1);
  test::WriteExe(path, {zero, BuildBlock(1, a, Seeds())}, 10);
  // The zero-length marker takes no index either: number 1 is already the kind 1 block behind it.
  auto b = Find(0, 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, 1);
}

TEST_F(FindBlockTest, HugeLengthFindsNothingAfterIt) {
  std::vector<std::uint8_t> huge(kMarkers[0].begin(), kMarkers[0].end());
  huge.insert(huge.end(), {0xFF, 0xFF, 0xFF, 0x7F});
  std::vector<std::uint8_t> a(40, 1);
  test::WriteExe(path, {huge, BuildBlock(0, a, Seeds())}, 10);
  // Just the existence of a first hit is checked, not its kind. The intact block behind the huge
  // length must not turn up as number 2, since the length reaches far beyond the end of the file.
  ASSERT_TRUE(Find(0, 1));
  EXPECT_FALSE(Find(0, 2));
}

TEST(MarkerScanStart, ElfContentEndAndOtherFiles) {
  // This test program is an ELF file: its content ends at its size (nothing
  // is appended), and a copy with bytes appended keeps the same start.
  std::string self = platform::SelfExecutablePath();
  platform::BinaryFile f;
  ASSERT_TRUE(f.Open(self));
  std::uint64_t size = f.Size();
  std::uint64_t start = MarkerScanStart(self);
  EXPECT_LE(start, size);
  // A loose lower bound that rules out a fallback to 0, the result for a file that is not an ELF.
  EXPECT_GT(start, size / 2);

  std::string copy = test::TempPath("elfcopy");
  {
    // The inner scope closes both streams, so the copy is fully written before MarkerScanStart
    // reads it.
    std::ifstream in(self, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
    std::vector<std::uint8_t> a(40, 1);
    auto block = BuildBlock(0, a, test::Seeds());
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
  }
  EXPECT_EQ(MarkerScanStart(copy), start);

  std::string plain = test::TempPath("plain");
  test::WriteExe(plain, {}, 1000);
  EXPECT_EQ(MarkerScanStart(plain), 0u);
}

}  // namespace
}  // namespace isp::firmware
