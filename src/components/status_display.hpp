// The status display of the main window: a fixed-pitch text grid in which
// every step of an update is one line, with a short status word at the
// line's right end and a progress shading across it. Lines scroll up when
// the grid is full, and the current line is mirrored into the task-bar title.
//
// This is the display's model only. A front end reports the font metrics and
// the drawing area (SetMetrics), paints what Paint() describes whenever
// Version() changes (or the repaint handler fires), and shows the task-bar
// title that the title handler receives. The model never draws.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/trace.hpp"

namespace isp::components {

// A colour as 0x00BBGGRR.
using Colour = std::uint32_t;

constexpr Colour MakeColour(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return Colour{red} | (Colour{green} << 8) | (Colour{blue} << 16);
}
constexpr std::uint8_t RedOf(Colour c) {
  return static_cast<std::uint8_t>(c & 0xFF);
}
constexpr std::uint8_t GreenOf(Colour c) {
  return static_cast<std::uint8_t>((c >> 8) & 0xFF);
}
constexpr std::uint8_t BlueOf(Colour c) {
  return static_cast<std::uint8_t>((c >> 16) & 0xFF);
}

// Attribute byte of a character: bit 0 red, bit 1 green, bit 2 blue (ORed
// into one colour, starting from black), bit 3 bold. No colour bit: the
// button-text colour.
namespace attr {
inline constexpr std::uint8_t kRed = 0x01;
inline constexpr std::uint8_t kGreen = 0x02;
inline constexpr std::uint8_t kBlue = 0x04;
inline constexpr std::uint8_t kBold = 0x08;
inline constexpr std::uint8_t kColourMask = kRed | kGreen | kBlue;

inline constexpr std::uint8_t kPlain = 0;
inline constexpr std::uint8_t kError = kRed | kBold;      // 9
inline constexpr std::uint8_t kSuccess = kGreen | kBold;  // 10
inline constexpr std::uint8_t kNotice = kBlue | kBold;    // 12
}  // namespace attr

// The font the display asks for. The front end measures a blank in it and
// reports the size through SetMetrics.
struct StatusFont {
  std::string face = "Courier New";
  int points = 12;
  bool fixedPitch = true;
  bool bold = false;
  Colour colour = 0;  // the button-text colour
};

// Characters of one row that share colour and weight; drawn at pixel (x, y),
// one character per character width.
struct TextRun {
  int column = 1;  // 1-based column of the first character
  int x = 0;
  int y = 0;
  std::string text;
  Colour colour = 0;
  bool bold = false;
};

// One non-empty line of the grid, as runs from left to right.
struct RowPaint {
  int line = 1;  // 1-based
  int y = 0;
  std::vector<TextRun> runs;
};

// The progress shading of the current line: pixel rows yFrom..yTo
// (inclusive) from x = xFrom up to, not including, xTo, drawn with the shade
// colour in mask mode (pixel = shade AND screen).
struct ShadeSpan {
  int line = 1;
  int xFrom = 0;
  int xTo = 0;
  int yFrom = 0;
  int yTo = 0;
};

// Everything a front end needs to paint the display: fill the area with the
// background, draw the rows, then the shading, if any.
struct StatusPaint {
  int width = 0;
  int height = 0;
  Colour background = 0;
  Colour shadeColour = 0;
  std::vector<RowPaint> rows;
  std::optional<ShadeSpan> shade;
};

class TVTStatus {
 public:
  static constexpr int kMaxColumns = 255;
  static constexpr int kMaxRows = 256;
  // Attribute bytes kept per line (one per possible column, and one spare).
  static constexpr int kLineAttributes = 256;
  // A light button face: channel sum above this gives reduced attribute colours.
  static constexpr int kLightFaceSum = 672;
  static constexpr std::uint8_t kFullIntensity = 255;
  static constexpr std::uint8_t kReducedIntensity = 208;
  // Image kind of a multi-part image: its step lines carry the part counter.
  static constexpr int kMultiPartImageKind = 2;

  // Usable at once: initialised with a grey button face, black text, a
  // 8 x 16 character cell and the main window's 672 x 240 display area.
  TVTStatus();

  // --- front-end wiring -------------------------------------------------
  // The size of a blank in the current font and the drawing area, in pixels.
  // The grid is measured from them at the next VTclear (or VTinit).
  // Sizes below 1 count as 1.
  void SetMetrics(int charWidth, int charHeight, int areaWidth, int areaHeight);
  // The main window's caption, the start of every task-bar title.
  void SetCaption(std::string caption);
  // Called with every new task-bar title.
  void SetTitleHandler(std::function<void(const std::string&)> handler);
  // Called after every change of what the display shows.
  void SetRepaintHandler(std::function<void()> handler);
  // Listeners called with the current line's text and the status word
  // written at its end, for every status word. Add returns the id that
  // removes the listener again.
  using StatusWordListener = std::function<void(const std::string&, const std::string&)>;
  int AddStatusWordListener(StatusWordListener listener) {
    wordListeners_.push_back({++lastListenerId_, std::move(listener)});
    return lastListenerId_;
  }
  void RemoveStatusWordListener(int id) {
    std::erase_if(wordListeners_, [id](const auto& l) { return l.first == id; });
  }
  // The font size the main window chooses after VTinit (then it clears).
  void SetFontPoints(int points) { font_.points = points; }

