/*
 * Builds the identification record for each of the six formats from one set of fields. BuildRecord
 * picks the builder by format number; the builder checks its input, writes fields at fixed offsets
 * into a zeroed record, and stores an 8-bit sum over the leading bytes last, since the sum must
 * see their final values. Input that doesn't fit a format throws PackError.
 */
#include "records.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace isp::pack {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// "d.dd"
void CheckVersion(const std::string& v) {
  if (v.size() != 4 || !IsDigit(v[0]) || v[1] != '.' || !IsDigit(v[2]) || !IsDigit(v[3]))
    throw PackError("version \"" + v + "\" is not of the form d.dd (for example 1.23)");
}

// "yyyy-mm-dd" with a month 01..12 and a day 01..31.
void CheckDate(const std::string& d) {
  bool ok = d.size() == 10;
  for (std::size_t i = 0; ok && i < 10; ++i) ok = (i == 4 || i == 7) ? d[i] == '-' : IsDigit(d[i]);
  if (ok) {
    int month = (d[5] - '0') * 10 + (d[6] - '0');
    int day = (d[8] - '0') * 10 + (d[9] - '0');
    ok = month >= 1 && month <= 12 && day >= 1 && day <= 31;
  }
  if (!ok)
    throw PackError("date \"" + d + "\" is not of the form yyyy-mm-dd (for example 2024-05-01)");
}

std::string Description(const std::string& text) {
  if (text.size() > 32)
    throw PackError("description \"" + text + "\" is longer than 32 characters");
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20)
      throw PackError("description contains a control character");
  std::string s = text;
  // Padding to a fixed 32 bytes lets the sum or language byte after the text sit at a constant
  // offset.
  s.resize(32, ' ');
  return s;
}

std::uint8_t Code8(const RecordFields& f, int format) {
  if (f.deviceCode < 1 || f.deviceCode > 255)
    throw PackError("record format " + std::to_string(format) + " holds device codes 1..255, not " +
                    std::to_string(f.deviceCode));
  return static_cast<std::uint8_t>(f.deviceCode);
}

// Stores the high byte first: 0x1234 becomes 0x12 in r[2] and 0x34 in r[3].
void Code16(Record& r, const RecordFields& f) {
  if (f.deviceCode < 1) throw PackError("a device code is needed (1..65535)");
  r[2] = static_cast<std::uint8_t>(f.deviceCode >> 8);
  r[3] = static_cast<std::uint8_t>(f.deviceCode);
}

// Does no bounds check; at plus the text length must stay within the record.
void Put(Record& r, std::size_t at, const std::string& s) {
  std::copy(s.begin(), s.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
}

// Both ends are included and only the low 8 bits are kept: "1.00" adds up to 49 + 46 + 48 + 48 =
// 191.
std::uint8_t Sum(const Record& r, std::size_t from, std::size_t to) {
  unsigned s = 0;
  for (std::size_t i = from; i <= to; ++i) s += r[i];
  return static_cast<std::uint8_t>(s);
}

Record Start(int format) {
  Record r{};
  r[0] = static_cast<std::uint8_t>(format);
  return r;
}

// Formats 3 and 4 share bytes 1..49.
Record Common34(int format, const RecordFields& f) {
  CheckVersion(f.version);
  CheckDate(f.date);
  Record r = Start(format);
  r[1] = Code8(f, format);
  // Version in 2..5, date in 7..16 and description in 18..49, with spaces at 6 and 17.
  Put(r, 2, f.version + " " + f.date + " " + Description(f.description));
  return r;
}

}  // namespace

Record BuildRecord1(const RecordFields& f) {
  CheckVersion(f.version);
  Record r = Start(1);
  Put(r, 1, f.version);
  r[5] = Sum(r, 1, 4);
  return r;
}

Record BuildRecord2(const RecordFields& f) {
  CheckVersion(f.version);
  CheckDate(f.date);
  Record r = Start(2);
  Put(r, 1, f.version + " " + f.date);
  r[16] = Sum(r, 1, 15);
  return r;
}

Record BuildRecord3(const RecordFields& f) {
  Record r = Common34(3, f);
  // Covers the device code, version and date up to the space at 17, but not the description.
  r[50] = Sum(r, 1, 17);
  return r;
}

Record BuildRecord4(const RecordFields& f) {
  Record r = Common34(4, f);
  r[50] = f.language;
  // The language byte lies outside 1..17, so it is added separately and must be set before this
  // line.
  r[51] = static_cast<std::uint8_t>(Sum(r, 1, 17) + r[50]);
  return r;
}

Record BuildRecord5(const RecordFields& f) {
  CheckVersion(f.version);
  CheckDate(f.date);
  Record r = Start(5);
  r[1] = f.language;
  Code16(r, f);
  // The two-byte device code moves the text to 4, so the description fills 20..51 and the sum goes
  // to 52.
  Put(r, 4, f.version + " " + f.date + " " + Description(f.description));
  r[52] = Sum(r, 0, 19);
  return r;
}

Record BuildRecord6(const RecordFields& f) {
  // Version d.dd or d.dd.bbb (build 000 when left out).
  std::string v = f.version;
  if (v.size() == 4) v += ".000";
  if (v.size() != 8 || v[4] != '.')
    throw PackError("version \"" + f.version + "\" is not of the form d.dd or d.dd.bbb");
  CheckVersion(v.substr(0, 4));
  if (!IsDigit(v[5]) || !IsDigit(v[6]) || !IsDigit(v[7]))
    throw PackError("version \"" + f.version + "\" is not of the form d.dd or d.dd.bbb");
  CheckDate(f.date);
  Record r = Start(6);
  r[1] = f.language;
  Code16(r, f);
  // Separators are dropped: "1.23.045" and 2024-05-01 become "12304520240501", 14 digits in bytes
  // 4..17.
  std::string digits = v.substr(0, 1) + v.substr(2, 2) + v.substr(5, 3) + f.date.substr(0, 4) +
                       f.date.substr(5, 2) + f.date.substr(8, 2);
  Put(r, 4, digits + Description(f.description));
  r[50] = Sum(r, 0, 17);
  return r;
}

Record BuildRecord(int format, const RecordFields& f) {
  using Builder = Record (*)(const RecordFields&);
  // Position is format number minus 1, so the order here and the range check below must change
  // together.
  static constexpr Builder kBuilders[] = {BuildRecord1, BuildRecord2, BuildRecord3,
                                          BuildRecord4, BuildRecord5, BuildRecord6};
  if (format < 1 || format > 6)
    throw PackError("record format " + std::to_string(format) + " does not exist (1..6)");
  return kBuilders[format - 1](f);
}

std::string HexName(std::uint32_t value) {
  // At least four digits, more when needed: 0x12345 gets five. Testing digits < 8 first avoids a
  // shift by 32, which is undefined.
  int digits = 4;
  while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
  return "0x" + HexStr(value, digits);
}

bool FormatHasDevice(int format) {
  return format >= 3 && format <= 6;
}
// Must agree with the builders that store f.language; format 3 has a device code but no language
// byte.
bool FormatHasLanguage(int format) {
  return format >= 4 && format <= 6;
}

}  // namespace isp::pack
