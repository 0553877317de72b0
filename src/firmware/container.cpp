/*
 * Converts plain payloads to scrambled, checksummed blocks and back, and finds such blocks in a
 * file by their 16-byte markers. MarkerScanStart supplies the offset from which FindBlock scans,
 * and the length FindBlock reports is what LookupRawKind and RecordOffset use to place the
 * identification record. That length L counts the payload plus its 4 checksum bytes, a convention
 * shared by the raw kind table, the record offsets and BuildBlock. Scramble and Unscramble must
 * start from the same seeds, since both carry their state from byte to byte.
 */
#include "firmware/container.hpp"

#include <algorithm>
#include <cstring>

#include "common/wrap.hpp"

namespace isp::firmware {

// The array index is the block kind. Kinds 1 and 2 differ in the sixteenth byte alone, so a match
// must compare the whole marker.
const std::array<Marker, 3> kMarkers = {{
    {167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251},
    {251, 241, 239, 233, 229, 227, 223, 211, 199, 197, 193, 191, 181, 179, 173, 1},
    {251, 241, 239, 233, 229, 227, 223, 211, 199, 197, 193, 191, 181, 179, 173, 2},
}};

namespace {

// One step of the scrambler: d is the plain byte, e the scrambled one.
inline void Step(std::uint32_t& key, std::uint32_t& sum, std::uint8_t d, std::uint8_t e,
                 std::uint32_t j) {
  // The new sum feeds the key, so the key for the next byte depends on all the bytes before it.
  // Both directions must pass d and e in these same roles and keep this order, or their states
  // drift apart.
  sum = Rol32(sum + d);
  key = Rol32(key + sum);
  key = Rol32(key + j);
  key = Rol32(key + e);
}

constexpr RawKindInfo R(std::uint32_t l, RecordPlace p, std::uint32_t off = 0) {
  return {l, p, off};
}

// Kinds are recognised by exact length alone, so two rows cannot share one. The lengths include
// the checksum: 0x1E004 is a payload of 0x1E000 bytes plus 4.
constexpr RawKindInfo kRawKinds[] = {
    R(0x80004, RecordPlace::FixedOffset, 68), R(0x7004, RecordPlace::FixedOffset, 0),
    R(0xE004, RecordPlace::FixedOffset, 0),   R(0x1E004, RecordPlace::FixedOffset, 240),
    R(0x8004, RecordPlace::LegacySearch),     R(0x10004, RecordPlace::LegacySearch),
    R(0x63C8, RecordPlace::LastBytes),        R(0x73C4, RecordPlace::LastBytes),
    R(0xD6C4, RecordPlace::LastBytes),        R(0xE744, RecordPlace::LastBytes),
    R(0xF7C4, RecordPlace::LastBytes),        R(0x1CE44, RecordPlace::LastBytes),
    R(0x1D684, RecordPlace::LastBytes),       R(0x3DE44, RecordPlace::LastBytes),
    R(0x107A88, RecordPlace::LastBytes),      R(0x3FF44, RecordPlace::LastBytes),
    R(0x3FFC8, RecordPlace::LastBytes),       R(0x143E44, RecordPlace::LastBytes),
    R(0x81F44, RecordPlace::LastBytes),       R(0x100CC4, RecordPlace::LastBytes),
    R(0x100C44, RecordPlace::LastBytes),      R(0x103E44, RecordPlace::LastBytes),
    R(0x104EC4, RecordPlace::LastBytes),      R(0x20BE44, RecordPlace::LastBytes),
    R(0x1354B4, RecordPlace::LastBytes),      R(0x194B, RecordPlace::SevenBeforeEnd),
    R(0x214B, RecordPlace::SevenBeforeEnd),   R(0x886B, RecordPlace::SevenBeforeEnd),
    R(0x19CCB, RecordPlace::SevenBeforeEnd),  R(0x203EB, RecordPlace::SevenBeforeEnd),
    R(0x2188B, RecordPlace::SevenBeforeEnd),  R(0x844B, RecordPlace::SevenBeforeEnd),
    R(0x1084B, RecordPlace::SevenBeforeEnd),  R(0x2104B, RecordPlace::SevenBeforeEnd),
};

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::uint32_t Unscramble(std::span<const std::uint8_t> in, std::uint8_t* out,
                         ScramblerSeeds seeds) {
  std::uint32_t key = seeds.key, sum = seeds.sum;
  for (std::size_t j = 0; j < in.size(); ++j) {
    // The scrambled byte is saved before out[j] is written, because Step still needs it when both
    // buffers are the same.
    std::uint8_t e = in[j];
    std::uint8_t d = static_cast<std::uint8_t>(e ^ (key & 0xFF));
    out[j] = d;
    Step(key, sum, d, e, static_cast<std::uint32_t>(j));
  }
  return sum;
}

std::uint32_t Scramble(std::span<const std::uint8_t> plain, std::uint8_t* out,
                       ScramblerSeeds seeds) {
  std::uint32_t key = seeds.key, sum = seeds.sum;
  for (std::size_t j = 0; j < plain.size(); ++j) {
    std::uint8_t d = plain[j];
    std::uint8_t e = static_cast<std::uint8_t>(d ^ (key & 0xFF));
    out[j] = e;
    Step(key, sum, d, e, static_cast<std::uint32_t>(j));
  }
  return sum;
}

std::optional<RawKindInfo> LookupRawKind(std::uint32_t length) {
  for (const auto& k : kRawKinds)
    if (k.length == length) return k;
  return std::nullopt;
}

std::span<const RawKindInfo> RawKinds() {
  return kRawKinds;
}

std::optional<std::uint32_t> RecordOffset(int imageKind, std::uint32_t length) {
  // 68 is the 64-byte record plus the 4 checksum bytes. A kind 1 length can be any value, so it is
  // checked before the subtraction can wrap; the raw kinds below are all long enough.
  if (imageKind == 1)
    return length >= 68 ? std::optional<std::uint32_t>(length - 68) : std::nullopt;
  if (imageKind == 2) return 64u;
  auto k = LookupRawKind(length);
  if (!k) return std::nullopt;
  switch (k->place) {
    case RecordPlace::FixedOffset:
      return k->offset;
    case RecordPlace::LastBytes:
      return length - 68;
    case RecordPlace::SevenBeforeEnd:
      // For L = 0x194B this gives 0x1900: the record ends at 0x1940 and 7 payload bytes follow, up
      // to 0x1947, where the checksum starts.
      return length - 75;
    case RecordPlace::LegacySearch:
      return length - 68;
  }
  return std::nullopt;
}

std::uint64_t MarkerScanStart(const std::string& path) {
  if (auto end = platform::ExecutableContentEnd(path)) return *end;
  platform::BinaryFile f;
  // A file that cannot be opened also ends up with a start of 0.
  if (f.Open(path) && f.Size() >= kDefaultMarkerScanStart) return kDefaultMarkerScanStart;
  return 0;
}

std::optional<BlockLocation> FindBlock(platform::BinaryFile& file, std::uint64_t scanStart,
                                       int index) {
  if (!file.Seek(scanStart)) return std::nullopt;
  const std::uint64_t size = file.Size();
  // Zero for the first pass, so that it begins exactly at scanStart.
  std::uint64_t skip = 0;
  BlockLocation loc;
  for (int n = 0; n < index; ++n) {
    // Skip the previous block's payload and checksum (L bytes after its
    // length field); a length that runs past the end finds nothing.
    if (skip > size - file.Position() || !file.Seek(file.Position() + skip)) return std::nullopt;
    // The window starts empty for each block, so bytes read before the skip cannot form part of a
    // marker.
    std::array<std::uint8_t, 16> window{};
    std::size_t filled = 0;
    std::uint32_t length = 0;
    do {
      std::uint8_t b;
      if (!file.ReadByte(b)) break;
      if (filled < 16) {
        window[filled++] = b;
      } else {
        // Once full, the window slides by one byte, so a marker is found at any alignment.
        std::memmove(window.data(), window.data() + 1, 15);
        window[15] = b;
      }
      if (filled == 16) {
        for (int kind = 0; kind < 3; ++kind) {
          const Marker& m = kMarkers[static_cast<std::size_t>(kind)];
          if (std::equal(m.begin(), m.end(), window.begin())) {
            std::uint8_t len[4];
            if (!file.Read(len, 4)) return std::nullopt;
            length = static_cast<std::uint32_t>(len[0]) |
                     (static_cast<std::uint32_t>(len[1]) << 8) |
                     (static_cast<std::uint32_t>(len[2]) << 16) |
                     (static_cast<std::uint32_t>(len[3]) << 24);
            loc.kind = kind;
            // This leaves the kind loop only. If the length read was zero, the outer loop goes on
            // scanning behind it.
            break;
          }
        }
      }
    } while (length == 0 && file.Position() + 8 < size);
    if (length == 0) return std::nullopt;
    loc.length = length;
    loc.payloadOffset = file.Position();
    // L covers payload and checksum. With a payload at 1000 and L = 104, the next pass starts at
    // 1104.
    skip = length;
  }
  return loc;
}

std::vector<std::uint8_t> BuildResource(std::span<const std::uint8_t> payload,
                                        ScramblerSeeds seeds) {
  std::vector<std::uint8_t> out(payload.size());
  std::uint32_t sum = Scramble(payload, out.data(), seeds);
  PutLe32(out, sum);
  return out;
}

std::vector<std::uint8_t> BuildBlock(int kind, std::span<const std::uint8_t> payload,
                                     ScramblerSeeds seeds) {
  // at() throws std::out_of_range for a kind outside 0 to 2; a negative kind becomes a huge index
  // and throws too.
  const Marker& m = kMarkers.at(static_cast<std::size_t>(kind));
  std::vector<std::uint8_t> out(m.begin(), m.end());
  // The stored length includes the checksum appended by BuildResource, which is what FindBlock
  // skips and LookupRawKind compares.
  PutLe32(out, static_cast<std::uint32_t>(payload.size() + 4));
  auto body = BuildResource(payload, seeds);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace isp::firmware
