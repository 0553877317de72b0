#include "terminal_ui.hpp"

#include <unistd.h>

#include <string>

namespace isp::term {

using platform::BoxAnswer;
using platform::BoxButtons;
using platform::BoxType;

namespace {

const char* TypeWord(BoxType t) {
  switch (t) {
    case BoxType::Information: return "info";
    case BoxType::Confirmation: return "question";
    case BoxType::Warning: return "warning";
    case BoxType::Error: return "error";
  }
  return "info";
}

// Texts use CR LF between lines; a terminal wants LF.
std::string Lines(const std::string& text) {
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  return s;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

}  // namespace

TerminalUi::TerminalUi(std::FILE* in, std::FILE* out)
    : in_(in), out_(out), interactive_(in != nullptr && ::isatty(::fileno(in)) == 1) {}

std::optional<std::string> TerminalUi::ReadAnswer() {
  if (!interactive_) return std::nullopt;
  std::fflush(out_);
  std::string line;
  int c;
  while ((c = std::fgetc(in_)) != EOF && c != '\n') line += static_cast<char>(c);
  if (c == EOF && line.empty()) return std::nullopt;
  return Trim(line);
}

BoxAnswer TerminalUi::ShowMessage(const platform::MessageBoxRequest& request) {
  std::fprintf(out_, "%s: %s\n", TypeWord(request.type), Lines(request.text).c_str());
  if (request.buttons == BoxButtons::Ok) return BoxAnswer::Ok;
  const bool all = request.buttons == BoxButtons::YesNoYesToAll;
  for (;;) {
    std::fprintf(out_, all ? "[y]es / [n]o / yes to [a]ll? " : "[y]es / [n]o? ");
    auto answer = ReadAnswer();
    if (!answer) {
      std::fprintf(out_, "no (no answer can be read from standard input)\n");
      return BoxAnswer::No;
    }
    if (*answer == "y" || *answer == "Y" || *answer == "yes") return BoxAnswer::Yes;
    if (*answer == "n" || *answer == "N" || *answer == "no") return BoxAnswer::No;
    if (all && (*answer == "a" || *answer == "A")) return BoxAnswer::YesToAll;
  }
}

platform::ChoiceResult TerminalUi::ShowChoice(const platform::ChoiceRequest& request) {
  std::fprintf(out_, "%s\n%s\n", Lines(request.caption).c_str(), Lines(request.text).c_str());
  for (std::size_t i = 0; i < request.entries.size(); ++i)
    std::fprintf(out_, "%4zu) %s\n", i + 1, Lines(request.entries[i].text).c_str());
  for (;;) {
    std::fprintf(out_, "number (empty to cancel)? ");
    auto answer = ReadAnswer();
    if (!answer) {
      std::fprintf(out_, "cancelled (no answer can be read from standard input)\n");
      return {};
    }
    if (answer->empty()) return {};
    char* end = nullptr;
    unsigned long n = std::strtoul(answer->c_str(), &end, 10);
    if (*end == '\0' && n >= 1 && n <= request.entries.size()) return {true, n - 1};
  }
}

std::optional<std::string> TerminalUi::ShowInput(const platform::InputRequest& request) {
  std::fprintf(out_, "%s\n%s [%s]: ", Lines(request.caption).c_str(), Lines(request.prompt).c_str(),
               request.defaultText.c_str());
  auto answer = ReadAnswer();
  if (!answer) {
    std::fprintf(out_, "cancelled (no answer can be read from standard input)\n");
    return std::nullopt;
  }
  return answer->empty() ? request.defaultText : *answer;
}

}  // namespace isp::term
