/*
 * Parses short argument lists and checks that --expander-server sets its flag and drops out of the
 * parameters, whose order is kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"

namespace isp::term {
namespace {

TEST(ExpanderServerOption, IsAPresetThatLeavesTheParametersInPlace) {
  const CliOptions o = ParseOptions({"3", "--expander-server", "FULLAUTO"});
  EXPECT_TRUE(o.expanderServer);
  // An option the parser does not know would leave its text here, as --expander does below.
  EXPECT_FALSE(o.unknown);
  EXPECT_EQ(o.params, (std::vector<std::string>{"3", "FULLAUTO"}));
  EXPECT_FALSE(ParseOptions({"3"}).expanderServer);
  // Only the whole word; after "--" it is a parameter.
  EXPECT_EQ(*ParseOptions({"--expander"}).unknown, "--expander");
  EXPECT_FALSE(ParseOptions({"--", "--expander-server"}).expanderServer);
  EXPECT_NE(std::string(UsageText()).find("--expander-server"), std::string::npos);
}

}  // namespace
}  // namespace isp::term
