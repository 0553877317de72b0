/*
 * Exercises the loading of product data from the built-in copy, from text, from a file, and
 * through the command line or the environment. The tests of bad keys take the built-in document as
 * a good base, damage one place and expect an error that names both the source and the key. The
 * environment test changes state of the whole process, so it removes its variable again at the
 * end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/product_data.hpp"

namespace isp {
namespace {

std::string EmbeddedText() {
  return ProductData::Embedded().text();
}

// Applies an edit to the built-in document and expects the loader to fail
// with a message naming the key.
void ExpectRejected(const std::function<void(nlohmann::ordered_json&)>& edit,
                    const std::string& key) {
  // Each call parses a fresh copy, so an edit cannot leak into the next case.
  auto doc = nlohmann::ordered_json::parse(EmbeddedText());
  edit(doc);
  try {
    ProductData::FromText(doc.dump(), "test.json");
    // FAIL returns from this helper only, so the caller still goes on to its next case.
    FAIL() << "accepted a document with a bad " << key;
  } catch (const ProductDataError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("test.json"), std::string::npos) << what;
    EXPECT_NE(what.find(key), std::string::npos) << what;
  }
}

TEST(ProductData, BuiltInCopyIsCompleteAndMatchesTheFile) {
  ProductData pd = ProductData::Embedded();
  EXPECT_EQ(pd.firmware().deviceNames.size(), 256u);
  // The table itself holds 1080 entries, since 1080 + 1 = 1081; the prototype is a field of its
  // own.
  EXPECT_EQ(pd.firmware().legacyTable.size() + 1, 1081u);
  EXPECT_EQ(pd.firmware().legacyTable.at(0x0000), 0x8201);
  EXPECT_EQ(pd.firmware().legacyTable.at(0x0022), 0x8620);
  EXPECT_EQ(pd.firmware().legacyTable.at(0xFF7C), 0x8958);
  EXPECT_EQ(pd.firmware().legacyPrototype, 0x9BBE);
  ProductData fromFile = ProductData::LoadFile(ISP_SOURCE_DIR "/data/product-data.json");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole documents.
  EXPECT_TRUE(fromFile.text() == pd.text())
      << "the built-in copy differs from data/product-data.json";
}

TEST(ProductData, NamesTheKeyOfEveryFault) {
  ExpectRejected([](auto& d) { d["container"].erase("key_seed"); }, "container.key_seed");
  // Digits without the 0x prefix are refused, and so are the nine hex digits of the next case,
  // which need more than 32 bits.
  ExpectRejected([](auto& d) { d["container"]["sum_seed"] = "12345"; }, "container.sum_seed");
  ExpectRejected([](auto& d) { d["container"]["sum_seed"] = "0x123456789"; }, "container.sum_seed");
  ExpectRejected([](auto& d) { d["catalog"]["device_names"]["x1"] = "A"; },
                 "catalog.device_names.x1");
  ExpectRejected([](auto& d) { d["catalog"]["device_names"]["5"] = 5; }, "catalog.device_names.5");
  // Entry 3 is no longer a pair of two values; the error gives its index, counted from zero.
  ExpectRejected([](auto& d) { d["legacy_table"]["entries"][3] = {"0x0001"}; },
                 "legacy_table.entries[3]");
  ExpectRejected([](auto& d) { d["legacy_table"]["entries"][0][1] = "0x800A"; },
                 "legacy_table.entries[0]");
  ExpectRejected([](auto& d) { d["families"]["captions"].erase("GsmModules"); },
                 "families.captions.GsmModules");
  ExpectRejected([](auto& d) { d["families"]["wireless_keypads"]["require_both"] = "yes"; },
                 "families.wireless_keypads.require_both");
}

TEST(ProductData, MalformedJsonNamesTheFile) {
  // A cut document, and a number too large for any number type (the JSON
  // parser reports that one as a range error, not as a syntax error).
  for (const char* text :
       {"{\"container\": ", "{\"a\": 8888888888888888.00000014e45717133}", "[1e400]"}) {
    SCOPED_TRACE(text);
    try {
      ProductData::FromText(text, "broken.json");
      FAIL();
    } catch (const ProductDataError& e) {
      EXPECT_NE(std::string(e.what()).find("broken.json"), std::string::npos);
    }
  }
}

TEST(ProductData, ResolveTakesTheOptionAndRemovesIt) {
  auto doc = nlohmann::ordered_json::parse(EmbeddedText());
  // A known seed ties the check on keySeed below to the content of this file.
  doc["container"]["key_seed"] = "0x01020304";
  std::string path = testing::TempDir() + "/pd_option.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Resolve reads it.
  std::ofstream(path) << doc.dump();

  // Resolve edits the list in place: the option and its path go, while 3 and AUTO stay in their
  // order.
  std::vector<std::string> args{"3", "--product-data", path, "AUTO"};
  ProductData pd = ProductData::Resolve(args);
  EXPECT_EQ(pd.firmware().keySeed, 0x01020304u);
  EXPECT_EQ(pd.source(), path);
  EXPECT_EQ(args, (std::vector<std::string>{"3", "AUTO"}));

  std::vector<std::string> args2{"--product-data=" + path};
  EXPECT_EQ(ProductData::Resolve(args2).source(), path);
  EXPECT_TRUE(args2.empty());

  // An option without its path is an error and does not fall back to another source.
  std::vector<std::string> missing{"--product-data"};
  EXPECT_THROW(ProductData::Resolve(missing), ProductDataError);
}

TEST(ProductData, ResolveFallsBackToTheEnvironment) {
  std::string path = testing::TempDir() + "/pd_env.json";
  std::ofstream(path) << EmbeddedText();
  ::setenv(ProductData::kEnvVar, path.c_str(), 1);
  std::vector<std::string> none;
  EXPECT_EQ(ProductData::Resolve(none).source(), path);
  ::setenv(ProductData::kEnvVar, "/nonexistent/pd.json", 1);
  // A variable that names an unreadable file is an error too; the built-in copy is used once the
  // variable is gone.
  EXPECT_THROW(ProductData::Resolve(none), ProductDataError);
  ::unsetenv(ProductData::kEnvVar);
  EXPECT_EQ(ProductData::Resolve(none).source(), "built-in product data");
}

TEST(ProductData, GenericAccessors) {
  ProductData pd = ProductData::Embedded();
  EXPECT_EQ(pd.Hex32("container.key_seed"), pd.firmware().keySeed);
  EXPECT_TRUE(pd.Has("families.captions"));
  EXPECT_FALSE(pd.Has("families.nothing"));
  EXPECT_EQ(pd.StringList("info.radio_models").size(), 2u);
  // Both a value of the wrong type, here an object, and a missing path throw.
  EXPECT_THROW(pd.String("container"), ProductDataError);
  EXPECT_THROW(pd.Integer("nothing.here"), ProductDataError);
  EXPECT_EQ(pd.Integer("format"), 1);
  // A whole number beyond the signed 64-bit range is refused, not wrapped.
  ProductData big = ProductData::FromText(
      R"({"format": 18446744073709551615, )" + pd.text().substr(pd.text().find("\"container\"")),
      "big.json");
  // 18446744073709551615 is 2^64 - 1, which fits an unsigned number only; the document loads, and
  // the error comes when the value is read as an integer.
  EXPECT_THROW(big.Integer("format"), ProductDataError);
}

}  // namespace
}  // namespace isp
