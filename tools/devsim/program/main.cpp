// isp-devsim: a simulated device, in its running firmware or its boot
// loader, behind a pseudo-terminal, for trying the tool without hardware.
// See --help.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/product_data.hpp"
#include "devsim/boot_loader.hpp"
#include "devsim/device_data.hpp"
#include "devsim/device_table.hpp"
#include "devsim/expander_bus.hpp"
#include "devsim/options.hpp"
#include "devsim/pty_device.hpp"
#include "devsim/transcript.hpp"
#include "devsim/usb_serve.hpp"
#include "platform/clock.hpp"

namespace {

using namespace isp;
using namespace isp::devsim;

constexpr const char* kProgram = "isp-devsim";
// How long after the start a simulated user runs the service function.
constexpr std::uint64_t kUserStartUs = 1'500'000;

// Prints the message and hands the status back, so a caller can report and return in one
// statement. Status 2 marks a bad command line or product data, 1 a failure while reading, serving
// or writing.
int Fail(int status, const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n";
  return status;
}

// Replaces what the file held. A failed open leaves the stream in its failed state, so the write
// does nothing and the final test reports both cases as false.
bool WriteFile(const std::string& path, const void* data, std::size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(f);
}

// SIGTERM and SIGINT as a descriptor the serving loop polls, so the link
// is removed and the flash dumped whenever the program is stopped; -1 when
// it cannot be set up.
int SignalDescriptor() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  // The signals must be blocked for the descriptor to receive them; unblocked, their default
  // action would end the process at once, with the link left behind and nothing dumped.
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return -1;
  return signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
}

// A panel that relays the tool's frames, framed as the panel's family
// frames them, to a bus of expanders that all start with `image`.
int ServeExpanders(const DevsimOptions& o, const ProductData& pd, const DeviceAccessCodes& codes,
                   const std::vector<std::uint8_t>& image) {
  std::array<std::uint8_t, 4> signature{};
  try {
    const std::uint32_t sig = pd.Hex32("bootloader.expander_signature");
    // Most significant byte first: 0x11223344 becomes 11 22 33 44, with shifts of 24, 16, 8 and 0.
    for (std::size_t i = 0; i < 4; ++i)
      signature[i] = static_cast<std::uint8_t>(sig >> (24 - 8 * i));
  } catch (const ProductDataError& e) {
    return Fail(2, e.what());
  }
  std::vector<SimExpander> bus;
  for (const ExpanderSpec& s : o.expanders) {
    SimExpander e;
    e.address = s.address;
    e.deviceCode = s.deviceCode;
    e.inBootLoader = s.inBootLoader;
    e.corruptsWrites = s.corruptsWrites;
    // Each expander gets its own copy, so programming one leaves the flash of the others as it
    // was.
    e.flash = image;
    bus.push_back(std::move(e));
  }
  ExpanderPanel panel(CommandFrames(o.deviceCode), codes, std::move(bus));
  panel.expanderSignature = signature;

  // Set up before the link exists: a stop request that comes while the terminal is being opened
  // then waits in the descriptor, and Run still gets to return and have the link removed.
  const int sigFd = SignalDescriptor();
  if (sigFd < 0) return Fail(1, "cannot set up the signal descriptor");
  platform::MonotonicClock clock;
  PtyDevice pty(panel, clock, o.faults);
  pty.SetPacing(o.pacing);
  pty.SetLatency(o.latency);
  std::string error;
  if (!pty.Open(o.linkPath, error)) {
    ::close(sigFd);
    return Fail(1, error);
  }
  // std::endl flushes, so a script reading this through a pipe sees the ready line before Run
  // starts to block.
  std::cout << kProgram << ": ready " << o.linkPath << " -> " << pty.TerminalPath() << " (panel "
            << o.deviceCode << ", " << o.expanders.size() << " expanders)" << std::endl;
  const PtyDevice::End end = pty.Run(sigFd, o.once);
  pty.RemoveLink();
  ::close(sigFd);

  int status = end == PtyDevice::End::Failed ? 1 : 0;
  if (end == PtyDevice::End::Failed) Fail(1, "the terminal failed");
  if (!o.dumpPath.empty())
    for (std::size_t n = 0; n < panel.Expanders().size(); ++n) {
      // The index ties a flash to its address, so the bus has to be filled in the order of
      // o.expanders. Two expanders at address 5 give FILE.5 and FILE.5-2.
      const std::string path = ExpanderDumpPath(o.dumpPath, o.expanders, n);
      const std::vector<std::uint8_t>& flash = panel.Expanders()[n].flash;
      // A failed write sets the exit status but the loop goes on, so the other expanders are still
      // dumped.
      if (!WriteFile(path, flash.data(), flash.size())) status = Fail(1, path + ": cannot write");
    }
  return status;
}

