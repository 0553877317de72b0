#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"

namespace isp::term {
namespace {

using Args = std::vector<std::string>;

TEST(Options, DashedOptionsLeaveTheParametersInTheirPlaces) {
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
  EXPECT_EQ(o.params, (Args{"-3", "-", "OVERWRITE", "--slow", "AUTO"}));
  EXPECT_FALSE(o.slow);
}

TEST(Options, AnUnknownOptionIsReported) {
  const CliOptions o = ParseOptions({"5", "--fast", "--slowly"});
  ASSERT_TRUE(o.unknown);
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
  for (int code = 0; code <= 6; ++code)
    EXPECT_NE(help.find("\n  " + std::to_string(code) + "   "), std::string::npos) << code;
}

}  // namespace
}  // namespace isp::term
