/*
 * Builds the Info window's text from the image descriptions and from bytes read out of the loaded
 * payload. BuildInfoText finds the rightmost version label, pads the labelled lines to it and,
 * when the first description names a radio controller, appends the lines of SubImageLines aligned
 * to the same column. SubImageTable is the one list of offsets and identifiers behind both those
 * lines and the check for missing names in Load.
 */
#include "app/info_text.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace isp::app {

namespace {

constexpr std::uint32_t kFirstSubImage = 411'696;
constexpr std::uint32_t kSubImageStride = 28'704;
constexpr int kEvenlySpaced = 21;  // identifiers 0..20 at kFirstSubImage + stride * i

std::string_view WithoutLeadingBlanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::string PadLeft(std::string s, std::size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

}  // namespace

InfoTexts InfoTexts::Load(const ProductData& productData) {
  InfoTexts t;
  t.radioModels = productData.StringList("info.radio_models");
  for (const auto& [key, name] : productData.StringMap("info.wireless_device_names")) {
    std::size_t used = 0;
    int id = -1;
    try {
      // An empty or overflowing key throws and leaves id at -1, which is refused below. For "12x"
      // used is 2 against a size of 3, so trailing text is refused too.
      id = std::stoi(key, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != key.size() || id < 0 || id > 255)
      throw ProductDataError(productData.source() + ": key 'info.wireless_device_names." + key +
                             "': expected a decimal identifier 0..255");
    t.wirelessDeviceNames[id] = LimitText(name);
  }
  for (const SubImageEntry& e : SubImageTable()) {
    if (!t.wirelessDeviceNames.count(e.identifier))
      throw ProductDataError(productData.source() + ": key 'info.wireless_device_names." +
                             std::to_string(e.identifier) + "': missing");
  }
  return t;
}

const std::vector<SubImageEntry>& SubImageTable() {
  static const std::vector<SubImageEntry> table = [] {
    std::vector<SubImageEntry> t;
    for (int i = 0; i < kEvenlySpaced; ++i)
      t.push_back({kFirstSubImage + kSubImageStride * static_cast<std::uint32_t>(i),
                   static_cast<std::uint8_t>(i)});
    // Outside the even spacing: 411,696 + 28,704 * 21 would be 1,014,480, which is 32,768 less
    // than this offset.
    t.push_back({1'047'248, 21});
    t.push_back({320'496, 28});
    t.push_back({382'992, 38});
    return t;
  }();
  return table;
}

std::size_t VersionLabelPos(std::string_view description) {
  const auto pos = description.find(" v");
  return pos == std::string_view::npos ? 0 : pos + 1;
}

std::vector<std::string> SubImageLines(const PayloadByte& byteAt, std::size_t m,
                                       const InfoTexts& texts) {
  std::vector<std::string> lines;
  for (const SubImageEntry& e : SubImageTable()) {
    auto at = [&](std::uint32_t k) { return byteAt(e.offset + k); };
    std::string name = "???";
    if (at(0) == e.identifier) {
      auto it = texts.wirelessDeviceNames.find(e.identifier);
      if (it != texts.wirelessDeviceNames.end()) name = it->second;
    }
    // m counts the blank before the label, so the name and its blank fill m characters: with m =
    // 6, "AB" gets three blanks in front and "v" is the seventh character. A longer name is not
    // cut and pushes its own label to the right.
    std::string line = PadLeft(name + " ", m) + "v" + NumStr(at(1), 0) + "." + HexStr(at(2), 2) +
                       " " + HexStr(at(3), 2) + HexStr(at(4), 2) + "-" + HexStr(at(5), 2) + "-" +
                       HexStr(at(6), 2);
    lines.push_back(LimitText(line));
  }
  // Neighbour swaps until none is needed leave equal keys in their order.
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    // The names are right-aligned, so comparing the padding as well would put the shortest names
    // first.
    return WithoutLeadingBlanks(a) < WithoutLeadingBlanks(b);
  });
  return lines;
}

InfoText BuildInfoText(const std::vector<std::string>& descriptions, const PayloadByte& byteAt,
                       const InfoTexts& texts) {
  std::size_t m = 0;
  for (const auto& d : descriptions) m = std::max(m, VersionLabelPos(d));

  InfoText out;
  for (const auto& d : descriptions) {
    const std::size_t pos = VersionLabelPos(d);
    if (pos == 0) {
      out.lines.push_back(d);
    } else {
      // The text before " v" padded so that " v" starts at column m.
      std::string before = d.substr(0, pos - 1);
      // This only ever lengthens the text, because m is the largest label position. With labels at
      // 3 and 5, m is 5 and a two-character text grows to 4.
      before.resize(m - 1, ' ');
      out.lines.push_back(LimitText(before + d.substr(pos - 1)));
    }
  }

  if (!descriptions.empty()) {
    const std::string& first = descriptions.front();
    // Empty model names are skipped because find would match them in every description.
    const bool radio = std::any_of(
        texts.radioModels.begin(), texts.radioModels.end(), [&](const std::string& model) {
          return !model.empty() && first.find(model) != std::string::npos;
        });
    if (radio) {
      out.lines.emplace_back();
      for (auto& line : SubImageLines(byteAt, m, texts)) out.lines.push_back(std::move(line));
    }
  }

  for (std::size_t i = 0; i < out.lines.size(); ++i) {
    if (i > 0) out.text += "\r\n";
    out.text += out.lines[i];
    out.longest = std::max(out.longest, out.lines[i].size());
  }
  return out;
}

}  // namespace isp::app
