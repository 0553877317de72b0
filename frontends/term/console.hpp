// Where the terminal program writes: the human text (status lines, prompts,
// message boxes) with its in-place line on a terminal and its colours, and
// the JSON event stream of --json.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"

namespace isp::term {

struct ConsoleConfig {
  std::FILE* out = nullptr;  // human text
  bool terminal = false;     // out is a terminal: in-place updates
  bool colour = false;       // attribute colours (terminal, NO_COLOR unset)
  int width = 80;            // columns of a status line
};

class Console {
 public:
  explicit Console(ConsoleConfig config);

  // A finished line; an in-place line is ended first.
  void Line(const std::string& text);
  // The in-place line's final text: it replaces the in-place line, or is
  // a new line when none is showing.
  void FinishInPlace(const std::string& text);
  // Redraws the in-place line (only on a terminal; elsewhere nothing).
  void InPlace(const std::string& text);
  // Ends the in-place line, so that the next output starts a fresh line.
  void EndInPlace();
  // A prompt without line end; an in-place line is ended first.
  void Prompt(const std::string& text);
  // Text in the colour and weight of a status-display attribute (bit 0 red,
  // bit 1 green, bit 2 blue, bit 3 bold); unchanged without colours.
  std::string Styled(const std::string& text, std::uint8_t attribute) const;

  bool terminal() const { return config_.terminal; }
  bool colour() const { return config_.colour; }
  int width() const { return config_.width; }
  std::FILE* out() const { return config_.out; }

 private:
  ConsoleConfig config_;
  bool inPlace_ = false;
};

// One JSON object per line; off when constructed without a stream.
class JsonEvents {
 public:
  // The version of the event format (docs/json-events.md).
  static constexpr int kSchema = 1;

  explicit JsonEvents(std::FILE* out = nullptr) : out_(out) {}
  bool on() const { return out_ != nullptr; }
  // Events carry "t", the seconds since this call, on the clock's time line
  // (monotonic); without a clock they carry none.
  void SetClock(const platform::Clock* clock);
  // Writes the event with its sequence number ("seq", from 1) and flushes.
  // Texts are byte strings; bytes that are not UTF-8 become U+FFFD.
  void Emit(nlohmann::json event);

 private:
  std::FILE* out_;
  std::uint64_t seq_ = 0;
  const platform::Clock* clock_ = nullptr;
  std::uint64_t startUs_ = 0;
};

// The last line of every run: "exit code N" and, from the exit code's
// second byte, ", region X" (a one-byte process status cannot carry it).
std::string ResultLine(std::int32_t exitCode);
// The same as the JSON result event, with the exit code's meaning and, for
// a failure, its reason and the advice line (empty: none).
nlohmann::json ResultEvent(std::int32_t exitCode, const std::string& reason = {},
                           const std::string& advice = {});

// The text without blanks at either end (the display pads its words).
std::string Trimmed(const std::string& text);

// Texts use CR LF between lines; a terminal wants LF.
std::string TerminalLines(const std::string& text);
// The caption without its accelerator mark ("&Slow mode" -> "Slow mode");
// "&&" stays one "&".
std::string PlainCaption(const std::string& caption);
// The accelerator letter of a caption, lower case; 0 when it has none.
char AcceleratorOf(const std::string& caption);

}  // namespace isp::term
