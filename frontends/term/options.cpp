/*
 * Turns the argument list into a CliOptions in one pass from left to right, and supplies the help
 * text. ParseOptions sorts the words: plain switches are looked up in kFlags, options with a value
 * go to TakeValue, and the rest become parameters in their given order. Nothing here prints or
 * ends the program; a bad value or an unknown option is only recorded in badValue or unknown, and
 * parsing goes on to the last word. The caller has to look at those two fields before it acts on
 * the others.
 */
#include "options.hpp"

#include <string_view>

namespace isp::term {

namespace {

// Ties the spelling of a switch to the bool it sets. The pointer to member lets ParseOptions set
// the field in the CliOptions it is filling, so a new switch needs a field and a row in kFlags but
// no new branch.
struct Flag {
  std::string_view name;
  bool CliOptions::*field;
};

// Names are compared whole and with their case, so "--JSON" and "--json=1" match no row and are
// reported as unknown. An option that takes a value does not belong here, as a row can only store
// true.
constexpr Flag kFlags[] = {
    {"--help", &CliOptions::help},       {"--version", &CliOptions::version},
    {"--list", &CliOptions::list},       {"--json", &CliOptions::json},
    {"--restart", &CliOptions::restart}, {"--slow", &CliOptions::slow},
    {"--rs485", &CliOptions::rs485},     {"--direct", &CliOptions::direct},
    {"--manual", &CliOptions::manual},   {"--expander-server", &CliOptions::expanderServer},
};

// A whole decimal number first..last.
std::optional<int> Number(const std::string& text, int first, int last) {
  // std::stoi throws on an empty text and on a number too large for int. Six digits give 999999 at
  // most, so neither can happen below.
  if (text.empty() || text.size() > 6) return std::nullopt;
  // Signs and leading blanks, which std::stoi would accept, are refused here. Leading zeros pass,
  // so "007" gives 7.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  const int n = std::stoi(text);
  // Both ends belong to the range: with 1..511, "511" is taken and "512" gives nullopt.
  if (n < first || n > last) return std::nullopt;
  return n;
}

// The limit is itself a valid address. The error message is built from the same constant, so the
// two stay in step.
constexpr int kLastAddress = 1024;
// This lies inside 0..1024, so --address=255 and --address=auto store the same number and cannot
// be told apart later.
constexpr int kAutoAddress = 255;  // the address list's "auto" entry
constexpr int kLastDeviceCode = 511;

// The options that take a value ("--name=VALUE" or "--name VALUE"): true
// when `name` is one of them.
bool TakeValue(CliOptions& o, std::string_view name, const std::string& value) {
  // A recognised name returns true even when its value is bad; the message in badValue is the only
  // sign of it. The caller then moves on to the next word and does not report the option as
  // unknown as well.
  if (name == "--address") {
    // Only the exact lower-case word is special. Everything else goes to Number, whose nullopt for
    // "Auto" or "2000" leads to the message below.
    o.address = value == "auto" ? std::optional<int>(kAutoAddress) : Number(value, 0, kLastAddress);
    if (!o.address)
      o.badValue = "--address takes a card address 0.." + std::to_string(kLastAddress) + ", not '" +
                   value + "'";
    return true;
  }
  if (name == "--firmware") {
    // The range starts at 1, so "0" is refused here although --address takes it.
    o.firmware = Number(value, 1, kLastDeviceCode);
    if (!o.firmware)
      o.badValue = "--firmware takes a device code 1.." + std::to_string(kLastDeviceCode) +
                   ", not '" + value + "'";
    return true;
  }
  // Both options store a file name and differ only in the field. An empty value, as in "--trace=",
  // is stored too, so a set field does not by itself mean a usable name; badValue tells.
  if (name == "--trace" || name == "--record") {
    if (value.empty()) o.badValue = std::string(name) + " takes a file name";
    (name == "--trace" ? o.trace : o.record) = value;
    return true;
  }
  if (name == "--usb") {
    if (value.empty()) o.badValue = "--usb takes a serial number or a device path";
    // Kept as text: whether it is a serial number or a path, and whether such a device is there,
    // is not decided here.
    o.usb = value;
    return true;
  }
  // Nothing in o has changed at this point, so the caller can still compare the whole word with
  // kFlags.
  return false;
}

}  // namespace

// The product-data option must be gone from args: neither kFlags nor TakeValue has its name, so it
// would end up in unknown and its value among the parameters.
CliOptions ParseOptions(const std::vector<std::string>& args) {
  CliOptions o;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The one option with a single dash. It has to be tested before the parameter test below,
    // which would take it for a parameter.
    if (!optionsEnded && a == "-h") {
      o.help = true;
      continue;
    }
    // After "--" every word lands here, even one that looks like an option. Before it, a word with
    // a single dash such as "-5" is a parameter too, and is left for the later parameter checks.
    if (optionsEnded || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      o.params.push_back(a);
      continue;
    }
    // Only the first "--" is dropped; a second one meets optionsEnded above and is kept as a
    // parameter.
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    // The first equals sign splits the word, so "--trace=a=b" has the name "--trace" and the value
    // "a=b". With "--trace=" the value is empty, which TakeValue reports.
    if (const std::size_t eq = a.find('='); eq != std::string::npos) {
      // When the name takes no value the word falls through to the switch table, where no row
      // contains an equals sign, and so becomes unknown.
      if (TakeValue(o, std::string_view(a).substr(0, eq), a.substr(eq + 1))) continue;
    } else if (a == "--address" || a == "--firmware" || a == "--usb" || a == "--trace" ||
               a == "--record") {
      if (i + 1 < args.size()) {
        // The next word is the value whatever it looks like, so "--trace --json" names a file
        // "--json". The increment keeps that word from being parsed a second time. The names
        // tested above must match those in TakeValue, as its result is not looked at here.
        TakeValue(o, a, args[++i]);
      } else if (!o.badValue) {
        // Reached only when the option is the last word. An earlier message is kept, since it
        // names the mistake that came first.
        o.badValue = a + " needs a value";
      }
      continue;
    }
    bool known = false;
    for (const Flag& f : kFlags) {
      if (a == f.name) {
        // Repeating a switch does no harm, as it only stores true again.
        o.*(f.field) = true;
        known = true;
      }
    }
    // Only the first unknown word is kept; later ones are parsed but not recorded.
    if (!known && !o.unknown) o.unknown = a;
  }
  return o;
}

