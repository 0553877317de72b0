/*
 * Answers from fixed tables how a device code is talked to: frame format in each direction, USB or
 * serial, scrambling and relay envelope. The frame lookups expect the code after MappedCode, while
 * the other queries take the device code itself. A code missing from the frame table is sent
 * escaped and read as raw bytes. Nothing here keeps state, so the queries can be made in any
 * order.
 */
#include "link/device_sets.hpp"

#include <array>
#include <span>

namespace isp::link {

namespace {

// Both ends are inclusive, so a single code is written as {39, 39}.
bool InRanges(std::uint16_t code, std::span<const CodeRange> ranges) {
  for (const CodeRange& r : ranges)
    if (code >= r.lo && code <= r.hi) return true;
  return false;
}

struct KindRow {
  CodeRange codes;
  FrameKind send;
  FrameKind receive;
};

// Framed families by mapped code. Code 189 sends addressed frames but its
// answers come back as plain bytes.
constexpr KindRow kKindTable[] = {
    {{24, 24}, FrameKind::HexText, FrameKind::HexText},
    {{86, 86}, FrameKind::HexText, FrameKind::HexText},
    {{193, 207}, FrameKind::Addressed, FrameKind::Addressed},
    {{189, 189}, FrameKind::Addressed, FrameKind::Raw},
    {{159, 159}, FrameKind::ByteSum, FrameKind::ByteSum},
    {{190, 190}, FrameKind::STagged, FrameKind::STagged},
    {{217, 217}, FrameKind::STagged, FrameKind::STagged},
    {{225, 226}, FrameKind::STagged, FrameKind::STagged},
    {{294, 299}, FrameKind::STagged, FrameKind::STagged},
    {{166, 168}, FrameKind::Crc32, FrameKind::Crc32},
    {{208, 208}, FrameKind::FfLed, FrameKind::FfLed},
    {{210, 214}, FrameKind::FfLed, FrameKind::FfLed},
    {{228, 228}, FrameKind::FfLed, FrameKind::FfLed},
    {{233, 238}, FrameKind::FfLed, FrameKind::FfLed},
    {{249, 253}, FrameKind::FfLed, FrameKind::FfLed},
    {{300, 300}, FrameKind::FfLed, FrameKind::FfLed},
};

// The first matching row wins; the ranges do not overlap, so row order has no effect, and a new
// row should keep it that way. nullptr leaves the default to the caller.
const KindRow* FindKind(std::uint16_t mappedCode) {
  for (const KindRow& row : kKindTable)
    if (mappedCode >= row.codes.lo && mappedCode <= row.codes.hi) return &row;
  return nullptr;
}

constexpr CodeRange kUsbCodes[] = {{39, 39},   {41, 41},   {100, 100}, {105, 105}, {131, 131},
                                   {138, 138}, {141, 142}, {144, 144}, {154, 154}, {159, 159},
                                   {165, 165}, {189, 189}, {191, 191}, {262, 262}};
// The USB devices with 64-byte chunked reports (138, 159 and 189 use single
// reports).
constexpr CodeRange kUsbChunkedCodes[] = {{39, 39},   {41, 41},   {100, 100}, {105, 105},
                                          {131, 131}, {141, 142}, {144, 144}, {154, 154},
                                          {165, 165}, {191, 191}, {262, 262}};
// Wider than the framed families: 209, 215 and 216 have no row in kKindTable, so they send escaped
// frames, yet unscrambled.
constexpr CodeRange kNoScrambleCodes[] = {
    {28, 28},   {38, 38},   {109, 109}, {159, 159}, {166, 168}, {176, 176}, {179, 179},
    {189, 190}, {193, 217}, {220, 220}, {223, 226}, {228, 229}, {232, 238}, {241, 241},
    {243, 243}, {245, 245}, {247, 247}, {249, 253}, {263, 266}, {294, 300}, {305, 305}};

struct RelayRow {
  std::uint16_t code;
  std::uint8_t type;
};
constexpr RelayRow kRelayTable[] = {{94, 0x01}, {95, 0x03}, {129, 0x03}};

}  // namespace

// The names are indexed by enumerator value, so their order must follow FrameKind; the index is
// not range-checked.
std::string_view FrameKindName(FrameKind k) {
  static constexpr std::array<std::string_view, kFrameKindCount> kNames = {
      "HexText", "Addressed", "ByteSum", "STagged", "Crc32", "FfLed", "Escaped", "Raw"};
  return kNames[static_cast<std::size_t>(k)];
}

// Only 199 is ever changed, and only with rs485Group set and rs485Option clear.
std::uint16_t MappedCode(std::uint16_t deviceCode, bool rs485Group, bool rs485Option) {
  return deviceCode == 199 && rs485Group && !rs485Option ? kRs232Code199 : deviceCode;
}

FrameKind SendKind(std::uint16_t mappedCode) {
  const KindRow* row = FindKind(mappedCode);
  return row ? row->send : FrameKind::Escaped;
}

// The default differs from SendKind's: an unlisted code such as 40 sends Escaped but receives Raw.
FrameKind ReceiveKind(std::uint16_t mappedCode) {
  const KindRow* row = FindKind(mappedCode);
  return row ? row->receive : FrameKind::Raw;
}

// Any non-zero serialChosen turns a USB-capable device into a serial one for all the queries that
// take it.
bool UsbDevice(std::uint16_t deviceCode, std::uint8_t serialChosen) {
  return serialChosen == 0 && InRanges(deviceCode, kUsbCodes);
}

bool UsbChunked(std::uint16_t deviceCode, std::uint8_t serialChosen) {
  return serialChosen == 0 && InRanges(deviceCode, kUsbChunkedCodes);
}

// Code 39 is unscrambled over USB only, since it is missing from kNoScrambleCodes; 159 is in both
// lists and stays unscrambled over serial too.
bool NoScramble(std::uint16_t deviceCode, std::uint8_t serialChosen) {
  return UsbDevice(deviceCode, serialChosen) || InRanges(deviceCode, kNoScrambleCodes);
}

// Same range as the Crc32 row of kKindTable; the two must be changed together.
bool Crc32Family(std::uint16_t deviceCode) {
  return deviceCode >= 166 && deviceCode <= 168;
}

// nullopt means that the code has no relay envelope.
std::optional<std::uint8_t> RelayEnvelopeType(std::uint16_t deviceCode) {
  for (const RelayRow& r : kRelayTable)
    if (r.code == deviceCode) return r.type;
  return std::nullopt;
}

}  // namespace isp::link
