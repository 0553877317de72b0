// The wrapping of the port's message on the status display, which both
// window programs show when the port cannot be opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/port_message.hpp"

namespace isp::app {
namespace {

TEST(WrapWordsTest, CutsAtBlanksAndCutsOnlyWordsLongerThanALine) {
  struct Case {
    std::string text;
    std::size_t width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"short", 10, {"short"}},
      {"one two three", 7, {"one two", "three"}},
      {"exactly ten", 11, {"exactly ten"}},
      {"a /dev/serial/by-id/usb-long b", 8, {"a", "/dev/ser", "ial/by-i", "d/usb-lo", "ng b"}},
      {"two  blanks", 20, {"two blanks"}},
      {"", 5, {}},
      {"ab", 0, {"a", "b"}},  // no width still gives lines
  };
  for (const Case& c : cases) EXPECT_EQ(WrapWords(c.text, c.width), c.lines) << c.text;
}

}  // namespace
}  // namespace isp::app
