// Builders of the 64-byte identification record, one per record format,
// each writing the format's fixed characters and its check byte.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace isp::pack {

// A request the packer cannot carry out (bad option, input the loader would
// reject); what() is the message shown to the user.
class PackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Record = std::array<std::uint8_t, 64>;

struct RecordFields {
  std::uint16_t deviceCode = 0;     // formats 3, 4: 1..255; 5, 6: 16 bits
  std::string version = "1.00";     // "d.dd"; format 6 also "d.dd.bbb"
  std::string date = "2024-01-01";  // "yyyy-mm-dd"
  std::string description;          // up to 32 characters of at least 0x20, blank-padded
  std::uint8_t language = 255;      // formats 4, 5, 6; 255 = taken from the description
};

Record BuildRecord1(const RecordFields& f);
Record BuildRecord2(const RecordFields& f);
Record BuildRecord3(const RecordFields& f);
Record BuildRecord4(const RecordFields& f);
Record BuildRecord5(const RecordFields& f);
Record BuildRecord6(const RecordFields& f);

// The builder of format 1..6; throws PackError for another format or a field
// the format cannot hold.
Record BuildRecord(int format, const RecordFields& f);

// "0x" and the value in upper-case hexadecimal, at least four digits (raw
// kinds and offsets in messages).
std::string HexName(std::uint32_t value);

// Whether a format stores a device code / a language byte.
bool FormatHasDevice(int format);
bool FormatHasLanguage(int format);

}  // namespace isp::pack
