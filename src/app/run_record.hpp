// The record of every run for a production line (--record FILE): one JSON
// line per update, appended to a file that several programs may share.
//
// The recorder wraps the update procedure: it notes the start, follows the
// status words that name the device's versions, and after the run appends
// the line. See docs/run-record.md for the fields.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/update_procedure.hpp"
#include "common/product_data.hpp"
#include "platform/clock.hpp"

namespace isp::app {

class Application;
class LinkRuntime;

// What the record says of one run.
struct RunFacts {
  std::string time;  // start, UTC, "2026-12-19T01:02:03Z"
  std::string host;
  std::string tool;  // "isp-cli 0.1.0"
  std::string port;  // the serial port's path or the USB device's name
  std::uint16_t deviceCode = 0;
  std::string deviceName;
  std::string serialNumber;   // as the device reported it; empty: not read
  std::string region;         // the region letter read; empty: none
  std::string versionBefore;  // "Firmware version in hardware"; empty: not read
  std::string versionFile;    // "Firmware version in file"
  std::string versionAfter;   // what the device holds afterwards; empty: unknown
  std::string imageCrc32;     // of the image payload, 8 hexadecimal digits
  std::int32_t exitCode = 0;
  std::string result;  // the exit code's meaning
  double durationS = 0;
  std::string reason;  // a failure's last status line and word; empty on success
};

// The last step of a run as the display shows it: the last line with a
// text (blanks collapsed), then ": " and the status word when the display's
// last word stands on a line of its own ("Erasing 100%: ?"); empty before
// any line.
std::string LastStepText(const components::TVTStatus& status);

// The serial number of the status word the serial-number service ends with
// ("SN = 4321"); empty for any other word and for a device without a valid
// number.
std::string SerialNumberWord(const std::string& word);

// The record line (JSON, no newline).
std::string RecordLine(const RunFacts& facts);
// The meaning of an exit code's low byte, as the record and the final
// line of the terminal say it.
std::string ExitMeaning(std::int32_t exitCode);
// Appends line and a newline with one write on a file opened for appending,
// so that lines of programs writing at once never mix. false with the reason
// in `error` when the file cannot be written.
bool AppendRecordLine(const std::string& path, const std::string& line, std::string& error);

class RunRecorder final : public UpdateProcedure {
 public:
  // Everything must outlive the recorder; `tool` names the program.
  RunRecorder(UpdateProcedure& inner, Application& app, const platform::Clock& clock,
              std::string path, std::string tool);
  ~RunRecorder() override;
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;
  void Programowanie() override;

  // Called with every status word and the line it ends (a listener of the
  // status display).
  void StatusWord(const std::string& line, const std::string& word);
  // The last record's facts and the reason a write failed (empty: none).
  const RunFacts& last() const { return facts_; }
  const std::string& writeError() const { return writeError_; }
  // Told once when the record could not be written.
  std::function<void(const std::string&)> onWriteError;

 private:
  UpdateProcedure& inner_;
  Application& app_;
  const platform::Clock& clock_;
  std::string path_;
  std::string tool_;
  RunFacts facts_;
  std::string writeError_;
  int listener_ = 0;
};

}  // namespace isp::app
