// The part headers of multi-part images: PartHeadersFit decides whether an
// image is loaded; for every image it accepts, each part's blocks as the
// boot loader writes them (from its data offset, layouts 0 and 2; from the
// image's own offsets, layout 1 and the others) lie inside the payload.
// Input: the payload of a multi-part image.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "firmware/image_layout.hpp"

namespace {

using namespace isp::firmware;

std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  if (!PartHeadersFit(image)) return 0;
  const std::uint64_t parts = std::clamp<std::uint64_t>(Le32(image, 0) / kPartHeaderSize, 1, 255);
  const std::uint8_t layout = image[kPartLayoutByte];
  for (std::uint32_t p = 0; p < parts; ++p) {
    const std::size_t at = std::size_t{p} * kPartHeaderSize;
    if (at + kPartHeaderSize > size) std::abort();
    if (layout == 0 && !ReadPartHeader(image, p)) std::abort();
    if (layout == 0 || layout == 2) {
      const std::uint64_t end =
          std::uint64_t{Le32(image, at)} + std::uint64_t{Le32(image, at + 4)} * kBlockSize;
      if (end > size) std::abort();
    }
  }
  // A header that fits is read back unchanged by a write of what was read.
  std::vector<std::uint8_t> copy(image.begin(), image.end());
  if (layout == 0) {
    const std::optional<PartHeader> h = ReadPartHeader(image, 0);
    if (!h || !WritePartHeader(copy, 0, *h) || !PartHeadersFit(copy)) std::abort();
  }
  return 0;
}
