// The whole enumeration of the embedded set (FirmwareImages::ReadFiles) and
// a load by device code, on an executable made of the fuzz input.
//
// Input: a mode byte, then
//   mode bit 0 clear: the executable's bytes as they stand;
//   mode bit 0 set:   chunks [kind][length selector][size][bytes...], each
//                     wrapped into a correctly scrambled and checksummed
//                     block, so that the fuzzer reaches the identification
//                     behind the checksum.
// Bit 1 answers the device choice (the entry given by the next byte).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/product_data.hpp"
#include "firmware/container.hpp"
#include "firmware/images.hpp"
#include "fuzz_file.hpp"
#include "platform/scripted_ui.hpp"

using namespace isp;

namespace {

class NullView : public firmware::FirmwareView {
 public:
  void VersionLineChanged(const std::string&) override {}
  void ShowInfoButton() override {}
};

// Blocks built from the chunks: a length from the raw kinds (kind 0) or a
// small length (kinds 1 and 2); the chunk's bytes lead the payload, a
// repeating pattern fills the rest.
std::vector<std::uint8_t> BuildBlocks(const std::uint8_t* p, std::size_t n,
                                      firmware::ScramblerSeeds seeds) {
  std::vector<std::uint8_t> exe(16, 'x');
  // Only the smaller raw kinds, to keep each run fast.
  static const std::vector<std::uint32_t> small = [] {
    std::vector<std::uint32_t> out;
    for (const auto& k : firmware::RawKinds())
      if (k.length <= 0x20000) out.push_back(k.length);
    return out;
  }();
  std::size_t blocks = 0;
  while (n >= 4 && blocks < 24) {
    int kind = p[0] % 3;
    std::uint32_t length = 0;
    if (kind == 0) {
      length = small[p[1] % small.size()];
    } else {
      length = 4 + static_cast<std::uint32_t>(p[1]) * 4;
    }
    std::size_t take = std::min<std::size_t>(p[2] | (p[3] << 8), n - 4);
    std::vector<std::uint8_t> payload(length - 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = i < take ? p[4 + i] : static_cast<std::uint8_t>(i * 7 + 3);
    auto block = firmware::BuildBlock(kind, payload, seeds);
    exe.insert(exe.end(), block.begin(), block.end());
    p += 4 + take;
    n -= 4 + take;
    ++blocks;
  }
  return exe;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ProductData pd = ProductData::Embedded();
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t choice = data[1];
  std::vector<std::uint8_t> exe;
  if (mode & 1)
    exe = BuildBlocks(data + 2, size - 2, {pd.firmware().keySeed, pd.firmware().sumSeed});
  else
    exe.assign(data + 2, data + size);
  const std::string path = fuzz::WriteInputFile("isp_fuzz_images", exe.data(), exe.size());

  platform::ScriptedUiPort ui;
  for (int i = 0; i < 30 && (mode & 2); ++i)
    ui.QueueChoice({true, static_cast<std::size_t>(choice)});
  NullView view;
  platform::ResourceStore resources;
  firmware::FirmwareImages images(pd, ui, view, resources,
                                  firmware::FirmwareConfig{path, 0, (mode & 4) ? "OVERWRITE" : ""});
  images.ReadFiles();
  if (images.SetList.size() != images.SetImages.size()) __builtin_trap();
  // A load by the default device and by the first listed image's code.
  images.OpenFile("", 0, 0);
  if (!images.SetImages.empty()) images.OpenFile("", 0, images.SetImages.front().imageDeviceCode);
  (void)images.payload();
  return 0;
}
