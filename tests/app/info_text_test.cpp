// The Info text: aligned version labels and the wireless sub-image table.
#include <gtest/gtest.h>

#include <map>

#include "app/info_text.hpp"

namespace isp::app {
namespace {

InfoTexts Texts() {
  // Static, so the product data is loaded once; callers get copies.
  static const InfoTexts t = InfoTexts::Load(ProductData::Embedded());
  return t;
}

PayloadByte Bytes(const std::map<std::size_t, std::uint8_t>& bytes) {
  // The map is captured by value because callers pass temporaries that are gone before the reader
  // is used. Offsets not listed read as 0.
  return [bytes](std::size_t offset) {
    auto it = bytes.find(offset);
    return it == bytes.end() ? std::uint8_t{0} : it->second;
  };
}

TEST(InfoText, VersionLabelsAlignAtTheLatestColumn) {
  const std::vector<std::string> d = {"Keypad D001 v1.00 2024-01-15", "Receiver long name v2.10 x",
                                      "No label here", "Ab v3.02"};
  // The second line has the latest label, its "v" at index 19. "Keypad D001" has 11 characters, so
  // 8 blanks follow it instead of one, and "Ab" gets 17.
  InfoText t = BuildInfoText(d, Bytes({}), Texts());
  ASSERT_EQ(t.lines.size(), 4u);
  EXPECT_EQ(t.lines[0], "Keypad D001        v1.00 2024-01-15");
  EXPECT_EQ(t.lines[1], "Receiver long name v2.10 x");
  EXPECT_EQ(t.lines[2], "No label here");
  EXPECT_EQ(t.lines[3], "Ab                 v3.02");
  // The length counts after padding: the first line grows from 28 to 35 characters.
  EXPECT_EQ(t.longest, t.lines[0].size());
  EXPECT_EQ(t.text, t.lines[0] + "\r\n" + t.lines[1] + "\r\n" + t.lines[2] + "\r\n" + t.lines[3]);
}

TEST(InfoText, PositionOfTheLabel) {
  // A label is a blank followed by "v". The result is the blank's position counted from 1, which
  // equals the index of the "v" counted from 0; 0 means there is no label, as for "v1" without a
  // blank.
  EXPECT_EQ(VersionLabelPos("A v1"), 2u);
  EXPECT_EQ(VersionLabelPos("v1"), 0u);
  EXPECT_EQ(VersionLabelPos("A vx B v1"), 2u);  // the first one
}

TEST(InfoText, SubImageTablePlaces) {
  const auto& t = SubImageTable();
  ASSERT_EQ(t.size(), kSubImageCount);
  EXPECT_EQ(t[0].offset, 411'696u);
  // Entry 20 lies at 985,776. Entry 21 breaks the even spacing, which would put it at 1,014,480,
  // and for entries 22 and 23 the identifier differs from the index.
  EXPECT_EQ(t[20].offset, 411'696u + 28'704u * 20);
  EXPECT_EQ(t[20].identifier, 20);
  EXPECT_EQ(t[21].offset, 1'047'248u);
  EXPECT_EQ(t[21].identifier, 21);
  EXPECT_EQ(t[22].offset, 320'496u);
  EXPECT_EQ(t[22].identifier, 28);
  EXPECT_EQ(t[23].offset, 382'992u);
  EXPECT_EQ(t[23].identifier, 38);
}

// A radio controller's payload: every sub-image present, with its identifier,
// version i.(i+1) and a BCD date 2023-mm-dd.
std::map<std::size_t, std::uint8_t> RadioPayload() {
  std::map<std::size_t, std::uint8_t> b;
  for (const auto& e : SubImageTable()) {
    b[e.offset] = e.identifier;
    // The first version number is the identifier's last digit and the second is the fixed byte
    // 0x0A, printed in hexadecimal: identifier 28 shows as v8.0A.
    b[e.offset + 1] = static_cast<std::uint8_t>(e.identifier % 10);
    b[e.offset + 2] = 0x0A;
    b[e.offset + 3] = 0x20;
    b[e.offset + 4] = 0x23;
    b[e.offset + 5] = 0x11;
    b[e.offset + 6] = 0x30;
  }
  return b;
}

TEST(InfoText, RadioControllerGetsTheSubImageTable) {
  const InfoTexts texts = Texts();
  ASSERT_FALSE(texts.radioModels.empty());
  const std::string first = "Radio controller module " + texts.radioModels[0] + " v1.00 2024-01-15";
  auto bytes = RadioPayload();
  bytes[SubImageTable()[5].offset] = 99;  // a wrong identifier
  InfoText t = BuildInfoText({first, "Other v2.00"}, Bytes(bytes), texts);
  // Two descriptions, one empty line, then one line per sub-image.
  ASSERT_EQ(t.lines.size(), 2u + 1u + kSubImageCount);
  EXPECT_EQ(t.lines[2], "");
  const std::size_t m = VersionLabelPos(first);

  std::vector<std::string> table(t.lines.begin() + 3, t.lines.end());
  // Every line has its "v" right after column m.
  for (const auto& l : table) EXPECT_EQ(l.find(" v") + 1, m) << l;
  // Sorted by the text after the leading blanks.
  for (std::size_t i = 1; i < table.size(); ++i) {
    // The names are padded on the left, so comparing whole lines would sort by the number of
    // blanks.
    auto key = [](const std::string& s) { return s.substr(s.find_first_not_of(' ')); };
    EXPECT_LE(key(table[i - 1]), key(table[i]));
  }
  const std::string name28 = texts.wirelessDeviceNames.at(28);
  // Blanks, name and one more blank must fill m characters. The sizes are unsigned, so without the
  // check a name too long for the column would wrap to a huge count.
  std::string expected28(m > name28.size() + 1 ? m - name28.size() - 1 : 0, ' ');
  expected28 += name28 + " v8.0A 2023-11-30";
  EXPECT_NE(std::find(table.begin(), table.end(), expected28), table.end()) << expected28;
  // The entry whose identifier is wrong is shown as "???".
  int unknown = 0;
  for (const auto& l : table)
    if (l.find("??? v5.0A") != std::string::npos) ++unknown;
  EXPECT_EQ(unknown, 1);
  std::size_t longest = 0;
  for (const auto& l : t.lines) longest = std::max(longest, l.size());
  EXPECT_EQ(t.longest, longest);
}

TEST(InfoText, NoTableForOtherImages) {
  InfoText t = BuildInfoText({"Keypad v1.00", "Other v2.00"}, Bytes(RadioPayload()), Texts());
  EXPECT_EQ(t.lines.size(), 2u);
  // Only the first description decides.
  const std::string radio = "X " + Texts().radioModels[1] + " v1.00";
  EXPECT_EQ(BuildInfoText({"Keypad v1.00", radio}, Bytes(RadioPayload()), Texts()).lines.size(),
            2u);
  EXPECT_EQ(BuildInfoText({radio}, Bytes(RadioPayload()), Texts()).lines.size(), 1u + 1u + 24u);
  EXPECT_TRUE(BuildInfoText({}, Bytes({}), Texts()).lines.empty());
}

TEST(InfoText, MissingWirelessNameIsAProductDataError) {
  const ProductData pd = ProductData::Embedded();
  std::string text = pd.text();
  const auto section = text.find("\"wireless_device_names\"");
  ASSERT_NE(section, std::string::npos);
  // The search starts at the section, so a "38" earlier in the text is not hit.
  const auto key = text.find("\"38\"", section);
  ASSERT_NE(key, std::string::npos);
  // Renaming the key keeps the JSON well-formed, so FromText still succeeds and the error has to
  // come from InfoTexts::Load.
  text.replace(key, 4, "\"39\"");
  const ProductData broken = ProductData::FromText(text, "broken.json");
  try {
    InfoTexts::Load(broken);
    // Reached only if Load returns normally; without it a missing error would pass unnoticed.
    FAIL() << "no error";
  } catch (const ProductDataError& e) {
    EXPECT_NE(std::string(e.what()).find("info.wireless_device_names.38"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace isp::app
