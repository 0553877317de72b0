// Follows the status display and prints its lines as they are written: a
// line is printed once it is final (the next line starts, the display is
// cleared, or the program ends). On a terminal the current line is shown in
// place while it changes, with a progress bar; elsewhere nothing is printed
// until the line is final. With JSON events every change is an event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "components/status_display.hpp"
#include "console.hpp"

namespace isp::term {

class StatusPrinter {
 public:
  static constexpr int kBarWidth = 20;

  // console may be null (JSON only); json may be off.
  StatusPrinter(Console* console, JsonEvents& json) : console_(console), json_(json) {}

  // Follows `status` from now on (sets its repaint handler).
  void Attach(components::TVTStatus& status);
  // What a repaint of the display changed.
  void Update(const components::TVTStatus& status);
  // Prints the current line as final (before a result line, at the end).
  void Finish();

  // The final form of the current line: its text, and the status word
  // right-aligned at the console's width after at least two blanks.
  std::string FinalText() const;
  // The in-place form: the text cut to leave room for a bar and the
  // percentage.
  std::string ProgressText() const;
  bool HasLine() const { return open_; }

  // The last line that ended with an error word: its text, its word and
  // the last percentage it showed.
  struct ErrorLine {
    std::string text;
    std::string word;
    std::optional<int> percent;
  };
  const std::optional<ErrorLine>& LastError() const { return lastError_; }

 private:
  void ShowInPlace();

  Console* console_;
  JsonEvents& json_;
  bool open_ = false;  // a current line that is not printed yet
  std::uint64_t lineNumber_ = 0;
  std::string text_;
  std::string word_;
  std::uint8_t attribute_ = 0;
  std::optional<int> percent_;
  std::optional<int> lastPercent_;  // of the current line, kept past its status word
  std::optional<ErrorLine> lastError_;
};

// The JSON name of an attribute: "error", "success", "notice", "plain" or
// "attribute" for any other value.
const char* AttributeStyle(std::uint8_t attribute);

}  // namespace isp::term
