#include "devsim/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "common/text.hpp"
#include "firmware/container.hpp"

namespace isp::devsim {

namespace {

bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  int base = 10;
  std::string_view digits(text);
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size() || v > max) return false;
  out = v;
  return true;
}

// A percentage 0..100 with decimals, as parts per million.
bool ParsePercent(const std::string& text, std::uint32_t& ppm) {
  if (text.empty()) return false;
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (...) {
    return false;
  }
  if (used != text.size() || !(v >= 0 && v <= 100)) return false;
  ppm = static_cast<std::uint32_t>(std::lround(v * 10'000));
  return true;
}

// Hexadecimal without leading zeros.
std::string Hex(std::uint32_t v) {
  std::string h = HexStr(v, 8);
  return h.substr(std::min(h.find_first_not_of('0'), h.size() - 1));
}

struct OptionEntry {
  const char* name;
  const char* arg;  // nullptr for a flag
  const char* help;
  // Applies the value; returns an error text, empty when good.
  std::function<std::string(DevsimOptions&, const std::string&)> apply;
};

std::function<std::string(DevsimOptions&, const std::string&)> Number(
    std::uint64_t max, std::function<void(DevsimOptions&, std::uint64_t)> set) {
  return [max, set](DevsimOptions& o, const std::string& v) -> std::string {
    std::uint64_t n = 0;
    if (!ParseNumber(v, max, n)) return "expected a number up to " + std::to_string(max);
    set(o, n);
    return {};
  };
}

std::function<std::string(DevsimOptions&, const std::string&)> Percent(
    std::function<std::uint32_t&(DevsimOptions&)> field) {
  return [field](DevsimOptions& o, const std::string& v) -> std::string {
    if (!ParsePercent(v, field(o))) return "expected a percentage from 0 to 100";
    return {};
  };
}

const std::vector<OptionEntry>& Options() {
  static const std::vector<OptionEntry> kOptions = {
      {"--device", "CODE", "device code the boot loader reports (decimal or 0x-hex), required",
       Number(0xFFFF, [](DevsimOptions& o,
                         std::uint64_t n) { o.deviceCode = static_cast<std::uint16_t>(n); })},
      {"--link", "PATH",
       "where to put the symbolic link to the pseudo-terminal that the tool opens "
       "(isp-cli PATH AUTO), required; removed at exit",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         if (v.empty()) return "expected a path";
         o.linkPath = v;
         return {};
       }},
      {"--image", "FILE",
       "the flash's contents: a plain image payload (for example made by isp-pack demo); "
       "without it the flash is blank (0xFF)",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         o.imagePath = v;
         return {};
       }},
      {"--raw-kind", "L",
       "raw kind of the device's firmware (block length L, for example 0x8004); default: from the "
       "image's size (L - 4 bytes), else 0x8004",
       Number(0xFFFFFFFF, [](DevsimOptions& o,
                             std::uint64_t n) { o.rawKind = static_cast<std::uint32_t>(n); })},
      {"--version", "D.DD",
       "boot-loader version in the identification answer (default 2.10); --version alone prints "
       "the program's version",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         const bool ok = v.size() == 4 && v[0] >= '0' && v[0] <= '9' && v[1] == '.' &&
                         v[2] >= '0' && v[2] <= '9' && v[3] >= '0' && v[3] <= '9';
         if (!ok) return "expected digit, point, digit, digit";
         o.version = v;
         return {};
       }},
      {"--ident", "FORM", "form of the identification answer: old, v, W, Y (default), L or V",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         static const std::pair<const char*, IdentForm> kForms[] = {
             {"old", IdentForm::Old}, {"v", IdentForm::v}, {"W", IdentForm::W},
             {"Y", IdentForm::Y},     {"L", IdentForm::L}, {"V", IdentForm::V}};
         for (const auto& [name, form] : kForms)
           if (v == name) {
             o.identForm = form;
             return {};
           }
         return "expected old, v, W, Y, L or V";
       }},
      {"--state", "STATE",
       "where the device starts: running (its firmware, which the tool brings into the boot "
       "loader with the family's entry dialogue) or bootloader; default running for the "
       "families whose entry dialogue is simulated, else bootloader",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         if (v == "running") {
           o.state = DevsimState::Running;
         } else if (v == "bootloader") {
           o.state = DevsimState::BootLoader;
         } else {
           return "expected running or bootloader";
         }
         return {};
       }},
      {"--baud", "N",
       "the boot loader's line speed in bit/s when it starts in the boot loader (default 115200; "
       "a boot loader entered from the running firmware takes its family's speed); input at "
       "another speed is noise to it",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         std::uint64_t n = 0;
         if (!ParseNumber(v, 4'000'000, n) || n < 50) return "expected a speed from 50 to 4000000";
         o.baud = static_cast<std::uint32_t>(n);
         return {};
       }},
      {"--prompt-ms", "MS",
       "the boot loader prints its readiness prompt every MS milliseconds until the first command "
       "(default 0: no prompt)",
       Number(600'000, [](DevsimOptions& o,
                          std::uint64_t n) { o.promptMs = static_cast<std::uint32_t>(n); })},
      {"--bus-address", "N", "address-scan families: the module's bus address, 0..15 (default 3)",
       Number(15, [](DevsimOptions& o,
                     std::uint64_t n) { o.busAddress = static_cast<std::uint8_t>(n); })},
      {"--bus-neighbours", "LIST",
       "address-scan families: comma-separated addresses of other modules on the bus, which "
       "answer their probes with a module type of their own (default 1; \"none\": no other)",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         std::vector<std::uint8_t> list;
         if (v != "none") {
           std::size_t from = 0;
           while (from <= v.size()) {
             const std::size_t comma = std::min(v.find(',', from), v.size());
             std::uint64_t n = 0;
             if (!ParseNumber(v.substr(from, comma - from), 15, n))
               return "expected addresses 0..15 separated by commas, or none";
             list.push_back(static_cast<std::uint8_t>(n));
             from = comma + 1;
           }
         }
         o.busNeighbours = list;
         return {};
       }},
      {"--scan-answer-ms", "MS",
       "address-scan families: how long the module takes to answer a probe of its address "
       "(default 20)",
       Number(5000, [](DevsimOptions& o,
                       std::uint64_t n) { o.scanAnswerMs = static_cast<std::uint32_t>(n); })},
      {"--region", "HEX16",
       "the boot loader's eight region option bytes as 16 hexadecimal digits (default all FF: "
       "no region); a region write answered with the right response changes them",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         std::array<std::uint8_t, 8> r{};
         if (v.size() != 16) return "expected 16 hexadecimal digits";
         for (std::size_t i = 0; i < 8; ++i) {
           std::uint64_t n = 0;
           if (!ParseNumber("0x" + v.substr(2 * i, 2), 0xFF, n))
             return "expected hexadecimal digits";
           r[i] = static_cast<std::uint8_t>(n);
         }
         o.region = r;
         return {};
       }},
      {"--serial", "N",
       "serial-number devices: the number the running firmware's record holds (default 0)",
       Number(0xFFFFFF, [](DevsimOptions& o,
                           std::uint64_t n) { o.serialNumber = static_cast<std::uint32_t>(n); })},
      {"--serial-complement", "N",
       "serial-number devices: the complement field the record reports instead of the number's "
       "true complement (an invalid record)",
       Number(0xFFFFFF,
              [](DevsimOptions& o, std::uint64_t n) {
                o.serialComplement = static_cast<std::uint32_t>(n);
              })},
      {"--no-defaults", nullptr,
       "default-settings devices: the running firmware does not answer the restore commands",
       [](DevsimOptions& o, const std::string&) -> std::string {
         o.noDefaults = true;
         return {};
       }},
      {"--protected", nullptr, "the device starts read-out protected",
       [](DevsimOptions& o, const std::string&) -> std::string {
         o.readProtected = true;
         return {};
       }},
      {"--dump", "FILE", "write the flash to FILE at exit (also after SIGTERM or SIGINT)",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         o.dumpPath = v;
         return {};
       }},
      {"--transcript", "FILE",
       "write the decoded frames of both directions to FILE at exit, one line each",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         o.transcriptPath = v;
         return {};
       }},
      {"--once", nullptr, "exit when the tool closes the port (after it has opened it once)",
       [](DevsimOptions& o, const std::string&) -> std::string {
         o.once = true;
         return {};
       }},
      {"--seed", "N",
       "seed of the fault generator (default 1); the same seed gives the same faults",
       Number(0xFFFFFFFF, [](DevsimOptions& o,
                             std::uint64_t n) { o.faults.seed = static_cast<std::uint32_t>(n); })},
      {"--loss", "PCT", "percentage of characters lost on the line",
       Percent([](DevsimOptions& o) -> std::uint32_t& { return o.faults.lossPpm; })},
      {"--flip", "PCT", "percentage of characters with one bit inverted",
       Percent([](DevsimOptions& o) -> std::uint32_t& { return o.faults.flipPpm; })},
      {"--noise", "PCT", "percentage of characters preceded by a burst of noise characters",
       Percent([](DevsimOptions& o) -> std::uint32_t& { return o.faults.burstPpm; })},
      {"--noise-max", "N", "longest burst of noise, in characters (default 8)",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         std::uint64_t n = 0;
         if (!ParseNumber(v, 255, n) || n == 0) return "expected a number from 1 to 255";
         o.faults.burstMax = static_cast<std::uint32_t>(n);
         return {};
       }},
      {"--fault-dir", "DIR",
       "which direction the character faults hit: both (default), to-device or to-tool",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         if (v == "both") {
           o.faults.toDevice = o.faults.toTool = true;
         } else if (v == "to-device") {
           o.faults.toDevice = true;
           o.faults.toTool = false;
         } else if (v == "to-tool") {
           o.faults.toDevice = false;
           o.faults.toTool = true;
         } else {
           return "expected both, to-device or to-tool";
         }
         return {};
       }},
      {"--silent-after", "N", "the device answers N commands, then nothing (0: never answers)",
       Number(0xFFFFFFFF,
              [](DevsimOptions& o, std::uint64_t n) {
                o.faults.silentAfter = static_cast<std::uint32_t>(n);
              })},
      {"--power-loss-block", "N",
       "the power goes while block N (image block number) is written: earlier blocks stay, block "
       "N is half programmed, the device is dead from then on",
       Number(0xFFFFFFFF,
              [](DevsimOptions& o, std::uint64_t n) {
                o.faults.powerLossAtBlock = static_cast<std::uint32_t>(n);
              })},
      {"--unplug-after", "MS",
       "the device is pulled out MS milliseconds after the start: the link disappears and the "
       "program ends",
       Number(86'400'000,
              [](DevsimOptions& o, std::uint64_t n) { o.faults.unplugAtUs = n * 1000; })},
      {"--pace", "MODE",
       "answers (default): the answers are paced at the device's speed, the tool's bytes arrive "
       "at once; both: the tool's bytes too, at the tool's speed, as on a real wire; off: nothing "
       "is paced and the device answers without its processing times (to measure the tool alone)",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         static const std::pair<const char*, Pacing> kModes[] = {
             {"answers", Pacing::Answers}, {"both", Pacing::Both}, {"off", Pacing::Off}};
         for (const auto& [name, mode] : kModes)
           if (v == name) {
             o.pacing = mode;
             return {};
           }
         return "expected answers, both or off";
       }},
      {"--latency", "MS[:JITTER]",
       "model a USB-serial adapter's turn-around: the characters of each direction reach the "
       "other side MS milliseconds (0..10000) later, plus a random 0..JITTER ms per burst",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         const std::size_t colon = v.find(':');
         std::uint64_t ms = 0, jitter = 0;
         if (!ParseNumber(v.substr(0, colon), 10'000, ms) ||
             (colon != std::string::npos && !ParseNumber(v.substr(colon + 1), 10'000, jitter)))
           return "expected MS or MS:JITTER, milliseconds up to 10000";
         o.latency = {ms * 1000, jitter * 1000};
         return {};
       }},
      {"--stats", "FILE",
       "write what crossed the line to FILE at exit: characters and wire time per direction and "
       "the device's own waits, one 'name value' line each",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         if (v.empty()) return "expected a path";
         o.statsPath = v;
         return {};
       }},
      {"--usb", "PATH",
       "serve simulated USB HID devices on the Unix socket PATH instead of a pseudo-terminal "
       "(the programs use it when ISP_HID_SOCKET=PATH); see docs/usb-socket.md",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         if (v.empty()) return "expected a path";
         o.usbPath = v;
         return {};
       }},
      {"--usb-devices", "N",
       "USB mode: N identical devices that differ by serial number (default 1)",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         std::uint64_t n = 0;
         if (!ParseNumber(v, 16, n) || n == 0) return "expected a number from 1 to 16";
         o.usbDevices = static_cast<std::uint32_t>(n);
         return {};
       }},
      {"--usb-serial", "TEXT",
       "USB mode: the first device's serial-number string (default SIM<code>-1; device n gets "
       "TEXT-n)",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         o.usbSerial = v;
         return {};
       }},
      {"--usb-off-bus-ms", "MS",
       "USB mode: how long a device stays off the bus when it restarts (default 1500, 5000 for "
       "159 and 189)",
       Number(600'000, [](DevsimOptions& o,
                          std::uint64_t n) { o.usbOffBusMs = static_cast<std::uint32_t>(n); })},
      {"--unplug-transfers", "N",
       "USB mode: the first device takes N transfers and is pulled out when the next one comes",
       Number(0xFFFFFFFF,
              [](DevsimOptions& o, std::uint64_t n) {
                o.unplugTransfers = static_cast<std::uint32_t>(n);
              })},
      {"--usb-module", "CODE",
       "USB mode: a communicator module (39 or 100) behind each device, reached with 0xE1",
       Number(0xFFFF, [](DevsimOptions& o,
                         std::uint64_t n) { o.usbModule = static_cast<std::uint16_t>(n); })},
      {"--expanders", "LIST",
       "simulate the panel --device names with a bus of expanders behind it instead of one "
       "device: ADDR:CODE[:boot|:corrupt] separated by commas (ADDR 0..1023; the same address "
       "twice is an address conflict; boot: already in its boot loader; corrupt: its writes "
       "keep a wrong bit). Each expander starts with the kind-1 payload of --image (required); "
       "--dump FILE writes expander ADDR's flash to FILE.ADDR (FILE.ADDR-2 for a second one at "
       "that address). The tool reopens the port between the expanders of a sequential update, so "
       "end the simulator with SIGTERM rather than --once",
       [](DevsimOptions& o, const std::string& v) -> std::string {
         return ParseExpanderList(v, o.expanders);
       }},
      {"--product-data", "FILE",
       "product data to use instead of the built-in copy (also ISP_PRODUCT_DATA)",
       [](DevsimOptions&, const std::string&) -> std::string { return {}; }},
      {"--help", nullptr, "show this text and exit",
       [](DevsimOptions& o, const std::string&) -> std::string {
         o.help = true;
         return {};
       }},
  };
  return kOptions;
}

}  // namespace

