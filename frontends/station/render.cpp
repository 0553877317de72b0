/*
 * Turns device rows into text: a fixed-width screen line, a plain line for logs, the closing
 * summary table and a JSON record. The functions keep no state and only build strings, leaving the
 * output to the caller. ResultWord gives the screen, the plain line, the table and the record the
 * same wording, and Versions the same version pair to the first three. StationExitStatus reduces
 * the same rows to the exit status of the program.
 */
#include "render.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "json.hpp"

namespace isp::station {

namespace {

constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";
constexpr std::size_t kBarCells = 20;

// Cuts as well as fills, so a long name cannot push the later columns aside. Width is counted in
// bytes.
std::string Pad(std::string s, std::size_t w) {
  if (s.size() > w) {
    s.resize(w);
  } else {
    s.append(w - s.size(), ' ');
  }
  return s;
}

// Empty when neither version is known; a single unknown one shows as "?". ScreenLine searches for
// the " -> " written here, so the two must change together.
std::string Versions(const DeviceRow& row) {
  if (row.before.empty() && row.after.empty()) return "";
  const std::string b = row.before.empty() ? "?" : ShortVersion(row.before);
  const std::string a = row.after.empty() ? "?" : ShortVersion(row.after);
  return b + " -> " + a;
}

// A negative percent means no progress is known and gives 22 blanks, as wide as the bar with its
// brackets, so the columns stay put. Division rounds down: 45 fills 9 of 20 cells, and 99 fills
// 19, so a full bar means 100. Percent must not exceed 100.
std::string Bar(int percent) {
  if (percent < 0) return std::string(kBarCells + 2, ' ');
  const std::size_t full = static_cast<std::size_t>(percent) * kBarCells / 100;
  return "[" + std::string(full, '#') + std::string(kBarCells - full, '.') + "]";
}

// Splits the milliseconds off before the conversion: 1500 becomes second 1 and ".500". The time is
// UTC, as the closing Z says.
std::string Iso8601(std::int64_t unixMs) {
  const std::time_t t = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unixMs % 1000));
  return buf;
}

}  // namespace

std::string ResultWord(const DeviceRow& row) {
  switch (row.state) {
    case RowState::Waiting:
      return "waiting";
    case RowState::Running:
      return row.writing ? "writing" : "running";
    case RowState::Done:
    case RowState::NotStarted:
      if (row.status == status::kUpdated) return "updated";
      if (row.status == status::kAlreadyEqual) return "already current";
      return "FAILED " + std::to_string(row.status);
  }
  return "?";
}

std::string ScreenLine(const DeviceRow& row, std::size_t width, Colours colours,
                       std::size_t portWidth) {
  std::string line =
      Pad(row.port, portWidth) + "  " + Pad(row.device, 28) + "  " + Pad(Versions(row), 13) + "  ";
  const bool finished = row.state == RowState::Done || row.state == RowState::NotStarted;
  std::string result = ResultWord(row);
  // A finished row needs no phase or bar, so the result and its reason take their place.
  if (finished) {
    if (!row.reason.empty()) result += ": " + row.reason;
    if (row.gone) result += " (unplugged)";
    line += result;
  } else {
    line += Pad(row.phase, 28) + " " + Bar(row.percent) + " " +
            (row.percent >= 0 ? Pad(std::to_string(row.percent) + "%", 4) : std::string(4, ' ')) +
            " " + result;
  }
  // The arrow is written as three bytes of UTF-8 and counts as one column.
  if (line.size() > width) line.resize(width);
  // Swapped in only after the cut, because the arrow has more bytes than columns and could be
  // split. The extra blank after it makes up for the second character of "->", so the columns do
  // not move.
  std::string shown;
  if (const auto at = line.find(" -> "); at != std::string::npos)
    shown = line.substr(0, at) + " \xe2\x86\x92  " + line.substr(at + 4);
  else
    shown = line;
  // Colour codes are also added after the cut; otherwise they would use up width and the reset
  // could be lost, colouring what follows.
  if (!colours.on || !finished) return shown;
  const char* c = IsGood(row.status) ? kGreen : kRed;
  return std::string(c) + (IsGood(row.status) ? "" : kBold) + shown + kReset;
}

