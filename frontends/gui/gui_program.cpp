#include "gui_program.hpp"

#include <QApplication>
#include <QPalette>
#include <algorithm>

#include "status_view.hpp"

namespace isp::gui {

namespace {

components::Colour FromQColor(const QColor& c) {
  return components::MakeColour(static_cast<std::uint8_t>(c.red()),
                                static_cast<std::uint8_t>(c.green()),
                                static_cast<std::uint8_t>(c.blue()));
}

constexpr int kStatusWidth = 672;
constexpr int kStatusHeight = 240;
// Columns a status word such as "?" takes at the end of a line, with a blank.
constexpr int kStatusRoom = 5;

}  // namespace

void SetSystemColours(app::ApplicationEnvironment& env) {
  const QPalette palette = QApplication::palette();
  env.faceColour = FromQColor(palette.color(QPalette::Button));
  env.textColour = FromQColor(palette.color(QPalette::ButtonText));
}

void SetStatusMeasure(app::ApplicationEnvironment& env) {
  env.measureStatusFont = [](components::TVTStatus& status) {
    MeasureStatusFont(status, kStatusWidth, kStatusHeight);
  };
}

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
  if ((app_.state().ExitCode & 0xFF) != app::exit_code::kPortNotOpened || why.empty()) return;
  // Whole words per line, leaving room for the "?" that ends the last one.
  components::TVTStatus& status = app_.status();
  const std::size_t width = static_cast<std::size_t>(std::max(status.Columns() - kStatusRoom, 1));
  for (const std::string& line : WrapWords(why, width)) status.VTadd(line);
}

GuiViews::GuiViews(app::Application& app, QtUiPort& ui, const platform::ResourceStore& resources)
    : ui_(ui) {
  main_ = std::make_unique<MainWindowView>(app.form(), resources);
  ui_.SetMainWindow(main_.get());
  port_ = std::make_unique<PortDialogView>(app.portDialog(), main_.get());
  choice_ = std::make_unique<ListChoiceView>(app.choiceDialog(), main_.get());
  address_ = std::make_unique<ListChoiceView>(app.addressDialog(), main_.get());
  expander_ = std::make_unique<ExpanderDialogView>(app.expanderDialog(), main_.get());
  info_ = std::make_unique<InfoDialogView>(app.infoWindow(), main_.get());
  ui_.RegisterDialog(app.portDialog(), *port_);
  ui_.RegisterDialog(app.choiceDialog(), *choice_);
  ui_.RegisterDialog(app.addressDialog(), *address_);
  ui_.RegisterDialog(app.expanderDialog(), *expander_);
  ui_.RegisterDialog(app.infoWindow(), *info_);
}

GuiViews::~GuiViews() {
  ui_.SetMainWindow(nullptr);
  ui_.ClearDialogs();
  // The dialogs are children of the main window: release them first.
  info_.reset();
  expander_.reset();
  address_.reset();
  choice_.reset();
  port_.reset();
  main_.reset();
}

}  // namespace isp::gui
