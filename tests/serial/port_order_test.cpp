// Order and captions of the port list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/serial_port.hpp"

namespace isp::components {
namespace {

using Names = std::vector<std::string>;

// Checks the text of the port list against tables of cases. SortPortNames sorts names in place,
// AcceleratorCaptions turns an ordered list into captions with an ampersand before the shortcut
// digit, and PermissionMessage is searched for the parts a user needs. The cases share no state,
// and a failed one prints its label.
struct SortCase {
  const char* what;
  Names input;
  Names expected;
};

// A trailing number counts only when the text before it is equal: ttyS9 precedes ttyS10 because 9
// is less than 10, while ttyAMA0 precedes both because A sorts below S. The 30-digit name rules
// out converting to a built-in integer, which would overflow.
TEST(PortOrder, SortsNumberedNamesByNumberAndOthersAsText) {
  // std::sort needs a consistent order, which the cyclic row lacks: a2 precedes a10 by number, yet
  // a10x precedes a2 as text because 1 sorts below 2.
  const SortCase cases[] = {
      {"COM names, text neighbour",
       {"COM10", "COM2", "COM1", "PORTX"},
       {"COM1", "COM2", "COM10", "PORTX"}},
      {"Linux device names",
       {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS1", "ttyS0"},
       {"ttyACM0", "ttyS0", "ttyS1", "ttyUSB2", "ttyUSB10"}},
      {"different prefixes compare as text",
       {"ttyS10", "ttyAMA0", "ttyS9", "rfcomm1"},
       {"rfcomm1", "ttyAMA0", "ttyS9", "ttyS10"}},
      {"numbers longer than any integer",
       {"ttyS123456789012345678901234567890", "ttyS3"},
       {"ttyS3", "ttyS123456789012345678901234567890"}},
      {"leading zeros count by value", {"ttyX010", "ttyX9"}, {"ttyX9", "ttyX010"}},
      {"equal numbers keep their order", {"ttyX01", "ttyX1"}, {"ttyX01", "ttyX1"}},
      {"a digit inside the name is text", {"tty1A", "tty0B"}, {"tty0B", "tty1A"}},
      // Mixed rules are not transitive (a2 < a10 < a10x < a2); the exchange
      // sort still ends with a permutation of its input.
      {"cyclic names end", {"a10x", "a10", "a2"}, {"a10", "a10x", "a2"}},
      {"bytes above 0x7F sort after ASCII", {"\xC3port", "zport"}, {"zport", "\xC3port"}},
      {"empty", {}, {}},
      {"one", {"ttyS0"}, {"ttyS0"}},
  };
  for (const auto& c : cases) {
    Names names = c.input;
    SortPortNames(names);
    EXPECT_EQ(names, c.expected) << c.what;
  }
}

struct AcceleratorCase {
  const char* what;
  Names names;
  bool accelerators;
  Names expected;
};

// List order matters, since a digit serves one caption: COM12 takes 1, COM21 finds 1 taken and
// gets 2, and COM22 has no free digit left and stays unmarked.
TEST(PortOrder, MarksFirstUnusedDigitOfEachName) {
  const AcceleratorCase cases[] = {
      {"digit already taken", {"COM1", "COM11", "COM3"}, true, {"COM&1", "COM11", "COM&3"}},
      {"0 is tried last",
       {"ttyS0", "ttyS1", "ttyUSB0", "ttyUSB10"},
       true,
       {"ttyS&0", "ttyS&1", "ttyUSB0", "ttyUSB10"}},
      {"next free digit, before its first occurrence",
       {"COM12", "COM21", "COM22"},
       true,
       {"COM&12", "COM&21", "COM22"}},
      {"a name without digits", {"PORTX", "COM5"}, true, {"PORTX", "COM&5"}},
      {"ten digits are used up",
       {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p0", "p11"},
       true,
       {"p&1", "p&2", "p&3", "p&4", "p&5", "p&6", "p&7", "p&8", "p&9", "p&0", "p11"}},
      {"accelerators off", {"COM1", "COM2"}, false, {"COM1", "COM2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceleratorCaptions(c.names, c.accelerators), c.expected) << c.what;
  }
}

TEST(PortOrder, PermissionMessageNamesTheGroupToJoin) {
  std::string m = PermissionMessage("ttyUSB0", "/dev/ttyUSB0", "dialout");
  EXPECT_NE(m.find("ttyUSB0"), std::string::npos);
  EXPECT_NE(m.find("\"dialout\""), std::string::npos);
  // The -a matters: with -G alone, usermod replaces the user's other supplementary groups.
  EXPECT_NE(m.find("usermod -aG dialout"), std::string::npos);

  // No group, or one nobody should join: ask for access instead.
  for (const char* group : {"", "root"}) {
    std::string a = PermissionMessage("ttyS0", "/dev/ttyS0", group);
    EXPECT_EQ(a.find("usermod"), std::string::npos) << group;
    EXPECT_NE(a.find("/dev/ttyS0"), std::string::npos) << group;
  }
}

}  // namespace
}  // namespace isp::components
