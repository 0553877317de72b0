// The command line of the isp-devsim program: which device to simulate,
// where its pseudo-terminal appears, the faults to inject and what to keep
// at the end. One table drives both the parser and the --help text, so
// every option is documented.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devsim/boot_loader.hpp"
#include "devsim/faults.hpp"
#include "devsim/pty_device.hpp"

namespace isp::devsim {

// Where the simulated device starts.
enum class DevsimState : std::uint8_t { Running, BootLoader };

// One bus expander behind a simulated panel (--expanders).
struct ExpanderSpec {
  std::uint16_t address = 0;
  std::uint16_t deviceCode = 0;
  bool inBootLoader = false;    // ":boot", as after an update that did not finish
  bool corruptsWrites = false;  // ":corrupt", every block it programs keeps a wrong bit
};

struct DevsimOptions {
  bool help = false;
  std::uint16_t deviceCode = 0;
  std::string linkPath;
  std::string imagePath;
  std::optional<std::uint32_t> rawKind;
  std::string version = "2.10";
  IdentForm identForm = IdentForm::Y;
  std::uint32_t baud = 115200;
  // Unset: the running firmware when its family's entry is simulated.
  std::optional<DevsimState> state;
  std::uint32_t promptMs = 0;
  // The address-scan families: the module's bus address, the addresses of
  // other modules on its bus, and how long it takes to answer a probe.
  std::optional<std::uint8_t> busAddress;
  std::optional<std::vector<std::uint8_t>> busNeighbours;
  std::optional<std::uint32_t> scanAnswerMs;
  // The boot loader's region option bytes, and the serial record the
  // running firmware holds (the complement as it reports it).
  std::optional<std::array<std::uint8_t, 8>> region;
  std::optional<std::uint32_t> serialNumber;
  std::optional<std::uint32_t> serialComplement;
  // The default-settings devices do not answer the restore commands.
  bool noDefaults = false;
  bool readProtected = false;
  std::string dumpPath;
  std::string transcriptPath;
  bool once = false;
  // USB mode: the socket the simulated USB devices are served on (instead
  // of --link), how many identical devices, the first one's serial number,
  // how long a device stays off the bus, the transfers after which the
  // first device is pulled out, a communicator module behind the devices.
  std::string usbPath;
  std::uint32_t usbDevices = 1;
  std::optional<std::string> usbSerial;
  std::optional<std::uint32_t> usbOffBusMs;
  std::optional<std::uint32_t> unplugTransfers;
  std::optional<std::uint16_t> usbModule;
  Pacing pacing = Pacing::Answers;
  AdapterLatency latency;
  std::string statsPath;
  FaultPlan faults;
  // Panel mode: --device is the panel, which relays to these expanders
  // (several at one address are a conflict); each starts with --image.
  std::vector<ExpanderSpec> expanders;
};

struct DevsimParse {
  DevsimOptions options;
  std::string error;  // empty when the command line is good
};

// Parses the arguments after the program name (--product-data already
// removed). --device and --link are required unless --help is given.
DevsimParse ParseDevsimArgs(const std::vector<std::string>& args);

// "ADDR:CODE[:boot|:corrupt][,...]" into `out`; an error text, empty when
// good. Addresses 0..1023, codes 1..65535 (decimal or 0x-hex).
std::string ParseExpanderList(const std::string& text, std::vector<ExpanderSpec>& out);

// Where --dump puts the flash of the n-th expander (from 0) of `all`:
// FILE.ADDR, with "-2", "-3", ... for further expanders at one address.
std::string ExpanderDumpPath(const std::string& dumpPath, const std::vector<ExpanderSpec>& all,
                             std::size_t n);

// The --help text: usage and one entry per option.
std::string DevsimHelp();
// The option names of the table ("--device", ...), for tests of the help.
std::vector<std::string> DevsimOptionNames();

// The raw kind of a device: the one given, else the one whose payload has
// the image's size (L - 4 bytes), else 0x8004 for a blank flash. Empty
// error when it is a known raw kind that holds the image.
struct RawKindChoice {
  std::uint32_t rawKind = 0;
  std::string error;
};
RawKindChoice ChooseRawKind(std::optional<std::uint32_t> given,
                            std::optional<std::size_t> imageSize);

}  // namespace isp::devsim
