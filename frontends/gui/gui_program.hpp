// The window program's parts: the Qt UI port, the main window and the five
// dialog views, bound to one Application. Shared by the program, its
// screenshot mode and the tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/port_message.hpp"
#include "dialog_views.hpp"
#include "main_window_view.hpp"
#include "qt_ui_port.hpp"

namespace isp::gui {

// The system's button-face and button-text colours from the palette.
void SetSystemColours(app::ApplicationEnvironment& env);
// The environment's status-font measurement for the main window's display.
void SetStatusMeasure(app::ApplicationEnvironment& env);

// The update as the window runs it, and the wrapping of the port's message
// (shared with the other window front end).
using app::PortMessageUpdate;
using app::WrapWords;

class GuiViews {
 public:
  // Builds the main window and the dialogs' views and registers them with
  // the UI port; the application must already exist and outlive the views.
  GuiViews(app::Application& app, QtUiPort& ui, const platform::ResourceStore& resources);
  ~GuiViews();

  MainWindowView& main() { return *main_; }
  PortDialogView& port() { return *port_; }
  ListChoiceView& choice() { return *choice_; }
  ListChoiceView& address() { return *address_; }
  ExpanderDialogView& expander() { return *expander_; }
  InfoDialogView& info() { return *info_; }

 private:
  QtUiPort& ui_;
  std::unique_ptr<MainWindowView> main_;
  std::unique_ptr<PortDialogView> port_;
  std::unique_ptr<ListChoiceView> choice_;
  std::unique_ptr<ListChoiceView> address_;
  std::unique_ptr<ExpanderDialogView> expander_;
  std::unique_ptr<InfoDialogView> info_;
};

}  // namespace isp::gui