DevsimParse ParseDevsimArgs(const std::vector<std::string>& args) {
  DevsimParse r;
  bool haveDevice = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionEntry* entry = nullptr;
    for (const auto& s : Options())
      if (name == s.name) entry = &s;
    if (entry == nullptr) {
      r.error = "unknown argument '" + args[i] + "'";
      return r;
    }
    if (entry->arg != nullptr && !value) {
      if (i + 1 >= args.size()) {
        r.error = name + ": missing " + entry->arg;
        return r;
      }
      value = args[++i];
    } else if (entry->arg == nullptr && value) {
      r.error = name + ": takes no value";
      return r;
    }
    if (std::string e = entry->apply(r.options, value.value_or("")); !e.empty()) {
      r.error = name + ": " + e + ", got '" + *value + "'";
      return r;
    }
    if (name == "--device") haveDevice = true;
  }
  if (r.options.help) return r;
  if (!haveDevice)
    r.error = "--device CODE is required";
  else if (r.options.linkPath.empty() && r.options.usbPath.empty())
    r.error = "--link PATH is required (or --usb PATH)";
  else if (!r.options.linkPath.empty() && !r.options.usbPath.empty())
    r.error = "--link and --usb exclude each other";
  else if (!r.options.expanders.empty() && !r.options.usbPath.empty())
    r.error = "--expanders and --usb exclude each other";
  else if (!r.options.expanders.empty() && r.options.imagePath.empty())
    r.error = "--expanders needs --image (the expanders' firmware)";
  else if (!r.options.expanders.empty() &&
           (!r.options.transcriptPath.empty() || !r.options.statsPath.empty()))
    r.error = "--transcript and --stats do not apply to --expanders";
  return r;
}

