/*
 * Turns hexadecimal text entries of the product data into the key, words and message bytes of the
 * link. Load passes each entry through Need, which has HexBytes parse it and lets Fail throw when
 * it is malformed, so a partly filled result is never returned.
 */
#include "link/link_data.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace isp::link {

namespace {

// "0x" followed by 2 * minBytes .. 2 * maxBytes hexadecimal digits, a whole
// number of bytes, most significant first.
std::optional<std::vector<std::uint8_t>> HexBytes(const std::string& s, std::size_t minBytes,
                                                  std::size_t maxBytes) {
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return std::nullopt;
  std::size_t digits = s.size() - 2;
  // Rejecting an odd count here keeps the s[i + 1] read below inside the string. Limits of 4 and 4
  // accept exactly 8 digits; 1 and 16 accept any even count from 2 to 32.
  if (digits % 2 != 0 || digits < 2 * minBytes || digits > 2 * maxBytes) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 2; i < s.size(); i += 2) {
    int hi = nibble(s[i]);
    int lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

[[noreturn]] void Fail(const ProductData& pd, const char* key, const std::string& fault) {
  throw ProductDataError(pd.source() + ": key '" + key + "': " + fault);
}

std::vector<std::uint8_t> Need(const ProductData& pd, const char* key, std::size_t minBytes,
                               std::size_t maxBytes) {
  auto bytes = HexBytes(pd.String(key), minBytes, maxBytes);
  if (!bytes) {
    std::string size = minBytes == maxBytes
                           ? std::to_string(2 * minBytes)
                           : std::to_string(2 * minBytes) + " to " + std::to_string(2 * maxBytes);
    Fail(pd, key, "expected \"0x\" followed by " + size + " hexadecimal digits (whole bytes)");
  }
  return *bytes;
}

// Needs at least four bytes and does not check; 01 02 03 04 becomes 0x01020304.
std::uint32_t Word(const std::vector<std::uint8_t>& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

}  // namespace

LinkProductData LinkProductData::Load(const ProductData& pd) {
  LinkProductData d;
  // Equal limits make the size exactly 16, which the unchecked copy into the fixed-size key block
  // relies on.
  auto key = Need(pd, "link.key", 16, 16);
  std::copy(key.begin(), key.end(), d.key.begin());
  d.scrambleAddend = Word(Need(pd, "link.scramble_addend", 4, 4));
  d.agreementState = Word(Need(pd, "link.agreement_state", 4, 4));
  d.code109Message = Need(pd, "link.code109_message", 1, 16);
  return d;
}

}  // namespace isp::link
