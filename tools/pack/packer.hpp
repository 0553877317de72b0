// The packer: appends container blocks built from plain payloads to a copy
// of a program's executable, builds "Data" resources, and reads back what an
// executable carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/product_data.hpp"
#include "firmware/container.hpp"
#include "records.hpp"

namespace isp::pack {

struct BlockInput {
  int kind = 0;  // 0, 1 or 2
  std::vector<std::uint8_t> payload;
  std::string source;  // names the input in messages
};

// Throws PackError when the loader would reject the block: kind 0 with a
// length L (payload + 4) that is no raw kind, a payload over 10,420,420
// bytes, an unknown kind.
void CheckBlock(const BlockInput& block);

// Number of blocks appended to an executable (the marker scan from the
// program's own end, as the loader runs it).
int CountBlocks(const std::string& executable);

struct PackRequest {
  std::string input;   // the executable to copy
  std::string output;  // the file to write
  std::vector<BlockInput> blocks;
  bool inPlace = false;  // the output may be the input itself
};

// Writes a copy of the input with the blocks appended, with the input's
// permission bits (the run bit among them). The output is written to a
// temporary file beside it and renamed into place, so a failure leaves no
// half-written file. Throws PackError: input unreadable, output equal to the
// input without inPlace, a block the loader would reject, more than 20
// images in total.
void PackExecutable(const PackRequest& request, firmware::ScramblerSeeds seeds);

// A "Data" resource of a plain payload (scrambled payload and checksum);
// throws PackError when the payload is no raw kind.
std::vector<std::uint8_t> BuildResourceFile(const std::vector<std::uint8_t>& payload,
                                            firmware::ScramblerSeeds seeds);

// One appended block as the loader sees it.
struct BlockReport {
  int index = 0;
  int kind = 0;
  std::uint32_t length = 0;  // L
  std::uint64_t payloadOffset = 0;
  bool readable = false;  // the whole payload and checksum are in the file
  bool checksumOk = false;
  std::string rawKind;  // "0x8004", "none" (kind 1, 2) or "unknown"
  std::string fileId;   // readable part of the identification
  int idType = 1;
  std::uint16_t deviceCode = 0;
  std::uint8_t language = 255;
};
std::vector<BlockReport> InspectExecutable(const std::string& executable, const ProductData& data);

firmware::ScramblerSeeds SeedsOf(const ProductData& data);

std::vector<std::uint8_t> ReadWholeFile(const std::string& path);
// Writes bytes to path through a temporary file and a rename.
void WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace isp::pack