std::string ParseExpanderList(const std::string& text, std::vector<ExpanderSpec>& out) {
  std::vector<ExpanderSpec> list;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? comma : comma - from);
    std::vector<std::string> fields;
    for (std::size_t f = 0;;) {
      const std::size_t colon = item.find(':', f);
      fields.push_back(item.substr(f, colon == std::string::npos ? colon : colon - f));
      if (colon == std::string::npos) break;
      f = colon + 1;
    }
    std::uint64_t address = 0, code = 0;
    if (fields.size() < 2 || fields.size() > 3 || !ParseNumber(fields[0], 1023, address) ||
        !ParseNumber(fields[1], 0xFFFF, code) || code == 0)
      return "'" + item + "' is not ADDR:CODE[:boot|:corrupt] (ADDR 0..1023, CODE 1..65535)";
    ExpanderSpec e;
    e.address = static_cast<std::uint16_t>(address);
    e.deviceCode = static_cast<std::uint16_t>(code);
    if (fields.size() == 3) {
      if (fields[2] == "boot")
        e.inBootLoader = true;
      else if (fields[2] == "corrupt")
        e.corruptsWrites = true;
      else
        return "'" + item + "': expected boot or corrupt after ADDR:CODE";
    }
    list.push_back(e);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  out = std::move(list);
  return {};
}

