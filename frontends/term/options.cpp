#include "options.hpp"

#include <string_view>

namespace isp::term {

namespace {

struct Flag {
  std::string_view name;
  bool CliOptions::*field;
};

constexpr Flag kFlags[] = {
    {"--help", &CliOptions::help},       {"--version", &CliOptions::version},
    {"--list", &CliOptions::list},       {"--json", &CliOptions::json},
    {"--restart", &CliOptions::restart}, {"--slow", &CliOptions::slow},
    {"--rs485", &CliOptions::rs485},     {"--direct", &CliOptions::direct},
    {"--manual", &CliOptions::manual},   {"--expander-server", &CliOptions::expanderServer},
};

struct ValueOption {
  std::string_view name;
  std::optional<std::string> CliOptions::*field;
};

constexpr ValueOption kValueOptions[] = {
    {"--trace", &CliOptions::trace},
    {"--record", &CliOptions::record},
};

}  // namespace

CliOptions ParseOptions(const std::vector<std::string>& args) {
  CliOptions o;
  bool optionsEnded = false;
  std::optional<std::string> CliOptions::*pendingValue = nullptr;
  for (const std::string& a : args) {
    if (pendingValue) {
      o.*pendingValue = a;
      pendingValue = nullptr;
      continue;
    }
    if (optionsEnded || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      o.params.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    bool known = false;
    for (const ValueOption& v : kValueOptions) {
      if (a == v.name) {
        pendingValue = v.field;
        known = true;
      } else if (a.size() > v.name.size() && a.compare(0, v.name.size(), v.name) == 0 &&
                 a[v.name.size()] == '=') {
        o.*(v.field) = a.substr(v.name.size() + 1);
        known = true;
      }
    }
    for (const Flag& f : kFlags) {
      if (a == f.name) {
        o.*(f.field) = true;
        known = true;
      }
    }
    if (!known && !o.unknown) o.unknown = a;
  }
  if (pendingValue) {
    for (const ValueOption& v : kValueOptions)
      if (v.field == pendingValue) o.missingValue = std::string(v.name);
  }
  return o;
}

const char* UsageText() {
  return R"(usage: isp-cli [OPTIONS] [PORT [MODE] [REG=...] [SERIAL]]
       isp-cli [--product-data FILE] --list
       isp-cli --help | --version

Updates the firmware of a device with the images this program carries.

Parameters (by position):
  PORT     serial port: a number 1..256 (port "COM<n>") or a device path such
           as /dev/ttyUSB0. With a port the update starts at once; any other
           text starts the program interactively. The word OVERWRITE in this
           place selects the overwrite mode of the firmware loader (the device
           chosen in the device choice is used instead of the image's own).
  MODE     automatic mode, any case, only looked at after a port:
             AUTO             unattended: questions with an automatic answer
                              are not asked
             FULLAUTO         unattended; the program ends after a run that
                              reached the boot loader, and at once when no
                              image or no usable port is there
             AUTODEFAULT      like AUTO; default settings are restored after
                              the update without asking
             FULLAUTODEFAULT  FULLAUTO and AUTODEFAULT
           Any other word makes the run unattended like AUTO.
  REG=...  region and option parameters, passed to the update
  SERIAL   the serial-number parameter, passed to the update

Options (all begin with "--"; "--" alone ends them):
  --restart            check "Restart" in the port dialog
  --slow               check "Slow mode" in the port dialog
  --rs485              check "Use RS-485" in the port dialog
  --direct             check "Direct connection" in the port dialog
  --manual             check "Manual firmware select" in the main window
  --expander-server    show and check "ORBITEX 2 expanders" in the port dialog:
                       instead of an update, the run serves the expander
                       firmware files (*.gcd) of the current directory to the
                       panel until Stop (Ctrl+C), then ends with exit code 6
                       (these presets serve unattended runs, where the port
                       dialog is not shown; the dialog's own rules still
                       apply when it is shown)
  --json               instead of the status display, one JSON object per
                       line on standard output for every status line, status
                       word, progress, question, answer and the final result
                       (see docs/json-events.md); prompts go to standard error
  --trace FILE         write a communication trace to FILE: one line per port
                       event, frame, command, time-out and status line, with
                       microseconds since the start; access codes appear only
                       as "<redacted n bytes>" (see docs/trace.md)
  --record FILE        append one JSON line per run to FILE: the device, its
                       versions before and after, the image, the result and
                       the reason of a failure (see docs/run-record.md)
  --list               print the firmware images this program carries: one
                       line per image, the sorted descriptions, the device
                       codes present and whether the set is complete; exit
                       status 0, or 1 when the set cannot be loaded
  --product-data FILE  read product data from FILE instead of the built-in
                       copy (also: environment variable ISP_PRODUCT_DATA)
  --help               this text
  --version            the program's version

Status lines are printed as each step finishes; on a terminal the current
line shows its progress in place, and status words are coloured (errors red,
success green) unless the environment variable NO_COLOR is set (non-empty).

Questions are asked on standard input: [y]es / [n]o / yes to [a]ll, choices
as numbered lists. When standard input is not a terminal, a question is
answered No and a dialog Cancel, and the output says so. Ctrl+C stops the
update (the Stop command); a second Ctrl+C within 2 s closes the port and
ends the program at once with exit status 4 (SIGTERM does the same). After
the run the program waits for Enter, end of input (Ctrl+D) or Ctrl+C unless
the mode ends it, and then ends with the run's exit code; without a port it
offers the Program command there ("p").

Exit status (the low byte of the exit code):
  0   nothing failed; the program was used interactively
  1   no image is loaded, or the image names no device
  2   the serial port could not be opened
  3   the device did not enter its boot loader
  4   error, the update did not reach its end, or it was interrupted
  5   the device memory already equalled the image
  6   the device was updated (also: the expander file server ran)
  64  the command line is wrong (an unknown option)
The product data file not readable or incomplete: a message naming the file
and the key on standard error, exit status 2 (before any port is touched).
For 5 and 6 the exit code's second byte carries the region letter read from
the device; a process status holds one byte, so the last line printed says
it, e.g. "exit code 6, region W".
)";
}

}  // namespace isp::term
