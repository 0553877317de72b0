// Text and number helpers shared by the loader, the links and the update.
// Texts are byte strings taken as they are; none of these converts encodings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace isp {

// Longest text or payload the system keeps in one piece.
inline constexpr std::size_t kMaxText = 255;

// Cuts a text to kMaxText bytes (the limit every stored text keeps).
inline std::string LimitText(std::string_view s) {
  return std::string(s.substr(0, kMaxText));
}

// Decimal text of a signed 32-bit value, padded on the left with blanks to
// `width` characters (0: no padding).
std::string NumStr(std::int32_t value, int width);
// The lowest `digits` hexadecimal digits of value, upper-case, zero-padded;
// empty for digits <= 0.
std::string HexStr(std::uint32_t value, int digits);
// Two upper-case hexadecimal digits of a byte.
std::string ByteHex(std::uint8_t b);
// Upper-case hexadecimal digit of the low four bits of n.
char HexChar(unsigned n);
// Decimal digit of the low four bits of n, '?' when they are above 9.
char DigitChar(unsigned n);
// Reads an upper-case hexadecimal text into a 16-bit value; false on any
// character outside "0123456789ABCDEF" or when the value would pass 0xFFFF.
// An empty text gives 0.
bool ParseHexWord(std::string_view text, std::uint16_t& out);
// The same for a 32-bit value (at most eight digits).
bool ParseHexLong(std::string_view text, std::uint32_t& out);
// ASCII a..z to upper case, other bytes unchanged.
std::string UpperStr(std::string_view text);

}  // namespace isp
