// The expander file server as the update runs it: the main window widened
// for the server's longer lines, the server over the command exchange
// until Stop, and the window's former size and place afterwards.
#pragma once

#include <filesystem>

#include "app/application.hpp"
#include "isp/file_server.hpp"
#include "link/exchange.hpp"

namespace isp::update {

// The main window's geometry the server widens, and its write-back.
isp_proto::WindowLayout LayoutOf(const app::TispFORM& form);
void ApplyLayout(app::TispFORM& form, const isp_proto::WindowLayout& layout);

// Widens the window (kept on the desktop work area), serves the files of
// `directory` until StopFlag is set, then restores the window. The serial
// port must be open.
void ServeExpanderFiles(app::Application& app, link::Exchange& ex,
                        const std::filesystem::path& directory);

}  // namespace isp::update
