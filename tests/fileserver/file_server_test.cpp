/*
 * Sends read requests to a file server over a directory of test files and checks both of its
 * outputs, the reply bytes and the current status line. Ask builds a request and passes it to
 * HandleRequest; the reply is a nine-byte header of mark 0xFD, offset and file size, followed by
 * the data when the range can be served. The tests call Start before the first request, since it
 * measures the size column and empties the slots. The request parser, the size width and the
 * window layout are also tested on their own.
 */
#include "isp/file_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "components/status_display.hpp"
#include "records.hpp"
#include "served_dir.hpp"

namespace isp::isp_proto {
namespace {

using fileserver_test::ContainsSecret;
using fileserver_test::Request;
using fileserver_test::ServedDir;
namespace fs = std::filesystem;

// Display lines carry trailing blanks, which would defeat the EndsWith checks.
std::string Trimmed(std::string_view line) {
  std::string s(line);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The length test has to come first: for a shorter string the unsigned subtraction would wrap
  // and compare would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class FileServerTest : public ::testing::Test {
 protected:
  // Goes through raw request bytes, so the server's own parsing is part of each test that uses it.
  // The optional is empty when the server gives no reply.
  std::optional<ByteStr> Ask(std::string_view name, std::uint32_t offset, std::uint32_t length) {
    const std::vector<std::uint8_t> r = Request(name, offset, length);
    return server.HandleRequest(r);
  }
  std::string CurrentLine() const { return Trimmed(status.Line(status.Cursor())); }
  // Reads four bytes, highest first: 00 00 03 E8 gives 1000. Position 1 holds the offset and
  // position 5 the file size. The reply must reach at + 3. The casts keep a byte of 0x80 or more
  // from being shifted into the sign bit of an int.
  static std::uint32_t Field(const ByteStr& reply, std::size_t at) {
    return (std::uint32_t{reply[at]} << 24) | (std::uint32_t{reply[at + 1]} << 16) |
           (std::uint32_t{reply[at + 2]} << 8) | reply[at + 3];
  }

  // Members are built in the order written, and the server's constructor takes the display and the
  // directory, so both must stand above it.
  ServedDir dir;
  components::TVTStatus status;
  FileServer server{status, dir.served()};
};

TEST_F(FileServerTest, ServesPiecesAndShowsTheServedShare) {
  const std::vector<std::uint8_t> file = dir.AddPattern("exp.gcd", 1000);
  server.Start();
  EXPECT_EQ(Trimmed(status.Line(1)), FileServer::kTitle);

  const auto first = Ask("exp.gcd", 0, 224);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 9u + 224u);
  EXPECT_EQ((*first)[0], 0xFD);
  EXPECT_EQ(Field(*first, 1), 0u);
  EXPECT_EQ(Field(*first, 5), 1000u);
  EXPECT_TRUE(std::equal(first->begin() + 9, first->end(), file.begin()));
  EXPECT_EQ(CurrentLine().rfind("exp.gcd", 0), 0u);
  // The first piece of a new name still shows 0%.
  EXPECT_TRUE(EndsWith(CurrentLine(), "  0% of 1000 bytes")) << CurrentLine();

  const auto second = Ask("exp.gcd", 224, 224);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 9u + 224u);
  EXPECT_EQ(Field(*second, 1), 224u);
  EXPECT_TRUE(std::equal(second->begin() + 9, second->end(), file.begin() + 224));
  // 448 of 1000 bytes is 44.8 percent, cut to 44.
  EXPECT_TRUE(EndsWith(CurrentLine(), "  44% of 1000 bytes")) << CurrentLine();
  // The same name again adds no line.
  EXPECT_EQ(status.Cursor(), 2);

  // The last piece up to the end; the share reaches 100.
  for (std::uint32_t at = 448; at < 1000; at += 224) Ask("exp.gcd", at, std::min(224u, 1000 - at));
  // The loop asks at 448, 672 and 896. The last request is cut to 104 bytes, because a full 224
  // would pass the end of the file and get no data.
  EXPECT_TRUE(EndsWith(CurrentLine(), "  100% of 1000 bytes")) << CurrentLine();
  EXPECT_EQ(server.BytesRead(), 1000u);  // read once, served from memory
}

