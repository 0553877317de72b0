/*
 * Checks how 64-byte identification records are parsed and how the result becomes display text.
 * Fix and Rec build raw records by hand with a valid check byte, while Format3 and Format5 supply
 * ready ones. The parsed Identification then feeds VersionLabel, whose label in turn goes into
 * DescriptionText. Images without a valid record take the legacy path, where a checksum over the
 * tail is looked up in a small table.
 */
#include <gtest/gtest.h>

#include "firmware/identify.hpp"
#include "fixtures.hpp"

namespace isp::firmware {
namespace {

using test::Format3;
using test::Format5;

// Sums bytes from through to inclusive, modulo 256, and stores the result at checkAt. For "1.23"
// in bytes 1 to 4 that is 49+46+50+51 = 196, so byte 5 becomes 0xC4. A non-negative extraAt adds
// one byte outside the range, as format 4 needs for its language byte at 50.
std::string Fix(std::string r, std::size_t checkAt, int from, int to, int extraAt = -1) {
  std::uint8_t s = 0;
  for (int i = from; i <= to; ++i)
    s = static_cast<std::uint8_t>(s + static_cast<std::uint8_t>(r[i]));
  if (extraAt >= 0) s = static_cast<std::uint8_t>(s + static_cast<std::uint8_t>(r[extraAt]));
  r[checkAt] = static_cast<char>(s);
  return r;
}

// Overlays the parts on 64 zero bytes. A part must end within the 64 bytes, or the string grows.
// Parts given as plain literals cannot contain a zero byte, because the conversion to std::string
// stops there.
std::string Rec(std::initializer_list<std::pair<std::size_t, std::string>> parts) {
  std::string r(64, '\0');
  for (const auto& [at, text] : parts) r.replace(at, text.size(), text);
  return r;
}

TEST(IdentifyRecord, EveryFormat) {
  // Exactly 32 characters, so it fills the description field and the expected text needs no
  // padding. It also names a language, which gives format 3 its index 1, while formats 4 to 6
  // report the index stored in the record.
  const std::string desc32 = "DESCRIPTION OF THE IMAGE ENGLISH";
  struct Case {
    const char* name;
    std::string record;
    std::string readable;
    std::uint16_t code;
    std::uint8_t language;
  } cases[] = {
      {"format 1", Fix(Rec({{0, "\x01"}, {1, "1.23"}}), 5, 1, 4), "1.23", 0, 255},
      {"format 2", Fix(Rec({{0, "\x02"}, {1, "2.05 2019-07-31"}}), 16, 1, 15), "2.05 2019-07-31", 0,
       255},
      {"format 3", Format3(146, "3.10", "2021-02-03", desc32), "3.10 2021-02-03 " + desc32, 146, 1},
      {"format 4",
       Fix(Rec({{0, "\x04"}, {1, "\x63"}, {2, "4.00 2020-10-10 "}, {18, desc32}, {50, "\x04"}}), 51,
           1, 17, 50),
       "4.00 2020-10-10 " + desc32, 99, 4},
      {"format 5", Format5(0x010B, 7, "5.55", "2023-12-24", desc32), "5.55 2023-12-24 " + desc32,
       267, 7},
      {"format 6",
       Fix(Rec({{0, "\x06"}, {1, "\x02"}, {2, "\x01\x0B"}, {4, "12345678901234"}, {18, desc32}}),
           50, 0, 17),
       "1.23.456 7890-12-34 " + desc32, 267, 2},
  };
  for (const auto& c : cases) {
    Identification id = IdentifyRecord(c.record);
    EXPECT_EQ(id.type(), kIdentified) << c.name;
    EXPECT_EQ(std::string(id.readable()), c.readable) << c.name;
    EXPECT_EQ(id.deviceCode, c.code) << c.name;
    // The file id starts with the low byte of the device code only: 267 is 0x010B, so the byte is
    // 0x0B.
    EXPECT_EQ(static_cast<std::uint8_t>(id.fileId[0]), c.code & 0xFF) << c.name;
    EXPECT_EQ(id.language, c.language) << c.name;
  }
}

TEST(IdentifyRecord, InvalidRecordsStayUnknown) {
  // Each case changes one byte of this record. The version starts at byte 2, the blank is at 6,
  // the date starts at 7, the description ends at 49 and the check byte is at 50.
  std::string good = Format3(12, "1.00", "2020-01-01", "X");
  struct Case {
    const char* name;
    std::size_t at;
    char value;
  } cases[] = {
      {"check byte off by one", 50, static_cast<char>(good[50] + 1)},
      {"format 0", 0, 0},
      {"format 7", 0, 7},
      {"letter in version", 2, 'a'},
      {"no dot", 3, ','},
      {"no dash in date", 11, '/'},
      {"no blank after version", 6, '_'},
      {"control byte in description", 30, '\x1F'},
      {"zero inside description", 40, '\0'},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps the changes from adding up.
    std::string r = good;
    r[c.at] = c.value;
    Identification id = IdentifyRecord(r);
    EXPECT_EQ(id.type(), kUnknown) << c.name;
    EXPECT_EQ(std::string(id.readable()), "unknown") << c.name;
    EXPECT_EQ(id.deviceCode, 0) << c.name;
    EXPECT_EQ(id.language, 255) << c.name;
  }
  EXPECT_EQ(IdentifyRecord("short").type(), kUnknown);
}

// Only the final description byte may be zero; the same value at byte 40 makes the record invalid
// in the test above.
TEST(IdentifyRecord, ZeroAsLastDescriptionByteCountsAsBlank) {
  std::string r = Format3(12, "1.00", "2020-01-01", "ABC");
  r[49] = '\0';  // was a blank; the check byte does not cover it
  Identification id = IdentifyRecord(r);
  ASSERT_EQ(id.type(), kIdentified);
  EXPECT_EQ(id.fileId.back(), ' ');
}

TEST(IdentifyRecord, LanguageFromTheText) {
  const std::string both = "ENGLISH AND GERMAN";
  // Format 3 always reads the text; the highest index wins.
  EXPECT_EQ(IdentifyRecord(Format3(1, "1.00", "2020-01-01", both)).language, 4);
  // Format 5 with 255 reads the text, otherwise keeps its index.
  EXPECT_EQ(IdentifyRecord(Format5(1, 255, "1.00", "2020-01-01", "german panel")).language, 4);
  // The stored index 9 stands although the text names a language with index 4.
  EXPECT_EQ(IdentifyRecord(Format5(1, 9, "1.00", "2020-01-01", "german panel")).language, 9);
  EXPECT_EQ(IdentifyRecord(Format5(1, 255, "1.00", "2020-01-01", "no name")).language, 255);
  EXPECT_EQ(DetectLanguage("bulgarian", 3), 24);
  // The second argument is the fallback, returned when no language name is found.
  EXPECT_EQ(DetectLanguage("nothing", 3), 3);
}

TEST(Legacy, TailSumOfAHandComputedTail) {
  // A = rol(155)=0x37, +0x00 +9 = 0x40; B = 69+91 = 0xA0, ^0 = 0xA0, rol = 0x41.
  const std::uint8_t one[] = {0x00};
  // A forms the high byte of the result and B the low byte; rol rotates left by one bit.
  EXPECT_EQ(LegacyTailSum(one), 0x4041);
  // Second byte 0xFF: A = rol(0x40)=0x80, +0xFF+9 = 0x88; B = 0x41+91 = 0x9C, ^0xFF = 0x63, rol =
  // 0xC6.
  const std::uint8_t two[] = {0x00, 0xFF};
  EXPECT_EQ(LegacyTailSum(two), 0x88C6);
}

TEST(Legacy, TableLookup) {
  // The low three hex digits of a table value are the version and the top bit means 24 MHz: 0x8620
  // reads as 6.20 at 24 MHz, 0x0345 as 3.45 at 12 MHz. The separate last value is the sum that
  // marks a prototype.
  LegacyTable table{{{0x0000, 0x8201}, {0x0022, 0x8620}, {0x1234, 0x0345}}, 0x9BBE};
  // Not a valid record, so the result depends on the sum alone.
  std::string junk(64, 'j');
  struct Case {
    std::uint16_t sum;
    IdType type;
    std::string readable;
    bool clock24;
  } cases[] = {
      {0x0000, kLegacyVersion, "2.01 24MHz", true},  {0x0022, kLegacyVersion, "6.20 24MHz", true},
      {0x1234, kLegacyVersion, "3.45 12MHz", false}, {0x9BBE, kPrototype, "prototype", true},
      {0x4444, kUnknown, "unknown", true},
  };
  for (const auto& c : cases) {
    LegacyIdentification li = IdentifyLegacy(junk, c.sum, table);
    EXPECT_EQ(li.id.type(), c.type) << c.sum;
    EXPECT_EQ(std::string(li.id.readable()), c.readable) << c.sum;
    // The clock flag stays true for prototypes and unknown sums; only a listed version without the
    // top bit clears it.
    EXPECT_EQ(li.clock24, c.clock24) << c.sum;
    EXPECT_EQ(li.id.deviceCode, 0);
  }
  // A valid record wins over the table.
  LegacyIdentification li = IdentifyLegacy(Format3(5, "9.99", "2001-01-01", "OLD"), 0x0000, table);
  EXPECT_EQ(li.id.type(), kIdentified);
  EXPECT_EQ(li.id.deviceCode, 5);
}

TEST(Legacy, ImageSearchPrefersTheLastRecord) {
  LegacyTable table{{{0x0000, 0x8201}}, 0x9BBE};
  std::vector<std::uint8_t> image(0x8000, 0x11);
  // No record anywhere, tail checksum not listed: unknown.
  EXPECT_EQ(IdentifyLegacyImage(image, table).id.type(), kUnknown);
  // A record in the last 64 bytes.
  std::string rec = Format3(40, "1.10", "2010-05-05", "MODULE");
  std::copy(rec.begin(), rec.end(), image.end() - 64);
  EXPECT_EQ(IdentifyLegacyImage(image, table).id.deviceCode, 40);
  // A record 192 bytes before the end (the legacy search's place).
  std::vector<std::uint8_t> older(0x8000, 0x11);
  // The record ends just before the last 128 bytes, the part the tail checksum covers.
  std::copy(rec.begin(), rec.end(), older.end() - 192);
  EXPECT_EQ(IdentifyLegacyImage(older, table).id.deviceCode, 40);
}

TEST(VersionLabel, ByType) {
  Identification id3 = IdentifyRecord(Format3(1, "1.23", "2020-01-01", "DESC"));
  EXPECT_EQ(VersionLabel(id3), " v1.23 2020-01-01 DESC");
  Identification f1;
  // The explicit length 2 is needed because the literal begins with a zero byte and would
  // otherwise convert to an empty string.
  f1.fileId = std::string("\0\x03", 2) + "1.23";
  EXPECT_EQ(VersionLabel(f1), " v1.23");
  Identification legacy;
  legacy.fileId = std::string("\0\x02", 2) + "6.20 24MHz";
  // The label of a legacy version stops at the blank and leaves out the clock.
  EXPECT_EQ(VersionLabel(legacy), " v6.20");
  EXPECT_EQ(VersionLabel(Identification{}), " ???");
}

// The shorter name applies to versions 1.x whose minor number and date, compared as text, sort
// before "13 2012-03-01". Year-first dates make text order match time order, so "13 2012-02-29" is
// still old and "13 2012-03-01" is not.
TEST(DescriptionText, Sim300CorrectionForOldImages) {
  struct Case {
    const char* version;
    const char* date;
    std::string expectedName;
  } cases[] = {
      {"1.12", "2015-01-01", "GSM SIM300 module"},
      {"1.13", "2012-02-29", "GSM SIM300 module"},
      {"1.13", "2012-03-01", "GSM SIM300/SIM900 module"},
      {"2.20", "2010-01-01", "GSM SIM300/SIM900 module"},
  };
  for (const auto& c : cases) {
    Identification id = IdentifyRecord(Format3(27, c.version, c.date, "X"));
    std::string text = DescriptionText("GSM SIM300/SIM900 module", VersionLabel(id), id);
    // The name is the part before the first line break; the version label follows it.
    EXPECT_EQ(text.substr(0, text.find("\r\n")), c.expectedName) << c.version << " " << c.date;
  }
  // Records holding the version alone compare what they have.
  struct VersionOnly {
    const char* version;
    std::string expectedName;
  } versionOnly[] = {
      {"1.05", "GSM SIM300 module"},
      {"1.12", "GSM SIM300 module"},
      {"1.13", "GSM SIM300 module"},  // "13" sorts before "13 2012-03-01"
      {"1.20", "GSM SIM300/SIM900 module"},
  };
  for (const auto& c : versionOnly) {
    Identification id;
    // The device byte is 0 here, not 27, and the correction still applies.
    id.fileId = std::string("\0\x03", 2) + c.version;
    std::string text = DescriptionText("GSM SIM300/SIM900 module", VersionLabel(id), id);
    EXPECT_EQ(text.substr(0, text.find("\r\n")), c.expectedName) << c.version;
  }
  Identification unknown;
  // Without a known version the name is left uncorrected.
  EXPECT_EQ(DescriptionText("GSM SIM300/SIM900 module", " ???", unknown),
            "GSM SIM300/SIM900 module\r\n ???");
}

}  // namespace
}  // namespace isp::firmware
