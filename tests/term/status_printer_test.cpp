/*
 * Changes a TVTStatus display and checks what the StatusPrinter attached to it writes: finished
 * lines when the console is no terminal, lines redrawn in place when it is one, and JSON events
 * when a stream is given for them. A test calls Make first, then changes the display, and calls
 * Finish where the line still open must come out too. The tests after the fixture's need no
 * display: they check event encoding, captions and the result line directly.
 */
#include "status_printer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "term_fixture.hpp"

namespace isp::term {
namespace {

using components::TVTStatus;
namespace attr = components::attr;
using test::Capture;

// A line with a status at its right edge fills kWidth - 1 = 39 columns, which is where the
// paddings expected below come from.
constexpr int kWidth = 40;

class StatusPrinterTest : public ::testing::Test {
 protected:
  // A display `rows` lines high on a console of kWidth columns.
  void Make(bool terminal, bool colour, bool withJson = false, int rows = 256) {
    // The printer is handed the console's pointer and a reference to *json, so both must be in
    // place before it is built; replacing json later would destroy the object that reference
    // named.
    console = std::make_unique<Console>(ConsoleConfig{out.file(), terminal, colour, kWidth});
    if (withJson) json = std::make_unique<JsonEvents>(events.file());
    printer = std::make_unique<StatusPrinter>(console.get(), *json);
    status.SetMetrics(1, 1, kWidth, rows);
    // Clearing before Attach keeps this clear out of the output: the JSON test expects its first
    // event to be a line, not a clear.
    status.VTclear();
    printer->Attach(status);
  }

  // Each event must be one complete JSON document on its own line; parse throws on anything else,
  // which fails the test.
  std::vector<nlohmann::json> Events() {
    std::vector<nlohmann::json> v;
    std::istringstream in(events.Text());
    for (std::string line; std::getline(in, line);) v.push_back(nlohmann::json::parse(line));
    return v;
  }

