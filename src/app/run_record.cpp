/*
 * Wraps one update run and appends what happened in it to a file as one JSON line. While the inner
 * procedure runs, a listener on the status display collects the versions and the serial number in
 * facts_. Afterwards the run state, the port and the firmware images supply the rest. The listener
 * stays registered from constructor to destructor, so facts_ is cleared before the inner procedure
 * starts and each record holds only its own run.
 */
#include "app/run_record.hpp"

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "common/text.hpp"
#include "link/checksums.hpp"
#include "platform/host.hpp"

namespace isp::app {

namespace {

constexpr std::string_view kHardwareLine = "Firmware version in hardware";
constexpr std::string_view kFileLine = "Firmware version in file";

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first);
}

// An empty string becomes JSON null, so the key still appears in the line when the value was not
// read.
nlohmann::json OrNull(const std::string& s) {
  return s.empty() ? nlohmann::json() : nlohmann::json(s);
}

}  // namespace

std::string SerialNumberWord(const std::string& word) {
  constexpr std::string_view kSerialWord = "SN = ";
  // rfind with position 0 matches only at the very start, so the prefix further inside a word does
  // not count. "SN = 4321" gives "4321".
  if (word.rfind(kSerialWord, 0) != 0) return {};
  const std::string number = Trim(word.substr(kSerialWord.size()));
  // "???": the device holds no valid serial number.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return {};
  return number;
}