// One line per device code: what the simulated device does, from the
// simulator's own table (for scripts that list the devices, such as the
// device matrix).
void Describe() {
  for (std::uint16_t code = 1; code <= 305; ++code) {
    const EntryFacts f = EntryFactsOf(code);
    const SelfProgramming self = SelfProgrammingOf(code);
    // Empty values are printed as "-" to keep every column filled. In the self column "-" means
    // the device does not program itself, and "port" that it does but has no report name.
    std::cout << code << " method=" << EntryKindName(f.method)
              << " family=" << (f.family.empty() ? "-" : f.family) << " entry=" << f.entry
              << (f.entryEven ? "E" : "") << " boot=" << f.boot << " restart=" << f.restart
              << " commands=" << FrameFamilyName(CommandFrames(code))
              << " answers=" << FrameFamilyName(AnswerFrames(code))
              << " usb=" << (OnUsb(code) ? 1 : 0) << " self="
              << (self.selfProgramming ? (self.report.empty() ? "port" : self.report) : "-")
              << "\n";
  }
}

// Goes from arguments to product data, options, image and profile, then serves until the loop ends
// and writes the requested files. Whatever can be refused early is refused before a terminal is
// created. The arguments are taken by value because resolving the product data edits the list.
int Run(std::vector<std::string> args) {
  // Looked for at any position and before the product data is resolved, so both work without it;
  // the first of the two wins.
  for (const auto& a : args) {
    if (a == "--help") {
      std::cout << DevsimHelp();
      return 0;
    }
    if (a == "--describe") {
      Describe();
      return 0;
    }
  }
  // Alone, --version is the program's version (with a value it is the
  // boot loader's).
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "isp-devsim " << ISP_VERSION << "\n";
    return 0;
  }
  std::optional<ProductData> pd;
  try {
    // Has to come before ParseDevsimArgs, which expects --product-data to be gone from the list.
    pd = ProductData::Resolve(args);
  } catch (const ProductDataError& e) {
    return Fail(2, e.what());
  }
  const DevsimParse parse = ParseDevsimArgs(args);
  if (!parse.error.empty()) return Fail(2, parse.error + " (see --help)");
  const DevsimOptions& o = parse.options;

  DeviceAccessCodes codes;
  try {
    codes = DeviceAccessCodes::Load(*pd);
  } catch (const ProductDataError& e) {
    return Fail(2, e.what());
  }

  // Unset means no --image was given; an empty file is an image of size 0, and the raw kind is
  // chosen differently for the two.
  std::optional<std::vector<std::uint8_t>> image;
  if (!o.imagePath.empty()) {
    std::ifstream f(o.imagePath, std::ios::binary);
    if (!f) return Fail(1, o.imagePath + ": cannot read");
    image.emplace(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Panel mode leaves here, so the raw kind and the profile options below play no part in it.
  if (!o.expanders.empty()) return ServeExpanders(o, *pd, codes, *image);
  const RawKindChoice kind =
      ChooseRawKind(o.rawKind, image ? std::optional<std::size_t>(image->size()) : std::nullopt);
  if (!kind.error.empty()) return Fail(2, kind.error);

  DeviceProfile profile;
  profile.deviceCode = o.deviceCode;
  profile.rawKind = kind.rawKind;
  profile.version = o.version;
  profile.identForm = o.identForm;
  profile.line = {o.baud, platform::SerialParity::None};
  profile.readProtected = o.readProtected;
  // Milliseconds to microseconds: 250 becomes 250000.
  profile.promptEveryUs = o.promptMs * 1000;
  // A device that programs itself reports as its family does.
  const SelfProgramming self = SelfProgrammingOf(o.deviceCode);
  if (self.selfProgramming && !self.report.empty() && !OnUsb(o.deviceCode)) {
    profile.selfProgramming = self.report;
    profile.serviceSpeed = self.reportBaud;
    profile.bootLoaderAfterSelfProgramming = self.bootLoaderAfter;
  }
  // The running firmware's services after the restart.
  const Services services = ServicesOf(o.deviceCode);
  // Must follow the block above: a non-zero speed here replaces the family's report speed, while 0
  // keeps it.
  if (services.baud != 0) profile.serviceSpeed = services.baud;
  profile.answersDefaults = services.defaults && !o.noDefaults;
  // Options that were not given leave the profile's own defaults in place.
  if (o.serialNumber) profile.serialNumber = *o.serialNumber;
  profile.serialComplement = o.serialComplement;
  if (o.region) profile.region = *o.region;
  if (o.busAddress) profile.bus.address = *o.busAddress;
  if (o.busNeighbours) profile.bus.neighbours = *o.busNeighbours;
  if (o.scanAnswerMs) profile.bus.answerAfterUs = *o.scanAnswerMs * 1000;
  DeviceModel device(profile, codes);
  if (image) device.LoadFlash(*image);
  device.SetFaults(o.faults);
  Transcript transcript;
  // The device keeps a pointer, so the transcript has to outlive the serving; its text is read
  // after Run returns.
  if (!o.transcriptPath.empty()) device.SetTranscript(&transcript);

  const int sigFd = SignalDescriptor();
  if (sigFd < 0) return Fail(1, "cannot set up the signal descriptor");

  // The USB devices are made from the profile and the image; the device model built above is not
  // used for them.
  if (!o.usbPath.empty()) {
    const int usbStatus = ServeUsb(o, *pd, codes, profile, image, sigFd);
    ::close(sigFd);
    return usbStatus;
  }

  platform::MonotonicClock clock;
  PtyDevice pty(device, clock, o.faults);
  pty.SetPacing(o.pacing);
  pty.SetLatency(o.latency);
  std::string error;
  if (!pty.Open(o.linkPath, error)) {
    ::close(sigFd);
    return Fail(1, error);
  }
  const DevsimState state = o.state.value_or(
      device.Firmware().Dialogue().modelled ? DevsimState::Running : DevsimState::BootLoader);
  // Only after Open, which records the start that NowUs counts from. The simulated user below thus
  // acts about 1.5 s after the terminal appeared.
  if (state == DevsimState::BootLoader) device.EnterBootLoader(pty.NowUs());
  // A family whose boot loader the user starts with a service function: the
  // user does so a moment after the start.
  if (state == DevsimState::Running && device.Firmware().Dialogue().userStarts)
    device.UserStartsBootLoader(pty.NowUs() + kUserStartUs, false);
  std::cout << kProgram << ": ready " << o.linkPath << " -> " << pty.TerminalPath()
            << (state == DevsimState::Running ? " (running firmware)" : " (boot loader)")
            << std::endl;

  // Blocks until a signal, an unplug fault or a failure; with --once also until the tool has kept
  // the terminal closed for 3 s.
  const PtyDevice::End end = pty.Run(sigFd, o.once);
  pty.RemoveLink();
  ::close(sigFd);

  // Only a failed terminal counts as an error; a signal, an unplug or a closed tool ends with 0.
  // The files below are written in every case, and one that fails does not hold back the next.
  int status = end == PtyDevice::End::Failed ? 1 : 0;
  if (end == PtyDevice::End::Failed) Fail(1, "the terminal failed");
  if (!o.dumpPath.empty()) {
    const auto flash = device.Flash();
    if (!WriteFile(o.dumpPath, flash.data(), flash.size()))
      status = Fail(1, o.dumpPath + ": cannot write");
  }
  if (!o.statsPath.empty()) {
    const LineCounts& c = pty.Counts();
    // One "name value" pair per line; elapsed_us is read here, after serving, and counts from
    // Open.
    const std::pair<const char*, std::string> kLines[] = {
        {"bytes_to_device", std::to_string(c.bytesToDevice)},
        {"bytes_to_tool", std::to_string(c.bytesToTool)},
        {"wire_us_to_device", std::to_string(c.wireUsToDevice)},
        {"wire_us_to_tool", std::to_string(c.wireUsToTool)},
        {"device_wait_us", std::to_string(c.deviceWaitUs)},
        {"elapsed_us", std::to_string(pty.NowUs())}};
    std::string text;
    for (const auto& [name, value] : kLines) text += std::string(name) + " " + value + "\n";
    if (!WriteFile(o.statsPath, text.data(), text.size()))
      status = Fail(1, o.statsPath + ": cannot write");
  }
  if (!o.transcriptPath.empty()) {
    const std::string text = transcript.Text();
    if (!WriteFile(o.transcriptPath, text.data(), text.size()))
      status = Fail(1, o.transcriptPath + ": cannot write");
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  return Run(std::vector<std::string>(argv + 1, argv + argc));
}
