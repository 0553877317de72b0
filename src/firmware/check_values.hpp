// The check values a boot loader answers to read-back queries, computed the
// way the device computes them: the per-block value of the table kinds and
// the whole-image value of images of kinds 1 and 2 (both seeded by product
// data, section "readback"), and the fixed rolling value of the smallest
// STM8 kind. The packer writes them into images, the read-back comparison
// compares against them, the device simulator answers with them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/product_data.hpp"
#include "firmware/image_layout.hpp"

namespace isp::firmware {

struct ReadbackParams {
  std::uint32_t blockSeed = 0;
  std::uint32_t blockMultiplier = 1;  // odd
  std::uint32_t imageSeed = 0;

  // Section "readback" of product data; throws ProductDataError naming the
  // key when a value is missing, malformed, or the multiplier is even.
  static ReadbackParams Load(const ProductData& data);
};

// Check value of one 128-byte block at a device address (table kinds):
//   v = blockSeed XOR address
//   for each byte b: v = (v XOR b) * blockMultiplier   (mod 2^32)
//   v = v XOR (v >> 15)
std::uint32_t BlockCheckValue(const ReadbackParams& p, std::uint32_t address,
                              std::span<const std::uint8_t> block);

// Whole-image value (the "I" query of kinds 1 and 2): over the blocks the
// device holds, in block order,
//   v = imageSeed; for each block: v = Rol32(v) + BlockCheckValue(address, block)
class ImageCheck {
 public:
  explicit ImageCheck(const ReadbackParams& p) : params_(p), value_(p.imageSeed) {}
  void Add(std::uint32_t address, std::span<const std::uint8_t> block);
  std::uint32_t value() const { return value_; }

 private:
  ReadbackParams params_;
  std::uint32_t value_;
};

// Where the read-back comparison takes the expected value of block `block`
// of a table kind from. The image's table where it holds the block's entry
// before the identification record at `recordOffset`. Three kinds verify
// (0x100C44, 0x1354B4) or compare (0x107A88) more blocks than their tables
// can hold; for those blocks the value is computed with BlockCheckValue at
// the block's read address over the image block that the programming cycle
// writes there, which is what a device holding the image answers.
struct TableCheckSource {
  std::optional<std::uint32_t> tableOffset;  // image offset of the entry
  std::uint32_t address = 0;                 // the read query's address
  std::uint32_t sourceBlock = 0;             // the block written to that address
};
TableCheckSource TableCheckSourceOf(const ImageLayout& layout, std::uint32_t recordOffset,
                                    std::uint32_t block);

// The rolling value of the image kind 0x194B over a block and its device
// address (a fixed function of the boot loader).
std::uint32_t RollingValue(std::uint32_t address, std::span<const std::uint8_t> block);

}  // namespace isp::firmware
