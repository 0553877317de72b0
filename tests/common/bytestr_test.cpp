/*
 * Checks that a ByteStr holds at most 255 bytes and that a refused append leaves its content
 * untouched.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/bytestr.hpp"

namespace isp {
namespace {

TEST(ByteStr, RefusesToGrowPastTheLimit) {
  ByteStr s;
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(s.push_back(static_cast<std::uint8_t>(i)));
  EXPECT_FALSE(s.push_back(1));
  EXPECT_EQ(s.size(), 255u);
  EXPECT_EQ(s[254], 254);
}

TEST(ByteStr, AppendIsAllOrNothing) {
  ByteStr s("abc");
  // 3 + 253 = 256 is one byte too many; 3 + 252 = 255 just fits.
  std::vector<std::uint8_t> big(253, 'x');
  EXPECT_FALSE(s.Append(big));
  EXPECT_EQ(s.view(), "abc");
  big.pop_back();
  EXPECT_TRUE(s.Append(big));
  EXPECT_EQ(s.size(), 255u);
}

}  // namespace
}  // namespace isp
