/*
 * Fits the Qt front end to one application: it supplies the environment with colours and a font
 * measurement, then builds the window and dialog views and registers them with the UI port.
 * GuiViews owns the views, while the port only refers to them, so the destructor unregisters
 * before it destroys.
 */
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

}  // namespace

// Copies the palette as it is now; a later change of theme needs another call.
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

GuiViews::GuiViews(app::Application& app, QtUiPort& ui, const platform::ResourceStore& resources)
    : ui_(ui) {
  // The main window comes first because every dialog view takes it as parent.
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
  // The port must let go of the views while they still exist.
  ui_.SetMainWindow(nullptr);
  ui_.ClearDialogs();
  // The dialogs are children of the main window: release them first.
  info_.reset();
  expander_.reset();
  address_.reset();
  choice_.reset();
  port_.reset();
  // Destroyed earlier, the main window would delete its child dialogs, and their unique_ptrs would
  // delete them again.
  main_.reset();
}

}  // namespace isp::gui
