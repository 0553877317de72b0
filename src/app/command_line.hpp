// The program's parameters: a serial port and an automatic-mode word.
//
// Parameter 1 is a port number 1..256 (port "COM" + number, which the
// serial component resolves to a device) or, on this platform, a device
// path (any text containing "/", such as /dev/ttyUSB0, of at most 255
// characters: the length every stored text keeps), a bare device name
// (ttyUSB0: /dev/ttyUSB0) or the word USB (no serial port). Anything else
// leaves the program interactive. Parameter 2, looked at only when
// parameter 1 names a port, is the mode word compared upper-cased and as a
// whole; any word makes the run unattended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace isp::app {

inline constexpr std::int32_t kMinCmdPort = 1;
inline constexpr std::int32_t kMaxCmdPort = 256;

// A whole signed decimal number that fits 32 bits ("+7", "-3", "12");
// nothing for any other text.
std::optional<std::int32_t> ParseWholeNumber(const std::string& text);

// Parameter 1 as a port number 1..256, if it is one.
std::optional<std::int32_t> ParsePortNumber(const std::string& text);
// Whether parameter 1 is a device path.
bool IsDevicePath(const std::string& text);
// Whether parameter 1 is a bare serial device name ("ttyUSB0", "ttyS1",
// "ttyACM0", "rfcomm0": "tty" or "rfcomm", letters, then digits), which the
// serial component opens as /dev/<name>.
bool IsBarePortName(const std::string& text);
// The word "USB" (any case) as parameter 1: a device reached over USB
// needs no serial port, so no port number has to be made up to start.
bool IsUsbWord(const std::string& text);
// "COM" + n.
std::string ComPortName(std::int32_t n);

struct CommandLine {
  bool portGiven = false;      // CmdPortGiven
  std::int32_t port = 0;       // CmdPort (0 for a device path)
  std::string portName;        // what goes into SelectedPort: "COM3" or the device path
  bool modeWordGiven = false;  // at least two parameters, with a port
  bool unattended = false;
  bool fullAuto = false;
  bool autoDefaults = false;
  bool overwrite = false;  // parameter 1 is the word "OVERWRITE" (any case)
  // The mode word asks to end after the run ("FULLAUTO", "FULLAUTODEFAULT").
  bool endsAfterRun() const { return fullAuto; }
};

// `params` are the program's parameters without the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& params);

}  // namespace isp::app