TEST_F(FileServerTest, RequestsOutsideTheFileGetTheHeaderAlone) {
  dir.AddPattern("exp.gcd", 1000);
  server.Start();
  struct Case {
    std::uint32_t offset, length;
    std::size_t replySize;
  };
  // A range is served whole or not at all: 999 + 2 passes the end by one byte and gets nothing,
  // while 776 + 224 ends exactly at 1000. A length of 225 is refused although the file has the
  // bytes, so 224 is the most one request can get. In 32 bits 0xFFFFFFF0 + 32 would come out as 16
  // and look like a valid end.
  const Case cases[] = {
      {0, 225, 9},          {0, 0, 9},       {1000, 1, 9}, {999, 2, 9},
      {0xFFFFFFF0u, 32, 9},  // offset + length wraps 32 bits
      {776, 224, 9 + 224},  {999, 1, 9 + 1},
  };
  for (const Case& c : cases) {
    const auto reply = Ask("exp.gcd", c.offset, c.length);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), c.replySize) << c.offset << "+" << c.length;
    // Even without data the header repeats the offset asked for and gives the true size, so the
    // requester can still learn how long the file is.
    EXPECT_EQ(Field(*reply, 1), c.offset);
    EXPECT_EQ(Field(*reply, 5), 1000u);
  }
}

