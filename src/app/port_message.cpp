#include "app/port_message.hpp"

#include <algorithm>

namespace isp::app {

namespace {

// Columns a status word such as "?" takes at the end of a line, with a blank.
constexpr int kStatusRoom = 5;

}  // namespace

std::vector<std::string> WrapWords(const std::string& text, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> lines;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t blank = text.find(' ', at);
    std::string word = text.substr(at, blank == std::string::npos ? blank : blank - at);
    at = blank == std::string::npos ? text.size() : blank + 1;
    while (!word.empty()) {
      const std::size_t room =
          line.empty() ? width : (line.size() + 1 < width ? width - line.size() - 1 : 0);
      if (word.size() <= room) {
        line += (line.empty() ? "" : " ") + word;
        word.clear();
      } else if (line.empty()) {
        // A word longer than a whole line is cut.
        lines.push_back(word.substr(0, width));
        word.erase(0, width);
      } else {
        lines.push_back(line);
        line.clear();
      }
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void PortMessageUpdate::Programowanie() {
  inner_.Programowanie();
  const std::string& why = app_.serial().LastOpenMessage();
  if ((app_.state().ExitCode & 0xFF) != exit_code::kPortNotOpened || why.empty()) return;
  // Whole words per line, leaving room for the "?" that ends the last one.
  components::TVTStatus& status = app_.status();
  const std::size_t width = static_cast<std::size_t>(std::max(status.Columns() - kStatusRoom, 1));
  for (const std::string& line : WrapWords(why, width)) status.VTadd(line);
}

}  // namespace isp::app
