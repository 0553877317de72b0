/*
 * Checks the lookups that turn a device code into a name, a chip suffix and group memberships,
 * using the names built into the product data. CatalogName takes the code by reference and can
 * overwrite it, so the catalog tests pass a local copy and then inspect that too. The profile and
 * group tests need no catalog.
 */
#include <gtest/gtest.h>

#include "common/product_data.hpp"
#include "firmware/catalog.hpp"

namespace isp::firmware {
namespace {

Catalog Builtin() {
  return Catalog(ProductData::Embedded().firmware().deviceNames);
}

TEST(Catalog, UnknownCodesBecomeZero) {
  Catalog cat = Builtin();
  for (DevCode c : {DevCode{0}, DevCode{145}, DevCode{306}, DevCode{156}, DevCode{267}}) {
    DevCode code = c;
    CatalogEntry e = cat.CatalogName(code);
    EXPECT_EQ(e.name, "???") << c;
    EXPECT_EQ(code, 0) << c;
    EXPECT_EQ(e.suffix, "");
  }
  DevCode legacy24 = 254, legacy12 = 255;
  EXPECT_NE(cat.CatalogName(legacy24).name, "???");
  EXPECT_NE(cat.CatalogName(legacy12).name, "???");
  // A known code must survive the lookup unchanged, unlike the unknown ones above.
  EXPECT_EQ(legacy24, 254);
}

TEST(Catalog, ChipSuffixes) {
  Catalog cat = Builtin();
  struct Case {
    DevCode code;
    const char* suffix;
  } cases[] = {{19, " (W78E058B)"},         {36, " (W78E365)"},
               {61, " (W78E365)"},          {67, " (STM8S105/205/207)"},
               {89, " (STM8S103)"},         {93, " (STM8S105)"},
               {104, " (Nuvoton W78E058)"}, {20, ""}};
  for (const auto& c : cases) {
    DevCode code = c.code;
    EXPECT_EQ(cat.CatalogName(code).suffix, c.suffix) << c.code;
    EXPECT_EQ(code, c.code);
  }
}

TEST(Catalog, BuiltInNamesCarryTheHardwareRulesReadFor) {
  Catalog cat = Builtin();
  for (DevCode c : {27, 33, 40, 61}) {
    DevCode code = c;
    EXPECT_NE(cat.CatalogName(code).name.find("SIM300/SIM900"), std::string::npos) << c;
  }
  EXPECT_EQ(cat.names().size(), 256u);
}

TEST(Profile, FlagsFamiliesAndRs485Group) {
  DeviceProfile p;
  EXPECT_FALSE(p.Rs485Group());
  // Mark returns whether the code was present before the call, so the first 199 gives false and
  // the second true. Adding 193 then ends the RS-485 group although 199 was marked.
  EXPECT_FALSE(p.Mark(199));
  EXPECT_TRUE(p.Rs485Group());
  EXPECT_TRUE(p.Mark(199));  // was present
  p.Mark(193);
  EXPECT_FALSE(p.Rs485Group());
  EXPECT_FALSE(p.Mark(5));  // no flag: ignored
  EXPECT_FALSE(p.Present(5));
  int flagged = 0;
  for (unsigned c = 0; c < 512; ++c) flagged += DeviceProfile::HasFlag(static_cast<DevCode>(c));
  EXPECT_EQ(flagged, 87);
}

TEST(Groups, Membership) {
  // Each row pairs a member with a non-member, mostly its direct neighbour, to pin the group's
  // edges. 300 serves twice: inside RestartEntry, outside SetFamily.
  struct Case {
    Group g;
    DevCode in, out;
  } cases[] = {
      {Group::FloodGroup, 79, 80},
      {Group::InterleavedGroup, 149, 150},
      {Group::ChallengeExempt, 126, 127},
      {Group::SelfProgramming, 305, 306},
      {Group::SelfProgramming, 102, 101},
      {Group::NotVerified, 240, 239},
      {Group::NotVerified, 135, 136},
      {Group::RestartEntry, 300, 301},
      {Group::SetFamily, 294, 300},
      {Group::NoErase, 42, 41},
      // The RS-485 expander 199 is in both; reached on RS-232 (its mapped
      // code 30199) it is in neither.
      {Group::RestartEntry, 199, 30199},
      {Group::SetFamily, 199, 30199},
      {Group::CardAddressed, 227, 228},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(InGroup(c.g, c.in)) << static_cast<int>(c.g) << " " << c.in;
    EXPECT_FALSE(InGroup(c.g, c.out)) << static_cast<int>(c.g) << " " << c.out;
  }
}

}  // namespace
}  // namespace isp::firmware
