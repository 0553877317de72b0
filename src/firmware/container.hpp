// The firmware container: scrambled, checksummed blocks appended to the
// program's executable, the raw kinds recognised from a block's length, and
// the scan that finds block number n.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/executable.hpp"

namespace isp::firmware {

// Largest payload a block may carry, and the number of stored slots.
inline constexpr std::uint32_t kMaxPayload = 10'420'420;
inline constexpr int kSlotCount = 20;
// Start of the marker scan for a file that is not an ELF executable.
inline constexpr std::uint64_t kDefaultMarkerScanStart = 0x69E00;

using Marker = std::array<std::uint8_t, 16>;
// Markers of block kinds 0 (plain), 1 (trailing length) and 2 (multi-part).
extern const std::array<Marker, 3> kMarkers;

struct ScramblerSeeds {
  std::uint32_t key = 0;
  std::uint32_t sum = 0;
};

// De-scrambles `in` into `out` (same length; may be the same buffer) and
// returns the final checksum state, to be compared with the block's stored
// checksum.
std::uint32_t Unscramble(std::span<const std::uint8_t> in, std::uint8_t* out, ScramblerSeeds seeds);
// The packer's inverse: scrambles `plain` into `out` and returns the
// checksum to store after the payload.
std::uint32_t Scramble(std::span<const std::uint8_t> plain, std::uint8_t* out,
                       ScramblerSeeds seeds);

// Where a raw kind keeps its identification record.
enum class RecordPlace {
  FixedOffset,     // at `offset`
  LastBytes,       // the payload's last 64 bytes (L - 68)
  SevenBeforeEnd,  // 64 bytes ending 7 bytes before the payload's end (L - 75)
  LegacySearch,    // last 64 bytes, then the legacy checksum table
};

struct RawKindInfo {
  std::uint32_t length;  // the block's L
  RecordPlace place;
  std::uint32_t offset;  // for FixedOffset
};

// The raw kind of a kind-0 block or resource of length L; nullopt when L is
// not one of the known kinds.
std::optional<RawKindInfo> LookupRawKind(std::uint32_t length);
// Every known raw kind, in table order.
std::span<const RawKindInfo> RawKinds();

// Payload offset of the identification record: for a kind-0 block by its raw
// kind (not for the legacy search), kind 1 at L - 68, kind 2 at 64.
std::optional<std::uint32_t> RecordOffset(int imageKind, std::uint32_t length);

// Where the marker scan starts in an executable: after the program's own
// content (whose constant data hold the marker tables), i.e. the end of an
// ELF file's last section, segment or section header table; for any other
// file the fixed default (or 0 when the file is shorter than that).
std::uint64_t MarkerScanStart(const std::string& path);

struct BlockLocation {
  int kind = 0;              // 0, 1 or 2
  std::uint32_t length = 0;  // L
  std::uint64_t payloadOffset = 0;
};

// Finds block number `index` (from 1) by scanning from `scanStart`: after a
// block is found, the next scan starts `L` bytes after its length field. The
// file is left positioned at the block's first payload byte. nullopt when
// the block does not exist.
std::optional<BlockLocation> FindBlock(platform::BinaryFile& file, std::uint64_t scanStart,
                                       int index);

// Builds one whole container block (marker, length, scrambled payload,
// checksum) from a plain payload.
std::vector<std::uint8_t> BuildBlock(int kind, std::span<const std::uint8_t> payload,
                                     ScramblerSeeds seeds);
// Builds a resource block (scrambled payload and checksum, no marker).
std::vector<std::uint8_t> BuildResource(std::span<const std::uint8_t> payload,
                                        ScramblerSeeds seeds);

}  // namespace isp::firmware
