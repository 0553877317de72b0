/*
 * Feeds argument lists to ParseOptions and checks the CliOptions that come back: dashed words
 * become flags or values, and the remaining words stay in params in the order given. Errors are
 * reported as data, either unknown with the offending option or badValue, so the tests read fields
 * and catch nothing. The usage text is checked by searching it for words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"

namespace isp::term {
namespace {

using Args = std::vector<std::string>;

TEST(Options, DashedOptionsLeaveTheParametersInTheirPlaces) {
  // The 5 follows --restart yet lands in params, because a plain flag must not consume the word
  // after it.
  const CliOptions o = ParseOptions({"--restart", "5", "--slow", "fullauto", "--json", "REG=W"});
  EXPECT_TRUE(o.restart);
  EXPECT_TRUE(o.slow);
  EXPECT_TRUE(o.json);
  EXPECT_FALSE(o.rs485);
  EXPECT_EQ(o.params, (Args{"5", "fullauto", "REG=W"}));
  EXPECT_FALSE(o.unknown);
}

TEST(Options, EveryPresetHasItsFlag) {
  const CliOptions o =
      ParseOptions({"--rs485", "--direct", "--manual", "--list", "--help", "--version"});
  EXPECT_TRUE(o.rs485 && o.direct && o.manual && o.list && o.help && o.version);
  EXPECT_FALSE(o.restart || o.slow || o.json);
  EXPECT_TRUE(o.params.empty());
}

TEST(Options, ParametersThatAreNotDashedOptionsStayParameters) {
  // A single dash, a negative number and "OVERWRITE" are parameters; after
  // "--" even a dashed word is one.
  const CliOptions o = ParseOptions({"-3", "-", "OVERWRITE", "--", "--slow", "AUTO"});
  // Six words go in and five come out: the bare "--" is dropped, and it only ends the option
  // parsing.
  EXPECT_EQ(o.params, (Args{"-3", "-", "OVERWRITE", "--slow", "AUTO"}));
  EXPECT_FALSE(o.slow);
}

TEST(Options, AnswersForUnattendedRunsTakeTheirValues) {
  const CliOptions o =
      ParseOptions({"--address=3", "--firmware", "139", "--usb=SIM41-2", "-h", "5"});
  // A value may be joined with "=" or be the next word, as 139 is here; -h takes none, so the 5
  // stays a parameter.
  EXPECT_EQ(o.address, 3);
  EXPECT_EQ(o.firmware, 139);
  EXPECT_EQ(o.usb, "SIM41-2");
  EXPECT_TRUE(o.help);
  EXPECT_EQ(o.params, (Args{"5"}));
  EXPECT_FALSE(o.badValue);
  EXPECT_EQ(ParseOptions({"--address=auto"}).address, 255);
  // Values that are not valid are refused with a message, not dropped.
  for (const Args& bad : {Args{"--address=2000"}, Args{"--firmware=0"}, Args{"--firmware=x1"},
                          Args{"--usb="}, Args{"--address"}}) {
    // The last case, --address at the end of the list, has no word left to take as its value.
    const CliOptions b = ParseOptions(bad);
    EXPECT_TRUE(b.badValue) << bad[0];
  }
  // After "--" they are parameters.
  EXPECT_EQ(ParseOptions({"--", "-h"}).params, (Args{"-h"}));
}

TEST(Options, AnUnknownOptionIsReported) {
  const CliOptions o = ParseOptions({"5", "--fast", "--slowly"});
  ASSERT_TRUE(o.unknown);
  // Only the first unknown option is kept. Neither one falls through to params, and --slowly is
  // not accepted as a longer --slow.
  EXPECT_EQ(*o.unknown, "--fast");
  EXPECT_EQ(o.params, (Args{"5"}));
}

TEST(Options, HelpNamesEveryOptionParameterAndExitCode) {
  const std::string help = UsageText();
  for (const char* word : {"--restart", "--slow",    "--rs485",     "--direct",
                           "--manual",  "--json",    "--list",      "--product-data",
                           "--help",    "--version", "PORT",        "MODE",
                           "AUTO",      "FULLAUTO",  "AUTODEFAULT", "FULLAUTODEFAULT",
                           "OVERWRITE", "REG=",      "SERIAL",      "NO_COLOR"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
  // The newline and the spaces around the digit tie the match to the start of a table row, so a
  // digit elsewhere in the help cannot satisfy it.
  for (int code = 0; code <= 6; ++code)
    EXPECT_NE(help.find("\n  " + std::to_string(code) + "   "), std::string::npos) << code;
}

}  // namespace
}  // namespace isp::term