TEST_F(FileServerTest, ATwentyFifthNameFindsNoSpace) {
  for (int i = 0; i < 24; ++i) dir.AddPattern("f" + std::to_string(i) + ".gcd", 100);
  dir.AddPattern("late.gcd", 100);
  server.Start();
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(Ask("f" + std::to_string(i) + ".gcd", 0, 10));

  const auto full = Ask("late.gcd", 0, 10);
  ASSERT_TRUE(full);
  // The size field is zero although the file has 100 bytes. The reply equals that for a missing
  // file; the status line tells the two apart.
  EXPECT_EQ(*full, (ByteStr{0xFD, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(CurrentLine().rfind("late.gcd", 0), 0u);
  EXPECT_TRUE(EndsWith(CurrentLine(), "  no space in buffer")) << CurrentLine();

  // The slots are never freed: the loaded files are still served.
  const auto again = Ask("f3.gcd", 10, 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 9u + 5u);
}

TEST_F(FileServerTest, NamesThatLeaveTheDirectoryAreNotFoundAndNothingOutsideIsRead) {
  dir.AddPattern("ok.gcd", 600);
  // Both links have acceptable names inside the directory and point outside it, one by a relative
  // and one by an absolute path, so checking the name alone would let them through.
  fs::create_symlink("../secret.gcd", dir.served() / "link.gcd");
  fs::create_symlink(dir.root() / "secret.gcd", dir.served() / "abs.gcd");
  fs::create_directory(dir.served() / "sub.gcd");
  fs::create_directory(dir.served() / "a");
  // The file really exists, so a refusal of a/b.gcd cannot come from a missing file.
  ServedDir::WriteText(dir.served() / "a" / "b.gcd", std::string(fileserver_test::kSecret));
  ServedDir::WriteText(dir.served() / "notes.txt", std::string(fileserver_test::kSecret));
  // Opening a FIFO for reading normally blocks until a writer appears, so a server that did so
  // would hang here.
  ASSERT_EQ(::mkfifo((dir.served() / "pipe.gcd").c_str(), 0600), 0);
  server.Start();

  // ok.gcd can be served, so "ok.gcd/" and the name with \x01 in it must be refused as they stand,
  // not tidied into it. notes.txt is a plain file in the directory and fails by its extension.
  const std::string names[] = {
      "../secret.gcd", "/etc/passwd",
      "a/b.gcd",       std::string("ok\x01.gcd"),
      "notes.txt",     "link.gcd",
      "abs.gcd",       "..\\secret.gcd",
      "sub.gcd",       "pipe.gcd",
      "missing.gcd",   "..",
      "ok.gcd/",       "",
  };
  for (const std::string& name : names) {
    const auto reply = Ask(name, 0, 100);
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(*reply, (ByteStr{0xFD, 0, 0, 0, 0, 0, 0, 0, 0})) << name;
    EXPECT_FALSE(ContainsSecret(reply->span())) << name;
    if (!name.empty()) {
      EXPECT_TRUE(EndsWith(CurrentLine(), "  not found")) << name;
    }
  }
  // Checked before ok.gcd is asked for, so zero means that none of the refusals read any file
  // content.
  EXPECT_EQ(server.BytesRead(), 0u);
  for (const FileServer::FileSlot& s : server.Slots()) EXPECT_FALSE(ContainsSecret(s.contents));

  // A refused name keeps no slot: asked again it is still an empty file.
  Ask("ok.gcd", 0, 1);
  const auto again = Ask("link.gcd", 0, 100);
  EXPECT_EQ(again->size(), 9u);
  EXPECT_TRUE(EndsWith(CurrentLine(), "  not found"));
  // A free slot has an empty name; the one in use belongs to ok.gcd.
  const auto slots = server.Slots();
  EXPECT_EQ(std::count_if(slots.begin(), slots.end(),
                          [](const FileServer::FileSlot& s) { return !s.name.empty(); }),
            1);
}

// The backslash is escaped too, so a name that spells out an escape cannot be mistaken for the
// byte itself. In the table "\x9b" is a separate literal because a hex escape would otherwise take
// the digits 31 as well.
TEST_F(FileServerTest, EveryNonPrintableByteOfANameIsShownEscaped) {
  server.Start();
  // A terminal would obey the control bytes, and 0x9B is the one-byte CSI
  // of the C1 controls.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b]0;x\x07.gcd", "\\x1B]0;x\\x07.gcd"},
      {"\x9b"
       "31mred.gcd",
       "\\x9B31mred.gcd"},
      {"del\x7f\x80\xff.gcd", "del\\x7F\\x80\\xFF.gcd"},
      {"back\\slash.gcd", "back\\x5Cslash.gcd"},
      {"plain name.gcd", "plain name.gcd"},
  };
  for (const auto& [name, shown] : cases) {
    Ask(name, 0, 1);
    // The two blanks mark the end of the name, so extra characters after it would fail the check.
    EXPECT_EQ(CurrentLine().rfind(shown + "  ", 0), 0u) << CurrentLine();
  }
}

TEST_F(FileServerTest, ANameWithAZeroByteInsideIsRefusedNotShortened) {
  dir.AddPattern("abc.gcd", 300);
  server.Start();
  // The explicit length keeps the text after the zero byte. abc.gcd exists, so a server that
  // merely dropped the zero would find it and send data.
  const auto inside = Ask(std::string("a\0bc.gcd", 8), 0, 10);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->size(), 9u);
  EXPECT_TRUE(EndsWith(CurrentLine(), "  not found")) << CurrentLine();
  EXPECT_EQ(CurrentLine().rfind("a\\x00bc.gcd", 0), 0u) << CurrentLine();
  // Zero bytes before the name pad the field like those after it.
  const auto padded = Ask(std::string("\0\0abc.gcd", 9), 0, 10);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->size(), 19u);
}

TEST_F(FileServerTest, SlotsGoOnlyToServedFiles) {
  // With 23 files one of the 24 slots stays free. If any of the 31 failed requests below kept a
  // slot, late.gcd would find none at the end.
  for (int i = 0; i < 23; ++i) dir.AddPattern("f" + std::to_string(i) + ".gcd", 100);
  server.Start();
  // Thirty names that are refused or missing take no slot.
  Ask("late.gcd", 0, 10);
  EXPECT_TRUE(EndsWith(CurrentLine(), "  not found"));
  for (int i = 0; i < 30; ++i) Ask("missing" + std::to_string(i) + ".gcd", 0, 10);
  for (int i = 0; i < 23; ++i) {
    const auto reply = Ask("f" + std::to_string(i) + ".gcd", 0, 10);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 19u) << i;
  }
  // A file that appears after it was asked for is served, in the last slot.
  dir.AddPattern("late.gcd", 100);
  const auto late = Ask("late.gcd", 0, 10);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->size(), 19u);
}

