// Demo images: identified where the loader looks, and carrying the check
// values a device answers after the programming cycle has written them. The
// device side is simulated here by address: every block is written to the
// (processor, address) the programming cycle sends it to, and every query
// of the read-back comparison is answered from that memory.
#include <gtest/gtest.h>

#include <map>

#include "demo.hpp"
#include "firmware/container.hpp"
#include "firmware/identify.hpp"
#include "firmware/image_layout.hpp"

namespace isp::pack {
namespace {

namespace fw = isp::firmware;
using Block = std::array<std::uint8_t, 128>;

fw::ReadbackParams Params() {
  return fw::ReadbackParams::Load(ProductData::Embedded());
}

Block BlockOf(const std::vector<std::uint8_t>& image, std::uint64_t offset) {
  Block b;
  b.fill(0xFF);
  for (std::size_t k = 0; k < 128 && offset + k < image.size(); ++k) b[k] = image[offset + k];
  return b;
}

// Flash of a device after the programming cycle: erased cells read 0xFF.
class SimFlash {
 public:
  void Write(fw::BlockTarget t, const Block& b) { mem_[t] = b; }
  Block Read(fw::BlockTarget t) const {
    auto it = mem_.find(t);
    if (it != mem_.end()) return it->second;
    Block erased;
    erased.fill(0xFF);
    return erased;
  }

