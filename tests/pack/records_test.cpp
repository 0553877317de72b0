// The record builders against the loader's record parser: every format
// identifies with the fields it was built from, and a record whose check
// byte is off is no record.
#include <gtest/gtest.h>

#include <string_view>

#include "firmware/identify.hpp"
#include "records.hpp"

namespace isp::pack {
namespace {

// Builds a record from each table row, parses it back and compares the identification with what
// the row expects. Every row runs twice, once intact and once with its check byte changed, so
// parser and builders are tested against each other. Two plain tests follow: one pins byte
// positions in format 6, which a round trip alone would not fix, the other feeds in fields that
// must throw. Text passes the record's bytes on as a view without copying, so the Record must
// outlive the view.
std::string_view Text(const Record& r) {
  return {reinterpret_cast<const char*>(r.data()), r.size()};
}

struct RoundTrip {
  int format;
  RecordFields fields;
  std::string readable;  // FileId from its third character
  std::uint16_t device;
  // Expected result, which can differ from fields.language: GERMAN built with 255 must come back
  // as 4.
  std::uint8_t language;
  // Zero-based index into the record; it depends on the format, such as 5 for format 1 and 51 for
  // format 4.
  std::size_t checkByte;  // where the format keeps its check byte
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RoundTrip; without it a failing row may print as raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << "format " << c.format << ", code " << c.fields.deviceCode << ", version "
      << c.fields.version;
}

class RecordRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RecordRoundTrip, IdentifiesAsBuilt) {
  const RoundTrip& c = GetParam();
  Record r = BuildRecord(c.format, c.fields);
  firmware::Identification id = firmware::IdentifyRecord(Text(r));
  EXPECT_EQ(id.type(), firmware::kIdentified);
  EXPECT_EQ(id.readable(), c.readable);
  EXPECT_EQ(id.deviceCode, c.device);
  // The first character holds just the low byte: 267 is 0x010B, so 0x0B is expected here, and the
  // full code is checked through deviceCode above.
  EXPECT_EQ(id.fileId[0], static_cast<char>(c.device & 0xFF));
  EXPECT_EQ(id.language, c.language);
}

TEST_P(RecordRoundTrip, CheckByteOffByOneIsNoRecord) {
  const RoundTrip& c = GetParam();
  Record r = BuildRecord(c.format, c.fields);
  // The cast wraps 0xFF to 0x00, so the stored value differs from the right one whatever it was.
  r[c.checkByte] = static_cast<std::uint8_t>(r[c.checkByte] + 1);
  EXPECT_EQ(firmware::IdentifyRecord(Text(r)).type(), firmware::kUnknown);
}

const std::string kDesc32 = "Main board ENGLISH              ";  // padded to 32

// Descriptions come back padded with spaces to 32 characters, so Keypad (6) needs 26 more and X
// (1) needs 31. The rows for formats 1 and 2 expect no description, and format 1 gives back no
// date either.
INSTANTIATE_TEST_SUITE_P(
    AllFormats, RecordRoundTrip,
    ::testing::Values(RoundTrip{1, {0, "1.23", "2024-05-01", "", 255}, "1.23", 0, 255, 5},
                      RoundTrip{
                          2, {0, "4.56", "2012-03-01", "", 255}, "4.56 2012-03-01", 0, 255, 16},
                      // Format 3 reads its language from the text.
                      RoundTrip{3,
                                {40, "1.10", "2024-03-15", "Main board ENGLISH", 255},
                                "1.10 2024-03-15 " + kDesc32,
                                40,
                                1,
                                50},
                      RoundTrip{4,
                                {200, "2.00", "2023-12-31", "Keypad", 4},
                                "2.00 2023-12-31 Keypad" + std::string(26, ' '),
                                200,
                                4,
                                51},
                      // Language 255 is taken from the text.
                      RoundTrip{4,
                                {7, "2.00", "2023-12-31", "GERMAN", 255},
                                "2.00 2023-12-31 GERMAN" + std::string(26, ' '),
                                7,
                                4,
                                51},
                      RoundTrip{5,
                                {267, "3.01", "2020-02-29", "Panel", 15},
                                "3.01 2020-02-29 Panel" + std::string(27, ' '),
                                267,
                                15,
                                52},
                      RoundTrip{6,
                                {0x1234, "1.23.456", "2019-11-30", "Expander", 0},
                                "1.23.456 2019-11-30 Expander" + std::string(24, ' '),
                                0x1234,
                                0,
                                50},
                      // Version without a build number: build 000.
                      RoundTrip{6,
                                {300, "9.87", "2001-01-01", "X", 24},
                                "9.87.000 2001-01-01 X" + std::string(31, ' '),
                                300,
                                24,
                                50}));

TEST(RecordBuilders, Format6DigitsLayout) {
  Record r = BuildRecord6({267, "1.23.456", "2024-05-01", "D", 3});
  // Dots and dashes are dropped: six version digits, then eight date digits, from offset 4 to 17.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()) + 4, 14), "12345620240501");
  // The device code is stored high byte first: 267 = 0x010B gives 0x01, then 0x0B.
  EXPECT_EQ(r[2], 0x01);
  EXPECT_EQ(r[3], 0x0B);
  EXPECT_EQ(r[1], 3);
}

TEST(RecordBuilders, RefusesFieldsTheFormatCannotHold) {
  struct Bad {
    int format;
    RecordFields f;
  };
  // Several rows sit just past a limit: formats 0 and 7 around the valid 1 to 6, code 256 where
  // 255 is the largest, and 33 characters for a 32-character description.
  const Bad cases[] = {
      {0, {1, "1.00", "2024-01-01", "", 255}},
      {7, {1, "1.00", "2024-01-01", "", 255}},
      {3, {256, "1.00", "2024-01-01", "", 255}},  // 8-bit code
      {4, {0, "1.00", "2024-01-01", "", 255}},    // no code
      {5, {0, "1.00", "2024-01-01", "", 255}},
      {1, {1, "1.0", "2024-01-01", "", 255}},
      {2, {1, "1.00", "2024-13-01", "", 255}},
      {3, {1, "1.00", "2024/01/01", "", 255}},
      {5, {1, "1.00", "2024-01-01", std::string(33, 'x'), 255}},
      {6, {1, "1.00", "2024-01-01", "tab\there", 255}},
      {6, {1, "1.00.1", "2024-01-01", "", 255}},
  };
  for (const auto& c : cases)
    EXPECT_THROW(BuildRecord(c.format, c.f), PackError)
        << "format " << c.format << " " << c.f.version;
}

}  // namespace
}  // namespace isp::pack