TEST_F(FileServerTest, DotsInsideANameAndTheCaseOfANameAreNoObstacle) {
  dir.AddPattern("a..b.gcd", 200);
  dir.AddPattern("exp159.gcd", 300);
  // Twin.gcd and twin.gcd are two files only where the file system tells case apart; the ambiguous
  // TWIN.GCD case depends on that.
  dir.AddPattern("Twin.gcd", 400);
  dir.AddPattern("twin.gcd", 500);
  // Two leading dots are refused even without a path separator, and matching without regard to
  // case must not get round that.
  dir.AddPattern("..hidden.gcd", 600);
  server.Start();
  struct Case {
    const char* asked;
    std::uint32_t size;  // 0: not found
  };
  const Case cases[] = {
      {"a..b.gcd", 200},   {"EXP159.GCD", 300},  // exactly one file matches without regard to case
      {"Exp159.gcd", 300}, {"twin.gcd", 500},    // an exact match comes first
      {"TWIN.GCD", 0},  // two files match without regard to case: neither is taken
      {"..hidden.gcd", 0}, {"..HIDDEN.GCD", 0},
  };
  for (const Case& c : cases) {
    const auto reply = Ask(c.asked, 0, 10);
    ASSERT_TRUE(reply) << c.asked;
    EXPECT_EQ(Field(*reply, 5), c.size) << c.asked;
    EXPECT_EQ(reply->size(), c.size == 0 ? 9u : 19u) << c.asked;
  }
}

TEST_F(FileServerTest, TheExtensionIsComparedWithoutRegardToCase) {
  dir.AddPattern("UPPER.GCD", 300);
  server.Start();
  // The name matches the file exactly, so what is tested is the upper-case extension.
  const auto reply = Ask("UPPER.GCD", 0, 10);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 19u);
  EXPECT_EQ(Field(*reply, 5), 300u);
}

TEST_F(FileServerTest, AFileAboveTheLimitIsNoSpaceInBuffer) {
  dir.AddSparse("big.gcd", kMaxServedFileSize + 1);
  dir.AddSparse("edge.gcd", kMaxServedFileSize);
  server.Start();
  EXPECT_EQ(server.SizeWidth(), 7);

  const auto big = Ask("big.gcd", 0, 100);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 9u);
  EXPECT_EQ(Field(*big, 5), 0u);
  EXPECT_TRUE(EndsWith(CurrentLine(), "  no space in buffer")) << CurrentLine();
  // The size is checked before loading, so the oversized file costs no read.
  EXPECT_EQ(server.BytesRead(), 0u);

  // The limit itself is still allowed, and these are the last 224 bytes of such a file. The first
  // request loads the whole file, which is why BytesRead below equals the full size and not 224.
  const auto edge = Ask("edge.gcd", kMaxServedFileSize - 224, 224);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->size(), 9u + 224u);
  EXPECT_EQ(Field(*edge, 5), kMaxServedFileSize);
  EXPECT_TRUE(EndsWith(CurrentLine(), "  0% of 2097152 bytes")) << CurrentLine();
  EXPECT_EQ(server.BytesRead(), kMaxServedFileSize);
}

TEST(SizeWidth, GrowsWithTheLargestFile) {
  // The width is the number of digits, held between 3 and 7: 0 still takes three columns, and the
  // eight digits of 50000000 get seven.
  const std::pair<std::uint64_t, int> cases[] = {
      {0, 3},     {999, 3},    {1000, 4},   {9999, 4},    {10000, 5},
      {99999, 5}, {100000, 6}, {999999, 6}, {1000000, 7}, {50000000, 7},
  };
  for (const auto& [size, width] : cases) EXPECT_EQ(SizeWidthFor(size), width) << size;
}

