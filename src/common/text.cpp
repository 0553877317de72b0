/*
 * Converts between numbers, hexadecimal digits and text, with the parsers setting their output
 * only on success.
 */
#include "common/text.hpp"

#include <cstdio>

namespace isp {

std::string NumStr(std::int32_t value, int width) {
  std::string s = std::to_string(value);
  // A text already wider than width is left whole: -5 at width 4 gets two blanks, 12345 at width 4
  // gets none.
  if (width > 0 && static_cast<int>(s.size()) < width)
    s.insert(0, static_cast<std::size_t>(width) - s.size(), ' ');
  return s;
}

std::string HexStr(std::uint32_t value, int digits) {
  std::string s;
  for (int i = digits - 1; i >= 0; --i) {
    unsigned shift = static_cast<unsigned>(i) * 4;
    // Shifting a 32-bit value by 32 or more is undefined, so digits beyond the eighth are written
    // as '0'. With digits = 3, 0x1A2B gives "A2B".
    s += shift < 32 ? HexChar(value >> shift) : '0';
  }
  return s;
}

std::string ByteHex(std::uint8_t b) {
  return {HexChar(b >> 4), HexChar(b)};
}

char HexChar(unsigned n) {
  return "0123456789ABCDEF"[n & 0x0F];
}

char DigitChar(unsigned n) {
  unsigned d = n & 0x0F;
  return d <= 9 ? static_cast<char>('0' + d) : '?';
}

bool ParseHexLong(std::string_view text, std::uint32_t& out) {
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::uint32_t v = 0;
  for (char c : text) {
    auto pos = kDigits.find(c);
    // Above 0x0FFFFFFF the top four bits are in use and another digit would push them out. Leading
    // zeros do not count towards this limit.
    if (pos == std::string_view::npos || v > 0x0FFFFFFF) return false;
    v = v * 16 + static_cast<std::uint32_t>(pos);
  }
  out = v;
  return true;
}

bool ParseHexWord(std::string_view text, std::uint16_t& out) {
  std::uint32_t v = 0;
  if (!ParseHexLong(text, v) || v > 0xFFFF) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

std::string UpperStr(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace isp
