// The container scan on an arbitrary executable: where the marker scan
// starts (the ELF parse), every block FindBlock finds, and Unscramble over
// each block's payload as far as the file holds it.
#include <cstdint>
#include <vector>

#include "common/product_data.hpp"
#include "firmware/container.hpp"
#include "fuzz_file.hpp"

using namespace isp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ProductData pd = ProductData::Embedded();
  const firmware::ScramblerSeeds seeds{pd.firmware().keySeed, pd.firmware().sumSeed};
  const std::string path = fuzz::WriteInputFile("isp_fuzz_container", data, size);

  const std::uint64_t elfStart = firmware::MarkerScanStart(path);
  if (elfStart > size && elfStart != firmware::kDefaultMarkerScanStart) __builtin_trap();

  platform::BinaryFile file;
  if (!file.Open(path)) return 0;
  // Scan from the ELF end and from the start (a short input has no room for
  // the default start).
  for (std::uint64_t start : {elfStart, std::uint64_t{0}}) {
    for (int index = 1; index <= 64; ++index) {
      auto block = firmware::FindBlock(file, start, index);
      if (!block) break;
      if (block->kind < 0 || block->kind > 2 || block->payloadOffset > size) __builtin_trap();
      // The payload as far as the file holds it (the length field may lie).
      std::uint64_t avail = size - block->payloadOffset;
      std::uint64_t n = block->length >= 4 ? block->length - 4u : 0;
      if (n > avail) n = avail;
      std::vector<std::uint8_t> in(data + block->payloadOffset, data + block->payloadOffset + n);
      std::vector<std::uint8_t> out(in.size());
      firmware::Unscramble(in, out.data(), seeds);
      // Scramble is Unscramble's inverse.
      std::vector<std::uint8_t> back(out.size());
      if (firmware::Scramble(out, back.data(), seeds) !=
              firmware::Unscramble(in, out.data(), seeds) ||
          back != in)
        __builtin_trap();
    }
  }
  return 0;
}
