// Demo firmware payloads: deterministic pseudo-random code with a valid
// identification record where the loader looks for it, and the check values
// that the read-back comparison expects (the per-block table of the sized
// kinds, the whole-image value of kinds 1 and 2).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/check_values.hpp"
#include "records.hpp"

namespace isp::pack {

struct DemoSpec {
  int kind = 0;               // 0, 1 or 2
  std::uint32_t rawKind = 0;  // kind 0: the block length L, one of the raw kinds
  // Kind 1: bytes of code; kind 2: bytes of code per part. A multiple of 128.
  std::uint32_t codeLength = 0;
  std::uint32_t parts = 2;  // kind 2: number of parts
  int format = 3;
  RecordFields record;
  std::uint32_t seed = 1;
};

struct DemoImage {
  std::vector<std::uint8_t> payload;
  std::uint32_t recordOffset = 0;
  // Remarks for the user (check values with no room in the image).
  std::vector<std::string> notes;
};

// Kind 2 demo images: each part header holds the part's data offset (its
// data follow the headers, part after part), its block count, its
// whole-part value, an erase list of one sector number per started 16 KiB,
// the layout byte 0 (image byte 63) and the part's identification record
// (the same record in every part).
inline constexpr std::uint32_t kDemoSectorSize = 16384;

// Throws PackError for a spec the loader could not take.
DemoImage BuildDemoImage(const DemoSpec& spec, const firmware::ReadbackParams& params);

// The 32-bit generator of the demo code bytes (xorshift32 over a mixed seed):
// the same bytes for the same seed on every platform.
class DemoRandom {
 public:
  explicit DemoRandom(std::uint32_t seed);
  std::uint8_t Byte();

 private:
  std::uint32_t state_;
};

}  // namespace isp::pack
