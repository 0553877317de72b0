/*
 * Prints status lines, prompts and JSON events, and holds the small text conversions that go with
 * them. The console methods share the flag inPlace_: InPlace sets it while an unfinished line
 * stands on the terminal, and the others end or overwrite that line before their own text.
 * JsonEvents numbers and times its events on its own stream. Each write is flushed before the
 * method returns, so a reader on a pipe sees it at once.
 */
#include "console.hpp"

#include "app/run_record.hpp"

#include <cctype>

namespace isp::term {

Console::Console(ConsoleConfig config) : config_(config) {
  // Narrower values are raised, so width() never reports less than 20 columns.
  if (config_.width < 20) config_.width = 20;
}

void Console::EndInPlace() {
  if (!inPlace_) return;
  std::fputc('\n', config_.out);
  inPlace_ = false;
  std::fflush(config_.out);
}

void Console::Line(const std::string& text) {
  EndInPlace();
  std::fprintf(config_.out, "%s\n", text.c_str());
  std::fflush(config_.out);
}

void Console::FinishInPlace(const std::string& text) {
  if (inPlace_) {
    // The carriage return goes back to column one and ESC[K clears what a longer earlier text left
    // to the right.
    std::fprintf(config_.out, "\r%s\x1b[K\n", text.c_str());
    inPlace_ = false;
  } else {
    std::fprintf(config_.out, "%s\n", text.c_str());
  }
  std::fflush(config_.out);
}

void Console::InPlace(const std::string& text) {
  if (!config_.terminal) return;
  // Without a line end the cursor stays on this row for the next redraw. Text that wraps would
  // leave its upper rows behind, so callers must keep it within the width.
  std::fprintf(config_.out, "\r%s\x1b[K", text.c_str());
  inPlace_ = true;
  std::fflush(config_.out);
}

void Console::Prompt(const std::string& text) {
  EndInPlace();
  std::fputs(text.c_str(), config_.out);
  std::fflush(config_.out);
}

std::string Console::Styled(const std::string& text, std::uint8_t attribute) const {
  if (!config_.colour || text.empty()) return text;
  const int colour = attribute & 0x07;
  const bool bold = (attribute & 0x08) != 0;
  // Colour 0 without bold means no styling, not ANSI black.
  if (colour == 0 && !bold) return text;
  // The attribute's colour bits are the ANSI colour number (1 red, 2 green,
  // 4 blue, ORed).
  std::string code = "\x1b[";
  // Attribute 0x09 has bold and colour 1 and gives ESC[1;31m; 0x02 gives ESC[32m.
  if (bold) code += "1";
  if (colour != 0) code += std::string(bold ? ";" : "") + std::to_string(30 + colour);
  return code + "m" + text + "\x1b[0m";
}

void JsonEvents::SetClock(const platform::Clock* clock) {
  clock_ = clock;
  if (clock_) startUs_ = clock_->NowUs();
}

void JsonEvents::Emit(nlohmann::json event) {
  if (!out_) return;
  event["seq"] = ++seq_;
  // The integer division cuts to whole milliseconds first: 1234567 us becomes 1234, then 1.234.
  if (clock_) event["t"] = static_cast<double>((clock_->NowUs() - startUs_) / 1000) / 1000.0;
  const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

std::string ResultLine(std::int32_t exitCode) {
  // 0x4102 splits into status 2 and region 0x41, which gives "exit code 2, region A".
  const int region = (exitCode >> 8) & 0xFF;
  std::string line = "exit code " + std::to_string(exitCode & 0xFF);
  if (region != 0) line += std::string(", region ") + static_cast<char>(region);
  return line;
}

nlohmann::json ResultEvent(std::int32_t exitCode, const std::string& reason,
                           const std::string& advice) {
  const int region = (exitCode >> 8) & 0xFF;
  nlohmann::json event = {{"event", "result"},
                          {"schema", JsonEvents::kSchema},
                          {"exitCode", exitCode},
                          {"status", exitCode & 0xFF},
                          {"meaning", app::ExitMeaning(exitCode)}};
  event["reason"] = reason.empty() ? nlohmann::json() : nlohmann::json(reason);
  event["advice"] = advice.empty() ? nlohmann::json() : nlohmann::json(advice);
  event["region"] =
      region != 0 ? nlohmann::json(std::string(1, static_cast<char>(region))) : nlohmann::json();
  return event;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  // A non-blank exists here, so the second search cannot fail.
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string TerminalLines(const std::string& text) {
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  return s;
}

std::string PlainCaption(const std::string& caption) {
  std::string s;
  for (std::size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == '&' && i + 1 < caption.size()) {
      s += caption[++i] == '&' ? "&" : std::string(1, caption[i]);
      continue;
    }
    s += caption[i];
  }
  return s;
}

char AcceleratorOf(const std::string& caption) {
  for (std::size_t i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != '&') continue;
    if (caption[i + 1] == '&') {
      // Steps over the pair, so that "A&&B &Go" yields 'g' and not 'b'.
      ++i;
      continue;
    }
    // The cast matters because tolower is undefined for negative char values.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(caption[i + 1])));
  }
  return 0;
}

}  // namespace isp::term