  // --- the component's operations ---------------------------------------
  // Prepares colours and font from the system's button-face and
  // button-text colours, then VTclear.
  void VTinit(Colour faceColour, Colour textColour);
  // Empties the grid and measures it anew.
  void VTclear();
  // Starts a new line with text (scrolling when the grid is full).
  void VTadd(std::string_view text);
  // Replaces the current line's text.
  void VTrep(std::string_view text);
  // Appends text to the current line.
  void VTins(std::string_view text);
  // Writes a status word at the end of the current line, at least width
  // characters wide and with two leading blanks, in attribute.
  void VTstatus(std::string_view text, int width, std::uint8_t attribute);
  // Shows position/total as a percentage on the current line, at most every
  // step percent.
  void VTprogress(std::int32_t position, std::int32_t total, int step);

  // The part counter of the loaded image, set by the update as it moves from
  // part to part of a multi-part image.
  void SetPartCounter(int imageKind, int partIndex, int partCount);
  // VTadd of text, with " <part>/<count>" appended for a multi-part image
  // of more than one part.
  void AddStepLine(std::string_view text);

  // --- state ------------------------------------------------------------
  // What the last repaint changed, for front ends that print the lines as
  // they are written instead of painting the grid.
  enum class Change { Clear, NewLine, Rewrite, Status, Progress };
  Change LastChange() const { return lastChange_; }
  const std::string& StatusWord() const { return statusWord_; }
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  int Cursor() const { return cursor_; }
  int LastPercent() const { return lastPercent_; }
  const std::string& LineText() const { return lineText_; }
  // The grid text of a line 1..Rows (empty outside).
  std::string_view Line(int line) const;
  // Attribute of a character, line 1..Rows, column 1..Columns (0 outside).
  std::uint8_t Attribute(int line, int column) const;

  Colour FaceColour() const { return face_; }
  Colour TextColour() const { return text_; }
  Colour ShadeColour() const { return shade_; }
  Colour RedColour() const { return red_; }
  Colour GreenColour() const { return green_; }
  Colour BlueColour() const { return blue_; }
  // Colour in which a character of this attribute is drawn.
  Colour ColourOf(std::uint8_t attribute) const;
  static bool IsBold(std::uint8_t attribute) { return (attribute & attr::kBold) != 0; }
  const StatusFont& Font() const { return font_; }

  int CharWidth() const { return charWidth_; }
  int CharHeight() const { return charHeight_; }
  int AreaWidth() const { return areaWidth_; }
  int AreaHeight() const { return areaHeight_; }

  // Percentage whose shading the current line shows, if any.
  std::optional<int> ShadedPercent() const { return shadedPercent_; }
  const std::string& TaskbarTitle() const { return title_; }
  // Grows by one at every repaint.
  std::uint64_t Version() const { return version_; }

  // What the display shows now.
  StatusPaint Paint() const;

  // The communication trace (null: none) gets every line and status word.
  void SetTrace(Trace* trace) { trace_ = trace; }

 private:
  struct GridLine {
    std::string text;
    std::array<std::uint8_t, kLineAttributes> attributes{};
  };
  enum class LineWrite { New, Replace, Append };

  void WriteLine(std::string_view text, LineWrite mode);
  // The current line's text becomes its first (Columns - tail length)
  // characters followed by tail.
  void PutTail(const std::string& tail);
  void SetTitle(std::string title);
  void Repaint();

  GridLine& Current() { return lines_[static_cast<std::size_t>(cursor_ - 1)]; }

  // Metrics reported by the front end, and those the grid was measured with.
  int reportedCharWidth_ = 8;
  int reportedCharHeight_ = 16;
  int reportedAreaWidth_ = 672;
  int reportedAreaHeight_ = 240;
  int charWidth_ = 8;
  int charHeight_ = 16;
  int areaWidth_ = 672;
  int areaHeight_ = 240;

  Colour face_ = 0;
  Colour text_ = 0;
  Colour shade_ = 0;
  Colour red_ = 0;
  Colour green_ = 0;
  Colour blue_ = 0;
  StatusFont font_;

  std::string statusWord_;
  int columns_ = 1;
  int rows_ = 1;
  int cursor_ = 0;
  int lastPercent_ = -100;
  std::string lineText_;
  std::array<GridLine, kMaxRows> lines_;
  std::optional<int> shadedPercent_;

  int imageKind_ = 0;
  int partIndex_ = 0;
  int partCount_ = 1;

  std::string caption_ = "ISP";
  std::string title_;
  std::function<void(const std::string&)> onTitle_;
  std::function<void()> onRepaint_;
  std::vector<std::pair<int, StatusWordListener>> wordListeners_;
  int lastListenerId_ = 0;
  std::uint64_t version_ = 0;
  Change lastChange_ = Change::Clear;
  Trace* trace_ = nullptr;
};

}  // namespace isp::components
