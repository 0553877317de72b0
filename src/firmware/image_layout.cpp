/*
 * Describes how each raw kind of image is split into blocks and where every block goes in the
 * device. A caller gets a row with LayoutOf, then passes it to the functions that give the first
 * block, the number of blocks compared, the read and write targets and the place of a block's
 * table checksum. A BlockTarget names the processor and the address, which AddressField turns into
 * bytes. Separate functions read, write and check the part headers of multi-part images, where all
 * offsets come from the image and are tested against its size.
 */
#include "firmware/image_layout.hpp"

#include <algorithm>

namespace isp::firmware {

namespace {

using F = AddressForm;
using C = CheckSource;
using M = Mcu;

// One row per raw kind; the last row serves every other plain image (the
// 32 KiB module images among them).
// clang-format off
constexpr ImageLayout kLayouts[] = {
  // L         cmp    verify first end    step form     base    2nd from/base   check     table     cpu2 read/write  skip        erase   mcu
  {0x63C8,     192,   192,   0,    193,   1,   F::High3, 0,      0,    0,        C::Table, 0x6080,   0,    0,         0,    0, 20000, M::Other},
  {0x73C4,     224,   224,   0,    224,   3,   F::High3, 0,      0,    0,        C::Table, 0x7000,   0,    0,         0,    0, 20000, M::Other},
  {0xD6C4,     416,   416,   0,    416,   39,  F::High3, 0,      0,    0,        C::Table, 0xD000,   0,    0,         0,    0, 20000, M::Other},
  {0xE744,     448,   448,   0,    448,   36,  F::High3, 0,      0,    0,        C::Table, 0xE000,   0,    0,         0,    0, 20000, M::Other},
  {0xF7C4,     480,   480,   0,    480,   35,  F::High3, 0,      0,    0,        C::Table, 0xF000,   0,    0,         0,    0, 20000, M::Other},
  {0x1CE44,    896,   896,   0,    896,   16,  F::High3, 0,      0,    0,        C::Table, 0x1C000,  0,    0,         0,    0, 20000, M::Other},
  {0x1D684,    912,   912,   0,    912,   16,  F::High3, 0,      0,    0,        C::Table, 0x1C800,  0,    0,         0,    0, 20000, M::Other},
  {0x1E004,    960,   960,   0,    960,   17,  F::Low3,  0,      0,    0,        C::ChecksumPair, 0, 0,    0,         0,    0, 20000, M::Other},
  {0x3DE44,    1888,  1920,  0,    1920,  7,   F::High3, 0,      0,    0,        C::Table, 0x3C000,  0,    0,         0,    0, 20000, M::Other},
  {0x107A88,   8375,  8375,  0,    8375,  6,   F::High3, 0,      0,    0,        C::Table, 0x105B40, 0,    0,         1984, 2016, 20000, M::Other},
  {0x3FF44,    1984,  1984,  0,    1984,  8,   F::High3, 0,      0,    0,        C::Table, 0x3E000,  0,    0,         0,    0, 20000, M::Other},
  {0x3FFC8,    1984,  1985,  0,    1985,  128, F::High3, 0,      0,    0,        C::Table, 0x3E080,  0,    0,         0,    0, 20000, M::Other},
  {0x143E44,   10048, 10048, 0,    10050, 64,  F::High3, 0,      0,    0,        C::Table, 0x13A100, 1984, 1985,      0,    0, 20000, M::Other},
  {0x81F44,    4032,  4032,  0,    4032,  4,   F::High3, 0,      0,    0,        C::Table, 0x7E000,  0,    0,         0,    0, 20000, M::Other},
  {0x100CC4,   7936,  7968,  0,    7968,  2,   F::High3, 0,      0,    0,        C::Table, 0xF9000,  0,    0,         0,    0, 20000, M::Other},
  {0x100C44,   7936,  7968,  0,    7968,  2,   F::High3, 0,      0,    0,        C::Table, 0xF9000,  0,    0,         0,    0, 20000, M::Other},
  {0x103E44,   8064,  8064,  0,    8064,  2,   F::High3, 0,      0,    0,        C::Table, 0xFC000,  0,    0,         0,    0, 20000, M::Other},
  {0x104EC4,   8064,  8096,  0,    8096,  2,   F::High3, 0,      0,    0,        C::Table, 0xFD000,  0,    0,         0,    0, 20000, M::Other},
  {0x20BE44,   16256, 16256, 0,    16256, 1,   F::High3, 0,      0,    0,        C::Table, 0x1FC000, 0,    0,         0,    0, 30000, M::Other},
  {0x1354B4,   9500,  9600,  0,    9600,  52,  F::High3, 0,      0,    0,        C::Table, 0x12C000, 0,    0,         0,    0, 30000, M::Other},
  {0x194B,     50,    50,    0,    50,    327, F::High3, 0x8700, 0,    0,        C::Rolling, 0,      0,    0,         0,    0, 10000, M::Stm8S},
  {0x214B,     64,    64,    20,   64,    372, F::High3, 0x8000, 0,    0,        C::Table, 0x2000,   0,    0,         0,    0, 10000, M::Stm8S},
  {0x886B,     256,   256,   20,   256,   69,  F::High3, 0x8000, 256,  0x4000,   C::Table, 0x8400,   0,    0,         0,    0, 10000, M::Stm8S},
  {0x19CCB,    800,   800,   0,    800,   32,  F::High3, 0x9000, 0,    0,        C::Table, 0x19000,  0,    0,         0,    0, 10000, M::Stm8S},
  {0x203EB,    1000,  1000,  0,    1000,  32,  F::High3, 0x8C00, 0,    0,        C::Table, 0x1F400,  0,    0,         0,    0, 10000, M::Stm8S},
  {0x2188B,    1040,  1040,  20,   1040,  32,  F::High3, 0x8000, 1024, 0x4000,   C::Table, 0x20800,  0,    0,         0,    0, 10000, M::Stm8S},
  {0x844B,     256,   256,   20,   256,   32,  F::High3, 0x8000, 1024, 0x4000,   C::Table, 0x8000,   0,    0,         0,    0, 10000, M::Stm8L},
  {0x1084B,    512,   512,   20,   512,   32,  F::High3, 0x8000, 1024, 0x4000,   C::Table, 0x10000,  0,    0,         0,    0, 10000, M::Stm8L},
  {0x2104B,    1024,  1024,  20,   1024,  32,  F::High3, 0x8000, 1024, 0x4000,   C::Table, 0x20000,  0,    0,         0,    0, 10000, M::Stm8S},
  {0x80004,    4096,  4096,  0,    4096,  4,   F::Low3,  0,      0,    0,        C::ChecksumPair, 0, 0,    0,         0,    0, 60000, M::Other},
  {0x7004,     224,   224,   0,    224,   64,  F::Low2,  0x8000, 0,    0,        C::ChecksumPair, 0, 0,    0,         0,    0, 60000, M::Other},
  {0xE004,     448,   448,   0,    448,   32,  F::Low2,  0x1000, 0,    0,        C::ChecksumPair, 0, 0,    0,         0,    0, 60000, M::Other},
  {0x10004,    512,   512,   0,    512,   32,  F::Low2,  0,      0,    0,        C::ChecksumPair, 0, 0,    0,         0,    0, 1200, M::Other},
  // Other plain images (0x8004).
  {0x8004,     256,   256,   0,    256,   64,  F::Low2,  0,      0,    0,        C::ChecksumPair, 0, 0,    0,         0,    0, 1200, M::Other},
};
// clang-format on

constexpr DevCode kLateStarters[] = {28, 38, 176, 230};

// A secondFrom of 0 means the image has one address range. In the 0x886B row, block 255 still
// counts from 0x8000, while block 256 starts the second range at 0x4000.
BlockTarget SameProcessor(const ImageLayout& l, std::uint32_t block) {
  if (l.secondFrom != 0 && block >= l.secondFrom)
    return {0, l.secondBase + (block - l.secondFrom) * kBlockSize};
  return {0, l.base + block * kBlockSize};
}

// There is no bounds check here, so the caller must make sure that four bytes exist at off. Each
// byte is widened before the shift, so a high top byte cannot overflow a signed int.
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
         (static_cast<std::uint32_t>(b[off + 2]) << 16) |
         (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

// The counterpart of Le32, with the same demand on the caller for four bytes at off.
void PutLe32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::span<const ImageLayout> ImageLayouts() {
  return kLayouts;
}

// An unknown kind gets the last row rather than an error, so the 0x8004 row must stay last in the
// table. HasOwnLayout tells a real match from this fallback.
const ImageLayout& LayoutOf(std::uint32_t rawKind) {
  for (const auto& l : kLayouts)
    if (l.rawKind == rawKind) return l;
  return kLayouts[std::size(kLayouts) - 1];
}

// The last row counts as a match too, but only for its own kind, 0x8004.
bool HasOwnLayout(std::uint32_t rawKind) {
  return std::any_of(std::begin(kLayouts), std::end(kLayouts),
                     [&](const ImageLayout& l) { return l.rawKind == rawKind; });
}

bool StartsLate(DevCode device) {
  return std::find(std::begin(kLateStarters), std::end(kLateStarters), device) !=
         std::end(kLateStarters);
}

// The device takes precedence over the table: a late starter such as 28 begins at kLateStartBlock
// whatever the row's own first block is.
std::uint32_t FirstBlockFor(const ImageLayout& layout, DevCode device) {
  return StartsLate(device) ? kLateStartBlock : layout.firstBlock;
}

// The two counts differ in some rows: for 0x3DE44 a comparison stops after 1888 blocks, while
// verify mode covers 1920.
std::uint32_t BlocksCompared(const ImageLayout& layout, bool verifyMode) {
  return verifyMode ? layout.verifyBlocks : layout.compareBlocks;
}

// Blocks from the threshold on belong to processor 1, whose addresses start again at 0; a
// threshold of 0 means that there is no second processor. This test comes before the address
// ranges of the first processor, so it wins over them.
BlockTarget ReadTarget(const ImageLayout& layout, std::uint32_t block) {
  if (layout.readProcessor2From != 0 && block >= layout.readProcessor2From)
    return {1, (block - layout.readProcessor2From) * kBlockSize};
  return SameProcessor(layout, block);
}

// Reading and writing have separate thresholds, so neither target may be derived from the other.
// In the 0x143E44 row block 1984 is read from processor 1 but written to processor 0.
BlockTarget WriteTarget(const ImageLayout& layout, std::uint32_t block) {
  if (layout.writeProcessor2From != 0 && block >= layout.writeProcessor2From)
    return {1, (block - layout.writeProcessor2From) * kBlockSize};
  return SameProcessor(layout, block);
}

// For the address 0x012345, High3 gives 01 23 45, Low3 gives 45 23 01 and Low2 gives 45 23. Low2
// drops everything above 16 bits, so it suits only layouts whose addresses stay below 0x10000.
std::vector<std::uint8_t> AddressField(AddressForm form, std::uint32_t a) {
  auto b = [a](int shift) { return static_cast<std::uint8_t>(a >> shift); };
  switch (form) {
    case AddressForm::High3:
      return {b(16), b(8), b(0)};
    case AddressForm::Low3:
      return {b(0), b(8), b(16)};
    case AddressForm::Low2:
      return {b(0), b(8)};
  }
  return {};
}

// Gives the payload offset of a block's 4-byte checksum, or nothing when the layout has no table
// or the entry would run into the identification record.
std::optional<std::uint32_t> TableEntryOffset(const ImageLayout& layout, std::uint32_t block,
                                              std::uint32_t recordOffset) {
  if (layout.check != CheckSource::Table) return std::nullopt;
  // Computed in 64 bits, so a large block number cannot wrap round to a small offset that passes
  // the test below.
  const std::uint64_t off = layout.tableOffset + 4ull * block;
  // An entry may end exactly where the record begins. For 0x214B the table is at 0x2000 and the
  // record at 0x2100, so block 63 at 0x20FC is the last that fits.
  if (off + 4 > recordOffset) return std::nullopt;
  return static_cast<std::uint32_t>(off);
}

// Of a kind 1 length, 72 bytes are not block data: the 4-byte checksum, the 64-byte record and the
// 4 bytes before it. A remainder smaller than a block is not counted, and a length under 72 gives
// 0 instead of wrapping.
std::uint32_t Kind1EndBlock(std::uint32_t length) {
  return length >= 72 ? (length - 72) / kBlockSize : 0;
}

// The headers lie one after another from the start of the image. Each holds three little-endian
// words, a count byte at 12 and the erase list from 13 on.
std::optional<PartHeader> ReadPartHeader(std::span<const std::uint8_t> image, std::uint32_t part) {
  // Widened before multiplying, so that a large part number fails the size test instead of
  // wrapping.
  const std::uint64_t at = static_cast<std::uint64_t>(part) * kPartHeaderSize;
  if (at + kPartHeaderSize > image.size()) return std::nullopt;
  auto h = image.subspan(static_cast<std::size_t>(at), kPartHeaderSize);
  PartHeader out;
  out.dataOffset = Le32(h, 0);
  out.endBlock = Le32(h, 4);
  out.imageCheck = Le32(h, 8);
  const std::size_t n = h[12];
  // The count comes from the image, so it is limited before it sets how far the copy below reads.
  if (n > kMaxEraseList) return std::nullopt;
  out.eraseList.assign(h.begin() + 13, h.begin() + 13 + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Checks that everything the headers point to lies inside the image, by rules that depend on the
// layout byte. Sums and products are made in 64 bits, since the 32-bit values from the image could
// otherwise wrap and appear to fit.
bool PartHeadersFit(std::span<const std::uint8_t> image) {
  // The part count is taken from the first word, so one whole header must exist before anything is
  // read.
  if (image.size() < kPartHeaderSize) return false;
  // The part count as the update reads it: the first part's data follow the
  // headers.
  const std::uint64_t parts = std::clamp<std::uint64_t>(Le32(image, 0) / kPartHeaderSize, 1, 255);
  const std::uint64_t size = image.size();
  // The count is derived from the first data offset: an offset of three header sizes means three
  // parts. It is at least 1 and at most 255, and all those headers must fit.
  if (parts * kPartHeaderSize > size) return false;
  const std::uint8_t layout = image[kPartLayoutByte];
  for (std::uint32_t p = 0; p < parts; ++p) {
    const std::size_t at = std::size_t{p} * kPartHeaderSize;
    // Only layout 0 keeps an erase list in its headers.
    if (layout == 0 && !ReadPartHeader(image, p)) return false;
    if (layout == 0 || layout == 2) {
      const std::uint32_t dataOffset = Le32(image, at);
      const std::uint64_t end =
          std::uint64_t{dataOffset} + std::uint64_t{Le32(image, at + 4)} * kBlockSize;
      // Data may not overlap the headers, and the last block must end within the image. The end
      // block is counted from the part's own data offset.
      if (dataOffset < parts * kPartHeaderSize || end > size) return false;
    }
  }
  if (layout == 1) {
    const std::uint32_t v0 = Le32(image, 0);
    // The first word, less one block, is counted in whole blocks, and one more is taken off: a
    // value of five blocks gives n = 3. Below two blocks the unsigned subtraction would wrap, so n
    // is 0.
    const std::uint64_t n = v0 >= 2 * kBlockSize ? (v0 - kBlockSize) / kBlockSize - 1 : 0;
    const std::uint64_t at = n * kBlockSize;
    // Two words are read at the start of block n, so 8 bytes must be there.
    if (at + 8 > size) return false;
    const auto a = static_cast<std::size_t>(at);
    const std::uint64_t end =
        std::uint64_t{Le32(image, a)} + std::uint64_t{kBlockSize} * Le32(image, a + 4);
    // The end is rounded down to a whole block, so an incomplete last block does not make the
    // image fail.
    if (end / kBlockSize * kBlockSize > size) return false;
  } else if (layout != 0 && layout != 2) {
    // Every other layout value needs at least 256 blocks of image, whatever its headers say.
    if (std::uint64_t{256} * kBlockSize > size) return false;
  }
  return true;
}

// Writes the form that ReadPartHeader reads. Both limits are tested before the first byte is
// stored, so a refused header leaves the image unchanged.
bool WritePartHeader(std::span<std::uint8_t> image, std::uint32_t part, const PartHeader& header) {
  const std::uint64_t at = static_cast<std::uint64_t>(part) * kPartHeaderSize;
  if (at + kPartHeaderSize > image.size() || header.eraseList.size() > kMaxEraseList) return false;
  auto h = image.subspan(static_cast<std::size_t>(at), kPartHeaderSize);
  PutLe32(h, 0, header.dataOffset);
  PutLe32(h, 4, header.endBlock);
  PutLe32(h, 8, header.imageCheck);
  h[12] = static_cast<std::uint8_t>(header.eraseList.size());
  // Only the listed bytes are written; with a shorter list than before, the old bytes behind it
  // remain, and the count at 12 keeps them from being read.
  std::copy(header.eraseList.begin(), header.eraseList.end(), h.begin() + 13);
  return true;
}

}  // namespace isp::firmware
