/*
 * Checks the positional parameters and returns the warnings as texts, without printing or changing
 * anything. The first parameter is judged as a port, a device path or the overwrite word; then all
 * of them, the first included, are checked for region and serial-number forms. The loose LooksLike
 * tests find what was probably meant, and the strict parsers of the update code decide whether it
 * is taken, so a near miss gets a warning.
 */
#include "parameter_warnings.hpp"

#include "app/command_line.hpp"
#include "common/text.hpp"
#include "update/region_write.hpp"
#include "update/serial_number.hpp"

namespace isp::term {

namespace {

// A text shorter than the prefix compares unequal, so no length test is needed.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Parameters are quoted as given, cut to a readable length.
std::string Quoted(const std::string& p) {
  // A text of 41 characters is shown as its first 40 and three dots; one of exactly 40 stays
  // whole.
  constexpr std::size_t kShown = 40;
  return "\"" + (p.size() > kShown ? p.substr(0, kShown) + "..." : p) + "\"";
}

// Case is ignored so that "reg=w=" is noticed at all.
bool LooksLikeRegion(const std::string& p) {
  return StartsWith(UpperStr(p), "REG=");
}

bool LooksLikeSerial(const std::string& p) {
  return StartsWith(UpperStr(p), "SETSN");
}

}  // namespace

std::vector<std::string> ParameterWarnings(const std::vector<std::string>& params) {
  std::vector<std::string> out;
  if (params.empty()) return out;

  const std::string& p1 = params[0];
  const bool overwrite = UpperStr(p1) == "OVERWRITE";
  const bool port = app::ParsePortNumber(p1).has_value() || app::IsDevicePath(p1) ||
                    app::IsBarePortName(p1) || app::IsUsbWord(p1);
  const char* noStart = ": no update starts by itself";
  // This comes first because an over-long path still counts as a port below and would pass without
  // a word.
  if (app::IsDevicePath(p1) && p1.size() > kMaxText) {
    out.push_back("parameter 1: a device path longer than " + std::to_string(kMaxText) +
                  " characters is not taken" + noStart);
  } else if (!port && !overwrite) {
    const bool numeric = !p1.empty() && p1.find_first_not_of("+-0123456789") == std::string::npos;
    if (numeric) {
      out.push_back("parameter 1 " + Quoted(p1) + " is not a port number (" +
                    std::to_string(app::kMinCmdPort) + ".." + std::to_string(app::kMaxCmdPort) +
                    ")" + noStart);
    } else if (params.size() >= 2 && !LooksLikeRegion(p1) && !LooksLikeSerial(p1)) {
      // A single unrecognised text gets no warning; a second parameter shows that a port was
      // expected.
      out.push_back("parameter 1 " + Quoted(p1) + " is neither a port number (" +
                    std::to_string(app::kMinCmdPort) + ".." + std::to_string(app::kMaxCmdPort) +
                    ") nor a device path (/dev/ttyUSB0) or name (ttyUSB0)" + noStart);
    }
  }

  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string& p = params[i];
    if (LooksLikeRegion(p) && !update::RegionParameter(p)) {
      out.push_back("parameter " + Quoted(p) +
                    " is not a region parameter (REG= with 16 upper-case hexadecimal digits and "
                    "=, or REG=W=, REG=B=, REG=G=, REG=Y=); it is ignored");
    }
    if (!LooksLikeSerial(p)) continue;
    const bool last = i + 1 == params.size();
    const bool ask = p == "SetSN";
    const bool write = StartsWith(p, "SetSN=");
    if (!ask && !write) {
      out.push_back("parameter " + Quoted(p) +
                    " is not a serial-number parameter (SetSN or SetSN=number); it is ignored");
    } else if (!last) {
      // The form is tested before the place, so a misspelt parameter in the wrong place gets one
      // warning, not two.
      out.push_back("parameter " + Quoted(p) +
                    " is taken only as the last parameter; it is ignored");
    } else if (write && !update::ParseSerialNumber(std::string_view(p).substr(6))) {
      // 6 is the length of "SetSN=".
      out.push_back("parameter " + Quoted(p) + ": the serial number must be a decimal number 1.." +
                    std::to_string(update::kMaxSerialNumber) + "; it is ignored");
    }
  }
  return out;
}

}  // namespace isp::term
