// Texts between the core (byte strings) and Qt (QString).
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace isp::gui {

// A core text for a widget: UTF-8 when the bytes are valid UTF-8 (the
// product texts), otherwise every byte as the character of that code.
QString ToQt(std::string_view text);
// Every byte as the character of that code (the status grid, whose columns
// are bytes).
QString BytesToQt(std::string_view text);
// A widget's text back to the core.
std::string FromQt(const QString& text);
// The version line and other texts with CR LF line ends, for a label.
QString LinesToQt(std::string_view text);

}  // namespace isp::gui