TEST_F(FileServerTest, SizeWidthCountsOnlyGcdFilesOfTheDirectory) {
  dir.AddPattern("small.gcd", 1200);
  // Counted by mistake, this file would make the width 6, and the one inside huge.gcd would make
  // it 7; small.gcd alone gives 4.
  dir.AddPattern("other.bin", 200000);  // not a .gcd file
  fs::create_directory(dir.served() / "huge.gcd");
  dir.AddSparse("huge.gcd/inside.gcd", 5000000);  // in a subdirectory
  server.Start();
  EXPECT_EQ(server.SizeWidth(), 4);

  dir.AddPattern("Mixed.GcD", 20000);
  // The width is measured in Start, so the new file counts only after a second call. Its 20000
  // bytes need five digits, and its mixed-case extension is accepted.
  server.Start();
  EXPECT_EQ(server.SizeWidth(), 5);

  // The share is right-aligned in that width.
  Ask("small.gcd", 0, 100);
  EXPECT_TRUE(EndsWith(CurrentLine(), "  0% of  1200 bytes")) << CurrentLine();
}

TEST_F(FileServerTest, AnIdentifiedFileShowsItsVersionInTheLine) {
  pack::RecordFields f;
  f.deviceCode = 77;
  f.version = "2.05";
  f.date = "2025-03-14";
  f.description = "Expander ENGLISH";
  const pack::Record record = pack::BuildRecord3(f);
  std::vector<std::uint8_t> bytes(384, 0x11);
  // The record goes in at offset 320 and must fit in the 64 bytes left of the 384.
  std::copy(record.begin(), record.end(), bytes.begin() + 320);
  dir.Add("ident.gcd", bytes);
  std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - 1);  // 383 bytes
  dir.Add("short.gcd", shorter);
  dir.AddPattern("plain.gcd", 1000);
  server.Start();

  // A zero length gets no data but still loads the file and writes its line, which then ends in
  // the plain size without a share.
  Ask("ident.gcd", 0, 0);
  // The version starts at column 35, counted from zero: nine characters of name and 26 blanks.
  const std::string expected =
      std::string("ident.gcd") + std::string(35 - 9, ' ') + "v2.05 2025-03-14 Expander ENGLISH";
  EXPECT_EQ(CurrentLine().rfind(expected, 0), 0u) << CurrentLine();
  EXPECT_TRUE(EndsWith(CurrentLine(), "  384 bytes")) << CurrentLine();

  for (const char* name : {"short.gcd", "plain.gcd"}) {
    Ask(name, 0, 0);
    EXPECT_EQ(CurrentLine().rfind(std::string(name) + "  ", 0), 0u) << CurrentLine();
  }
}

TEST_F(FileServerTest, ANewNameStartsItsServedCountAgain) {
  dir.AddPattern("a.gcd", 1000);
  dir.AddPattern("b.gcd", 1000);
  server.Start();
  Ask("a.gcd", 0, 224);
  Ask("a.gcd", 224, 224);
  EXPECT_TRUE(EndsWith(CurrentLine(), "  44% of 1000 bytes"));
  Ask("b.gcd", 0, 224);
  // Going back to a.gcd after b.gcd opens a new line and drops the 448 bytes counted before, so
  // the share is 0% and not 67%.
  Ask("a.gcd", 448, 224);
  EXPECT_EQ(status.Cursor(), 4);  // title, a, b, a
  EXPECT_TRUE(EndsWith(CurrentLine(), "  0% of 1000 bytes")) << CurrentLine();
  // An unservable length still counts, never beyond the size.
  Ask("a.gcd", 0, 5000);
  EXPECT_TRUE(EndsWith(CurrentLine(), "  100% of 1000 bytes")) << CurrentLine();
  EXPECT_EQ(server.LastName(), "a.gcd");
}

