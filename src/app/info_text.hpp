// The text of the Info window: one line per image of the embedded set with
// the version labels aligned, and, for a radio-controller image, the table
// of the wireless-device images it carries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/product_data.hpp"

namespace isp::app {

// Product texts of the Info window.
struct InfoTexts {
  // Model names of the radio controllers; a first description that
  // contains one of them gets the sub-image table.
  std::vector<std::string> radioModels;
  // Wireless-device names by identifier (every identifier of the table).
  std::map<int, std::string> wirelessDeviceNames;

  // Reads and checks the "info" section; throws ProductDataError naming
  // the key when a name of the table is missing.
  static InfoTexts Load(const ProductData& productData);
};

// One entry of the wireless sub-image table: where it lies in the radio
// controller's payload and the identifier expected there.
struct SubImageEntry {
  std::uint32_t offset;
  std::uint8_t identifier;
};
inline constexpr std::size_t kSubImageCount = 24;
// The 24 entries in table order.
const std::vector<SubImageEntry>& SubImageTable();

// 1-based position of the version label " v" in a description; 0 when it
// has none.
std::size_t VersionLabelPos(std::string_view description);

struct InfoText {
  std::vector<std::string> lines;
  std::size_t longest = 0;  // length of the longest line
  std::string text;         // the lines separated by CR LF
};

// A byte of the loaded image's payload (zero beyond what was loaded).
using PayloadByte = std::function<std::uint8_t(std::size_t offset)>;

// The sub-image lines for label column m, sorted by their text with leading
// blanks ignored.
std::vector<std::string> SubImageLines(const PayloadByte& byteAt, std::size_t m,
                                       const InfoTexts& texts);

// The whole Info text for the set's descriptions (in set order).
InfoText BuildInfoText(const std::vector<std::string>& descriptions, const PayloadByte& byteAt,
                       const InfoTexts& texts);

}  // namespace isp::app
