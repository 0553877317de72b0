/*
 * Keeps a grid of status lines with one attribute per character and turns it into paint data on
 * request. WriteLine starts or rewrites the current line, and VTstatus and VTprogress then put a
 * word or percentage at its right end. Each of them updates the window title, sets lastChange_ and
 * calls Repaint, whose handler can fetch the picture from Paint. cursor_ is the current line
 * counted from 1; while it is 0 there is no line, and VTstatus and VTprogress do nothing.
 */
#include "components/status_display.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"

namespace isp::components {

namespace {

// Windows' classic button face and button text, until a front end reports
// the system's own.
constexpr Colour kDefaultFace = MakeColour(212, 208, 200);
constexpr Colour kDefaultText = MakeColour(0, 0, 0);

int ChannelSum(Colour c) {
  return RedOf(c) + GreenOf(c) + BlueOf(c);
}

// (7 x face + text) / 8 per channel, truncated.
Colour Shade(Colour face, Colour text) {
  // The default face 212, 208, 200 with black text gives 185, 182, 175.
  auto mix = [](std::uint8_t f, std::uint8_t t) {
    return static_cast<std::uint8_t>((7 * f + t) / 8);
  };
  return MakeColour(mix(RedOf(face), RedOf(text)), mix(GreenOf(face), GreenOf(text)),
                    mix(BlueOf(face), BlueOf(text)));
}

// The text up to, not including, its first ':' (all of it when there is none).
std::string_view BeforeColon(std::string_view text) {
  return text.substr(0, text.find(':'));
}

}  // namespace

TVTStatus::TVTStatus() {
  VTinit(kDefaultFace, kDefaultText);
}

// The values are only stored here; the grid takes them over at the next VTclear. The minimum of 1
// keeps the divisions there from dividing by zero.
void TVTStatus::SetMetrics(int charWidth, int charHeight, int areaWidth, int areaHeight) {
  reportedCharWidth_ = std::max(charWidth, 1);
  reportedCharHeight_ = std::max(charHeight, 1);
  reportedAreaWidth_ = std::max(areaWidth, 1);
  reportedAreaHeight_ = std::max(areaHeight, 1);
}

void TVTStatus::SetCaption(std::string caption) {
  caption_ = std::move(caption);
}

void TVTStatus::SetTitleHandler(std::function<void(const std::string&)> handler) {
  onTitle_ = std::move(handler);
}

void TVTStatus::SetRepaintHandler(std::function<void()> handler) {
  onRepaint_ = std::move(handler);
}

void TVTStatus::VTinit(Colour faceColour, Colour textColour) {
  face_ = faceColour;
  text_ = textColour;
  shade_ = Shade(face_, text_);

  font_ = StatusFont{};
  font_.colour = text_;

  // The channel sum decides the strength of all three status colours; the default face has 212 +
  // 208 + 200 = 620.
  const std::uint8_t level = ChannelSum(face_) > kLightFaceSum ? kReducedIntensity : kFullIntensity;
  red_ = MakeColour(level, 0, 0);
  green_ = MakeColour(0, level, 0);
  blue_ = MakeColour(0, 0, level);

  VTclear();
}

void TVTStatus::VTclear() {
  statusWord_.clear();

  charWidth_ = reportedCharWidth_;
  charHeight_ = reportedCharHeight_;
  areaWidth_ = reportedAreaWidth_;
  areaHeight_ = reportedAreaHeight_;
  // Only whole characters count: an area 100 wide holds 14 columns of width 7. The upper limits
  // keep every index inside the fixed arrays.
  columns_ = std::clamp(areaWidth_ / charWidth_, 1, kMaxColumns);
  rows_ = std::clamp(areaHeight_ / charHeight_, 1, kMaxRows);

  for (auto& line : lines_) {
    line.text.clear();
    line.attributes.fill(0);
  }
  cursor_ = 0;
  shadedPercent_.reset();
  lastChange_ = Change::Clear;
  Repaint();
}

void TVTStatus::VTadd(std::string_view text) {
  WriteLine(text, LineWrite::New);
}
void TVTStatus::VTrep(std::string_view text) {
  WriteLine(text, LineWrite::Replace);
}
void TVTStatus::VTins(std::string_view text) {
  WriteLine(text, LineWrite::Append);
}

void TVTStatus::WriteLine(std::string_view text, LineWrite mode) {
  statusWord_.clear();
  if (trace_) trace_->Event("status", text);

  // Replacing or appending with no line yet starts the first line: there is
  // no current line to write into, and the text is meant to be seen.
  if (cursor_ == 0) mode = LineWrite::New;

  if (mode == LineWrite::New) {
    if (cursor_ < rows_) {
      ++cursor_;
    } else {
      // On a full grid the oldest line moves to the bottom, where it is overwritten below; cursor_
      // stays on the last row.
      std::rotate(lines_.begin(), lines_.begin() + 1, lines_.begin() + rows_);
    }
  }

  // Appending builds on lineText_, the text as last written, so a status word or percentage shown
  // at the right end is not carried along.
  std::string full = mode == LineWrite::Append ? lineText_ + std::string(text) : std::string(text);
  lineText_ = LimitText(full);

  GridLine& line = Current();
  line.text = lineText_;
  // Pads or cuts the row to the grid width, while lineText_ keeps the part that does not fit.
  line.text.resize(static_cast<std::size_t>(columns_), ' ');
  line.attributes.fill(0);

  // Writing a line redraws the grid, which paints over any progress shading.
  shadedPercent_.reset();
  // Far enough below 0 that the first progress call on this line is drawn, even at 0 percent, for
  // any step up to 100.
  lastPercent_ = -100;

  SetTitle(caption_ + " - " + std::string(BeforeColon(lineText_)));
  lastChange_ = mode == LineWrite::New ? Change::NewLine : Change::Rewrite;
  Repaint();
}

// The tail must not be longer than the grid is wide, or the unsigned subtraction wraps; both
// callers cut it first.
void TVTStatus::PutTail(const std::string& tail) {
  GridLine& line = Current();
  const std::size_t columns = static_cast<std::size_t>(columns_);
  line.text.resize(columns, ' ');
  line.text.replace(columns - tail.size(), tail.size(), tail);
}

void TVTStatus::VTstatus(std::string_view text, int width, std::uint8_t attribute) {
  if (cursor_ == 0) return;
  if (trace_) trace_->Event("status", "  -> " + std::string(text));
  // Listeners get the word as passed in, before it is shortened or padded.
  if (!wordListeners_.empty()) {
    const std::string word(text);
    for (const auto& [id, listener] : wordListeners_) listener(lineText_, word);
  }

  statusWord_ = LimitText(text);
  const std::size_t columns = static_cast<std::size_t>(columns_);
  std::string word = statusWord_.substr(0, columns);
  const std::size_t wanted = width > 0 ? static_cast<std::size_t>(width) : 0;
  // The word is right-aligned to the wanted width, then given blanks until two stand before it, as
  // long as the grid has room. "DONE" with width 5 becomes " DONE" here and gets one more blank
  // below. The attribute covers these blanks too.
  if (word.size() < std::min(columns, wanted)) {
    word.insert(0, std::min(columns, wanted) - word.size(), ' ');
  }
  while (word.compare(0, 2, "  ") != 0 && word.size() < columns) word.insert(0, 1, ' ');

  PutTail(word);
  GridLine& line = Current();
  std::fill_n(line.attributes.begin() + static_cast<std::ptrdiff_t>(columns - word.size()),
              word.size(), attribute);

  // Redrawing the line paints over its shading.
  shadedPercent_.reset();
  SetTitle(caption_);
  lastChange_ = Change::Status;
  Repaint();
}

void TVTStatus::VTprogress(std::int32_t position, std::int32_t total, int step) {
  if (cursor_ == 0) return;

  // 64-bit arithmetic: position x 100 must not overflow for large images.
  std::int64_t percent =
      total == 0 ? std::int64_t{position} : std::int64_t{position} * 100 / std::int64_t{total};
  percent = std::clamp<std::int64_t>(percent, 0, 100);
  // With a last percentage of 40 and step 5, 44 is skipped and 45 is drawn. A percentage that
  // falls back is skipped as well, until a new line text resets lastPercent_.
  if (percent - lastPercent_ < step) return;

  lastPercent_ = static_cast<int>(percent);
  statusWord_ = NumStr(lastPercent_, 0) + "%";
  // On a grid narrower than the percentage only its first Columns fit.
  const std::string shown = statusWord_.substr(0, static_cast<std::size_t>(columns_));
  PutTail(shown);
  shadedPercent_ = lastPercent_;

  const std::string head =
      Current().text.substr(0, static_cast<std::size_t>(columns_) - shown.size());
  // The title puts the percentage first: a line "Writing: page 3" at 37 percent adds "37% -
  // Writing" to the caption.
  const std::string mirrored = shown + " - " + head;
  SetTitle(caption_ + " - " + std::string(BeforeColon(mirrored)));
  lastChange_ = Change::Progress;
  Repaint();
}

void TVTStatus::SetPartCounter(int imageKind, int partIndex, int partCount) {
  imageKind_ = imageKind;
  partIndex_ = partIndex;
  partCount_ = partCount;
}

void TVTStatus::AddStepLine(std::string_view text) {
  // Part numbers are shown from 1: index 0 of 3 parts appends " 1/3".
  if (imageKind_ == kMultiPartImageKind && partCount_ != 1) {
    VTadd(std::string(text) + " " + NumStr(partIndex_ + 1, 0) + "/" + NumStr(partCount_, 0));
  } else {
    VTadd(text);
  }
}

// Lines count from 1. The view points into the grid and holds only until that line changes.
std::string_view TVTStatus::Line(int line) const {
  if (line < 1 || line > rows_) return {};
  return lines_[static_cast<std::size_t>(line - 1)].text;
}

std::uint8_t TVTStatus::Attribute(int line, int column) const {
  if (line < 1 || line > rows_ || column < 1 || column > columns_) return 0;
  return lines_[static_cast<std::size_t>(line - 1)]
      .attributes[static_cast<std::size_t>(column - 1)];
}

// Colour bits combine, so red with green gives yellow; no colour bit at all means the normal text
// colour.
Colour TVTStatus::ColourOf(std::uint8_t attribute) const {
  if ((attribute & attr::kColourMask) == 0) return text_;
  Colour c = 0;
  if (attribute & attr::kRed) c |= red_;
  if (attribute & attr::kGreen) c |= green_;
  if (attribute & attr::kBlue) c |= blue_;
  return c;
}

StatusPaint TVTStatus::Paint() const {
  StatusPaint paint;
  paint.width = areaWidth_;
  paint.height = areaHeight_;
  paint.background = face_;
  paint.shadeColour = shade_;

  for (int n = 1; n <= rows_; ++n) {
    const GridLine& line = lines_[static_cast<std::size_t>(n - 1)];
    if (line.text.empty()) continue;
    RowPaint row;
    row.line = n;
    row.y = (n - 1) * charHeight_;
    for (std::size_t i = 0; i < line.text.size(); ++i) {
      const Colour colour = ColourOf(line.attributes[i]);
      const bool bold = IsBold(line.attributes[i]);
      // A new run starts only where colour or weight changes, so equal neighbours are drawn as one
      // string.
      if (row.runs.empty() || row.runs.back().colour != colour || row.runs.back().bold != bold) {
        const int column = static_cast<int>(i) + 1;
        row.runs.push_back({column, (column - 1) * charWidth_, row.y, {}, colour, bold});
      }
      row.runs.back().text.push_back(line.text[i]);
    }
    paint.rows.push_back(std::move(row));
  }

  if (shadedPercent_ && cursor_ > 0) {
    ShadeSpan span;
    span.line = cursor_;
    // The shade covers the part still to be done: at 40 percent of a 300 wide area it runs from
    // 120 to 300. At 100 percent it is empty and left out.
    span.xFrom = static_cast<int>(std::int64_t{areaWidth_} * *shadedPercent_ / 100);
    span.xTo = areaWidth_;
    span.yFrom = (cursor_ - 1) * charHeight_ + 1;
    span.yTo = (cursor_ - 1) * charHeight_ + charHeight_ - 2;
    if (span.xFrom < span.xTo && span.yFrom <= span.yTo) paint.shade = span;
  }
  return paint;
}

void TVTStatus::SetTitle(std::string title) {
  title_ = std::move(title);
  if (onTitle_) onTitle_(title_);
}

void TVTStatus::Repaint() {
  // Raised before the handler runs, so the handler already reads the new version.
  ++version_;
  if (onRepaint_) onRepaint_();
}

}  // namespace isp::components