std::string LastStepText(const components::TVTStatus& status) {
  auto collapsed = [](std::string_view line) {
    std::string out;
    for (char c : line) {
      // Skips a blank at the start or after another blank: "  Erasing   100%" becomes "Erasing
      // 100%".
      if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
      out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  const int last = status.Cursor();
  // Display lines count from 1 here, so a cursor below 1 means there is nothing to report.
  if (last < 1) return {};
  const std::string current = collapsed(status.Line(last));
  const std::string word = Trim(status.StatusWord());
  // The final word under the last step: name the step it ends.
  if (current == word && !word.empty()) {
    // Walks up past blank lines to the nearest text: with "?" alone on the last line and "Erasing
    // 100%" above it, the result is "Erasing 100%: ?". If no line above has text, the word alone
    // is returned.
    for (int i = last - 1; i >= 1; --i) {
      const std::string named = collapsed(status.Line(i));
      if (!named.empty()) return named + ": " + word;
    }
  }
  return current;
}

std::string ExitMeaning(std::int32_t exitCode) {
  // The second byte can carry the region letter, so only the low byte selects the text: 0x4106 is
  // code 6 with region "A".
  switch (exitCode & 0xFF) {
    case exit_code::kNothingFailed:
      return "nothing failed";
    case exit_code::kNoImage:
      return "no image loaded, or the image names no device";
    case exit_code::kPortNotOpened:
      return "the serial port could not be opened";
    case exit_code::kNoBootLoader:
      return "the device did not enter its boot loader";
    case exit_code::kError:
      return "error: the update did not reach its end";
    case exit_code::kAlreadyEqual:
      return "the device memory already equalled the image";
    case exit_code::kUpdated:
      return "the device was updated";
    default:
      return "exit code " + std::to_string(exitCode & 0xFF);
  }
}

std::string RecordLine(const RunFacts& f) {
  nlohmann::json j;
  j["record"] = 1;
  j["time"] = f.time;
  j["host"] = f.host;
  j["tool"] = f.tool;
  j["port"] = OrNull(f.port);
  j["device"] = {{"code", f.deviceCode}, {"name", OrNull(f.deviceName)}};
  j["serial_number"] = OrNull(f.serialNumber);
  j["region"] = OrNull(f.region);
  j["version_before"] = OrNull(f.versionBefore);
  j["version_file"] = OrNull(f.versionFile);
  j["version_after"] = OrNull(f.versionAfter);
  j["image_crc32"] = OrNull(f.imageCrc32);
  j["result"] = {{"exit_code", f.exitCode & 0xFF}, {"meaning", f.result}};
  // Cuts the duration to whole milliseconds, without rounding: 1.2348 becomes 1234, then 1.234.
  j["duration_s"] = static_cast<double>(static_cast<long long>(f.durationS * 1000)) / 1000;
  j["reason"] = OrNull(f.reason);
  // Names and texts are bytes of the device's own character set: invalid
  // UTF-8 is replaced rather than refused.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool AppendRecordLine(const std::string& path, const std::string& line, std::string& error) {
  if (platform::AppendWholeLine(path, line + "\n", error)) return true;
  // The prefix also keeps the message from ever being empty, which RunRecorder relies on when it
  // tests writeError_ for an earlier failure.
  error = "run record: " + error;
  return false;
}

RunRecorder::RunRecorder(UpdateProcedure& inner, Application& app, const platform::Clock& clock,
                         std::string path, std::string tool)
    : inner_(inner), app_(app), clock_(clock), path_(std::move(path)), tool_(std::move(tool)) {
  listener_ = app_.status().AddStatusWordListener(
      [this](const std::string& line, const std::string& word) { StatusWord(line, word); });
}

RunRecorder::~RunRecorder() {
  // The callback holds this object's address, so it has to be removed from the display, which
  // lives longer, before the object goes.
  app_.status().RemoveStatusWordListener(listener_);
}

void RunRecorder::StatusWord(const std::string& line, const std::string& word) {
  const std::string l = Trim(line);
  const std::string w = Trim(word);
  // A later report of the same line replaces an earlier one, so the last value shown in the run is
  // recorded.
  if (l.rfind(kHardwareLine, 0) == 0) facts_.versionBefore = w;
  if (l.rfind(kFileLine, 0) == 0) facts_.versionFile = w;
  if (const std::string sn = SerialNumberWord(w); !sn.empty()) facts_.serialNumber = sn;
}

void RunRecorder::Programowanie() {
  facts_ = RunFacts{};
  facts_.time = platform::UtcTimestamp();
  facts_.host = platform::HostName();
  facts_.tool = tool_;
  const std::uint64_t startMs = clock_.NowMs();

  inner_.Programowanie();

  facts_.durationS = static_cast<double>(clock_.NowMs() - startMs) / 1000.0;
  const RunState& state = app_.state();
  facts_.exitCode = state.ExitCode;
  facts_.result = ExitMeaning(state.ExitCode);
  facts_.port =
      state.SerialChosen != 0 ? app_.serial().SelectedPort() : app_.form().SelectedHidName;
  firmware::FirmwareImages& fw = app_.firmware();
  facts_.deviceCode = fw.DeviceCode;
  if (fw.DeviceCode != 0) {
    firmware::DevCode code = fw.DeviceCode;
    facts_.deviceName = fw.catalog().CatalogName(code).name;
  }
  // The checksum is taken only when an image path is set; otherwise image_crc32 stays null.
  if (!fw.LoadedImagePath.empty()) facts_.imageCrc32 = HexStr(link::Crc32Of(fw.payload()), 8);
  // Only printable ASCII is taken as a letter; 0, the value for none, leaves the region null.
  if (state.RegionLetter >= 0x20 && state.RegionLetter < 0x7F)
    facts_.region = std::string(1, static_cast<char>(state.RegionLetter));
  const std::int32_t low = state.ExitCode & 0xFF;
  // With either of these results the device holds the file's version, so that is copied; otherwise
  // the version afterwards stays unknown.
  if (low == exit_code::kUpdated || low == exit_code::kAlreadyEqual)
    facts_.versionAfter = facts_.versionFile;
  else if (low == exit_code::kPortNotOpened && !app_.serial().LastOpenMessage().empty())
    facts_.reason = app_.serial().LastOpenMessage();
  else
    facts_.reason = LastStepText(app_.status());

  std::string why;
  if (!AppendRecordLine(path_, RecordLine(facts_), why)) {
    // writeError_ is not cleared by a later success, so the callback fires for the first failure
    // only, while the stored text follows the latest one.
    if (writeError_.empty() && onWriteError) onWriteError(why);
    writeError_ = why;
  }
}

}  // namespace isp::app
