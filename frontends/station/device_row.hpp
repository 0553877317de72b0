// What the station knows about one device's run, folded from the events of
// its isp-cli --json child: the device (the loaded firmware's name), the
// firmware version in the device before and in the file, the current step
// and its progress, whether the flash is being written, and at the end the
// exit status with its reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json.hpp"

namespace isp::station {

enum class RowState {
  Waiting,    // not started yet (more devices than parallel children)
  Running,    // its child runs
  Done,       // the child ended: `status` holds its exit status
  NotStarted  // could not be started: `status` and `reason` say why
};

// The exit statuses of isp-cli that the station reads.
namespace status {
inline constexpr int kNothingFailed = 0;
inline constexpr int kNoImage = 1;
inline constexpr int kPortNotOpened = 2;
inline constexpr int kNoBootLoader = 3;
inline constexpr int kFailed = 4;
inline constexpr int kAlreadyEqual = 5;
inline constexpr int kUpdated = 6;
}  // namespace status

// The meaning of an exit status, as the summary and the record say it.
const char* StatusMeaning(int status);
// 5 and 6: the device holds the image.
inline bool IsGood(int status) {
  return status == status::kAlreadyEqual || status == status::kUpdated;
}

struct DeviceRow {
  std::string port;  // as the station names it (a device path, usb:SOCKET)
  RowState state = RowState::Waiting;

  std::string device;     // first line of the version line: the loaded firmware's device
  std::string fileLine;   // second line of the version line
  std::string before;     // "Firmware version in hardware"
  std::string after;      // "Firmware version in file"
  std::string phase;      // text of the current step line
  int percent = -1;       // progress of the current step, -1 when none
  bool writing = false;   // the current step changes the flash
  std::string lastError;  // the last step that ended with an error word: "TEXT: WORD"
  std::string lastStep;   // the last step with a word: "TEXT: WORD"
  std::string portError;  // why the port did not open
  std::string finalWord;  // the last status word of the run ("firmware successfully updated")
  std::optional<std::string> region;  // from the result event
  int events = 0;                     // events read
  int unreadable = 0;                 // output lines that were no JSON object

  int status = -1;     // exit status once Done / NotStarted
  std::string reason;  // why it failed, once Done / NotStarted
  std::uint64_t startedMs = 0;
  std::uint64_t endedMs = 0;
  int pid = -1;
  bool gone = false;  // watch mode: the port is no longer there
};

// Folds one output line of the child into the row. Lines that are no JSON
// object are counted and otherwise ignored; unknown events and fields are
// ignored.
void ApplyEventLine(DeviceRow& row, const std::string& line);
void ApplyEvent(DeviceRow& row, const Json& event);

// The step lines that change the flash (erase, blank check, write, verify,
// in every part of a multi-part image and on every expander): a child in
// one of them is never stopped by the station.
bool IsWritingStep(const std::string& lineText);

// The child has ended with `exitStatus` (-1: ended by signal `signal`).
// Sets the status and the reason; the flags tell what the station did.
void FinishRow(DeviceRow& row, int exitStatus, int signal, std::uint64_t nowMs,
               const std::string& stderrTail);

// The version word without the trailing blanks, or its first word
// ("1.10 2024-05-20 Demo ..." -> "1.10").
std::string ShortVersion(const std::string& word);

}  // namespace isp::station
