// The shared layout table and the check-value functions.
#include <gtest/gtest.h>

#include <set>

#include "firmware/check_values.hpp"
#include "firmware/container.hpp"
#include "firmware/image_layout.hpp"

namespace isp::firmware {
namespace {

// 37 is odd, so the 128 values are all different modulo 256: 11, 48, 85 and so on. add shifts the
// whole block, which gives several distinct blocks from one formula.
std::array<std::uint8_t, 128> Pattern(std::uint8_t add = 0) {
  std::array<std::uint8_t, 128> b;
  for (int i = 0; i < 128; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11 + add);
  return b;
}

TEST(ImageLayout, EveryRawKindHasItsRowAndOthersTakeTheLastOne) {
  for (const auto& raw : RawKinds()) EXPECT_EQ(LayoutOf(raw.length).rawKind, raw.length);
  // An unlisted length gets the row of 0x8004 and no error, so HasOwnLayout is what tells a real
  // row from this fallback.
  EXPECT_EQ(LayoutOf(0x1234).rawKind, 0x8004u);
  EXPECT_FALSE(HasOwnLayout(0x1234));
  EXPECT_EQ(ImageLayouts().size(), RawKinds().size());
}

TEST(ImageLayout, BlocksLieInsideTheImage) {
  for (const auto& l : ImageLayouts()) {
    SCOPED_TRACE(l.rawKind);
    // A raw kind is the block length, which includes the four checksum bytes after the payload.
    const std::uint32_t payload = l.rawKind - 4;
    // The last block may be partly filled but has to start inside the payload. For 0x63C8 the
    // payload is 25540 bytes, so 200 blocks pass and 201 do not. The 64-bit product cannot wrap.
    EXPECT_LE(std::uint64_t{l.endBlock} * kBlockSize, payload + kBlockSize - 1);
    EXPECT_LT(l.firstBlock, l.compareBlocks);
    EXPECT_LE(l.compareBlocks, l.verifyBlocks);
    EXPECT_GT(l.blankStep, 0u);
  }
}

// Where the table rows leave no room for a compared block's value, the
// comparison would read the identification record instead: only these rows.
TEST(ImageLayout, TablesRunIntoTheRecordOnlyForTheKnownRows) {
  std::set<std::uint32_t> compareShort, verifyShort;
  for (const auto& l : ImageLayouts()) {
    if (l.check != CheckSource::Table) continue;
    const std::uint32_t record = *RecordOffset(0, l.rawKind);
    // Table entries rise by four bytes per block, so testing the last block covers the ones before
    // it.
    if (!TableEntryOffset(l, l.compareBlocks - 1, record)) compareShort.insert(l.rawKind);
    if (!TableEntryOffset(l, l.verifyBlocks - 1, record)) verifyShort.insert(l.rawKind);
  }
  EXPECT_EQ(compareShort, (std::set<std::uint32_t>{0x107A88}));
  // 0x107A88 shows up here again because verifyBlocks is at least compareBlocks; the other two
  // rows run short only in the longer verify range.
  EXPECT_EQ(verifyShort, (std::set<std::uint32_t>{0x107A88, 0x100C44, 0x1354B4}));
}

TEST(ImageLayout, TargetsAndAddressFields) {
  struct Case {
    std::uint32_t kind, block;
    BlockTarget read, write;
    std::vector<std::uint8_t> field;
  };
  // Block 5 of 0x63C8 is at 5 * 128 = 640 = 0x280, sent high byte first as 00 02 80, while 0xE004
  // sends 0x1100 as two bytes, low one first. For 0x143E44 reading moves to processor 1 at block
  // 1984 and writing at 1985, so block 1986 is read at 256 but written at 128.
  const Case cases[] = {
      {0x63C8, 5, {0, 640}, {0, 640}, {0x00, 0x02, 0x80}},
      {0x1E004, 300, {0, 38400}, {0, 38400}, {0x00, 0x96, 0x00}},
      {0x7004, 1, {0, 0x8080}, {0, 0x8080}, {0x80, 0x80}},
      {0xE004, 2, {0, 0x1100}, {0, 0x1100}, {0x00, 0x11}},
      {0x194B, 3, {0, 0x8880}, {0, 0x8880}, {0x00, 0x88, 0x80}},
      {0x2188B, 1023, {0, 0x8000 + 1023 * 128}, {0, 0x8000 + 1023 * 128}, {0x02, 0x7F, 0x80}},
      {0x2188B, 1025, {0, 0x4080}, {0, 0x4080}, {0x00, 0x40, 0x80}},
      {0x886B, 256, {0, 0x4000}, {0, 0x4000}, {0x00, 0x40, 0x00}},
      {0x143E44, 1984, {1, 0}, {0, 1984 * 128}, {0x00, 0x00, 0x00}},
      {0x143E44, 1986, {1, 256}, {1, 128}, {0x00, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const ImageLayout& l = LayoutOf(c.kind);
    EXPECT_EQ(ReadTarget(l, c.block), c.read);
    EXPECT_EQ(WriteTarget(l, c.block), c.write);
    // The field is made from the address alone; the processor number in the target does not appear
    // in it.
    EXPECT_EQ(AddressField(l.form, c.read.address), c.field);
  }
}

TEST(ImageLayout, LateStartersAndKind1Range) {
  const ImageLayout& l = LayoutOf(0x214B);
  EXPECT_EQ(FirstBlockFor(l, 5), 20u);
  for (DevCode d : {28, 38, 176, 230}) EXPECT_EQ(FirstBlockFor(LayoutOf(0x63C8), d), 24u);
  // 72 bytes come off the length before whole blocks are counted: 1407 / 128 gives 10, and the 127
  // left over do not make another block. A length below 72 gives 0 and does not wrap round.
  EXPECT_EQ(Kind1EndBlock(72 + 128 * 10 + 127), 10u);
  EXPECT_EQ(Kind1EndBlock(10), 0u);
  EXPECT_EQ(BlocksCompared(LayoutOf(0x3FFC8), false), 1984u);
  EXPECT_EQ(BlocksCompared(LayoutOf(0x3FFC8), true), 1985u);
}

TEST(PartHeaders, RoundTripAndBounds) {
  // Room for three headers of 128 bytes, filled with 0xEE so that a write outside the header's own
  // fields shows.
  std::vector<std::uint8_t> image(3 * 128, 0xEE);
  PartHeader h{0x180, 40, 0xA1B2C3D4, {7, 8, 9}};
  ASSERT_TRUE(WritePartHeader(image, 1, h));
  EXPECT_EQ(image[128 + 8], 0xD4);  // little-endian
  EXPECT_EQ(image[128 + 12], 3);
  EXPECT_EQ(image[128 + 64], 0xEE);  // the record is left alone
  auto back = ReadPartHeader(image, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dataOffset, 0x180u);
  EXPECT_EQ(back->endBlock, 40u);
  EXPECT_EQ(back->imageCheck, 0xA1B2C3D4u);
  EXPECT_EQ(back->eraseList, h.eraseList);
  // Part 3 would start at byte 384, which is the end of the image, so both directions refuse it.
  EXPECT_FALSE(ReadPartHeader(image, 3));
  EXPECT_FALSE(WritePartHeader(image, 3, h));
  // 51 erase entries are too many for the writer, and for the reader when the count in byte 12
  // claims them; the list has to stay short of the record at byte 64.
  h.eraseList.assign(51, 0);
  EXPECT_FALSE(WritePartHeader(image, 0, h));
  image[12] = 51;
  EXPECT_FALSE(ReadPartHeader(image, 0));
}

// Reference values from a separate implementation of the documented
// functions.
TEST(CheckValues, MatchTheDocumentedFunctions) {
  ReadbackParams p{0x2F6B91D3, 0x01000193, 0x6C8E9CF5};
  EXPECT_EQ(RollingValue(0x8700 + 128 * 3, Pattern()), 0x6F981843u);
  EXPECT_EQ(BlockCheckValue(p, 0x1C000, Pattern()), 0xBECDD4CAu);
  ImageCheck whole(p);
  // Three blocks at 0, 128 and 256 with shifted patterns, so the blocks differ in content as well
  // as in address.
  for (std::uint8_t i = 0; i < 3; ++i) whole.Add(i * 128u, Pattern(i));
  EXPECT_EQ(whole.value(), 0xC9EE837Du);
}

TEST(CheckValues, AddressAndEveryByteMatter) {
  ReadbackParams p{0x2F6B91D3, 0x01000193, 0x6C8E9CF5};
  auto b = Pattern();
  const std::uint32_t v = BlockCheckValue(p, 0x100, b);
  EXPECT_NE(BlockCheckValue(p, 0x180, b), v);
  // The first, a middle and the last byte, so a loop that starts late or stops early is noticed.
  for (int k : {0, 64, 127}) {
    auto c = b;
    c[k] ^= 1;
    EXPECT_NE(BlockCheckValue(p, 0x100, c), v) << k;
  }
}

TEST(CheckValues, ProductDataSectionLoadsAndIsValidated) {
  ReadbackParams p = ReadbackParams::Load(ProductData::Embedded());
  // Multiplying by an odd number modulo 2^32 keeps different values different; an even one would
  // merge some, which is why Load insists on it.
  EXPECT_EQ(p.blockMultiplier & 1, 1u);
  std::string text = ProductData::Embedded().text();
  auto at = text.find("\"block_multiplier\": \"0x01000193\"");
  // Without the match, replace would be called with npos and throw, hiding the real cause.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 32, "\"block_multiplier\": \"0x01000192\"");
  ProductData even = ProductData::FromText(text, "even.json");
  EXPECT_THROW(ReadbackParams::Load(even), ProductDataError);
}

}  // namespace
}  // namespace isp::firmware