std::string ExpanderDumpPath(const std::string& dumpPath, const std::vector<ExpanderSpec>& all,
                             std::size_t n) {
  std::size_t before = 0;
  for (std::size_t i = 0; i < n && i < all.size(); ++i) before += all[i].address == all[n].address;
  std::string path = dumpPath + "." + std::to_string(all[n].address);
  if (before > 0) path += "-" + std::to_string(before + 1);
  return path;
}

std::string DevsimHelp() {
  std::string out =
      "usage: isp-devsim --device CODE --link PATH [--image FILE] [options]\n"
      "       isp-devsim --device CODE --usb PATH [--image FILE] [options]\n"
      "       isp-devsim --describe   (one line per device code: what the simulated device does)\n"
      "\n"
      "With --usb the device is a USB HID device served on a Unix socket (docs/usb-socket.md):\n"
      "--dump writes the first device's flash to FILE and device n's to FILE.n; the line and\n"
      "terminal options do not apply. --device 39 or 100 serves module 41 or 105 with that\n"
      "communicator behind it (its flash is the one dumped).\n"
      "\n"
      "Simulates a device in its boot loader behind a pseudo-terminal. The tool opens PATH like a\n"
      "serial port; the device follows the speed the tool sets and answers at its own line speed,\n"
      "10 bits per character, on the real clock. A tool set to another speed than the device's is\n"
      "heard as noise (and hears noise). Parity cannot pass a pseudo-terminal and is not checked.\n"
      "The access codes come from the product data. Prints one line 'isp-devsim: ready PATH ->\n"
      "TERMINAL' when the link is there. SIGTERM and SIGINT end the program: the link is removed\n"
      "and the flash dumped when --dump is given. Exit status: 0 done, 1 failure, 2 bad command\n"
      "line or product data.\n"
      "\n"
      "Options:\n";
  constexpr std::size_t kIndent = 26, kWidth = 96;
  for (const auto& s : Options()) {
    std::string line = std::string("  ") + s.name + (s.arg ? std::string(" ") + s.arg : "");
    if (line.size() >= kIndent) {
      out += line + "\n";
      line.clear();
    }
    line.resize(kIndent, ' ');
    // The help words, wrapped under each other.
    std::string_view rest(s.help);
    bool first = true;
    while (!rest.empty()) {
      const std::size_t cut = rest.find(' ');
      const std::string_view word = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      if (!first && line.size() + 1 + word.size() > kWidth) {
        out += line + "\n";
        line.assign(kIndent, ' ');
        first = true;
      }
      if (!first) line += ' ';
      line += word;
      first = false;
    }
    out += line + "\n";
  }
  return out;
}

std::vector<std::string> DevsimOptionNames() {
  std::vector<std::string> names;
  for (const auto& s : Options()) names.push_back(s.name);
  return names;
}

RawKindChoice ChooseRawKind(std::optional<std::uint32_t> given,
                            std::optional<std::size_t> imageSize) {
  RawKindChoice c;
  if (given) {
    c.rawKind = *given;
  } else if (imageSize) {
    if (*imageSize > 0xFFFFFFFFu - 4 ||
        !firmware::LookupRawKind(static_cast<std::uint32_t>(*imageSize + 4))) {
      c.error =
          "no raw kind has a payload of " + std::to_string(*imageSize) + " bytes; give --raw-kind";
      return c;
    }
    c.rawKind = static_cast<std::uint32_t>(*imageSize + 4);
  } else {
    c.rawKind = 0x8004;
  }
  if (!firmware::LookupRawKind(c.rawKind)) {
    c.error = "unknown raw kind 0x" + Hex(c.rawKind);
    return c;
  }
  if (imageSize && *imageSize > c.rawKind - 4)
    c.error = "the image (" + std::to_string(*imageSize) + " bytes) is larger than raw kind 0x" +
              Hex(c.rawKind) + " holds";
  return c;
}

}  // namespace isp::devsim