TEST(FileRequestParse, OnlyAWhole41ByteRequestWithItsMarkCounts) {
  std::vector<std::uint8_t> r = Request("x.gcd", 0x01020304, 0x00000010);
  // A zero byte inside the name stays in it (and the name is refused);
  // those before and after it are padding.
  r[9 + 1] = 0;
  // The name field starts at byte 9, after the mark and two 32-bit numbers, and fills the
  // remaining 32 bytes. The two writes turn x.gcd into x, zero, y, c, d.
  r[9 + 2] = 'y';
  const auto parsed = ParseFileRequest(r);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->offset, 0x01020304u);
  EXPECT_EQ(parsed->length, 0x10u);
  EXPECT_EQ(parsed->name, std::string("x\0ycd", 5));
  // Parsing accepts the name; refusing it is a separate step.
  EXPECT_FALSE(ServableFileName(parsed->name));

  std::vector<std::uint8_t> longer = r;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(r.begin(), r.end() - 1);
  std::vector<std::uint8_t> unmarked = r;
  unmarked[0] = 0xFE;
  for (const auto& bad : {longer, shorter, unmarked}) EXPECT_FALSE(ParseFileRequest(bad));
}

TEST_F(FileServerTest, StartForgetsTheSlotsAndTheLastName) {
  dir.AddPattern("a.gcd", 500);
  server.Start();
  Ask("a.gcd", 0, 10);
  // The file is replaced while its 500 bytes are still held in a slot. Without the second Start
  // the old contents would be served.
  dir.AddPattern("a.gcd", 700);
  server.Start();
  EXPECT_EQ(server.LastName(), "");
  const auto reply = Ask("a.gcd", 0, 10);
  EXPECT_EQ(Field(*reply, 5), 700u);
  // Title and one file line: the display was emptied too, otherwise the count would be 4.
  EXPECT_EQ(status.Cursor(), 2);
}

// --- the wider window --------------------------------------------------------

TEST(WindowWidening, WidensMovesLeftAndRestores) {
  // The first four numbers are left, top, width and height. Widening adds 216 and moves the window
  // left by half of that, so 300 becomes 192 and the new width is 904.
  const WindowLayout before{300, 100, 688, 350, 512, 672, 672, 456};
  struct Case {
    WindowLayout from;
    std::optional<platform::WorkArea> area;
    int left, top;
  };
  WindowLayout nearRight = before;
  nearRight.left = 1800;
  WindowLayout nearLeft = before;
  nearLeft.left = 50;
  WindowLayout low = before;
  low.top = 900;
  WindowLayout tiny = before;
  // At 1800 the window would end at 1692 + 904 = 2596, so left becomes 1016. At 50 it would start
  // at -58 and is held at 0, even when no work area is known. In the tiny area 800 - 904 and 300 -
  // 350 are both negative, so the lower bound of 0 must be applied last.
  const Case cases[] = {
      {before, platform::WorkArea{1920, 1040}, 192, 100},
      {nearRight, platform::WorkArea{1920, 1040}, 1920 - 904, 100},  // right edge kept on screen
      {nearLeft, platform::WorkArea{1920, 1040}, 0, 100},            // left edge at least 0
      {low, platform::WorkArea{1920, 1040}, 192, 1040 - 350},        // bottom kept in the area
      {tiny, platform::WorkArea{800, 300}, 0, 0},  // a screen too small: left and top win
      {nearLeft, std::nullopt, 0, 100},
  };
  for (const Case& c : cases) {
    WindowLayout l = c.from;
    WindowWidening w;
    w.Widen(l, c.area);
    EXPECT_EQ(l.width, c.from.width + 216);
    EXPECT_EQ(l.versionWidth, c.from.versionWidth + 216);
    EXPECT_EQ(l.statusWidth, c.from.statusWidth + 216);
    EXPECT_EQ(l.pictureWidth, c.from.pictureWidth + 216);
    EXPECT_EQ(l.panelWidth, c.from.panelWidth + 216);
    EXPECT_EQ(l.height, c.from.height);
    EXPECT_EQ(l.left, c.left);
    EXPECT_EQ(l.top, c.top);
    // The old position has to be remembered, not calculated back: nearRight was moved to 1016, and
    // adding 108 would give 1124 and not 1800.
    w.Restore(l);
    EXPECT_EQ(l, c.from);
    EXPECT_FALSE(w.Widened());
  }
}

}  // namespace
}  // namespace isp::isp_proto
