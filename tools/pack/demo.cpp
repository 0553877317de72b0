/*
 * Builds demo firmware images of three kinds from pseudo-random code, an identification record
 * and, where the layout calls for them, check values that agree with the bytes. The entry point
 * builds the record and hands it to the builder for the requested kind, which sizes the payload,
 * fills in the code and computes the checks with the readback parameters. The same seed gives the
 * same code bytes. Sizes and kinds outside the limits end in a PackError.
 */
#include "demo.hpp"

#include <algorithm>
#include <map>
#include <span>

#include "firmware/container.hpp"
#include "firmware/identify.hpp"
#include "firmware/image_layout.hpp"

namespace isp::pack {

namespace fw = isp::firmware;

DemoRandom::DemoRandom(std::uint32_t seed) {
  // Mix the seed (splitmix32 finaliser) so that near seeds give unrelated
  // streams; xorshift must never start at 0.
  std::uint32_t z = seed + 0x9E3779B9u;
  z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
  z = (z ^ (z >> 13)) * 0xC2B2AE35u;
  z ^= z >> 16;
  // A state of 0 would stay 0 through the shifts and xors, and the code would be nothing but
  // zeros.
  state_ = z != 0 ? z : 0x6D2B79F5u;
}

std::uint8_t DemoRandom::Byte() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  return static_cast<std::uint8_t>(state_ >> 24);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

void Fill(Bytes& image, std::size_t from, std::size_t to, DemoRandom& rng) {
  for (std::size_t i = from; i < to; ++i) image[i] = rng.Byte();
}

void PlaceRecord(Bytes& image, std::size_t at, const Record& r) {
  std::copy(r.begin(), r.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

// 128 bytes of the image from an offset (0xFF beyond its end, as erased flash).
std::array<std::uint8_t, fw::kBlockSize> BlockAt(const Bytes& image, std::uint64_t offset) {
  std::array<std::uint8_t, fw::kBlockSize> b;
  b.fill(0xFF);
  // For a 200-byte image and offset 128, the first 72 bytes come from the image and the other 56
  // stay 0xFF.
  for (std::size_t k = 0; k < b.size(); ++k)
    if (offset + k < image.size()) b[k] = image[static_cast<std::size_t>(offset + k)];
  return b;
}

void PutLe32(Bytes& image, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    image[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The table kinds: the value of compared block i is what the device answers
// for the address the query names, i.e. over the block the programming
// cycle wrote to that address (on most kinds block i itself).
void WriteCheckTable(Bytes& image, const fw::ImageLayout& layout, std::uint32_t recordOffset,
                     const fw::ReadbackParams& params, std::vector<std::string>& notes) {
  // Maps a write target back to the image block that fills it; emplace keeps the first block if
  // two share a target.
  std::map<fw::BlockTarget, std::uint32_t> written;
  for (std::uint32_t j = 0; j < layout.endBlock; ++j)
    written.emplace(fw::WriteTarget(layout, j), j);

  const std::uint32_t count = std::max(layout.compareBlocks, layout.verifyBlocks);
  std::uint32_t missing = 0;
  // The table may share a block with code the table covers: repeat until
  // no value changes.
  for (int pass = 0; pass < 4; ++pass) {
    bool changed = false;
    missing = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto at = fw::TableEntryOffset(layout, i, recordOffset);
      if (!at) {
        ++missing;
        continue;
      }
      const fw::BlockTarget t = fw::ReadTarget(layout, i);
      auto it = written.find(t);
      // A target that no block is written to falls back to block i. The check value still uses the
      // target's address, not the block's.
      const std::uint32_t source = it != written.end() ? it->second : i;
      auto block = BlockAt(image, static_cast<std::uint64_t>(source) * fw::kBlockSize);
      const std::uint32_t v = fw::BlockCheckValue(params, t.address, block);
      std::uint32_t old = 0;
      // Rebuilds the stored value from its low-byte-first form, so 78 56 34 12 reads as
      // 0x12345678.
      for (int k = 3; k >= 0; --k) old = (old << 8) | image[*at + static_cast<std::size_t>(k)];
      if (old != v) {
        PutLe32(image, *at, v);
        changed = true;
      }
    }
    if (!changed) break;
  }
  if (missing != 0)
    notes.push_back(std::to_string(missing) + " of the " + std::to_string(count) +
                    " blocks read back have no room for a check value (the table at " +
                    HexName(layout.tableOffset) + " runs into the identification record)");
}

void CheckPayloadSize(std::uint64_t n) {
  if (n > fw::kMaxPayload)
    throw PackError("the image would have " + std::to_string(n) + " payload bytes; at most " +
                    std::to_string(fw::kMaxPayload) + " fit");
}

void CheckCodeLength(const DemoSpec& s) {
  if (s.codeLength == 0 || s.codeLength % fw::kBlockSize != 0)
    throw PackError("--length must be a positive multiple of 128 (bytes of code), not " +
                    std::to_string(s.codeLength));
}

DemoImage Kind0(const DemoSpec& s, const Record& rec, const fw::ReadbackParams& params) {
  auto raw = fw::LookupRawKind(s.rawKind);
  if (!raw) throw PackError("raw kind " + HexName(s.rawKind) + " is not one the loader knows");
  DemoImage out;
  // The raw kind is itself a length that counts four bytes beyond the payload; the n + 4 in the
  // other builders follows the same rule.
  const std::size_t n = s.rawKind - 4;
  out.payload.assign(n, 0xFF);
  const fw::ImageLayout& layout = fw::LayoutOf(s.rawKind);
  // Code fills the written blocks except the last sixteenth, which stays
  // erased as unused flash does.
  const std::size_t codeEnd =
      std::min<std::size_t>(n, std::size_t{layout.endBlock} * fw::kBlockSize);
  // Whole blocks, rounded down: an end block of 500 leaves 500 / 16 = 31 blocks, or 3968 bytes,
  // erased; an end block below 16 leaves none.
  const std::size_t unused = std::size_t{layout.endBlock / 16} * fw::kBlockSize;
  DemoRandom rng(s.seed);
  Fill(out.payload, 0, codeEnd - std::min(codeEnd, unused), rng);
  out.recordOffset = *fw::RecordOffset(0, s.rawKind);
  PlaceRecord(out.payload, out.recordOffset, rec);
  // The table comes last because its values have to take in the record as well when a checked
  // block holds it.
  if (layout.check == fw::CheckSource::Table && fw::HasOwnLayout(s.rawKind))
    WriteCheckTable(out.payload, layout, out.recordOffset, params, out.notes);
  return out;
}

DemoImage Kind1(const DemoSpec& s, const Record& rec, const fw::ReadbackParams& params) {
  CheckCodeLength(s);
  // Room for the code, four check bytes and the record, summed in 64 bits so that a huge code
  // length reaches the size check without wrapping.
  const std::uint64_t n = std::uint64_t{s.codeLength} + 4 + fw::kRecordSize;
  CheckPayloadSize(n);
  DemoImage out;
  out.payload.assign(static_cast<std::size_t>(n), 0);
  DemoRandom rng(s.seed);
  Fill(out.payload, 0, s.codeLength, rng);
  const auto length = static_cast<std::uint32_t>(n + 4);
  fw::ImageCheck check(params);
  for (std::uint32_t i = 0; i < fw::Kind1EndBlock(length); ++i)
    check.Add(i * fw::kBlockSize, BlockAt(out.payload, std::uint64_t{i} * fw::kBlockSize));
  const std::size_t at = fw::Kind1CheckOffset(length);
  // High byte first here, the opposite of the table entries of kind 0: 0x12345678 is stored as 12
  // 34 56 78.
  for (int k = 0; k < 4; ++k)
    out.payload[at + static_cast<std::size_t>(k)] =
        static_cast<std::uint8_t>(check.value() >> (24 - 8 * k));
  out.recordOffset = *fw::RecordOffset(1, length);
  PlaceRecord(out.payload, out.recordOffset, rec);
  return out;
}

DemoImage Kind2(const DemoSpec& s, const Record& rec, const fw::ReadbackParams& params) {
  CheckCodeLength(s);
  if (s.parts < 1 || s.parts > 16) throw PackError("--parts must be 1..16");
  // Rounded up, so a part that ends inside a sector has that sector erased too; the erase list
  // takes one byte per sector.
  const std::uint32_t sectors = (s.codeLength + kDemoSectorSize - 1) / kDemoSectorSize;
  if (sectors > fw::kMaxEraseList)
    throw PackError("a part of more than " + std::to_string(fw::kMaxEraseList * kDemoSectorSize) +
                    " bytes needs a longer erase list than a part header holds");
  const std::uint64_t n = std::uint64_t{s.parts} * (fw::kPartHeaderSize + s.codeLength);
  CheckPayloadSize(n);
  DemoImage out;
  out.payload.assign(static_cast<std::size_t>(n), 0);
  DemoRandom rng(s.seed);
  // The part headers stand together at the front and the code follows: 3 parts of 256 bytes start
  // at dataStart, dataStart + 256 and dataStart + 512.
  const std::size_t dataStart = std::size_t{s.parts} * fw::kPartHeaderSize;
  Fill(out.payload, dataStart, out.payload.size(), rng);
  for (std::uint32_t p = 0; p < s.parts; ++p) {
    fw::PartHeader h;
    h.dataOffset = static_cast<std::uint32_t>(dataStart + std::size_t{p} * s.codeLength);
    h.endBlock = s.codeLength / fw::kBlockSize;
    // A fresh check for each part, with block addresses that start at 0 in the part although the
    // bytes are read from dataOffset on.
    fw::ImageCheck check(params);
    for (std::uint32_t i = 0; i < h.endBlock; ++i)
      check.Add(i * fw::kBlockSize,
                BlockAt(out.payload, h.dataOffset + std::uint64_t{i} * fw::kBlockSize));
    h.imageCheck = check.value();
    for (std::uint32_t k = 0; k < sectors; ++k) h.eraseList.push_back(static_cast<std::uint8_t>(k));
    fw::WritePartHeader(out.payload, p, h);
    // The same record goes into each part at a fixed distance from the start of its header.
    PlaceRecord(out.payload, std::size_t{p} * fw::kPartHeaderSize + fw::kPartRecordOffset, rec);
  }
  out.payload[fw::kPartLayoutByte] = 0;
  out.recordOffset = *fw::RecordOffset(2, static_cast<std::uint32_t>(n + 4));
  return out;
}

}  // namespace

DemoImage BuildDemoImage(const DemoSpec& spec, const fw::ReadbackParams& params) {
  const Record rec = BuildRecord(spec.format, spec.record);
  switch (spec.kind) {
    case 0:
      return Kind0(spec, rec, params);
    case 1:
      return Kind1(spec, rec, params);
    case 2:
      return Kind2(spec, rec, params);
  }
  throw PackError("image kind " + std::to_string(spec.kind) + " does not exist (0, 1 or 2)");
}

}  // namespace isp::pack
