// Plain-language lines for the end of a run: what state the device was left
// in (for an output that was closed, or a program ended in the middle of an
// update) and, after a failure, one line with the cause and the next step,
// chosen from a small table by what the run showed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace isp::app {

// The state of the device after a run that ended with `exitCode` (its low
// byte counts). `cutOff`: the program ended in the middle of the update.
std::string DeviceStateText(std::int32_t exitCode, bool cutOff);

// What a failed run showed, as the front end saw it.
struct FailureFacts {
  std::int32_t exitCode = 0;
  // The status line that carried the error word, its word and the last
  // percentage shown on it (progress lines only).
  std::string line;
  std::string word;
  std::optional<int> percent;
  // Why the port did not open (empty when it did).
  std::string portMessage;
  // The serial port or USB device went away during the run.
  bool portVanished = false;
  // A question or dialog of an unattended run was left without an answer:
  // its name.
  std::string missingAnswer;
};

enum class Cause {
  None,
  MissingAnswer,
  PortBusy,
  PortPermission,
  PortMissing,
  PortVanished,
  NoEntryAnswer,
  VerificationFailed,
  VersionConflict,
  ExpandersLeftOut,
  NoImage,
  Other,
};

Cause FailureCause(const FailureFacts& facts);
// The advice line for a failed run: empty for a run that did not fail
// (exit code 5 or 6, or 0 with nothing missing).
std::string AdviceLine(const FailureFacts& facts);
// The short name of a cause for machine-readable output ("no-entry-answer").
const char* CauseName(Cause cause);

}  // namespace isp::app
