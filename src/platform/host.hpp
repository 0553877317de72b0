// What the run record needs of the host: its name, the wall-clock time and
// an append of whole lines that programs writing one file at once never mix.
#pragma once

#include <string>
#include <string_view>

namespace isp::platform {

// The host's name; empty when the system does not say.
std::string HostName();
// The current time in UTC, "2026-12-19T01:02:03Z".
std::string UtcTimestamp();
// Appends `line` (which ends in a newline) with one write on a file opened
// for appending, created when missing. false with the reason in `error`.
bool AppendWholeLine(const std::string& path, std::string_view line, std::string& error);

}  // namespace isp::platform
