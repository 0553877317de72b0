/*
 * Turns the outcome of a run into plain sentences. DeviceStateText depends only on the exit code
 * and the cut-off flag. For failures, FailureCause reduces the observed facts to one cause, and
 * its tests run in order of precedence, so the first match wins. AdviceLine and CauseName then
 * read the wording and the short name for that cause from the same table, and AdviceLine fills in
 * the place holders. Nothing is stored between calls.
 */
#include "app/advice.hpp"

#include <algorithm>
#include <cctype>

#include "app/run_state.hpp"

namespace isp::app {

namespace {

// The cast matters: tolower is undefined for negative values, which a plain char above 127 can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only the text is lowered, so the part must be given in lower case.
bool Holds(const std::string& text, const char* part) {
  return Lower(text).find(part) != std::string::npos;
}

// The phase a status line names, for "at 72 % of programming".
std::string Phase(const std::string& line) {
  // Trailing blanks and full stops are cut so the phase fits inside a sentence: "Verifying..."
  // becomes "verifying", and a line of dots alone becomes "the update".
  std::string phase = Lower(line);
  while (!phase.empty() && (phase.back() == ' ' || phase.back() == '.')) phase.pop_back();
  return phase.empty() ? std::string("the update") : phase;
}

struct Row {
  Cause cause;
  const char* name;
  const char* advice;  // {line} {where} are filled in
};

// Holds a row for each cause except None. The row for Other must stay last, because RowOf falls
// back to the last row.
constexpr Row kRows[] = {
    {Cause::MissingAnswer, "missing-answer",
     "nobody answered \"{answer}\" in this unattended run: give the answer on the command line "
     "(see isp-cli --help) or run the update attended"},
    {Cause::PortBusy, "port-busy",
     "the port is in use by another program: close that program (or choose another port) and "
     "run the update again"},
    {Cause::PortPermission, "port-permission",
     "no permission to open the port: add the user to the port's group (for example dialout) "
     "or run with the needed rights, then run the update again"},
    {Cause::PortMissing, "port-missing",
     "the port does not exist: check the adapter is plugged in and the port's name, then run "
     "the update again"},
    {Cause::PortVanished, "port-vanished",
     "the device was disconnected{where}; connect it and run the update again: it stays in its "
     "boot loader"},
    {Cause::NoEntryAnswer, "no-entry-answer",
     "the device did not answer: check power, cable and the RS-485 switch; try --slow"},
    {Cause::VerificationFailed, "verification-failed",
     "the flash does not hold the image after writing: run the update again; if it fails again, "
     "check the power supply and the cable (try --slow)"},
    {Cause::VersionConflict, "version-conflict",
     "the image does not fit the device or its boot loader: check the image is meant for this "
     "device and version"},
    {Cause::ExpandersLeftOut, "expanders-left-out",
     "expanders answered on the bus that could not be told apart (an address conflict) or whose "
     "type is unknown: give each expander its own address and run the update again"},
    {Cause::NoImage, "no-image",
     "this program carries no image for the device: use a program with the right firmware set"},
    {Cause::Other, "failed",
     "the update did not reach its end{where}: the device may be left unprogrammed; run the "
     "update again"},
};

const Row& RowOf(Cause cause) {
  for (const Row& r : kRows)
    if (r.cause == cause) return r;
  return kRows[std::size(kRows) - 1];
}

// Replaces the first occurrence only, and leaves a text without the key as it is.
void Replace(std::string& text, const std::string& key, const std::string& value) {
  const std::size_t at = text.find(key);
  if (at != std::string::npos) text.replace(at, key.size(), value);
}

}  // namespace

// A cut-off run overrides whatever exit code was given. Otherwise the low byte decides, so 0x0105
// reads as 5, and a code without a case gets the cautious wording of the default.
std::string DeviceStateText(std::int32_t exitCode, bool cutOff) {
  if (cutOff)
    return "the update was cut off: the device is left unprogrammed; connect it and run the "
           "update again to finish it";
  switch (exitCode & 0xFF) {
    case exit_code::kUpdated:
      return "the device was updated";
    case exit_code::kAlreadyEqual:
      return "the device already held the image: nothing was written";
    case exit_code::kNoBootLoader:
      return "the device did not enter its boot loader: its firmware was not touched";
    case exit_code::kPortNotOpened:
      return "the port did not open: the device was not touched";
    case exit_code::kNoImage:
      return "no image: the device was not touched";
    case exit_code::kNothingFailed:
      return "nothing was done to the device";
    default:
      return "the update did not reach its end: the device may be left unprogrammed; run the "
             "update again";
  }
}

Cause FailureCause(const FailureFacts& f) {
  const int low = f.exitCode & 0xFF;
  // Comes before the success codes, so an unanswered question is reported even when the exit code
  // is one that otherwise means no failure.
  if (!f.missingAnswer.empty()) return Cause::MissingAnswer;
  if (low == exit_code::kAlreadyEqual || low == exit_code::kUpdated ||
      low == exit_code::kNothingFailed)
    return Cause::None;
  if (low == exit_code::kPortNotOpened) {
    // Busy is tested before permission, so a message such as "access denied, port in use" counts
    // as busy. A message with none of these words, or an empty one, ends as a missing port.
    if (Holds(f.portMessage, "busy") || Holds(f.portMessage, "in use")) return Cause::PortBusy;
    if (Holds(f.portMessage, "permission") || Holds(f.portMessage, "access"))
      return Cause::PortPermission;
    return Cause::PortMissing;
  }
  if (low == exit_code::kNoImage) return Cause::NoImage;
  // Must precede the boot loader test, otherwise a device unplugged during entry would be reported
  // as one that did not answer.
  if (f.portVanished || Holds(f.word, "port gone")) return Cause::PortVanished;
  if (low == exit_code::kNoBootLoader) return Cause::NoEntryAnswer;
  // From here the status line's wording decides. The order matters when a line fits several tests:
  // "Version verification" is a verification failure, not a version conflict.
  if (Holds(f.line, "found but not updated")) return Cause::ExpandersLeftOut;
  if (Holds(f.line, "verif")) return Cause::VerificationFailed;
  if (Holds(f.line, "version")) return Cause::VersionConflict;
  return Cause::Other;
}

std::string AdviceLine(const FailureFacts& f) {
  const Cause cause = FailureCause(f);
  if (cause == Cause::None) return {};
  std::string text = RowOf(cause).advice;
  std::string where;
  // With the line "Programming." and 72 percent this gives " at 72 % of programming"; without a
  // percentage it gives " at programming". With no line the percentage is dropped too, and {where}
  // vanishes from the advice.
  if (!f.line.empty()) {
    where = " at ";
    if (f.percent) where += std::to_string(*f.percent) + " % of ";
    where += Phase(f.line);
  }
  Replace(text, "{where}", where);
  Replace(text, "{answer}", f.missingAnswer);
  return text;
}

const char* CauseName(Cause cause) {
  // None has no row, so without this test RowOf would name it "failed".
  if (cause == Cause::None) return "none";
  return RowOf(cause).name;
}

}  // namespace isp::app
