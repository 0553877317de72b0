// isp-devsim's panel mode on its command line: the expander list, the
// options it needs and excludes, and where each expander's flash is dumped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devsim/options.hpp"

namespace isp::devsim {
namespace {

// Address and code are each read as decimal or 0x hex: 0x2BC gives 700 and 0xC3 gives 195. Address
// 3 appears twice and both entries are kept, and 1023 is accepted where the next test sees 1024
// refused.
TEST(ExpanderOptionsTest, TheListNamesAddressCodeAndState) {
  std::vector<ExpanderSpec> list;
  ASSERT_EQ(ParseExpanderList("3:195,0x2BC:196:boot,3:195:corrupt,1023:0xC3", list), "");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].address, 3);
  EXPECT_EQ(list[0].deviceCode, 195);
  EXPECT_FALSE(list[0].inBootLoader);
  EXPECT_FALSE(list[0].corruptsWrites);
  EXPECT_EQ(list[1].address, 700);
  EXPECT_EQ(list[1].deviceCode, 196);
  EXPECT_TRUE(list[1].inBootLoader);
  EXPECT_TRUE(list[2].corruptsWrites);
  EXPECT_EQ(list[3].address, 1023);
  EXPECT_EQ(list[3].deviceCode, 195);
}

TEST(ExpanderOptionsTest, BadListsAreRefusedAndLeaveTheListAlone) {
  // An empty entry is an error wherever it falls: the whole text, after a trailing comma, or
  // between two commas. A code of 0 is refused, and so is 70000, which does not fit 16 bits.
  const char* bad[] = {"",      "3",           "3:",         ":195",   "1024:195",
                       "3:0",   "3:70000",     "3:195:fast", "3:195,", "3:195,,4:195",
                       "x:195", "3:195:boot:1"};
  for (const char* text : bad) {
    // The entry already in the list shows that a refusal neither clears nor appends, even for
    // "3:195,", whose first entry is good.
    std::vector<ExpanderSpec> list{{9, 9, false, false}};
    EXPECT_NE(ParseExpanderList(text, list), "") << text;
    ASSERT_EQ(list.size(), 1u) << text;
    EXPECT_EQ(list[0].address, 9) << text;
  }
}

TEST(ExpanderOptionsTest, PanelModeNeedsAnImageAndExcludesTheSingleDeviceOutputs) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // part of the error text; empty: accepted
  };
  const std::vector<std::string> base = {"--device", "195",         "--link",
                                         "/tmp/x",   "--expanders", "3:195"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The last case has a bad list and also lacks --image; the list error is the one expected, so it
  // takes precedence.
  const Case cases[] = {
      {with({"--image", "f.bin", "--dump", "d"}), ""},
      {base, "--expanders needs --image"},
      {with({"--image", "f.bin", "--transcript", "t"}), "do not apply to --expanders"},
      {with({"--image", "f.bin", "--stats", "s"}), "do not apply to --expanders"},
      {{"--device", "195", "--usb", "/tmp/s", "--expanders", "3:195", "--image", "f"},
       "--expanders and --usb exclude each other"},
      {{"--device", "195", "--link", "/tmp/x", "--expanders", "3"}, "--expanders: '3' is not"},
  };
  for (const Case& c : cases) {
    const DevsimParse p = ParseDevsimArgs(c.args);
    // Searching for an empty text succeeds in any string, so an accepted case must compare the
    // error for equality or a real error would pass.
    if (*c.error == '\0')
      EXPECT_EQ(p.error, "");
    else
      EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
  }
  const DevsimParse good = ParseDevsimArgs(with({"--image", "f.bin"}));
  ASSERT_EQ(good.options.expanders.size(), 1u);
  EXPECT_EQ(good.options.expanders[0].address, 3);
}

TEST(ExpanderOptionsTest, EachExpanderIsDumpedToItsOwnFile) {
  const std::vector<ExpanderSpec> all = {{3, 195, false, false},
                                         {700, 196, false, false},
                                         {3, 195, false, false},
                                         {3, 195, false, false}};
  // The suffix is the address in decimal. From its second use on, an address also gets a running
  // number, so indexes 0, 2 and 3, all at address 3, give three different files.
  EXPECT_EQ(ExpanderDumpPath("out/flash", all, 0), "out/flash.3");
  EXPECT_EQ(ExpanderDumpPath("out/flash", all, 1), "out/flash.700");
  EXPECT_EQ(ExpanderDumpPath("out/flash", all, 2), "out/flash.3-2");
  EXPECT_EQ(ExpanderDumpPath("out/flash", all, 3), "out/flash.3-3");
}

}  // namespace
}  // namespace isp::devsim
