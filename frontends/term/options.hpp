// The terminal program's own options. They all begin with "--" ("-h" is
// --help), which no
// program parameter does (a port number, a mode word, "OVERWRITE", "REG=..."
// and the serial number keep their positions among the parameters); "--"
// alone ends the options, so any later word is a parameter.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace isp::term {

struct CliOptions {
  bool help = false;
  bool version = false;
  bool list = false;
  bool json = false;
  // Presets of the port dialog's and the main window's check boxes.
  bool restart = false;  // "&Restart"
  bool slow = false;     // "&Slow mode"
  bool rs485 = false;    // "Us&e RS-485"
  bool direct = false;   // "&Direct connection"
  bool manual = false;   // "&Manual firmware select"
  // "&ORBITEX 2 expanders", shown and checked: the run serves expander files.
  bool expanderServer = false;
  // Answers an unattended run cannot ask for: the card address of a
  // card-addressed image (--address=N), the firmware chosen from a set by
  // its device code (--firmware=CODE), the USB device among several (its
  // serial number or its device path, --usb=TEXT).
  std::optional<int> address;
  std::optional<int> firmware;
  std::optional<std::string> usb;
  // --trace FILE: the communication trace; --record FILE: the run record.
  std::optional<std::string> trace;
  std::optional<std::string> record;
  // An option value that is not valid: the message.
  std::optional<std::string> badValue;
  // The program's parameters, in their order, without the options.
  std::vector<std::string> params;
  // The first option that is not known, if any.
  std::optional<std::string> unknown;
};

// `args` are the program's arguments without the program name, after the
// product-data option has been taken out.
CliOptions ParseOptions(const std::vector<std::string>& args);

// The text of --help.
const char* UsageText();

}  // namespace isp::term