// The text is a raw string literal with static lifetime, so the caller must not free it. Line
// breaks and quotes appear as typed, but a closing parenthesis directly followed by a double quote
// would end the literal. Option names, ranges and exit codes are written out by hand and have to
// be changed together with the code that implements them.
const char* UsageText() {
  return R"(usage: isp-cli [OPTIONS] [PORT [MODE] [REG=...] [SERIAL]]
       isp-cli [--product-data FILE] --list [--json]
       isp-cli --help | -h | --version

Updates the firmware of a device with the images this program carries.

Parameters (by position):
  PORT     serial port: a number 1..256 (port "COM<n>"), a device path such
           as /dev/ttyUSB0, or a serial device name such as ttyUSB0 or ttyS0
           (opened as /dev/<name>). The word USB stands for no serial port,
           for a device reached over USB. With a port the update starts at
           once; any other text starts the program interactively. The word
           OVERWRITE in this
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
  REG=...  the region written with the option bytes, in one of two forms:
             REG=W=  REG=B=  REG=G=  REG=Y=   a region by its letter
             REG=<16 upper-case hexadecimal digits>=   the eight option
                              bytes as they are written
           e.g.  isp-cli 3 AUTO REG=W=
                 isp-cli 3 AUTO REG=0100000000000000=
  SERIAL   the serial number, taken only as the last parameter:
             SetSN            ask for the serial number to write (the run
                              offers the number the device holds)
             SetSN=n          write serial number n (decimal, 1..1048575)
                              without asking
           e.g.  isp-cli 3 AUTO SetSN=1234

Options (all begin with "--"; "--" alone ends them):
  --restart            check "Restart" in the port dialog
  --slow               check "Slow mode" in the port dialog
  --rs485              check "Use RS-485" in the port dialog
  --direct             check "Direct connection" in the port dialog
  --manual             check "Manual firmware select" in the main window
  --firmware=CODE      with several images to choose from: the one for the
                       device with device code CODE (the answer to the
                       firmware choice, for unattended runs)
  --address=N|auto     a card-addressed image: the card address N (the
                       answer to the address choice; auto: its "auto" entry)
  --usb=SERIAL|PATH    several USB devices plugged in: the one with this
                       serial number, or this device path (e.g. /dev/hidraw2)
                       (these three also as "--address N" and so on)
  --expander-server    show and check "ORBITEX 2 expanders" in the port dialog:
                       instead of an update, the run serves the expander
                       firmware files (*.gcd) of the current directory to the
                       panel until Stop (Ctrl+C), then ends with exit code 6
                       (these presets serve unattended runs, where the port
                       dialog is not shown; the dialog's own rules still
                       apply when it is shown); only for the images of
                       devices 166..168 (refused with exit status 64 for
                       any other)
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
                       status 0, or 1 when the set cannot be loaded; asks
                       no question; with --json one JSON object instead
  --product-data FILE  read product data from FILE instead of the built-in
                       copy (also: environment variable ISP_PRODUCT_DATA)
  --help, -h           this text
  --version            the program's version

Status lines are printed as each step finishes; on a terminal the current
line shows its progress in place, and status words are coloured (errors red,
success green) unless the environment variable NO_COLOR is set (non-empty).

Questions are asked on standard input: [y]es / [n]o / yes to [a]ll, choices
as numbered lists. When standard input is not a terminal, a question is
answered No and a dialog Cancel, and the output says so. An unattended run
(a mode word) never waits for an answer, even on a terminal: a question
gets its safe answer (No), a choice or an input is cancelled, and a run
that did nothing because an answer was missing ends with exit status 4 and
a line naming that answer (give it with --firmware, --address, --usb or
SetSN=n). Ctrl+C stops the update (the Stop command); while Stop is locked
(the write of a device that must not be cut off, and every unattended run)
it says so and the update goes on. A second Ctrl+C within 2 s closes the
port and ends the program at once with exit status 4 and says the device
is left unprogrammed (SIGTERM and SIGHUP do the same). A closed standard
output does not end the run: the output stops and the final state is said
on standard error. After a failure one line says its likely cause and what
to do next. After
the run the program waits for Enter, end of input (Ctrl+D) or Ctrl+C unless
the mode ends it, and then ends with the run's exit code; without a port it
offers the Program command there ("p").

Exit status (the low byte of the exit code):
  0   nothing failed; the program was used interactively
  1   no image is loaded, or the image names no device
  2   the serial port could not be opened
  3   the device did not enter its boot loader
  4   error, the update did not reach its end, or it was interrupted; an
      unattended run that lacked an answer
  5   the device memory already equalled the image
  6   the device was updated (also: the expander file server ran)
  64  the command line is wrong (an unknown option or a bad option value)
The product data file not readable or incomplete: a message naming the file
and the key on standard error, exit status 2 (before any port is touched).
For 5 and 6 the exit code's second byte carries the region letter read from
the device; a process status holds one byte, so the last line printed says
it, e.g. "exit code 6, region W".
)";
}

}  // namespace isp::term
