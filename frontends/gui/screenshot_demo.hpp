// `isp --screenshot-demo DIR`: starts like the program, then saves pictures
// of the main window after start-up and of every dialog and a counted
// question, each filled with demonstration entries, to DIR. (The window
// during and after an update comes from a real run: isp-screenshot-run.)
#pragma once

#include <string>

#include "gui_program.hpp"
#include "platform/serial_fake.hpp"

namespace isp::gui {

// The serial ports the demonstration's port dialog lists.
void AddDemoPorts(platform::FakeSerialBackend& backend);

// Returns the process exit code: 0 when every picture was saved.
int RunScreenshotDemo(app::Application& app, QtUiPort& ui, GuiViews& views, const std::string& dir);

}  // namespace isp::gui
