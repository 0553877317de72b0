#include "common/trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace isp {
namespace {

// A trace on a clock the test moves, collecting its lines.
struct Recorder {
  std::uint64_t now = 1000;
  std::vector<std::string> lines;
  Trace trace{[this](std::string_view l) { lines.emplace_back(l); }, [this] { return now; }};

  // The text of line i without its time stamp and kind.
  std::string Text(std::size_t i) const { return lines.at(i).substr(20); }
  std::string Kind(std::size_t i) const { return lines.at(i).substr(13, 6); }
};

std::vector<std::uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Trace, LineFormatCountsFromTheStart) {
  Recorder r;
  r.now = 1250;
  r.trace.Event("port", "open /dev/ttyS0 115200 bit/s 8N1");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "         250 port   open /dev/ttyS0 115200 bit/s 8N1\n");
  // Control characters of a text cannot break the one-line-per-event rule.
  r.trace.Event("status", "a\r\nb");
  EXPECT_EQ(r.Text(1), "a\\x0D\\x0Ab\n");
}

TEST(Trace, BytesInsideASecretScopeAreCountedOnly) {
  Recorder r;
  r.trace.Sent(Bytes("AB"));
  {
    Trace::SecretScope secret(&r.trace);
    r.trace.Sent(Bytes("PHRASE"));
    r.trace.Received('O');
    r.trace.Received('K');
  }
  r.trace.Received(0x2B);
  r.trace.Flush();
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.Text(0), "2 bytes: 41 42\n");
  EXPECT_EQ(r.Text(1), "6 bytes: <redacted 6 bytes>\n");
  EXPECT_EQ(r.Kind(2), "rx    ");
  EXPECT_EQ(r.Text(2), "2 bytes: <redacted 2 bytes>\n");
  EXPECT_EQ(r.Text(3), "1 byte: 2B\n");
  // A null trace makes the scope a no-op.
  Trace::SecretScope none(nullptr);
}

TEST(Trace, RegisteredSecretsAreHiddenWherevertheyAppear) {
  Recorder r;
  r.trace.AddSecret("SECRETXY");
  r.trace.AddSecret(std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF});
  r.trace.AddSecret("AB");  // too short to be matched in the open
  r.trace.Sent(Bytes("xxSECRETXYab"));
  r.trace.Sent(std::vector<std::uint8_t>{0x01, 0xDE, 0xAD, 0xBE, 0xEF});
  r.trace.Event("status", "answer SECRETXY seen");
  for (char c : std::string("SECRETXY")) r.trace.Received(static_cast<std::uint8_t>(c));
  r.trace.Sent(Bytes("AB"));
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.Text(0), "12 bytes: 78 78 <redacted 8 bytes> 61 62\n");
  EXPECT_EQ(r.Text(1), "5 bytes: 01 <redacted 4 bytes>\n");
  EXPECT_EQ(r.Text(2), "answer <redacted 8 bytes> seen\n");
  EXPECT_EQ(r.Text(3), "8 bytes: <redacted 8 bytes>\n");
  EXPECT_EQ(r.Text(4), "2 bytes: 41 42\n");
}

TEST(Trace, ReceivedBytesGroupUntilAnotherEventOrAPause) {
  Recorder r;
  r.trace.Received(1);
  r.now += 5'000;
  r.trace.Received(2);
  r.now += Trace::kRxGapUs + 1;
  r.trace.Received(3);
  r.trace.Event("wait", "x");
  r.trace.Received(4);
  r.trace.Flush();
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.Text(0), "2 bytes: 01 02\n");
  EXPECT_EQ(r.Text(1), "1 byte: 03\n");
  EXPECT_EQ(r.Kind(2), "wait  ");
  EXPECT_EQ(r.Text(3), "1 byte: 04\n");
  // The run is stamped with the time its first byte came.
  EXPECT_EQ(r.lines[1].substr(0, 12), "       25001");
}

}  // namespace
}  // namespace isp
