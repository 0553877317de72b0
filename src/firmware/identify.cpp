/*
 * Turns a 64-byte identification record into an identification text, a device code and a language,
 * and builds the label and description shown for it. IdentifyRecord checks the layout and checksum
 * of one of six formats. IdentifyLegacyImage tries it on the end of an old image first and then
 * falls back to IdentifyLegacy, which looks up a checksum of the image's tail in a table.
 * VersionLabel and DescriptionText work from the resulting fileId, whose first two characters are
 * a code byte and the type, not text.
 */
#include "firmware/identify.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "common/wrap.hpp"

namespace isp::firmware {

namespace {

// The position is the language number that records of format 4 and later store, so entries must
// keep their order and new ones belong at the end.
constexpr std::array<std::string_view, 25> kLanguages = {
    "POLISH",  "ENGLISH",   "UKRAINIAN", "RUSSIAN",    "GERMAN",    "SLOVAK",    "ITALIAN",
    "CZECH",   "HUNGARIAN", "DUTCH",     "IRELAND",    "NORWEGIAN", "DANISH",    "ICELANDIC",
    "GREEK",   "FRENCH",    "SPANISH",   "PORTUGUESE", "FINNISH",   "SLOVENIAN", "SWEDISH",
    "TURKISH", "ROMANIAN",  "ESTONIAN",  "BULGARIAN"};

using Rec = std::array<std::uint8_t, kRecordSize>;

bool Digit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

// Checks "d.dd" at offset o.
bool VersionAt(const Rec& r, int o) {
  return Digit(r[o]) && r[o + 1] == '.' && Digit(r[o + 2]) && Digit(r[o + 3]);
}

// Checks "yyyy-mm-dd" at offset o.
bool DateAt(const Rec& r, int o) {
  for (int i = 0; i < 10; ++i) {
    bool dash = (i == 4 || i == 7);
    if (dash ? r[o + i] != '-' : !Digit(r[o + i])) return false;
  }
  return true;
}

bool DigitsAt(const Rec& r, int o, int n) {
  for (int i = 0; i < n; ++i)
    if (!Digit(r[o + i])) return false;
  return true;
}

// Description of 32 bytes from o: all at least 0x20.
bool DescriptionAt(const Rec& r, int o) {
  for (int i = 0; i < 32; ++i)
    if (r[o + i] < 0x20) return false;
  return true;
}

// Both ends are included, and the sum is kept in one byte, so it wraps at 256.
std::uint8_t Sum(const Rec& r, int from, int to) {
  std::uint8_t s = 0;
  for (int i = from; i <= to; ++i) AddByte(s, r[i]);
  return s;
}

std::string Bytes(const Rec& r, int from, int to) {
  return std::string(reinterpret_cast<const char*>(r.data()) + from,
                     static_cast<std::size_t>(to - from + 1));
}

// The code byte is often 0, so fileId can begin with a NUL and must be handled by its length, not
// as a C string.
std::string Head(std::uint8_t codeByte, IdType type) {
  return std::string{static_cast<char>(codeByte), static_cast<char>(type)};
}

}  // namespace

// The search ignores case and does not stop at the first hit, so a later table entry replaces an
// earlier one.
std::uint8_t DetectLanguage(std::string_view text, std::uint8_t current) {
  std::string upper = UpperStr(text);
  for (std::size_t i = 0; i < kLanguages.size(); ++i)
    if (upper.find(kLanguages[i]) != std::string::npos) current = static_cast<std::uint8_t>(i);
  return current;
}

std::string_view LanguageName(std::uint8_t index) {
  return index < kLanguages.size() ? kLanguages[index] : std::string_view{};
}

// Each format writes to id only after all its checks have passed, so any failure returns the
// untouched default, with type kUnknown.
Identification IdentifyRecord(std::string_view record) {
  Identification id;
  if (record.size() < kRecordSize) return id;
  Rec r;
  for (std::size_t i = 0; i < kRecordSize; ++i) r[i] = static_cast<std::uint8_t>(record[i]);

  const std::uint8_t format = r[0];
  // A zero as the description's last byte counts as a blank.
  if (format == 3 || format == 4) {
    // This must come before DescriptionAt, which refuses bytes below 0x20. The checksums do not
    // cover the description, so the change cannot upset them.
    if (r[49] == 0) r[49] = ' ';
  } else if (format == 5) {
    if (r[51] == 0) r[51] = ' ';
  }

  switch (format) {
    case 1:
      // For the version "1.23" the check byte is 49 + 46 + 50 + 51 = 196.
      if (!VersionAt(r, 1) || r[5] != Sum(r, 1, 4)) return id;
      id.fileId = Head(0, kIdentified) + Bytes(r, 1, 4);
      break;
    case 2:
      if (!VersionAt(r, 1) || r[5] != ' ' || !DateAt(r, 6) || r[16] != Sum(r, 1, 15)) return id;
      id.fileId = Head(0, kIdentified) + Bytes(r, 1, 15);
      break;
    case 3:
    case 4: {
      if (!VersionAt(r, 2) || r[6] != ' ' || !DateAt(r, 7) || r[17] != ' ' || !DescriptionAt(r, 18))
        return id;
      // The sum leaves out the format byte and the description. Format 4 puts a language byte at
      // 50, adds it to the sum and moves the check byte to 51.
      std::uint8_t check = Sum(r, 1, 17);
      if (format == 4) AddByte(check, r[50]);
      if (r[format == 3 ? 50 : 51] != check) return id;
      id.fileId = Head(r[1], kIdentified) + Bytes(r, 2, 49);
      id.deviceCode = r[1];
      // Format 3 has no language byte, so the language is searched for by name in the text.
      id.language = format == 3 ? DetectLanguage(id.fileId, id.language) : r[50];
      break;
    }
    case 5:
      if (!VersionAt(r, 4) || r[8] != ' ' || !DateAt(r, 9) || r[19] != ' ' ||
          !DescriptionAt(r, 20) || r[52] != Sum(r, 0, 19))
        return id;
      id.fileId = Head(r[3], kIdentified) + Bytes(r, 4, 51);
      // The code is stored high byte first: 1 and 45 give 301. fileId carries only the low byte,
      // 45, so the full code must be taken from here.
      id.deviceCode = static_cast<std::uint16_t>(r[2] * 256 + r[3]);
      id.language = r[1];
      break;
    case 6:
      if (!DigitsAt(r, 4, 14) || !DescriptionAt(r, 18) || r[50] != Sum(r, 0, 17)) return id;
      // The record holds bare digits; the separators are put in here so that the text reads like
      // the other formats. The version digits 123456 become "1.23.456".
      id.fileId = Head(r[3], kIdentified) + Bytes(r, 4, 4) + "." + Bytes(r, 5, 6) + "." +
                  Bytes(r, 7, 9) + " " + Bytes(r, 10, 13) + "-" + Bytes(r, 14, 15) + "-" +
                  Bytes(r, 16, 17) + " " + Bytes(r, 18, 49);
      id.deviceCode = static_cast<std::uint16_t>(r[2] * 256 + r[3]);
      id.language = r[1];
      break;
    default:
      return id;
  }
  // A stored language of 255 means none was given, so the text is searched as for format 3.
  if (format >= 4 && id.language == kUnknownLanguage)
    id.language = DetectLanguage(id.fileId, id.language);
  return id;
}

// Keeps two running bytes, a as the high and b as the low half of the result. Each mixes in the
// byte at a different point of its rotation, so the order of the bytes counts; no input gives
// 0x9B45.
std::uint16_t LegacyTailSum(std::span<const std::uint8_t> tail) {
  std::uint8_t a = 155, b = 69;
  for (std::uint8_t x : tail) {
    RolByte(a);
    AddByte(a, x);
    AddByte(a, 9);
    AddByte(b, 91);
    b ^= x;
    RolByte(b);
  }
  return static_cast<std::uint16_t>(a * 256 + b);
}

LegacyIdentification IdentifyLegacy(std::string_view record, std::uint16_t tailSum,
                                    const LegacyTable& table) {
  LegacyIdentification out;
  out.clock24 = true;
  out.id = IdentifyRecord(record);
  if (out.id.type() == kIdentified) return out;
  // A valid record has already won by now; the prototype sum is tested before the table, so a
  // table entry with the same sum is not reached.
  if (tailSum == table.prototype) {
    out.id.fileId = Head(0, kPrototype) + "prototype";
    return out;
  }
  auto it = table.entries.find(tailSum);
  if (it == table.entries.end()) {
    out.id.fileId = Head(0, kUnknown) + "unknown";
    return out;
  }
  std::uint16_t v = it->second;
  // The top bit of the table value selects the clock; the version digits come from the bits below
  // it.
  bool mhz24 = (v & 0x8000) != 0;
  out.id.fileId = Head(0, kLegacyVersion) + DigitChar(v >> 8) + "." + DigitChar(v >> 4) +
                  DigitChar(v) + (mhz24 ? " 24MHz" : " 12MHz");
  out.clock24 = mhz24;
  return out;
}

LegacyIdentification IdentifyLegacyImage(std::span<const std::uint8_t> payload,
                                         const LegacyTable& table) {
  LegacyIdentification out;
  out.clock24 = true;
  const std::size_t s = payload.size();
  // The second attempt needs a 64-byte record followed by the 128-byte tail, 192 bytes in all. A
  // shorter image stays unknown.
  if (s < 192) return out;
  auto text = [&](std::size_t off) {
    return std::string_view(reinterpret_cast<const char*>(payload.data()) + off, kRecordSize);
  };
  out.id = IdentifyRecord(text(s - 64));
  if (out.id.type() == kIdentified) return out;
  // For a 32768-byte image the first try reads the record at 32704, this one at 32576, and the
  // checksum covers 32640 to the end.
  return IdentifyLegacy(text(s - 192), LegacyTailSum(payload.subspan(s - 128, 128)), table);
}

std::string VersionLabel(const Identification& id) {
  std::string label = "???";
  // Four characters hold the version, such as "1.05"; the clock text behind it is left out of the
  // label.
  if (id.type() == kLegacyVersion)
    label = "v" + std::string(id.readable().substr(0, 4));
  else if (id.type() == kIdentified)
    label = "v" + std::string(id.readable());
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return " " + label;
}

std::string DescriptionText(const std::string& catalogName, const std::string& label,
                            const Identification& id) {
  std::string text = catalogName + "\r\n" + label;
  static constexpr std::string_view kSim = "SIM300/SIM900";
  auto pos = text.find(kSim);
  // Old images of these modules drive the SIM300 alone: before version x.13
  // of 2012-03-01 the name drops "/SIM900". The comparison is by text over
  // whatever of the 13 characters the identification holds (a record with
  // the version alone, such as "1.05", has only the version's last digits).
  if (pos != std::string::npos && id.type() == kIdentified) {
    std::string_view versionAndDate(id.fileId);
    // Index 4 passes over the two leading bytes, the main version digit and the dot. The min keeps
    // substr from throwing on a shorter text.
    versionAndDate = versionAndDate.substr(std::min<std::size_t>(4, versionAndDate.size()), 13);
    // Both parts have fixed width with the larger units first, so text order is also version and
    // date order. The erase keeps the 6 characters of "SIM300" and removes the 7 of "/SIM900".
    if (versionAndDate < std::string_view("13 2012-03-01")) text.erase(pos + 6, 7);
  }
  return LimitText(text);
}

}  // namespace isp::firmware
