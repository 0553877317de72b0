// The texts of the station: one screen line per device, the plain lines
// written without a terminal, the summary table and the record line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_row.hpp"

namespace isp::station {

struct Colours {
  bool on = false;  // ANSI colours (a terminal without NO_COLOR)
};

// One screen line: port, device, version before -> after, step, progress
// bar, result with its reason. Cut to `width` columns (counted as bytes of
// ASCII; the arrow counts as one).
std::string ScreenLine(const DeviceRow& row, std::size_t width, Colours colours,
                       std::size_t portWidth);

// What a plain line says about a row (without a terminal): a line is
// written whenever this text changes.
std::string PlainLine(const DeviceRow& row);

// The summary: a table of every device and a count line.
std::string SummaryText(const std::vector<DeviceRow>& rows);

// The exit status of the whole run: 0 when every device ended 5 or 6, else
// the first failure's status in the order of the rows; 1 without devices.
int StationExitStatus(const std::vector<DeviceRow>& rows);

// The word of a row's result: "updated", "already current", "FAILED",
// "running", ...
std::string ResultWord(const DeviceRow& row);

struct RecordContext {
  std::string host;
  std::string version;           // the station's
  std::string cli;               // the isp-cli that ran
  std::int64_t unixStartMs = 0;  // wall-clock time of the row's start
};

// One JSON line (without newline) for --record.
std::string RecordLine(const DeviceRow& row, const RecordContext& ctx);

}  // namespace isp::station
