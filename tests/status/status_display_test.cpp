/*
 * Exercises a text display that keeps a grid of characters with an attribute number for each
 * column, and hands out runs of text and a shaded area as data for painting. VTadd starts a line,
 * VTrep and VTins rewrite the current one, and VTstatus and VTprogress overwrite its right end.
 * They share the cursor, the full line text, the status word, the last percentage, the shading and
 * the task bar title. Metrics must be set before VTclear, which puts them into effect and empties
 * the grid. Lines and columns count from 1, and cursor 0 means that no line exists yet.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/status_display.hpp"

namespace isp::components {
namespace {

// A display of 10 columns and 3 rows (8 x 16 cells on 80 x 48 pixels) whose
// titles are recorded.
class SmallDisplay : public ::testing::Test {
 protected:
  // VTclear comes last because the new metrics take effect only there. The title handler is
  // already set by then, but clearing reports no title, so each test starts with an empty list.
  void SetUp() override {
    display.SetMetrics(8, 16, 80, 48);
    display.SetCaption("ISP");
    display.SetTitleHandler([this](const std::string& t) { titles.push_back(t); });
    display.VTclear();
  }

  // Joins the attribute numbers of one line without separators. A number below 10 gives one
  // character per column, but attribute 10 gives two, so ten columns can yield up to twenty
  // characters.
  std::string Attributes(int line) const {
    std::string out;
    for (int c = 1; c <= display.Columns(); ++c) out += std::to_string(display.Attribute(line, c));
    return out;
  }

  TVTStatus display;
  std::vector<std::string> titles;
};

struct MetricsCase {
  int charWidth, charHeight, areaWidth, areaHeight;
  int columns, rows;
};

// Both counts are whole-number quotients held within limits: 679 / 8 gives 84 and 255 / 16 gives
// 15, while 5 / 10 gives 0 and is raised to 1. Columns stop at 255 and rows at 256.
TEST(TVTStatusMetrics, ColumnsAndRowsFromCellAndArea) {
  const MetricsCase cases[] = {
      {8, 16, 672, 240, 84, 15},     // the main window's display
      {8, 16, 679, 255, 84, 15},     // partial cells do not count
      {1, 1, 1000, 1000, 255, 256},  // upper limits
      {10, 20, 5, 5, 1, 1},          // at least one cell
      {0, -3, 40, 40, 40, 40},       // sizes below 1 count as 1
  };
  for (const auto& c : cases) {
    TVTStatus display;
    display.SetMetrics(c.charWidth, c.charHeight, c.areaWidth, c.areaHeight);
    display.VTclear();
    EXPECT_EQ(display.Columns(), c.columns) << c.areaWidth << "/" << c.charWidth;
    EXPECT_EQ(display.Rows(), c.rows) << c.areaHeight << "/" << c.charHeight;
  }
}

TEST(TVTStatusMetrics, NewMetricsApplyAtTheNextClear) {
  TVTStatus display;
  display.SetMetrics(8, 16, 80, 48);
  display.VTclear();
  display.VTadd("first");
  display.SetMetrics(8, 16, 160, 96);
  display.VTadd("second");
  EXPECT_EQ(display.Columns(), 10);
  // Still padded to 10 columns: the wider area set just before waits for VTclear, which then gives
  // 160 / 8 = 20 columns and 96 / 16 = 6 rows.
  EXPECT_EQ(display.Line(2), "second    ");
  display.VTclear();
  EXPECT_EQ(display.Columns(), 20);
  EXPECT_EQ(display.Rows(), 6);
  EXPECT_EQ(display.Cursor(), 0);
  // A line not written since the clear reads as empty, not as a row of blanks.
  EXPECT_EQ(display.Line(1), "");
}

TEST_F(SmallDisplay, LinesArePaddedAndCutAtColumns) {
  display.VTadd("ab");
  EXPECT_EQ(display.Line(1), "ab        ");
  display.VTadd("0123456789ABCDEF");
  EXPECT_EQ(display.Line(2), "0123456789");
  // The grid holds only what fits, while LineText keeps all 16 characters for later appends.
  EXPECT_EQ(display.LineText(), "0123456789ABCDEF");
  // A status word then overwrites the line's tail.
  display.VTstatus("ok", 4, attr::kPlain);
  EXPECT_EQ(display.Line(2), "012345  ok");
}

TEST_F(SmallDisplay, TheLineAfterRowsScrollsByOne) {
  display.VTadd("zero");
  display.VTadd("one");
  display.VTstatus("ERROR", 4, attr::kError);
  display.VTadd("two");
  EXPECT_EQ(display.Cursor(), 3);

  // All three rows are in use, so the top line drops out, the others move up and the cursor stays
  // at 3.
  display.VTadd("three");
  EXPECT_EQ(display.Cursor(), 3);
  EXPECT_EQ(display.Line(1), "one  ERROR");
  EXPECT_EQ(Attributes(1), "0009999999");  // attributes travel with their line
  EXPECT_EQ(display.Line(2), "two       ");
  EXPECT_EQ(display.Line(3), "three     ");
  EXPECT_EQ(Attributes(3), std::string(10, '0'));

  display.VTadd("four");
  EXPECT_EQ(display.Cursor(), 3);
  EXPECT_EQ(display.Line(1), "two       ");
  EXPECT_EQ(Attributes(1), std::string(10, '0'));
  EXPECT_EQ(display.Line(3), "four      ");
}

// One status word and the line it must leave behind. The width is a minimum that includes leading
// blanks, not a limit on the word.
struct StatusCase {
  std::string text;
  int width;
  std::uint8_t attribute;
  std::string line;        // line "ab" afterwards
  std::string attributes;  // per column
};

// The word is right-aligned and filled with blanks on the left up to the width, and has at least
// two blanks before it. So "ok" at width 4 takes 4 columns, "ERROR" takes 2 + 5 = 7, and " y" gets
// one more blank to make 3. The attribute covers the blanks too, which is why an empty word still
// marks two columns. A word longer than the line keeps its first 10 characters, with no blanks
// before it.
TEST_F(SmallDisplay, StatusWordPaddingAndAttributes) {
  const StatusCase cases[] = {
      {"ok", 4, 0, "ab      ok", "0000000000"},
      {"ok", 4, 10, "ab      ok", "00000010101010"},
      {"?", 4, 0, "ab       ?", "0000000000"},
      {"ERROR", 4, 9, "ab   ERROR", "0009999999"},  // two blanks before a long word
      {"", 0, 1, "ab        ", "0000000011"},
      {"  x", 0, 1, "ab       x", "0000000111"},
      {" y", 1, 1, "ab       y", "0000000111"},
      {"x", 20, 8, "         x", "8888888888"},
      {"0123456789AB", 0, 12, "0123456789", "12121212121212121212"},
  };
  for (const auto& c : cases) {
    display.VTclear();
    display.VTadd("ab");
    display.VTstatus(c.text, c.width, c.attribute);
    EXPECT_EQ(display.Line(1), c.line) << '"' << c.text << "\" " << c.width;
    EXPECT_EQ(Attributes(1), c.attributes) << '"' << c.text << "\" " << c.width;
    // The stored word is the text as passed, without added blanks and without the cut to the line
    // width.
    EXPECT_EQ(display.StatusWord(), c.text);
  }
}

// With the cursor at 0 there is no line to overwrite, so neither call may count as a change, store
// a word or send a title.
TEST_F(SmallDisplay, StatusAndProgressBeforeAnyLineDoNothing) {
  const auto version = display.Version();
  display.VTstatus("ok", 4, attr::kPlain);
  display.VTprogress(50, 100, 1);
  EXPECT_EQ(display.Version(), version);
  EXPECT_EQ(display.StatusWord(), "");
  EXPECT_EQ(display.Cursor(), 0);
  EXPECT_EQ(display.Line(1), "");
  EXPECT_TRUE(titles.empty());
}

// VTins, VTrep and VTadd each write a line afresh, so a word left by an earlier VTstatus must not
// outlive them.
TEST_F(SmallDisplay, StatusWordIsEmptiedByEveryLineWrite) {
  display.VTadd("a");
  display.VTstatus("ok", 4, attr::kPlain);
  EXPECT_EQ(display.StatusWord(), "ok");
  display.VTins("b");
  EXPECT_EQ(display.StatusWord(), "");
  display.VTstatus("ok", 4, attr::kPlain);
  display.VTrep("c");
  EXPECT_EQ(display.StatusWord(), "");
  display.VTstatus("ok", 4, attr::kPlain);
  display.VTadd("d");
  EXPECT_EQ(display.StatusWord(), "");
}

struct ProgressCall {
  std::int32_t position, total;
  int step;
  bool draws;
  std::string tail;  // the line's tail after the call
};

// A percentage is drawn when it exceeds the last drawn one by at least the step. A new line sets
// the last one to -100, so even 0 passes with step 5: 0 + 100 is at least 5. After 50, the value
// 52 is only 2 ahead and is skipped, while 55 is drawn. Step 0 lets an equal value through.
TEST_F(SmallDisplay, ProgressStepRule) {
  struct Sequence {
    const char* name;
    std::vector<ProgressCall> calls;
  };
  const Sequence sequences[] = {
      {"first always draws, then every step",
       {{50, 100, 5, true, "50%"}, {52, 100, 5, false, "50%"}, {55, 100, 5, true, "55%"}}},
      {"zero after a new line", {{0, 100, 5, true, "0%"}}},
      {"total 0 shows position", {{7, 0, 1, true, "7%"}}},
      {"limited to 0..100", {{150, 100, 1, true, "100%"}}},
      {"negative is 0", {{-5, 100, 1, true, "0%"}}},
      {"total 0 limited", {{300, 0, 1, true, "100%"}}},
      {"no overflow on large images", {{2'000'000'000, 2'100'000'000, 1, true, "95%"}}},
      {"going back does not draw", {{60, 100, 1, true, "60%"}, {40, 100, 1, false, "60%"}}},
      {"step 0 redraws the same", {{30, 100, 0, true, "30%"}, {30, 100, 0, true, "30%"}}},
  };
  for (const auto& s : sequences) {
    // Clearing and adding a line restarts the step rule, so no sequence depends on the one before
    // it.
    display.VTclear();
    display.VTadd("Write");
    EXPECT_EQ(display.LastPercent(), -100);
    for (const auto& c : s.calls) {
      const auto version = display.Version();
      display.VTprogress(c.position, c.total, c.step);
      // The version moves only when something was drawn, which tells a skipped call from one that
      // redraws the same text.
      EXPECT_EQ(display.Version() != version, c.draws) << s.name << " " << c.position;
      const std::string line(display.Line(1));
      EXPECT_EQ(line.substr(line.size() - c.tail.size()), c.tail) << s.name;
      EXPECT_EQ(display.StatusWord(), c.tail) << s.name;
      // A skipped call leaves the last percentage at the drawn value, so small advances add up: 52
      // is not stored, and 55 is compared with 50.
      EXPECT_EQ(display.LastPercent(), std::stoi(c.tail)) << s.name;
    }
  }
}

TEST_F(SmallDisplay, ProgressReplacesTheTailAndAnewLineStartsOver) {
  display.VTadd("abcdefghij");
  display.VTprogress(50, 100, 5);
  // The percentage takes just its own three columns here, without the two leading blanks that
  // VTstatus puts before a word.
  EXPECT_EQ(display.Line(1), "abcdefg50%");
  display.VTadd("next");
  EXPECT_EQ(display.LastPercent(), -100);
  display.VTprogress(0, 100, 5);
  EXPECT_EQ(display.Line(2), "next    0%");
}

TEST_F(SmallDisplay, ProgressShadesTheUndoneRestOfTheCurrentLine) {
  display.VTadd("a");
  display.VTadd("b");
  display.VTprogress(25, 100, 1);
  auto paint = display.Paint();
  ASSERT_TRUE(paint.shade.has_value());
  EXPECT_EQ(paint.shade->line, 2);
  EXPECT_EQ(paint.shade->xFrom, 20);  // 80 x 25 / 100
  EXPECT_EQ(paint.shade->xTo, 80);
  EXPECT_EQ(paint.shade->yFrom, 17);  // top pixel row of the cell excluded
  EXPECT_EQ(paint.shade->yTo, 30);    // bottom pixel row excluded
  EXPECT_EQ(paint.shadeColour, display.ShadeColour());

  // At 100 percent nothing is left undone, so there is no shaded area at all.
  display.VTprogress(100, 100, 1);
  EXPECT_FALSE(display.Paint().shade.has_value());

  // Writing the line again paints over the shading.
  display.VTrep("b");
  // Going from 100 to 10 would be skipped by the step rule; it draws because VTrep has restarted
  // the count.
  display.VTprogress(10, 100, 1);
  ASSERT_TRUE(display.Paint().shade.has_value());
  display.VTstatus("ok", 4, attr::kPlain);
  EXPECT_FALSE(display.Paint().shade.has_value());
  // Step 0 makes the same 10 percent draw again, which brings back the shading that the status
  // word removed.
  display.VTprogress(10, 100, 0);
  ASSERT_TRUE(display.Paint().shade.has_value());
  display.VTadd("c");
  EXPECT_FALSE(display.Paint().shade.has_value());
}

TEST_F(SmallDisplay, ReplaceAndAppend) {
  display.VTadd("Erase");
  // Appending works on the full line text, so the 11 characters of "Erase flash" are kept although
  // the grid shows 10.
  display.VTins(" flash");
  EXPECT_EQ(display.Cursor(), 1);
  EXPECT_EQ(display.LineText(), "Erase flash");
  EXPECT_EQ(display.Line(1), "Erase flas");

  display.VTadd("Blank");
  display.VTstatus("ERROR", 4, attr::kError);
  display.VTins("!");  // the line is written anew: the status word goes
  EXPECT_EQ(display.Cursor(), 2);
  // The status word had covered the end of "Blank" in the grid. The append starts from the stored
  // text, which never held the word, so the covered letters return.
  EXPECT_EQ(display.Line(2), "Blank!    ");
  EXPECT_EQ(Attributes(2), std::string(10, '0'));

  display.VTrep("Verify");
  EXPECT_EQ(display.Cursor(), 2);
  EXPECT_EQ(display.LineText(), "Verify");
  EXPECT_EQ(display.Line(2), "Verify    ");
  EXPECT_EQ(display.Line(1), "Erase flas");
}

TEST_F(SmallDisplay, AppendKeepsTheTextLimit) {
  display.VTadd(std::string(200, 'a'));
  display.VTins(std::string(100, 'b'));
  EXPECT_EQ(display.LineText().size(), 255u);
  // 200 + 100 characters are cut to 255, which leaves room for 55 of the appended ones. Starting
  // at 195, the last 5 of the old text come first.
  EXPECT_EQ(display.LineText().substr(195), std::string(5, 'a') + std::string(55, 'b'));
}

TEST_F(SmallDisplay, ReplaceOrAppendWithNoLineStartsTheFirstLine) {
  display.VTins("tail");
  EXPECT_EQ(display.Cursor(), 1);
  EXPECT_EQ(display.Line(1), "tail      ");
  display.VTclear();
  display.VTrep("new");
  EXPECT_EQ(display.Cursor(), 1);
  EXPECT_EQ(display.LineText(), "new");
}

// The title is the caption and the line's text up to the first colon. A status word reduces it to
// the caption alone, and a percentage goes between the two.
TEST_F(SmallDisplay, TaskBarTitleMirrorsTheCurrentLine) {
  display.VTadd("Port: COM3");
  EXPECT_EQ(display.TaskbarTitle(), "ISP - Port");
  display.VTadd("Erasing");
  EXPECT_EQ(display.TaskbarTitle(), "ISP - Erasing");
  display.VTstatus("ok", 4, attr::kPlain);
  EXPECT_EQ(display.TaskbarTitle(), "ISP");
  display.VTadd("Write");
  display.VTprogress(50, 100, 1);
  // The two trailing blanks come from the padded grid line: 10 columns less 3 for "50%" leave
  // "Write" and two blanks.
  EXPECT_EQ(display.TaskbarTitle(), "ISP - 50% - Write  ");
  display.VTrep("Wr:ite");
  EXPECT_EQ(display.TaskbarTitle(), "ISP - Wr");
  display.VTprogress(40, 100, 1);
  EXPECT_EQ(display.TaskbarTitle(), "ISP - 40% - Wr");
  const std::vector<std::string> expected = {"ISP - Port",    "ISP - Erasing",       "ISP",
                                             "ISP - Write",   "ISP - 50% - Write  ", "ISP - Wr",
                                             "ISP - 40% - Wr"};
  EXPECT_EQ(titles, expected);
}

TEST_F(SmallDisplay, EveryDrawingCallNotifiesTheFrontEnd) {
  int repaints = 0;
  display.SetRepaintHandler([&] { ++repaints; });
  display.VTadd("a");
  display.VTstatus("ok", 4, attr::kPlain);
  display.VTprogress(10, 100, 1);
  display.VTprogress(10, 100, 5);  // skipped by the step rule
  display.VTclear();
  // Four of the five calls repaint. The second progress call is 0 ahead of the last value and
  // needs 5.
  EXPECT_EQ(repaints, 4);
}

// The attribute colours drop from 255 to 208 when the red, green and blue parts of the face add up
// to more than 672. Red sits in the lowest byte of a colour, green in the next and blue in the
// third.
TEST(TVTStatusColours, LightFaceReducesAttributeColours) {
  struct Case {
    Colour face;
    std::uint8_t level;
  };
  const Case cases[] = {
      {MakeColour(212, 208, 200), 255},  // sum 620
      {MakeColour(224, 224, 224), 255},  // sum 672: not above
      {MakeColour(225, 224, 224), 208},  // sum 673
      {MakeColour(240, 240, 240), 208}, {MakeColour(255, 255, 255), 208},
  };
  for (const auto& c : cases) {
    TVTStatus display;
    display.VTinit(c.face, MakeColour(0, 0, 0));
    EXPECT_EQ(display.RedColour(), Colour{c.level}) << std::hex << c.face;
    EXPECT_EQ(display.GreenColour(), Colour{c.level} << 8) << std::hex << c.face;
    EXPECT_EQ(display.BlueColour(), Colour{c.level} << 16) << std::hex << c.face;
  }
  TVTStatus display;
  display.VTinit(MakeColour(212, 208, 200), 0);
  EXPECT_EQ(display.RedColour(), 255u);
  EXPECT_EQ(display.GreenColour(), 0xFF00u);
  EXPECT_EQ(display.BlueColour(), 0xFF0000u);
}

// Each channel is seven parts face and one part text, rounded down: (7 x 212 + 0) / 8 = 185 and (7
// x 240 + 16) / 8 = 212.
TEST(TVTStatusColours, ShadeColourMixesFaceAndText) {
  struct Case {
    Colour face, text, shade;
  };
  const Case cases[] = {
      {MakeColour(212, 208, 200), MakeColour(0, 0, 0), MakeColour(185, 182, 175)},
      {MakeColour(0, 0, 0), MakeColour(255, 255, 255), MakeColour(31, 31, 31)},
      {MakeColour(240, 240, 240), MakeColour(16, 8, 0), MakeColour(212, 211, 210)},
  };
  for (const auto& c : cases) {
    TVTStatus display;
    display.VTinit(c.face, c.text);
    EXPECT_EQ(display.ShadeColour(), c.shade) << std::hex << c.face << " " << c.text;
    EXPECT_EQ(display.FaceColour(), c.face);
    EXPECT_EQ(display.Font().colour, c.text);
  }
}

// Bits 1, 2 and 4 of an attribute add red, green and blue, and bit 8 makes it bold. So 3 mixes red
// and green, 9 is bold red, and 8 or 16, without a colour bit, keep the text colour.
TEST(TVTStatusColours, AttributeColourAndWeight) {
  const Colour text = MakeColour(1, 2, 3);
  TVTStatus display;
  display.VTinit(MakeColour(212, 208, 200), text);
  struct Case {
    std::uint8_t attribute;
    Colour colour;
    bool bold;
  };
  const Case cases[] = {
      {0, text, false},     {1, 0x0000FF, false}, {8, text, true},
      {9, 0x0000FF, true},  {10, 0x00FF00, true}, {12, 0xFF0000, true},
      {3, 0x00FFFF, false}, {7, 0xFFFFFF, false}, {16, text, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display.ColourOf(c.attribute), c.colour) << int{c.attribute};
    EXPECT_EQ(TVTStatus::IsBold(c.attribute), c.bold) << int{c.attribute};
  }
}

// A row is split where the look changes. "ERROR" with its two blanks takes 7 of 10 columns, so the
// first run keeps 3 and the second starts at column 4, at x = (4 - 1) x 8 = 24.
TEST_F(SmallDisplay, PaintGivesRunsOfColourAndWeight) {
  display.VTinit(MakeColour(212, 208, 200), MakeColour(0, 0, 0));
  display.VTadd("Verify");
  display.VTadd("Write");
  display.VTstatus("ERROR", 4, attr::kError);
  const auto paint = display.Paint();
  EXPECT_EQ(paint.background, MakeColour(212, 208, 200));
  EXPECT_EQ(paint.width, 80);
  EXPECT_EQ(paint.height, 48);
  ASSERT_EQ(paint.rows.size(), 2u);  // the empty third line is not drawn

  ASSERT_EQ(paint.rows[0].runs.size(), 1u);
  EXPECT_EQ(paint.rows[0].runs[0].text, "Verify    ");
  EXPECT_EQ(paint.rows[0].y, 0);

  const auto& row = paint.rows[1];
  EXPECT_EQ(row.line, 2);
  EXPECT_EQ(row.y, 16);
  ASSERT_EQ(row.runs.size(), 2u);
  EXPECT_EQ(row.runs[0].text, "Wri");
  EXPECT_EQ(row.runs[0].colour, MakeColour(0, 0, 0));
  EXPECT_FALSE(row.runs[0].bold);
  EXPECT_EQ(row.runs[1].text, "  ERROR");
  EXPECT_EQ(row.runs[1].column, 4);
  EXPECT_EQ(row.runs[1].x, 24);
  EXPECT_EQ(row.runs[1].y, 16);
  EXPECT_EQ(row.runs[1].colour, MakeColour(255, 0, 0));
  EXPECT_TRUE(row.runs[1].bold);
}

TEST_F(SmallDisplay, ClearEmptiesTheGrid) {
  display.VTadd("a");
  display.VTstatus("ok", 4, attr::kSuccess);
  display.VTclear();
  EXPECT_EQ(display.Cursor(), 0);
  EXPECT_EQ(display.StatusWord(), "");
  EXPECT_EQ(display.Line(1), "");
  // Column 10 held the success attribute before the clear, so this shows that attributes are reset
  // along with the text.
  EXPECT_EQ(display.Attribute(1, 10), 0);
  EXPECT_TRUE(display.Paint().rows.empty());
}

TEST(TVTStatusFont, InitAsksForCourierNewTwelvePoints) {
  TVTStatus display;
  display.SetFontPoints(10);
  EXPECT_EQ(display.Font().points, 10);
  // VTinit sets the font anew, so a size chosen before it is lost; SetFontPoints has to follow it
  // to last.
  display.VTinit(MakeColour(212, 208, 200), 0);
  EXPECT_EQ(display.Font().face, "Courier New");
  EXPECT_EQ(display.Font().points, 12);
  EXPECT_TRUE(display.Font().fixedPitch);
  EXPECT_FALSE(display.Font().bold);
}

struct StepCase {
  int imageKind, partIndex, partCount;
  std::string line;
};

// The counter is added only for image kind 2 with more than one part. The index counts from 0 and
// is shown from 1, so index 9 of 12 reads "10/12".
TEST(TVTStatusStepLine, PartCounterOfMultiPartImages) {
  const StepCase cases[] = {
      {0, 0, 1, "Writing"},        {0, 0, 3, "Writing"},     {1, 1, 3, "Writing"},
      {2, 0, 1, "Writing"},        {2, 0, 3, "Writing 1/3"}, {2, 2, 3, "Writing 3/3"},
      {2, 9, 12, "Writing 10/12"},
  };
  for (const auto& c : cases) {
    TVTStatus display;
    display.SetPartCounter(c.imageKind, c.partIndex, c.partCount);
    display.AddStepLine("Writing");
    EXPECT_EQ(display.LineText(), c.line)
        << c.imageKind << " " << c.partIndex << "/" << c.partCount;
    EXPECT_EQ(display.Cursor(), 1);
  }
  TVTStatus display;
  display.AddStepLine("first");
  display.AddStepLine("second");
  EXPECT_EQ(display.Cursor(), 2);  // a new line each time
}

}  // namespace
}  // namespace isp::components
