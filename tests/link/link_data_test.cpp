/*
 * Checks how the link section of the product data is turned from hex text into a key, two 32-bit
 * values and a message, and how a malformed field is refused. Tests that need other values edit a
 * copy of the embedded document and load it again, so only the fields in question differ.
 */
#include "link/link_data.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace isp::link {
namespace {

using json = nlohmann::ordered_json;

// edit gets the link object by reference and changes it inside the parsed copy; the result is
// written out as text and read again.
ProductData WithLink(const std::function<void(json&)>& edit) {
  auto doc = json::parse(ProductData::Embedded().text());
  edit(doc["link"]);
  return ProductData::FromText(doc.dump(), "test.json");
}

TEST(LinkProductData, BuiltInSectionIsComplete) {
  LinkProductData d = LinkProductData::Load(ProductData::Embedded());
  EXPECT_NE(d.key, components::AesBlock{});
  EXPECT_FALSE(d.code109Message.empty());
}

// Key byte i has the value i, so a reversed order would fail. The lower-case f checks that both
// cases of digit are accepted.
TEST(LinkProductData, ReadsTheValuesMostSignificantFirst) {
  LinkProductData d = LinkProductData::Load(WithLink([](json& s) {
    s["key"] = "0x000102030405060708090A0B0C0D0E0f";
    s["scramble_addend"] = "0x89ABCDEF";
    s["agreement_state"] = "0x01234567";
    s["code109_message"] = "0x4142";
  }));
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(d.key[i], i);
  EXPECT_EQ(d.scrambleAddend, 0x89ABCDEFu);
  EXPECT_EQ(d.agreementState, 0x01234567u);
  EXPECT_EQ(d.code109Message, (std::vector<std::uint8_t>{0x41, 0x42}));
}

struct BadCase {
  const char* key;
  json value;  // null: the key is removed
};

TEST(LinkProductData, RejectsMalformedValuesWithoutQuotingThem) {
  const BadCase cases[] = {
      {"key", "0xAF3CAB52A9B5A811E004ACC6B30B02"},      // 15 bytes
      {"key", "0xAF3CAB52A9B5A811E004ACC6B30B02C7FF"},  // 17 bytes
      {"key", "AF3CAB52A9B5A811E004ACC6B30B02C7"},      // no 0x
      {"key", "0xAF3CAB52A9B5A811E004ACC6B30B02CG"},    // not hex
      {"key", nullptr},
      {"scramble_addend", "0x1234567"},
      {"scramble_addend", 12345},
      {"agreement_state", "0x123456789A"},
      {"code109_message", "0x"},
      {"code109_message", "0x123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    try {
      LinkProductData::Load(WithLink([&](json& s) {
        if (c.value.is_null())
          s.erase(c.key);
        else
          s[c.key] = c.value;
      }));
      // Reached only when Load did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const ProductDataError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(std::string("link.") + c.key), std::string::npos) << what;
      // Short values are not searched for: 0x without its prefix is empty text, which find reports
      // in every message. Dropping the prefix also catches digits quoted without it.
      if (c.value.is_string() && c.value.get<std::string>().size() >= 10) {
        EXPECT_EQ(what.find(c.value.get<std::string>().substr(2)), std::string::npos) << what;
      }
    }
  }
}

}  // namespace
}  // namespace isp::link
