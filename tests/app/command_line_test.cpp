/*
 * Checks how the parameters become a CommandLine: a port number or device path first, then a mode
 * word, or the overwrite word in place of the port. One parameterised test compares the parsed
 * fields row by row, and the remaining tests cover the overwrite word and the limits of
 * ParseWholeNumber.
 */
#include <gtest/gtest.h>

#include "app/command_line.hpp"

namespace isp::app {
namespace {

struct Case {
  std::vector<std::string> params;
  bool portGiven;
  // This is 0 both without a port and for a device path, so portGiven has to be read first.
  std::int32_t port;
  std::string portName;
  bool unattended;
  bool fullAuto;
  bool autoDefaults;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// The quotes make an empty parameter or a leading blank visible in a failure.
void PrintTo(const Case& c, std::ostream* os) {
  *os << "params";
  for (const auto& p : c.params) *os << " \"" << p << "\"";
}

class CommandLineTable : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTable, ParsesPortAndModeWord) {
  const Case& c = GetParam();
  CommandLine cl = ParseCommandLine(c.params);
  EXPECT_EQ(cl.portGiven, c.portGiven);
  EXPECT_EQ(cl.port, c.port);
  EXPECT_EQ(cl.portName, c.portName);
  EXPECT_EQ(cl.unattended, c.unattended);
  EXPECT_EQ(cl.fullAuto, c.fullAuto);
  EXPECT_EQ(cl.autoDefaults, c.autoDefaults);
}

// 4294967299 is 2^32 + 3, so a parser that wrapped to 32 bits would take it for port 3. A first
// parameter that is no port also cancels the mode word: "0", "AUTO" stays attended.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTable,
    ::testing::Values(
        Case{{}, false, 0, "", false, false, false},
        Case{{"3"}, true, 3, "COM3", false, false, false},
        Case{{"3", "AUTO"}, true, 3, "COM3", true, false, false},
        Case{{"3", "FULLAUTO"}, true, 3, "COM3", true, true, false},
        Case{{"3", "AUTODEFAULT"}, true, 3, "COM3", true, false, true},
        Case{{"3", "FULLAUTODEFAULT"}, true, 3, "COM3", true, true, true},
        // Mode words are upper-cased and compared whole.
        Case{{"3", "fullauto"}, true, 3, "COM3", true, true, false},
        Case{{"3", "FullAutoDefault"}, true, 3, "COM3", true, true, true},
        Case{{"3", "FULLAUTO2"}, true, 3, "COM3", true, false, false},
        Case{{"3", "whatever"}, true, 3, "COM3", true, false, false},
        Case{{"3", ""}, true, 3, "COM3", true, false, false},
        // The port range is 1..256; anything else is interactive, mode word ignored.
        Case{{"1", "AUTO"}, true, 1, "COM1", true, false, false},
        Case{{"256", "AUTO"}, true, 256, "COM256", true, false, false},
        Case{{"0", "AUTO"}, false, 0, "", false, false, false},
        Case{{"257", "AUTO"}, false, 0, "", false, false, false},
        Case{{"-3", "FULLAUTO"}, false, 0, "", false, false, false},
        Case{{"3x", "AUTO"}, false, 0, "", false, false, false},
        Case{{"3.0"}, false, 0, "", false, false, false},
        Case{{" 3"}, false, 0, "", false, false, false},
        Case{{""}, false, 0, "", false, false, false},
        Case{{"4294967299", "AUTO"}, false, 0, "", false, false, false},
        Case{{"+7"}, true, 7, "COM7", false, false, false},
        Case{{"OVERWRITE", "AUTO"}, false, 0, "", false, false, false},
        // Device paths count as ports.
        Case{{"/dev/ttyUSB0"}, true, 0, "/dev/ttyUSB0", false, false, false},
        Case{{"/dev/pts/4", "fullautodefault"}, true, 0, "/dev/pts/4", true, true, true},
        Case{{"./port", "AUTO"}, true, 0, "./port", true, false, false},
        Case{{"COM3", "AUTO"}, false, 0, "", false, false, false}));

TEST(CommandLine, OverwriteWordInAnyCase) {
  EXPECT_TRUE(ParseCommandLine({"overwrite"}).overwrite);
  EXPECT_TRUE(ParseCommandLine({"OverWrite", "AUTO"}).overwrite);
  EXPECT_FALSE(ParseCommandLine({"OVERWRITE2"}).overwrite);
  // The word counts only in first place; behind a port it does not request overwriting.
  EXPECT_FALSE(ParseCommandLine({"3", "OVERWRITE"}).overwrite);
}

TEST(CommandLine, WholeNumbers) {
  EXPECT_EQ(ParseWholeNumber("2147483647"), 2147483647);
  // The magnitude 2147483648 does not fit a positive int32, so converting the digits first and
  // negating afterwards in 32 bits would fail here.
  EXPECT_EQ(ParseWholeNumber("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(ParseWholeNumber("2147483648"), std::nullopt);
  EXPECT_EQ(ParseWholeNumber("-"), std::nullopt);
  EXPECT_EQ(ParseWholeNumber("007"), 7);
  // This exceeds 64 bits as well, so a range check after a wider conversion is not enough; the
  // conversion itself must notice the overflow.
  EXPECT_EQ(ParseWholeNumber("99999999999999999999999"), std::nullopt);
}

}  // namespace
}  // namespace isp::app
