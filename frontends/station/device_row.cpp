/*
 * Folds the JSON event lines of one child process into its DeviceRow and, once the child has
 * ended, turns the exit status into a reason text. Order matters: a status event carries no step
 * name, so it is credited to the line event before it, which row.phase remembers. FinishRow draws
 * on the errors and steps gathered on the way, so the child's remaining output has to be applied
 * before it is called.
 */
#include "device_row.hpp"

#include <array>
#include <string_view>

namespace isp::station {

namespace {

// Step lines whose status word carries a version.
constexpr std::string_view kBeforeLine = "Firmware version in hardware";
constexpr std::string_view kAfterLine = "Firmware version in file";

// The first words of the step lines that change the flash. A multi-part
// image adds " 1/2" and the like; two processors "Erasing 1/2".
constexpr std::array<std::string_view, 4> kWritingSteps = {"Erasing", "Blank checking",
                                                           "Programming", "Verifying"};

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  // Cannot be npos here, since a non-blank character was found above.
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Never returns null, which FinishRow relies on when it builds a string from the result.
const char* StatusMeaning(int st) {
  switch (st) {
    case status::kNothingFailed:
      return "nothing was updated (interactive run)";
    case status::kNoImage:
      return "no image is loaded, or the image names no device";
    case status::kPortNotOpened:
      return "the serial port could not be opened";
    case status::kNoBootLoader:
      return "the device did not enter its boot loader";
    case status::kFailed:
      return "error, or the update did not reach its end";
    case status::kAlreadyEqual:
      return "already current";
    case status::kUpdated:
      return "updated";
    default:
      return "unexpected exit status";
  }
}

bool IsWritingStep(const std::string& text) {
  for (std::string_view w : kWritingSteps) {
    if (text.size() < w.size() || std::string_view(text).substr(0, w.size()) != w) continue;
    // The word must end there: "Erasing 1/2" matches "Erasing", but "Erasings" would not.
    if (text.size() == w.size() || text[w.size()] == ' ') return true;
  }
  return false;
}

std::string ShortVersion(const std::string& word) {
  // Trimmed first, because a leading blank would make the first word empty.
  const std::string t = Trim(word);
  const auto sp = t.find(' ');
  return sp == std::string::npos ? t : t.substr(0, sp);
}

void ApplyEventLine(DeviceRow& row, const std::string& line) {
  const std::optional<Json> ev = ParseJson(line);
  if (!ev || !ev->IsObject()) {
    // Blank lines are skipped without being counted as unreadable.
    if (!Trim(line).empty()) ++row.unreadable;
    return;
  }
  ApplyEvent(row, *ev);
}

void ApplyEvent(DeviceRow& row, const Json& ev) {
  // Counted before the kind is looked at, so unknown events count too; FinishRow falls back to
  // standard error only when this is still 0.
  ++row.events;
  const std::string kind = ev.Text("event");
  if (kind == "version") {
    const std::string text = ev.Text("text");
    if (text.empty()) return;  // emptied while images are loaded
    const auto nl = text.find('\n');
    row.device = Trim(text.substr(0, nl));
    // Without the check, npos + 1 would wrap to 0 and a one-line text would be repeated as the
    // file line.
    row.fileLine = nl == std::string::npos ? std::string() : Trim(text.substr(nl + 1));
  } else if (kind == "clear") {
    // Only the current step is reset; versions, errors and the last step stay for FinishRow.
    row.phase.clear();
    row.percent = -1;
    row.writing = false;
  } else if (kind == "line") {
    const std::string text = ev.Text("text");
    // A blank line (the one that carries the final word) is no new step:
    // the step before it stays shown, and so does whether it writes.
    if (Trim(text).empty()) return;
    row.phase = text;
    row.percent = -1;
    row.writing = IsWritingStep(text);
  } else if (kind == "status") {
    const std::string word = Trim(ev.Text("word"));
    // The match is exact: a step line with anything added leaves the version fields alone.
    if (row.phase == kBeforeLine) row.before = word;
    if (row.phase == kAfterLine) row.after = word;
    if (ev.Text("style") == "error") {
      row.lastError = row.phase.empty() ? word : row.phase + ": " + word;
    }
    if (!word.empty()) {
      row.finalWord = word;
      row.lastStep = row.phase.empty() ? word : row.phase + ": " + word;
    }
    // A step that has its word has ended: the flash is no longer touched
    // by it (the next step line says what comes).
    row.percent = -1;
  } else if (kind == "progress") {
    // A missing or out-of-range value keeps the percentage shown before.
    if (const auto p = ev.Integer("percent"); p && *p >= 0 && *p <= 100)
      row.percent = static_cast<int>(*p);
  } else if (kind == "port_error") {
    row.portError = Trim(ev.Text("text"));
  } else if (kind == "result") {
    if (const Json* r = ev.Get("region"); r != nullptr && r->kind() == Json::Kind::String)
      row.region = r->str();
  }
}

void FinishRow(DeviceRow& row, int exitStatus, int signal, std::uint64_t nowMs,
               const std::string& stderrTail) {
  row.state = RowState::Done;
  row.endedMs = nowMs;
  row.writing = false;
  row.percent = -1;
  // A signal leaves no exit status, so the row is given kFailed and the gathered errors are not
  // consulted.
  if (exitStatus < 0) {
    row.status = status::kFailed;
    row.reason = "isp-cli ended by signal " + std::to_string(signal);
    return;
  }
  row.status = exitStatus;
  if (IsGood(exitStatus)) {
    row.reason.clear();
    return;
  }
  // The first cause found wins, from the most specific down: status 4 with the last error
  // "Erasing: failed" gives "error, or the update did not reach its end (Erasing: failed)".
  std::string why = StatusMeaning(exitStatus);
  if (!row.portError.empty())
    why += ": " + row.portError;
  else if (!row.lastError.empty())
    why += " (" + row.lastError + ")";
  else if (!row.lastStep.empty())
    why += " (" + row.lastStep + ")";
  else if (row.events == 0 && !Trim(stderrTail).empty())
    why += ": " + Trim(stderrTail);
  row.reason = why;
}

}  // namespace isp::station
