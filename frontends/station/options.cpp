/*
 * Turns the command line of isp-station into a StationOptions and holds the usage text.
 * ParseStationOptions walks the arguments once from left to right, and order matters: each port,
 * and --all, takes the --cli in force at that point, and a pass at the end fills in those that had
 * none. The first problem is kept in the error field while parsing goes on, so the caller must
 * look at that field before using the rest. main asks for help and version before the error, so
 * both still answer on a line that is otherwise wrong.
 */
#include "options.hpp"

#include <cctype>
#include <cstdlib>

namespace isp::station {

namespace {

// Takes plain decimal digits only, with no sign or blanks, and leaves out untouched on failure.
// Ten digits at most keep n far below the 64-bit limit, so the sum cannot wrap before it is
// compared with max; leading zeros count towards the ten.
bool ParseCount(const std::string& v, std::uint64_t max, std::uint64_t& out) {
  if (v.empty() || v.size() > 10) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > max) return false;
  out = n;
  return true;
}

std::string Upper(std::string s) {
  // The cast is required: toupper is undefined for negative values other than EOF, which a signed
  // char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One serial number given to many devices would give them all the same.
bool IsSerialNumberParameter(const std::string& a) {
  // A prefix test without regard to case, so "setsn=5" matches as well as "SETSN".
  return Upper(a).rfind("SETSN", 0) == 0;
}

// Spelled in upper case because the parser compares them with the upper-cased argument; an entry
// with a small letter would not match.
const char* const kModes[] = {"AUTO", "FULLAUTO", "AUTODEFAULT", "FULLAUTODEFAULT"};

}  // namespace

StationOptions ParseStationOptions(const std::vector<std::string>& args) {
  StationOptions o;
  std::string cli;
  std::string firstCli;
  bool optionsEnded = false;
  // Keeps the first reason only, since later ones may just follow from it.
  const auto fail = [&](std::string why) {
    if (!o.error) o.error = std::move(why);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only two dashes make an option, so "-x" is a port pattern, and after "--" even "--json" is
    // one. The port takes a copy of the current cli, which may still be empty here.
    if (optionsEnded || a.rfind("--", 0) != 0) {
      o.targets.push_back({a, cli});
      continue;
    }
    std::string name = a;
    std::optional<std::string> value;
    // Splits at the first equals sign, so "--param=REG=1" has the name "--param" and the value
    // "REG=1".
    if (const auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    // Prefers the value after the equals sign, even an empty one; otherwise it uses up the next
    // argument by moving i. That argument may begin with dashes, which lets "--cli-option --slow"
    // work. The reference a still names the option itself afterwards.
    const auto take = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 >= args.size()) {
        fail(name + ": missing value");
        return std::nullopt;
      }
      return args[++i];
    };
    // The upper limit comes first in the argument list, then the lower one; both are allowed
    // values. The limits used below fit the narrower fields, so the casts there lose nothing.
    const auto count = [&](std::uint64_t max, std::uint64_t min) -> std::optional<std::uint64_t> {
      const auto v = take();
      if (!v) return std::nullopt;
      std::uint64_t n = 0;
      if (!ParseCount(*v, max, n) || n < min) {
        fail(name + ": expected a number from " + std::to_string(min) + " to " +
             std::to_string(max));
        return std::nullopt;
      }
      return n;
    };
    // Options without a value are compared with the whole argument, not with name, so "--json=1"
    // falls through to the unknown option error.
    if (a == "--") {
      optionsEnded = true;
    } else if (a == "--help") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--all") {
      o.all = true;
      // Takes the --cli seen so far; one given later counts only through the pass after the loop.
      o.allCli = cli;
    } else if (a == "--watch") {
      o.watch = true;
    } else if (name == "--cli") {
      if (auto v = take()) {
        if (v->empty()) fail("--cli: expected a path");
        cli = *v;
        // Remembered apart from cli, which moves on with every further --cli.
        if (firstCli.empty()) firstCli = cli;
      }
    } else if (name == "--mode") {
      if (auto v = take()) {
        bool known = false;
        for (const char* m : kModes) known = known || Upper(*v) == m;
        if (!known) fail("--mode: expected AUTO, FULLAUTO, AUTODEFAULT or FULLAUTODEFAULT");
        // Stored in upper case, so "auto" and "AUTO" give the same options.
        o.mode = Upper(*v);
      }
    } else if (name == "--cli-option") {
      if (auto v = take()) {
        // Each occurrence adds one argument, so a value for a child's option has to be joined to
        // it with an equals sign. A bare "--" is refused along with words that are no option.
        if (v->rfind("--", 0) != 0 || *v == "--")
          fail("--cli-option: expected an isp-cli option such as --slow");
        o.cliArgs.push_back(*v);
      }
    } else if (name == "--param") {
      if (auto v = take()) {
        // Tested first so that a serial number gets its own explanation. An empty parameter or one
        // that looks like an option is refused next, as it was probably meant for another place.
        if (IsSerialNumberParameter(*v))
          fail(
              "--param: a serial number would be given to every device; update such devices "
              "one at a time with isp-cli");
        else if (v->empty() || v->rfind("--", 0) == 0)
          fail("--param: expected a parameter such as REG=...");
        o.params.push_back(*v);
      }
    } else if (name == "--record") {
      if (auto v = take()) {
        if (v->empty()) fail("--record: expected a path");
        o.record = *v;
      }
    } else if (name == "--settle-ms") {
      if (auto n = count(600'000, 0)) o.settleMs = static_cast<std::uint32_t>(*n);
    } else if (name == "--poll-ms") {
      if (auto n = count(60'000, 50)) o.pollMs = static_cast<std::uint32_t>(*n);
    } else if (name == "--max-parallel") {
      if (auto n = count(256, 1)) o.maxParallel = static_cast<unsigned>(*n);
    } else if (name == "--sys-root") {
      if (auto v = take()) o.sysRoot = *v;
    } else if (name == "--dev-root") {
      if (auto v = take()) o.devRoot = *v;
    } else {
      fail("unknown option '" + a + "'");
    }
  }
  // "PORT... --cli FILE" and "--all --cli FILE" read naturally too: what
  // has no --cli before it takes the first one given.
  if (!firstCli.empty()) {
    // With "A --cli x B --cli y C", B and C already hold x and y, and A gets x here. Without any
    // --cli the fields stay empty, which stands for the default isp-cli.
    for (TargetSpec& t : o.targets)
      if (t.cli.empty()) t.cli = firstCli;
    if (o.all && o.allCli.empty()) o.allCli = firstCli;
  }
  // Runs last because ports may stand anywhere on the line. Help and version need no ports, and an
  // earlier error says more than this one.
  if (!o.error && !o.help && !o.version && o.targets.empty() && !o.all)
    fail("no ports: give device paths, globs, usb:SOCKET or --all");
  return o;
}

// Returns a string literal, so the pointer stays good for the whole run. The defaults named in the
// text (64, 3000, 1000) are written by hand and have to follow the initial values in
// StationOptions. The raw string ends at the first closing parenthesis followed by a double quote,
// so the text must not contain that pair.
const char* StationUsage() {
  return R"(usage: isp-station [OPTIONS] [--cli FILE] PORT... [--cli FILE PORT...]
       isp-station [OPTIONS] --all
       isp-station --watch [OPTIONS] PATTERN...

Updates many devices at once, each by its own isp-cli process (isp-cli
--json PORT AUTO), unattended. On a terminal every device has one line
(port, device, version before -> after, step, progress, result), redrawn in
place; without a terminal a plain line is written whenever a device's step
or result changes. At the end (also after Ctrl+C) a summary table.

Ports:
  /dev/ttyUSB0 ...   device paths of serial ports (pseudo-terminals too)
  '/dev/ttyUSB*'     a glob (quoted, so that the station expands it; in
                     watch mode it names the ports to wait for)
  usb:SOCKET         the simulated USB devices isp-devsim --usb serves on
                     SOCKET (the child gets ISP_HID_SOCKET=SOCKET)
  --all              every USB-serial adapter (ttyUSB*, ttyACM* with a
                     driver) and every USB device of the maker's vendor
                     identifier; a USB HID device is updated by the serial
                     number it reports (one without is listed, not updated).
                     With --watch: the ttyUSB* and ttyACM* nodes

Options:
  --cli FILE         the isp-cli (with the firmware packed into it) for the
                     ports after this option (and --all after it); ports
                     before the first --cli take that first one (default:
                     isp-cli beside isp-station, else isp-cli on PATH)
  --mode WORD        mode word for isp-cli: AUTO (default), FULLAUTO,
                     AUTODEFAULT, FULLAUTODEFAULT
  --cli-option OPT   an isp-cli option for every child (e.g. --slow, --rs485)
  --param P          a parameter after the mode word (REG=...); a serial
                     number is refused (every device would get it)
  --json             no screen: standard output carries the children's
                     events (docs/json-events.md) tagged with "port" and
                     "source":"cli", and the station's own events
                     ("source":"station"); see docs/station.md
  --record FILE      append one JSON line per device to FILE
  --max-parallel N   at most N children at once (default 64)
  --watch            wait for ports to appear; update each newly connected
                     device once, show its result until it is unplugged, then
                     wait for the next; ends with Ctrl+C or SIGTERM
  --settle-ms MS     watch: how long a port must stay away to count as
                     unplugged (default 3000; a device that restarts after
                     its update leaves for a moment and is not updated again)
  --poll-ms MS       watch: look for ports at least this often (default 1000;
                     directory changes are seen at once through inotify)
  --help, --version

Ctrl+C: the devices that are not being written are stopped (isp-cli's Stop
command); a device in its erase-write-verify is never stopped. A second
Ctrl+C (or SIGTERM) ends the children that are not writing at once and
names those still running; the station ends when they have finished.

Exit status: 0 when every device ended with 5 (already current) or 6
(updated); else the status of the first device (in the order of the lines)
that did not; 1 without any device; 64 for a wrong command line.
)";
}

}  // namespace isp::station
