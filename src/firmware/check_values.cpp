/*
 * Computes check values over blocks and whole images, and finds where the expected value of a
 * table block comes from. Addresses enter the calculation, so equal bytes at different addresses
 * give different block values.
 */
#include "firmware/check_values.hpp"

#include "common/wrap.hpp"

namespace isp::firmware {

ReadbackParams ReadbackParams::Load(const ProductData& data) {
  ReadbackParams p;
  p.blockSeed = data.Hex32("readback.block_seed");
  p.blockMultiplier = data.Hex32("readback.block_multiplier");
  p.imageSeed = data.Hex32("readback.image_seed");
  // Multiplying by an odd number is reversible modulo 2^32; an even one would lose a top bit with
  // every byte.
  if ((p.blockMultiplier & 1) == 0)
    throw ProductDataError(data.source() + ": key 'readback.block_multiplier': must be odd");
  return p;
}

std::uint32_t BlockCheckValue(const ReadbackParams& p, std::uint32_t address,
                              std::span<const std::uint8_t> block) {
  std::uint32_t v = p.blockSeed ^ address;
  for (std::uint8_t b : block) v = (v ^ b) * p.blockMultiplier;
  return v ^ (v >> 15);
}

void ImageCheck::Add(std::uint32_t address, std::span<const std::uint8_t> block) {
  // The rotation makes the result depend on block order.
  value_ = Rol32(value_) + BlockCheckValue(params_, address, block);
}

TableCheckSource TableCheckSourceOf(const ImageLayout& layout, std::uint32_t recordOffset,
                                    std::uint32_t block) {
  TableCheckSource src;
  src.tableOffset = TableEntryOffset(layout, block, recordOffset);
  const BlockTarget read = ReadTarget(layout, block);
  src.address = read.address;
  // Stays `block` unless only the next block's write target matches this read target.
  src.sourceBlock = block;
  // The second processor's blocks are written one block later than they
  // are read (raw kind 0x143E44).
  if (WriteTarget(layout, block) != read && WriteTarget(layout, block + 1) == read)
    src.sourceBlock = block + 1;
  return src;
}

std::uint32_t RollingValue(std::uint32_t address, std::span<const std::uint8_t> block) {
  std::uint32_t v = address;
  for (std::size_t k = 0; k < block.size(); ++k) {
    v += block[k];
    // Folds bits 7..14 onto bits 4..11: 0x80 becomes 0x90.
    v ^= (v & 0x7F80) >> 3;
    v += static_cast<std::uint32_t>(k % 7);
    v = Rol32(v);
  }
  return v;
}

}  // namespace isp::firmware