  // Members are destroyed in reverse order, so the printer goes first and the two streams close
  // last, after everything that was given them.
  Capture out;
  Capture events;
  TVTStatus status;
  std::unique_ptr<Console> console;
  // Starts as a JsonEvents without a stream, so that Make can dereference it when withJson is
  // false.
  std::unique_ptr<JsonEvents> json = std::make_unique<JsonEvents>();
  std::unique_ptr<StatusPrinter> printer;
};

TEST_F(StatusPrinterTest, WithoutATerminalALineIsPrintedOnceItIsFinal) {
  Make(false, false);
  status.VTadd("Reading");
  status.VTprogress(50, 100, 1);
  status.VTstatus("ok", 0, attr::kPlain);
  EXPECT_EQ(out.Text(), "") << "the current line is not final yet";
  status.VTadd("Writing");
  status.VTprogress(30, 100, 1);
  // The padding is 40 - 1 - 7 - 2 = 30 spaces. The status word has taken the place of the 50%
  // shown earlier, and adding "Writing" is what made this line final.
  EXPECT_EQ(out.Text(), "Reading" + std::string(kWidth - 1 - 7 - 2, ' ') + "ok\n");
  // Finish flushes the open line with the 30% it last showed, set to the right like a status word:
  // 40 - 1 - 7 - 3 = 29 spaces.
  printer->Finish();
  // The last line ends as it stands: its progress is not printed.
  EXPECT_EQ(out.Text(), "Reading" + std::string(kWidth - 1 - 7 - 2, ' ') + "ok\n" + "Writing" +
                            std::string(kWidth - 1 - 7 - 3, ' ') + "30%\n");
  EXPECT_EQ(out.Text().find('\r'), std::string::npos);
}

TEST_F(StatusPrinterTest, EveryLineIsPrintedAlsoWhenTheGridScrolls) {
  // Five lines on a grid of three rows: the first ones scroll away, so they must be printed when
  // they become final and not read from the grid at the end.
  Make(false, false, false, 3);
  for (int i = 1; i <= 5; ++i) status.VTadd("step " + std::to_string(i));
  status.VTrep("step 5 again");
  status.VTins(": done");
  printer->Finish();
  EXPECT_EQ(out.Text(), "step 1\nstep 2\nstep 3\nstep 4\nstep 5 again: done\n");
}

TEST_F(StatusPrinterTest, OnATerminalProgressShowsInPlaceWithABar) {
  Make(true, true);
  status.VTadd("Erasing");
  status.VTprogress(45, 100, 1);
  const std::string shown = out.Text();
  // Every redraw starts with a carriage return, so the text after the last one is what the row
  // shows now.
  const std::string last = shown.substr(shown.rfind('\r') + 1);
  EXPECT_EQ(last.rfind("Erasing", 0), 0u) << shown;
  // The bar has 20 cells, and 45% fills 45 * 20 / 100 = 9 of them, leaving 11 dots. The erase code
  // after it removes what a longer earlier redraw left behind.
  EXPECT_NE(last.find("[#########...........]  45%\x1b[K"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << "nothing is final yet";

  status.VTstatus("ERROR", 0, attr::kError);
  status.VTadd("Done");
  status.VTstatus("firmware successfully updated", 0, attr::kSuccess);
  printer->Finish();
  const std::string all = out.Text();
  // Each line ends final in place: rewritten, the rest of the row erased.
  EXPECT_NE(all.find("\x1b[1;31mERROR\x1b[0m\x1b[K\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\x1b[1;32mfirmware successfully updated\x1b[0m\x1b[K\n"), std::string::npos);
  // "Done" is padded to 10 columns, and the 29 letters and blanks of the status bring the row to
  // 39; the colour codes do not count towards the width.
  EXPECT_EQ(all.substr(all.rfind('\r')),
            "\rDone      \x1b[1;32mfirmware successfully updated\x1b[0m\x1b[K\n");
}

TEST_F(StatusPrinterTest, WithoutColoursATerminalGetsNoAttributeCodes) {
  Make(true, false);
  status.VTadd("Erasing");
  status.VTstatus("ERROR", 0, attr::kError);
  printer->Finish();
  const std::string all = out.Text();
  // Turning colours off drops only the attribute codes; the erase code is still needed to redraw a
  // row in place.
  EXPECT_NE(all.find("ERROR\x1b[K\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("\x1b[1"), std::string::npos) << all;
  EXPECT_EQ(all.find("\x1b[0m"), std::string::npos);
}

TEST_F(StatusPrinterTest, JsonEventsFollowEveryChange) {
  Make(false, false, true);
  status.VTadd("Connecting");
  // With a total of 0 the first argument is itself the percentage, so the event carries 7.
  status.VTprogress(7, 0, 1);
  status.VTrep("Connected");
  status.VTstatus("ok", 0, attr::kPlain);
  status.VTadd("Write");
  status.VTstatus("ERROR", 0, attr::kError);
  status.VTclear();

  struct Want {
    const char* event;
    nlohmann::json fields;
  };
  const std::vector<Want> want = {
      {"line", {{"line", 1}, {"new", true}, {"text", "Connecting"}}},
      {"progress", {{"line", 1}, {"percent", 7}}},
      {"line", {{"line", 1}, {"new", false}, {"text", "Connected"}}},
      {"status", {{"line", 1}, {"word", "ok"}, {"attribute", 0}, {"style", "plain"}}},
      {"line", {{"line", 2}, {"new", true}, {"text", "Write"}}},
      {"status", {{"line", 2}, {"word", "ERROR"}, {"attribute", 9}, {"style", "error"}}},
      {"clear", nlohmann::json::object()},
  };
  const auto got = Events();
  // The loop below indexes got by the positions of want, so a differing count has to end the test
  // here.
  ASSERT_EQ(got.size(), want.size()) << events.Text();
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]["event"], want[i].event) << i;
    EXPECT_EQ(got[i]["seq"], i + 1);
    // Only the fields listed in want are compared, so an event may carry more. The seq numbers are
    // checked apart from them, since they count from 1 across all kinds of event.
    for (auto it = want[i].fields.begin(); it != want[i].fields.end(); ++it)
      EXPECT_EQ(got[i][it.key()], it.value()) << i << " " << it.key();
  }
}

TEST(JsonEvents, BytesThatAreNotUtf8StillGiveValidJson) {
  Capture c;
  JsonEvents json(c.file());
  // Neither byte forms a valid UTF-8 sequence, and nlohmann's strict dump would throw on them.
  // Each is replaced by U+FFFD, which is EF BF BD in UTF-8.
  json.Emit({{"event", "line"}, {"text", std::string("Pami\xEA\xE6")}});
  const auto parsed = nlohmann::json::parse(c.Text());
  EXPECT_EQ(parsed["text"], "Pami\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Captions, AcceleratorMarksAreTakenOut) {
  EXPECT_EQ(PlainCaption("Us&e RS-485"), "Use RS-485");
  EXPECT_EQ(AcceleratorOf("Us&e RS-485"), 'e');
  EXPECT_EQ(PlainCaption("A && B"), "A & B");
  // A doubled mark stands for a literal ampersand and names no accelerator, hence 0. Accelerators
  // come back in lower case, as the O of ORBITEX shows below.
  EXPECT_EQ(AcceleratorOf("A && B"), 0);
  EXPECT_EQ(AcceleratorOf("&ORBITEX 2 expanders"), 'o');
}

}  // namespace
}  // namespace isp::term

namespace isp::term {
namespace {

// The code packs two values: the low byte is the status and the byte above it an optional region
// letter. 6 with 'W' (0x57) is 0x5706, or 22278; with a second byte of 0 the line leaves the
// region out and the event gives null.
TEST(ResultLine, TheRegionLetterComesFromTheSecondByte) {
  struct Case {
    std::int32_t code;
    const char* line;
    nlohmann::json region;
  };
  const Case cases[] = {
      {6 | ('W' << 8), "exit code 6, region W", "W"},
      {5 | ('E' << 8), "exit code 5, region E", "E"},
      {4, "exit code 4", nullptr},
      {0, "exit code 0", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResultLine(c.code), c.line);
    const nlohmann::json e = ResultEvent(c.code);
    EXPECT_EQ(e["status"], c.code & 0xFF);
    EXPECT_EQ(e["exitCode"], c.code);
    EXPECT_EQ(e["region"], c.region) << c.line;
  }
}

}  // namespace
}  // namespace isp::term
