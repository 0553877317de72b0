/*
 * Checks the text helpers and the wrapping arithmetic with fixed inputs: number and hex
 * formatting, parsing of upper-case hex into 16 and 32 bits, and adding, subtracting and rotating
 * in place. The parsers report success separately from the value, so the value is looked at only
 * after a success.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/wrap.hpp"

namespace isp {
namespace {

TEST(Text, NumStrPadsWithBlanks) {
  EXPECT_EQ(NumStr(3, 0), "3");
  EXPECT_EQ(NumStr(3, 2), " 3");
  EXPECT_EQ(NumStr(-12, 5), "  -12");
  EXPECT_EQ(NumStr(12345, 2), "12345");
  EXPECT_EQ(NumStr(INT32_MIN, 0), "-2147483648");
}

TEST(Text, HexHelpers) {
  EXPECT_EQ(HexStr(0x1A, 4), "001A");
  // The lowest digits are kept when the width is too small, and zeros fill a width above eight; a
  // width of zero or less gives an empty text.
  EXPECT_EQ(HexStr(0xABCDEF12, 4), "EF12");
  EXPECT_EQ(HexStr(0xABCDEF12, 8), "ABCDEF12");
  EXPECT_EQ(HexStr(0x5, 10), "0000000005");
  EXPECT_EQ(HexStr(0x5, 0), "");
  EXPECT_EQ(HexStr(0x5, -3), "");
  EXPECT_EQ(ByteHex(0x0F), "0F");
  EXPECT_EQ(ByteHex(0xA0), "A0");
  // Only the low four bits count: 0x1C gives C and 0x27 gives 7, while 0x0A is no decimal digit.
  EXPECT_EQ(HexChar(0x1C), 'C');
  EXPECT_EQ(DigitChar(0x27), '7');
  EXPECT_EQ(DigitChar(0x0A), '?');
}

TEST(Text, ParseHexWord) {
  struct Case {
    const char* text;
    bool ok;
    std::uint16_t value;
  } cases[] = {{"", true, 0},          {"0", true, 0},          {"1A2B", true, 0x1A2B},
               {"FFFF", true, 0xFFFF}, {"0FFFF", true, 0xFFFF}, {"10000", false, 0},
               {"1a", false, 0},       {"G", false, 0},         {" 1", false, 0},
               {"00000001", true, 1}};
  for (const auto& c : cases) {
    // The start value shows whether a success really stores a result: the empty text must turn it
    // into 0.
    std::uint16_t v = 0xDEAD;
    EXPECT_EQ(ParseHexWord(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(Text, ParseHexLong) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t value;
  } cases[] = {{"", true, 0},
               {"FFFFF", true, 0xFFFFF},
               {"FFFFFFFF", true, 0xFFFFFFFF},
               {"0FFFFFFFF", true, 0xFFFFFFFF},
               {"100000000", false, 0},
               {"12ab", false, 0},
               {"12-4", false, 0}};
  for (const auto& c : cases) {
    std::uint32_t v = 0xDEAD;
    EXPECT_EQ(ParseHexLong(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(Text, UpperStrTouchesOnlyAsciiLetters) {
  EXPECT_EQ(UpperStr("abz AZ 09 \xe9~"), "ABZ AZ 09 \xe9~");
}

TEST(Wrap, ArithmeticWrapsAndRotates) {
  std::uint8_t b = 250;
  AddByte(b, 10);
  EXPECT_EQ(b, 4);
  SubByte(b, 5);
  EXPECT_EQ(b, 255);
  std::uint16_t w = 0xFFFF;
  AddWord(w, 2);
  EXPECT_EQ(w, 1);
  std::uint32_t l = 0;
  SubLong(l, 1);
  EXPECT_EQ(l, 0xFFFFFFFFu);
  // All bits of b are set by now, so rotating changes nothing; 0x81 below shows the top bit coming
  // back at the bottom, giving 0x03.
  RolByte(b);
  EXPECT_EQ(b, 0xFF);
  std::uint8_t c = 0x81;
  RolByte(c);
  EXPECT_EQ(c, 0x03);
  std::uint16_t d = 0x8000;
  RolWord(d);
  EXPECT_EQ(d, 1);
  std::uint32_t e = 0x80000001;
  RolLong(e);
  EXPECT_EQ(e, 3u);
}

}  // namespace
}  // namespace isp
