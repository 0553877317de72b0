// Memory layout of the image kinds as the read-back comparison and the
// programming cycle see it: which 128-byte blocks are compared, verified and
// written, at which device address and on which processor each block lies,
// where the image keeps the expected check value of a block, and the part
// headers of multi-part images. One table shared by the packer (which writes
// the check values into demo images), the read-back comparison, the
// programming cycle and the device simulator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "firmware/catalog.hpp"

namespace isp::firmware {

inline constexpr std::uint32_t kBlockSize = 128;

// Byte order of the address field after a read or write command letter.
enum class AddressForm {
  High3,  // A2, A1, A0
  Low3,   // A0, A1, A2
  Low2,   // A0, A1
};

// Where the expected answer of a block query comes from.
enum class CheckSource {
  Table,         // a 32-bit little-endian value per block in the image
  ChecksumPair,  // the frame checksum pair over the block (first two answer bytes)
  Rolling,       // the rolling value over the block and its address
};

// The microcontroller line of a kind, where it changes the boot loader's
// commands (the STM8 kinds have their own option bytes and finish command).
enum class Mcu {
  Other,
  Stm8S,
  Stm8L,
};

struct ImageLayout {
  std::uint32_t rawKind;  // the block length L; 0 for "other plain images"
  std::uint32_t compareBlocks;
  std::uint32_t verifyBlocks;
  std::uint32_t firstBlock;  // first block compared and written
  std::uint32_t endBlock;    // written blocks end before this one
  std::uint32_t blankStep;   // blank-check progress per "."
  AddressForm form;
  std::uint32_t base;  // device address of block 0 (block i: base + i * 128)
  // From block `secondFrom` on (0 = never) block i lies at
  // secondBase + (i - secondFrom) * 128 on the same processor.
  std::uint32_t secondFrom;
  std::uint32_t secondBase;
  CheckSource check;
  std::uint32_t tableOffset;  // for CheckSource::Table
  // Blocks on the second processor (route 1, addresses from 0): read back
  // from `readProcessor2From`, written from `writeProcessor2From` (0 = none).
  std::uint32_t readProcessor2From;
  std::uint32_t writeProcessor2From;
  // Blocks the comparison (not the verification) skips: [skipFrom, skipTo).
  std::uint32_t compareSkipFrom;
  std::uint32_t compareSkipTo;
  // How long the boot loader may take to acknowledge the erase command.
  std::uint32_t eraseWaitMs = 1200;
  Mcu mcu = Mcu::Other;
};

inline bool IsStm8(const ImageLayout& layout) {
  return layout.mcu != Mcu::Other;
}

// Every row of the table, the "other plain images" row last.
std::span<const ImageLayout> ImageLayouts();
// The row of a raw kind; the "other plain images" row for any other length.
const ImageLayout& LayoutOf(std::uint32_t rawKind);
// Whether rawKind has a row of its own.
bool HasOwnLayout(std::uint32_t rawKind);

// Devices that start every read-back and write at this block.
inline constexpr std::uint32_t kLateStartBlock = 24;
bool StartsLate(DevCode device);
// The first block for a device: block 24 for the late starters, else the
// kind's first block.
std::uint32_t FirstBlockFor(const ImageLayout& layout, DevCode device);
// Blocks the comparison goes through (compare or verify mode).
std::uint32_t BlocksCompared(const ImageLayout& layout, bool verifyMode);

struct BlockTarget {
  std::uint8_t route = 0;  // 0 first processor, 1 second
  std::uint32_t address = 0;

  friend bool operator==(const BlockTarget&, const BlockTarget&) = default;
  friend auto operator<=>(const BlockTarget&, const BlockTarget&) = default;
};

// Where the read-back query of block i goes.
BlockTarget ReadTarget(const ImageLayout& layout, std::uint32_t block);
// Where the programming cycle writes block i.
BlockTarget WriteTarget(const ImageLayout& layout, std::uint32_t block);
// The address bytes of a command in the given form.
std::vector<std::uint8_t> AddressField(AddressForm form, std::uint32_t address);

// Image offset of block i's check value, when the kind keeps a table and the
// value lies inside the image's check area (before the identification
// record at `recordOffset`); nullopt otherwise.
std::optional<std::uint32_t> TableEntryOffset(const ImageLayout& layout, std::uint32_t block,
                                              std::uint32_t recordOffset);

// Images of kind 1: blocks 0 .. (L - 72) / 128 are written; the whole-image
// answer is expected in the four bytes at L - 72 (most significant first).
std::uint32_t Kind1EndBlock(std::uint32_t length);
inline std::uint32_t Kind1CheckOffset(std::uint32_t length) {
  return length - 72;
}

// The 128-byte header of part p of a multi-part image (image offset p * 128),
// numbers little-endian.
struct PartHeader {
  std::uint32_t dataOffset = 0;  // offset 0: image offset of the part's block 0 (layouts 0, 2)
  std::uint32_t endBlock = 0;    // offset 4: blocks of the part (layouts 0, 2)
  std::uint32_t imageCheck = 0;  // offset 8: expected answer of the whole-part query
  std::vector<std::uint8_t> eraseList;  // offset 12: count, 13..: erase list (layout 0)
};
inline constexpr std::size_t kPartHeaderSize = 128;
inline constexpr std::size_t kPartRecordOffset = 64;  // the part's identification record
inline constexpr std::size_t kPartLayoutByte = 63;    // image byte 63: the layout of all parts
inline constexpr std::size_t kMaxEraseList = 50;      // bytes 13..62

// Reads part p's header; nullopt when it does not lie inside the image or
// its erase list runs past the header.
std::optional<PartHeader> ReadPartHeader(std::span<const std::uint8_t> image, std::uint32_t part);
// Whether every part header of a multi-part image (kind 2) fits the
// payload: the headers themselves, each part's erase list, and the blocks
// the parts are written from (layouts 0 and 2: data offset plus the part's
// blocks; layout 1: the last part's end; any other layout: 256 blocks),
// with the data after the headers. An image that fails is damaged and must
// be refused before any device is touched.
bool PartHeadersFit(std::span<const std::uint8_t> image);
// Writes part p's header fields (bytes 0..62 of the header; the layout byte
// and the record are left as they are); false when the header does not lie
// inside the image or the erase list is longer than 50 bytes.
bool WritePartHeader(std::span<std::uint8_t> image, std::uint32_t part, const PartHeader& header);

}  // namespace isp::firmware