 private:
  std::map<fw::BlockTarget, Block> mem_;
};

std::uint32_t Le32At(const std::vector<std::uint8_t>& p, std::size_t at) {
  return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) |
         (static_cast<std::uint32_t>(p[at + 3]) << 24);
}

fw::Identification IdentifyAt(const std::vector<std::uint8_t>& p, std::size_t at) {
  return fw::IdentifyRecord(std::string_view(reinterpret_cast<const char*>(p.data()) + at, 64));
}

DemoSpec Kind0Spec(std::uint32_t rawKind) {
  DemoSpec s;
  s.kind = 0;
  s.rawKind = rawKind;
  s.format = 5;
  s.record = {263, "2.41", "2024-05-01", "Demo ENGLISH", 1};
  s.seed = 7;
  return s;
}

// Every raw kind: the record identifies at the kind's record place, and for
// the table kinds every compared block whose value fits carries what the
// simulated device answers.
TEST(DemoImages, EveryRawKindIdentifiesAndAnswersItsReadBack) {
  const auto params = Params();
  const fw::LegacyTable noLegacy;
  for (const auto& raw : fw::RawKinds()) {
    SCOPED_TRACE(HexName(raw.length));
    DemoImage img = BuildDemoImage(Kind0Spec(raw.length), params);
    ASSERT_EQ(img.payload.size(), raw.length - 4);

    fw::Identification id = raw.place == fw::RecordPlace::LegacySearch
                                ? fw::IdentifyLegacyImage(img.payload, noLegacy).id
                                : IdentifyAt(img.payload, *fw::RecordOffset(0, raw.length));
    EXPECT_EQ(id.type(), fw::kIdentified);
    EXPECT_EQ(id.deviceCode, 263);
    EXPECT_EQ(id.readable().substr(0, 15), "2.41 2024-05-01");
    EXPECT_EQ(id.language, 1);

    const fw::ImageLayout& layout = fw::LayoutOf(raw.length);
    if (layout.check != fw::CheckSource::Table) continue;
    SimFlash flash;
    for (std::uint32_t j = 0; j < layout.endBlock; ++j)
      flash.Write(fw::WriteTarget(layout, j), BlockOf(img.payload, std::uint64_t{j} * 128));
    const std::uint32_t recordAt = *fw::RecordOffset(0, raw.length);
    std::uint32_t checked = 0;
    for (std::uint32_t i = layout.firstBlock;
         i < std::max(layout.compareBlocks, layout.verifyBlocks); ++i) {
      auto at = fw::TableEntryOffset(layout, i, recordAt);
      if (!at) continue;
      const fw::BlockTarget t = fw::ReadTarget(layout, i);
      ASSERT_EQ(Le32At(img.payload, *at), fw::BlockCheckValue(params, t.address, flash.Read(t)))
          << "block " << i;
      ++checked;
    }
    EXPECT_GT(checked, 0u);
  }
}

TEST(DemoImages, TableThatRunsIntoTheRecordIsNoted) {
  // 0x107A88 keeps room for 1985 values only; 0x3FF44 for all of them.
  EXPECT_FALSE(BuildDemoImage(Kind0Spec(0x107A88), Params()).notes.empty());
  EXPECT_TRUE(BuildDemoImage(Kind0Spec(0x3FF44), Params()).notes.empty());
}

TEST(DemoImages, SecondProcessorValuesComeFromTheBlockWrittenThere) {
  // 0x143E44 writes blocks from 1985 to the second processor but reads it
  // back from block 1984: block 1984's value covers image block 1985.
  const auto params = Params();
  DemoImage img = BuildDemoImage(Kind0Spec(0x143E44), params);
  const fw::ImageLayout& l = fw::LayoutOf(0x143E44);
  const std::uint32_t v = Le32At(img.payload, l.tableOffset + 4 * 1984);
  EXPECT_EQ(v, fw::BlockCheckValue(params, 0, BlockOf(img.payload, 1985ull * 128)));
  EXPECT_EQ(fw::ReadTarget(l, 1984), (fw::BlockTarget{1, 0}));
  EXPECT_EQ(fw::WriteTarget(l, 1984), (fw::BlockTarget{0, 1984 * 128}));
}

TEST(DemoImages, SameSeedSameBytesOtherSeedOtherBytes) {
  DemoSpec s = Kind0Spec(0x7004);
  const auto params = Params();
  auto a = BuildDemoImage(s, params).payload;
  EXPECT_EQ(a, BuildDemoImage(s, params).payload);
  s.seed = 8;
  EXPECT_NE(a, BuildDemoImage(s, params).payload);
  // The code bytes are pseudo-random, not a constant fill.
  std::map<std::uint8_t, int> counts;
  for (std::size_t i = 100; i < 4196; ++i) ++counts[a[i]];
  EXPECT_GT(counts.size(), 200u);
}

TEST(DemoImages, Kind1CarriesItsWholeImageValueBeforeTheRecord) {
  const auto params = Params();
  DemoSpec s;
  s.kind = 1;
  s.codeLength = 4096;
  s.format = 6;
  s.record = {99, "2.03.017", "2024-02-02", "Modem", 255};
  DemoImage img = BuildDemoImage(s, params);
  const auto length = static_cast<std::uint32_t>(img.payload.size() + 4);
  ASSERT_EQ(length, 4096u + 72);
  EXPECT_EQ(IdentifyAt(img.payload, length - 68).deviceCode, 99);
  ASSERT_EQ(fw::Kind1EndBlock(length), 32u);
  fw::ImageCheck check(params);
  for (std::uint32_t i = 0; i < 32; ++i) check.Add(i * 128, BlockOf(img.payload, i * 128ull));
  const std::uint32_t v = check.value();
  // The answer b1..b4 is compared with the bytes at L - 72 .. L - 69.
  EXPECT_EQ(img.payload[length - 72], v >> 24);
  EXPECT_EQ(img.payload[length - 71], (v >> 16) & 0xFF);
  EXPECT_EQ(img.payload[length - 70], (v >> 8) & 0xFF);
  EXPECT_EQ(img.payload[length - 69], v & 0xFF);
}

TEST(DemoImages, Kind2PartHeadersDescribeTheirParts) {
  const auto params = Params();
  DemoSpec s;
  s.kind = 2;
  s.codeLength = 40960;  // three 16 KiB sectors
  s.parts = 3;
  s.format = 3;
  s.record = {166, "1.05", "2022-06-01", "ORBITEX board", 255};
  DemoImage img = BuildDemoImage(s, params);
  ASSERT_EQ(img.payload.size(), 3u * (128 + 40960));
  EXPECT_EQ(img.recordOffset, 64u);
  EXPECT_EQ(img.payload[63], 0);  // layout 0
  std::uint32_t expectedData = 3 * 128;
  for (std::uint32_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    auto h = fw::ReadPartHeader(img.payload, p);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->dataOffset, expectedData);
    EXPECT_EQ(h->endBlock, 320u);
    EXPECT_EQ(h->eraseList, (std::vector<std::uint8_t>{0, 1, 2}));
    fw::ImageCheck check(params);
    for (std::uint32_t i = 0; i < h->endBlock; ++i)
      check.Add(i * 128, BlockOf(img.payload, h->dataOffset + i * 128ull));
    EXPECT_EQ(h->imageCheck, check.value());
    fw::Identification id = IdentifyAt(img.payload, p * 128 + 64);
    EXPECT_EQ(id.type(), fw::kIdentified);
    EXPECT_EQ(id.deviceCode, 166);
    expectedData += 40960;
  }
  EXPECT_EQ(expectedData, img.payload.size());
}

TEST(DemoImages, RefusesWhatTheLoaderCannotTake) {
  const auto params = Params();
  DemoSpec unknown = Kind0Spec(0x8000);
  EXPECT_THROW(BuildDemoImage(unknown, params), PackError);
  DemoSpec odd;
  odd.kind = 1;
  odd.codeLength = 1000;
  odd.record.deviceCode = 5;
  EXPECT_THROW(BuildDemoImage(odd, params), PackError);
  DemoSpec huge = odd;
  huge.codeLength = (fw::kMaxPayload / 128 + 1) * 128;
  EXPECT_THROW(BuildDemoImage(huge, params), PackError);
  DemoSpec badFormat = Kind0Spec(0x7004);
  badFormat.format = 9;
  EXPECT_THROW(BuildDemoImage(badFormat, params), PackError);
}

}  // namespace
}  // namespace isp::pack
