/*
 * Turns the program's parameters into a CommandLine record without touching a port or a file. The
 * first parameter is tried as a number, then as a path, a bare device name or the USB word. The
 * second is looked at once the first has named a port. The helpers are plain tests on text and
 * share no state.
 */
#include "app/command_line.hpp"

#include <cctype>
#include <limits>

#include "common/text.hpp"

namespace isp::app {

std::optional<std::int32_t> ParseWholeNumber(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Testing after each digit keeps a long digit string from overflowing the 64-bit value. The
    // limit is one above the 32-bit maximum so that "-2147483648" gets through; the check after
    // the sign turns down a positive 2147483648.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> ParsePortNumber(const std::string& text) {
  auto n = ParseWholeNumber(text);
  if (!n || *n < kMinCmdPort || *n > kMaxCmdPort) return std::nullopt;
  return n;
}

bool IsDevicePath(const std::string& text) {
  return text.find('/') != std::string::npos;
}

bool IsBarePortName(const std::string& text) {
  constexpr std::size_t kLongest = 32;
  std::size_t letters = 0;
  if (text.rfind("tty", 0) == 0)
    letters = 3;
  else if (text.rfind("rfcomm", 0) == 0)
    letters = 6;
  else
    return false;
  if (text.size() > kLongest) return false;
  std::size_t i = letters;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
  const std::size_t digitsAt = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  // "ttyUSB0" and "tty1" pass; "ttyUSB" fails for want of a digit, and "ttyS1x" fails because the
  // scan stops before the end.
  return i == text.size() && i > digitsAt;
}

bool IsUsbWord(const std::string& text) {
  return UpperStr(text) == "USB";
}

std::string ComPortName(std::int32_t n) {
  return "COM" + NumStr(n, 0);
}

CommandLine ParseCommandLine(const std::vector<std::string>& params) {
  CommandLine cl;
  if (params.empty()) return cl;
  const std::string& p1 = params[0];
  cl.overwrite = UpperStr(p1) == "OVERWRITE";
  if (auto n = ParsePortNumber(p1)) {
    cl.portGiven = true;
    cl.port = *n;
    cl.portName = ComPortName(*n);
  } else if ((IsDevicePath(p1) && p1.size() <= kMaxText) || IsBarePortName(p1) || IsUsbWord(p1)) {
    // A longer path cannot be kept whole; a cut one would name another file.
    cl.portGiven = true;
    // The port number stays 0 here, so portName alone identifies the port.
    cl.portName = p1;
  }
  if (cl.portGiven && params.size() >= 2) {
    const std::string mode = UpperStr(params[1]);
    cl.modeWordGiven = true;
    // An unknown mode word still makes the run unattended, with both flags below left false.
    cl.unattended = true;
    cl.fullAuto = mode == "FULLAUTO" || mode == "FULLAUTODEFAULT";
    cl.autoDefaults = mode == "AUTODEFAULT" || mode == "FULLAUTODEFAULT";
  }
  return cl;
}

}  // namespace isp::app