std::string PlainLine(const DeviceRow& row) {
  std::string s = row.port + ": ";
  switch (row.state) {
    case RowState::Waiting:
      // Leaves out even the port prefix, so the caller can tell by the empty string that there is
      // no line to write.
      return {};  // nothing to say yet
    case RowState::Running:
      return s + (row.phase.empty() ? std::string("started") : row.phase);
    case RowState::Done:
    case RowState::NotStarted:
      s += ResultWord(row);
      if (!row.device.empty()) s += " [" + row.device + "]";
      if (const std::string v = Versions(row); !v.empty()) s += " " + v;
      if (!row.reason.empty()) s += ": " + row.reason;
      if (row.gone) s += " (unplugged)";
      return s;
  }
  return s;
}

std::string SummaryText(const std::vector<DeviceRow>& rows) {
  // Start at the lengths of the headings "port" and "device", so the table lines up even when all
  // names are shorter or there are no rows.
  std::size_t pw = 4, dw = 6;
  for (const DeviceRow& r : rows) {
    pw = std::max(pw, r.port.size());
    dw = std::max(dw, r.device.size());
  }
  std::string s =
      Pad("port", pw) + "  " + Pad("device", dw) + "  " + Pad("before -> after", 15) + "  result\n";
  int updated = 0, same = 0, failed = 0, unfinished = 0;
  for (const DeviceRow& r : rows) {
    std::string v = Versions(r);
    std::string result = ResultWord(r);
    if (!r.reason.empty()) result += ": " + r.reason;
    s += Pad(r.port, pw) + "  " + Pad(r.device, dw) + "  " + Pad(v, 15) + "  " + result + "\n";
    const bool finished = r.state == RowState::Done || r.state == RowState::NotStarted;
    if (!finished)
      ++unfinished;
    else if (r.status == status::kUpdated)
      ++updated;
    else if (r.status == status::kAlreadyEqual)
      ++same;
    else
      ++failed;
  }
  s += std::to_string(updated) + " updated, " + std::to_string(same) + " already current, " +
       std::to_string(failed) + " failed";
  if (unfinished != 0) s += ", " + std::to_string(unfinished) + " not finished";
  return s + "\n";
}

// The first row that is not good decides, in row order, and an unfinished one counts as kFailed:
// with good, unfinished and failed rows the second settles it. No rows at all give kNoImage.
int StationExitStatus(const std::vector<DeviceRow>& rows) {
  if (rows.empty()) return status::kNoImage;
  for (const DeviceRow& r : rows) {
    const bool finished = r.state == RowState::Done || r.state == RowState::NotStarted;
    if (!finished) return status::kFailed;
    // kNothingFailed is replaced because the row did not end well, and its own word would tell the
    // caller otherwise.
    if (!IsGood(r.status)) return r.status == status::kNothingFailed ? status::kFailed : r.status;
  }
  return 0;
}

std::string RecordLine(const DeviceRow& row, const RecordContext& ctx) {
  std::vector<std::pair<std::string, Json>> m;
  // Unknown values become null instead of being left out, so every record has the same members in
  // the same order.
  const auto text = [&](const char* k, const std::string& v) {
    m.emplace_back(k, v.empty() ? Json::Null() : Json::String(v));
  };
  m.emplace_back("time", Json::String(Iso8601(ctx.unixStartMs)));
  text("host", ctx.host);
  text("station", ctx.version);
  text("cli", ctx.cli);
  text("port", row.port);
  text("device", row.device);
  text("firmware", row.fileLine);
  text("before", row.before);
  text("after", row.after);
  m.emplace_back("status", Json::Number(row.status));
  m.emplace_back("result", Json::String(ResultWord(row)));
  m.emplace_back("region", row.region ? Json::String(*row.region) : Json::Null());
  text("reason", row.reason);
  // The difference is unsigned, so an end before the start, as in a row without an end time, must
  // give 0 and not wrap to a huge number.
  const std::uint64_t ms = row.endedMs >= row.startedMs ? row.endedMs - row.startedMs : 0;
  // Integer division drops all below a tenth of a second: 12345 ms gives 123 and then 12.3.
  m.emplace_back("duration_s", Json::Number(static_cast<double>(ms / 100) / 10.0));
  return Json::Object(std::move(m)).Dump();
}

}  // namespace isp::station
