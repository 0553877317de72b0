// One simulated update under one seeded fault, and what makes its outcome
// wrong. A run is the whole unattended program (the shell, the link runtime
// and the update sequence) against the in-process device simulator on the
// virtual clock; everything it does follows from its run seed, so a wrong
// run is repeated exactly with that seed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../usbseq/sim_usb_bench.hpp"
#include "campaign_bench.hpp"
#include "devsim/faults.hpp"
#include "expander_bench.hpp"
#include "firmware/image_layout.hpp"
#include "platform/random.hpp"

namespace isp::campaign {

enum class Fault : std::uint8_t {
  None,          // a clean line: the update must succeed
  Loss,          // characters lost
  Flips,         // single bits inverted
  Noise,         // bursts of noise characters
  LossAndFlips,  // 1 % of the characters lost and 1 % flipped
  SilentDevice,  // the device never answers
  SilentAfter,   // the device stops answering after some commands
  PowerLoss,     // the power goes while a block is written
  PortVanishes,  // the serial adapter goes away mid-update
  // USB devices:
  UsbUnplug,      // the device is pulled out mid-update
  UsbNoReturn,    // the device leaves the bus when it restarts and never comes back
  UsbReportLoss,  // reports lost on the bus, to the device, to the tool or both
  // Bus expanders:
  ExpanderSilent,     // one expander stops answering
  ExpanderPowerLoss,  // one expander loses its power during one of its block writes
  // What a real line adds:
  LateAnswers,    // latency and jitter per direction, a USB-serial adapter's timer tick
  Duplicates,     // characters that arrive twice
  StaleAnswers,   // an earlier chunk arrives again
  LineBreak,      // the line held at zero for a while
  SpeedMismatch,  // the receiver samples at another speed from some moment on
  WriteStall,     // the adapter's write queue stalls for a while
  DeviceReset,    // the device resets mid-update and comes back running its firmware
};
inline constexpr std::size_t kFaultCount = 21;

inline const char* FaultName(Fault f) {
  static constexpr std::array<const char*, kFaultCount> names{
      "none",          "byte loss",     "bit flips",   "noise bursts",    "loss+flips 1%",
      "silent device", "silent after",  "power loss",  "port vanishes",   "usb unplug",
      "usb no return", "usb rep. loss", "exp. silent", "exp. power loss", "late answers",
      "duplicates",    "stale answers", "line break",  "speed mismatch",  "write stall",
      "device reset"};
  return names[static_cast<std::size_t>(f)];
}

// What stands behind the line: one device with one flash, a panel of the
// CRC-32 family with one module per part of a multi-part image, or a device
// with two processors behind one boot loader.
enum class Board : std::uint8_t { Single, Panel, TwoProcessors };

// The devices, image kinds and flash states a run meets.
struct Target {
  const char* name;
  std::uint16_t deviceCode;
  std::uint32_t rawKind;          // the plain image's block length L
  const char* bootLoaderVersion;  // below 5.00: the old command set
  update::bench::Bench::Flash flash;
  bool selfProgramming;  // copies the image itself after the restart
  // Entered by the user's restart: until the boot loader answers, the tool
  // waits for the user to power the device off and on, as long as it takes
  // (Stop ends the wait).
  bool waitsForUser;
  Board board;
  std::uint32_t parts;  // a panel's multi-part image: its parts (one per module)
};
using FlashState = update::bench::Bench::Flash;
// 139 needs no entry dialogue, 117 only an opened port, 13 a pass phrase,
// 116 a fixed command; 102 is entered by the user's restart and programs
// itself. 0x8004 and 0x10004 are legacy kinds compared by frame checksums,
// 0x1E004 and 0x80004 large ones with three-byte addresses, 0x63C8, 0x73C4,
// 0xE744 and 0x1D684 keep a table of check values (the last three with the
// flash unlock words), 0x214B and 0x844B are STM8 S and L images (option
// bytes, blocks from 20, a second address window).
// 241 waits for the user's power cycle when its restart did not come.
// 166 and 168 are panels of the CRC-32 family taking a multi-part image
// (kind 2), one part per module behind the panel's relay (raw kind: the
// part's size); the tool queries such a panel until the user switches it
// on; 241 has two processors, the image of kind 0x143E44 split
// between them, and copies it itself after its restart. Images with a
// trailing length (kind 1) on a single device are not taken: the simulated
// boot loader does not program them.
inline constexpr std::array<Target, 22> kTargets{{
    {"139 0x8004 bl2.10 older", 139, 0x8004, "2.10", FlashState::Older, false, false, Board::Single,
     0},
    {"139 0x8004 bl5.10 older", 139, 0x8004, "5.10", FlashState::Older, false, false, Board::Single,
     0},
    {"139 0x8004 bl2.10 erased", 139, 0x8004, "2.10", FlashState::Erased, false, false,
     Board::Single, 0},
    {"139 0x8004 bl2.10 same", 139, 0x8004, "2.10", FlashState::Same, false, false, Board::Single,
     0},
    {"102 0x8004 self-prog", 102, 0x8004, "2.10", FlashState::Older, true, true, Board::Single, 0},
    {"139 0x10004 older", 139, 0x10004, "2.10", FlashState::Older, false, false, Board::Single, 0},
    {"139 0x1E004 bl5.10 older", 139, 0x1E004, "5.10", FlashState::Older, false, false,
     Board::Single, 0},
    {"139 0x63C8 table older", 139, 0x63C8, "2.10", FlashState::Older, false, false, Board::Single,
     0},
    {"139 0x73C4 stm32 erased", 139, 0x73C4, "2.10", FlashState::Erased, false, false,
     Board::Single, 0},
    {"139 0xE744 stm32 older", 139, 0xE744, "2.10", FlashState::Older, false, false, Board::Single,
     0},
    {"139 0xE744 stm32 same", 139, 0xE744, "5.10", FlashState::Same, false, false, Board::Single,
     0},
    {"139 0x1D684 stm32 bl5.10", 139, 0x1D684, "5.10", FlashState::Older, false, false,
     Board::Single, 0},
    {"139 0x214B stm8s older", 139, 0x214B, "2.10", FlashState::Older, false, false, Board::Single,
     0},
    {"139 0x844B stm8l older", 139, 0x844B, "5.10", FlashState::Older, false, false, Board::Single,
     0},
    {"117 0x8004 open-only", 117, 0x8004, "2.10", FlashState::Older, false, false, Board::Single,
     0},
    {"13 0xE744 pass phrase", 13, 0xE744, "2.10", FlashState::Older, false, false, Board::Single,
     0},
    {"116 0x8004 fixed command", 116, 0x8004, "2.10", FlashState::Older, false, false,
     Board::Single, 0},
    {"166 kind 2, 2 parts older", 166, 24576, "2.10", FlashState::Older, false, true, Board::Panel,
     2},
    {"166 kind 2, 2 parts same", 166, 24576, "2.10", FlashState::Same, false, true, Board::Panel,
     2},
    {"168 kind 2, 3 parts older", 168, 24576, "2.10", FlashState::Older, false, true, Board::Panel,
     3},
    {"241 two processors older", 241, 0x143E44, "2.10", FlashState::Older, false, true,
     Board::TwoProcessors, 0},
    {"241 two processors same", 241, 0x143E44, "2.10", FlashState::Same, false, true,
     Board::TwoProcessors, 0},
}};
// The USB devices: 41 takes chunked reports and is entered by its boot
// command, 138 takes single reports and is started in its boot loader by
// the user, 131 is chunked and programs itself after its restart.
struct UsbTarget {
  const char* name;
  std::uint16_t deviceCode;
};
inline constexpr std::array<UsbTarget, 3> kUsbTargets{{
    {"usb 41 chunked", 41},
    {"usb 138 single-report", 138},
    {"usb 131 self-prog", 131},
}};

// The faults each family meets.
inline constexpr std::array<Fault, 16> kSerialFaults{
    Fault::None,         Fault::Loss,          Fault::Flips,       Fault::Noise,
    Fault::LossAndFlips, Fault::SilentDevice,  Fault::SilentAfter, Fault::PowerLoss,
    Fault::PortVanishes, Fault::LateAnswers,   Fault::Duplicates,  Fault::StaleAnswers,
    Fault::LineBreak,    Fault::SpeedMismatch, Fault::WriteStall,  Fault::DeviceReset};
inline constexpr std::array<Fault, 4> kUsbFaults{Fault::None, Fault::UsbUnplug, Fault::UsbNoReturn,
                                                 Fault::UsbReportLoss};
inline constexpr std::array<Fault, 16> kExpanderFaults{
    Fault::None,           Fault::Loss,
    Fault::Flips,          Fault::Noise,
    Fault::LossAndFlips,   Fault::SilentDevice,
    Fault::SilentAfter,    Fault::PortVanishes,
    Fault::ExpanderSilent, Fault::ExpanderPowerLoss,
    Fault::LateAnswers,    Fault::Duplicates,
    Fault::StaleAnswers,   Fault::LineBreak,
    Fault::SpeedMismatch,  Fault::WriteStall};
// Every target under every fault of its family: consecutive seeds go
// through these cells.
inline constexpr std::size_t kSerialCells = kTargets.size() * kSerialFaults.size();
inline constexpr std::size_t kUsbCells = kUsbTargets.size() * kUsbFaults.size();
inline constexpr std::size_t kExpanderCells = kExpanderTargets.size() * kExpanderFaults.size();
inline constexpr std::size_t kCells = kSerialCells + kUsbCells + kExpanderCells;

// A virtual-time limit: Stop is pressed when a run is still going after
// it. That is a hang, unless the run waits for the user's power cycle of a
// device whose boot loader never answered; a run that does not end within
// another such span after Stop is abandoned.
inline constexpr std::uint64_t kDeadlineMs = 30ull * 60 * 1000;
// The two-processor image has about 10,000 blocks: under heavy loss its
// comparison alone retries for longer than the common limit while it still
// moves on block by block, so its runs get more time before Stop. With 1 to
// 2 % of the characters lost or flipped it ends (with 5, or with 4 once its
// restarts are used up) after 2 to 3 virtual hours (the longest seen in
// 50,000 runs: 10,829 s, seed 3004221 of the 22-target cells).
inline constexpr std::uint64_t kTwoProcessorDeadlineMs = 8 * kDeadlineMs;

struct Plan {
  std::uint32_t seed = 0;
  Fault fault = Fault::None;
  // Exactly one of the three: a serial device, a USB device, a panel with
  // bus expanders.
  const Target* target = &kTargets[0];
  const UsbTarget* usb = nullptr;
  const ExpanderTarget* expanders = nullptr;
  devsim::FaultPlan faults;
  bool silentDevice = false;
  // USB: pulled out at this moment or when this transfer comes; off the
  // bus for good after the restart; reports lost per million.
  std::optional<std::uint64_t> usbUnplugAtUs;
  std::optional<std::uint32_t> usbUnplugAfterTransfers;
  bool usbNoReturn = false;
  std::uint32_t usbOutputLossPpm = 0;
  std::uint32_t usbInputLossPpm = 0;
  // Expanders: which one fails, how, and at its n-th command or write.
  std::uint16_t victim = 0;
  ExpanderFailure failure = ExpanderFailure::None;
  unsigned failAt = 0;

  const char* TargetName() const {
    return usb ? usb->name : expanders ? expanders->name : target->name;
  }

  std::string Describe() const {
    std::string s = std::string(FaultName(fault)) + " on " + TargetName();
    if (usbUnplugAtUs) s += ", pulled out at " + std::to_string(*usbUnplugAtUs / 1000) + " ms";
    if (usbUnplugAfterTransfers)
      s += ", pulled out at transfer " + std::to_string(*usbUnplugAfterTransfers);
    if (usbOutputLossPpm) s += ", output reports lost " + std::to_string(usbOutputLossPpm) + " ppm";
    if (usbInputLossPpm) s += ", input reports lost " + std::to_string(usbInputLossPpm) + " ppm";
    if (failure == ExpanderFailure::Silent)
      s += ", expander " + std::to_string(victim) + " silent from its command " +
           std::to_string(failAt);
    if (failure == ExpanderFailure::PowerLoss)
      s += ", expander " + std::to_string(victim) + " loses power at its write " +
           std::to_string(failAt);
    const auto& f = faults;
    if (f.lossPpm) s += ", loss " + std::to_string(f.lossPpm) + " ppm";
    if (f.flipPpm) s += ", flips " + std::to_string(f.flipPpm) + " ppm";
    if (f.burstPpm)
      s += ", bursts " + std::to_string(f.burstPpm) + " ppm x<=" + std::to_string(f.burstMax);
    if (f.HasLineFaults() && !(f.toDevice && f.toTool))
      s += f.toDevice ? " (to device only)" : " (to tool only)";
    if (f.silentAfter) s += ", silent after " + std::to_string(*f.silentAfter) + " commands";
    if (f.powerLossAtBlock) s += ", power lost at block " + std::to_string(*f.powerLossAtBlock);
    if (f.unplugAtUs) s += ", port gone at " + std::to_string(*f.unplugAtUs / 1000) + " ms";
    if (f.HasTimingFaults() && !f.stallAtChar)
      s += ", latency " + std::to_string(f.latencyToDeviceUs) + "/" +
           std::to_string(f.latencyToToolUs) + " us, jitter " + std::to_string(f.jitterUs) +
           " us, tick " + std::to_string(f.timerTickUs) + " us";
    if (f.duplicatePpm) s += ", duplicates " + std::to_string(f.duplicatePpm) + " ppm";
    if (f.stalePpm) s += ", stale chunks " + std::to_string(f.stalePpm) + " ppm";
    if (f.breakAtChar)
      s += ", break at character " + std::to_string(*f.breakAtChar) + " for " +
           std::to_string(f.breakChars);
    if (f.mismatchAtChar)
      s += ", speed mismatch from character " + std::to_string(*f.mismatchAtChar) +
           (f.mismatchChars ? " for " + std::to_string(f.mismatchChars) : std::string(" on"));
    if (f.stallAtChar)
      s += ", write queue stalls " + std::to_string(f.stallUs / 1000) + " ms at character " +
           std::to_string(*f.stallAtChar);
    if (f.HasCharacterFaults() && !(f.toDevice && f.toTool))
      s += f.toDevice ? " (to device only)" : " (to tool only)";
    if (f.resetAtUs) s += ", device reset at " + std::to_string(*f.resetAtUs / 1000) + " ms";
    return s;
  }
};

// Blocks of the target's image (what the power loss and the silent device
// are spread over).
inline std::uint32_t ImageBlocks(const Target& t) {
  if (t.board == Board::Panel) return t.parts * t.rawKind / firmware::kBlockSize;
  return (t.rawKind - 4 + firmware::kBlockSize - 1) / firmware::kBlockSize;
}

// The plan of run `seed`: consecutive seeds go through every fault, and
// then through the targets. Where a fault strikes is spread over the whole
// update of the target: its commands, its blocks and its duration (about
// 20 virtual ms per block on a clean line).
inline Plan MakePlan(std::uint32_t seed) {
  Plan p;
  p.seed = seed;
  const std::size_t cell = seed % kCells;
  if (cell < kSerialCells) {
    p.fault = kSerialFaults[cell % kSerialFaults.size()];
    p.target = &kTargets[cell / kSerialFaults.size()];
  } else if (cell < kSerialCells + kUsbCells) {
    p.target = nullptr;
    const std::size_t c = cell - kSerialCells;
    p.fault = kUsbFaults[c % kUsbFaults.size()];
    p.usb = &kUsbTargets[c / kUsbFaults.size()];
  } else {
    p.target = nullptr;
    const std::size_t c = cell - kSerialCells - kUsbCells;
    p.fault = kExpanderFaults[c % kExpanderFaults.size()];
    p.expanders = &kExpanderTargets[c / kExpanderFaults.size()];
  }
  platform::SeededRandom rng(seed * 2654435761u + 17);
  // The USB image is of kind 0x8004; an expander's code has 16 blocks.
  const std::uint32_t blocks = p.usb         ? (0x8004 - 4) / firmware::kBlockSize
                               : p.expanders ? 16
                                             : ImageBlocks(*p.target);
  auto& f = p.faults;
  f.seed = seed;
  auto range = [&](std::uint32_t lo, std::uint32_t hi) { return lo + rng.Next(hi - lo + 1); };
  // The expander that fails: any of the target's bus, or one that is
  // written (not one that already holds the image).
  auto victim = [&](bool written) {
    std::vector<std::uint16_t> pick;
    for (const PlacedExpander& e : p.expanders->bus)
      if (!written || !e.same) pick.push_back(e.address);
    p.victim = pick[rng.Next(static_cast<std::uint32_t>(pick.size()))];
  };

  // Character faults hit both directions, or one of them.
  auto directions = [&] {
    const std::uint32_t d = rng.Next(4);
    f.toDevice = d != 1;
    f.toTool = d != 2;
  };
  switch (p.fault) {
    case Fault::None:
      break;
    case Fault::Loss:
      f.lossPpm = range(1'000, 30'000);
      directions();
      break;
    case Fault::Flips:
      f.flipPpm = range(1'000, 30'000);
      directions();
      break;
    case Fault::Noise:
      f.burstPpm = range(500, 10'000);
      f.burstMax = range(1, 16);
      directions();
      break;
    case Fault::LossAndFlips:
      f.lossPpm = 10'000;
      f.flipPpm = 10'000;
      break;
    case Fault::SilentDevice:
      p.silentDevice = true;
      break;
    case Fault::SilentAfter:
      // A panel with expanders takes some 120 frames for a bus-wide update,
      // some 270 for three expanders one by one (mostly the searches).
      f.silentAfter = p.expanders ? range(0, 280) : range(0, blocks + blocks / 2 + 40);
      break;
    case Fault::PowerLoss:
      f.powerLossAtBlock = range(0, blocks + 4);
      break;
    case Fault::PortVanishes:
      // A clean expander update takes 50 to 60 s, most of it in the
      // searches and the identification.
      f.unplugAtUs =
          std::uint64_t{p.expanders ? range(0, 60'000) : range(0, 2'000 + 24 * blocks)} * 1000;
      break;
    case Fault::UsbUnplug:
      // Anywhere in the update, by the clock or by the transfer: a clean
      // one takes 10 to 13 s of virtual time (the self-programming module
      // the longest) and about two transfers a block.
      if (rng.Next(2) == 0)
        p.usbUnplugAtUs = std::uint64_t{range(0, 14'000)} * 1000;
      else
        p.usbUnplugAfterTransfers = range(0, 2 * blocks + 40);
      break;
    case Fault::UsbNoReturn:
      p.usbNoReturn = true;
      break;
    case Fault::UsbReportLoss: {
      const std::uint32_t ppm = range(1'000, 30'000);
      const std::uint32_t d = rng.Next(3);
      if (d != 1) p.usbOutputLossPpm = ppm;
      if (d != 2) p.usbInputLossPpm = ppm;
      break;
    }
    case Fault::ExpanderSilent:
      // From its search and identification to its last command (about 10
      // commands reach each expander of a bus-wide update, some 30 one
      // written on its own).
      victim(false);
      p.failure = ExpanderFailure::Silent;
      p.failAt = range(0, isp_proto::ExpanderBus::BusWide(p.expanders->set[0]) ? 10 : 36);
      break;
    case Fault::ExpanderPowerLoss:
      victim(true);
      p.failure = ExpanderFailure::PowerLoss;
      p.failAt = range(0, blocks + 2);
      break;
    case Fault::LateAnswers:
      // A USB-serial adapter: its timer ticks every 1 or 16 ms; latency and
      // jitter of each direction of their own.
      f.timerTickUs = rng.Next(2) == 0 ? 1'000 : 16'000;
      f.latencyToDeviceUs = range(0, 20'000);
      f.latencyToToolUs = range(0, 20'000);
      f.jitterUs = range(0, 16'000);
      break;
    case Fault::Duplicates:
      f.duplicatePpm = range(1'000, 20'000);
      directions();
      break;
    case Fault::StaleAnswers:
      f.stalePpm = range(5'000, 50'000);
      directions();
      break;
    case Fault::LineBreak:
      // Some 300 characters a block go either way.
      f.breakAtChar = range(0, 300 * blocks + 400);
      f.breakChars = range(1, 600);
      directions();
      break;
    case Fault::SpeedMismatch:
      f.mismatchAtChar = range(0, 300 * blocks + 400);
      f.mismatchChars = rng.Next(2) == 0 ? 0 : range(1, 2'000);
      directions();
      break;
    case Fault::WriteStall:
      f.toTool = false;
      f.stallAtChar = range(0, 150 * blocks + 200);
      f.stallUs = range(100'000, 5'000'000);
      break;
    case Fault::DeviceReset:
      if (p.target && p.target->board == Board::Panel) {
        // The panel bench cannot reset its modules: the cell takes a power
        // loss at a block write instead.
        f.powerLossAtBlock = range(0, blocks + 4);
        break;
      }
      f.resetAtUs = std::uint64_t{range(0, 2'000 + 24 * blocks)} * 1000;
      break;
  }
  return p;
}

// The short campaign of every test run goes through every cell once, but
// of the targets whose runs take long only a few faults: the device with
// two processors writes over 10,000 blocks (and a fault that leaves it
// waiting for its restart runs to the deadline), a silent panel of the
// CRC-32 family is queried until Stop. The long run takes every cell.
inline bool InShortRun(const Plan& p) {
  if (!p.target) return true;
  switch (p.target->board) {
    case Board::Single:
      return true;
    case Board::Panel:
      return p.fault != Fault::SilentDevice;
    case Board::TwoProcessors:
      return p.target->flash == FlashState::Same
                 ? p.fault == Fault::None || p.fault == Fault::SilentAfter
                 : p.fault == Fault::None || p.fault == Fault::LossAndFlips ||
                       p.fault == Fault::SilentDevice;
  }
  return true;
}

struct Outcome {
  std::int32_t code = -1;
  bool flashEqual = false;
  bool stopped = false;         // Stop pressed at the deadline
  unsigned deviceCommands = 0;  // commands the boot loader accepted
  std::string crash;            // what was thrown out of the run, if anything
  std::uint64_t virtualMs = 0;
  std::vector<std::string> lines;  // the status lines the run left
  // Expander updates: each chosen expander's result and whether its flash
  // holds the image of its type.
  struct ExpanderResult {
    std::uint16_t address = 0;
    std::int32_t result = 0;
    bool flashEqual = false;
    bool Claimed() const {
      return result == isp_proto::ExpanderBus::kResultSame ||
             result == isp_proto::ExpanderBus::kResultUpdated;
    }
  };
  std::vector<ExpanderResult> expanders;
  // Every expander on the simulated bus, chosen by the tool or not, and
  // whether its flash holds its type's image.
  struct BusExpander {
    std::uint16_t address = 0;
    bool holdsImage = false;
  };
  std::vector<BusExpander> bus;
  // A single device: what is wrong outside the blocks the update writes
  // (options, region, serial number, settings, the running firmware, the
  // flash beyond the written range); empty when all is as it must be.
  std::string beyond;

  std::int32_t Low() const { return code & 0xFF; }
  bool Claimed() const {
    return Low() == app::exit_code::kAlreadyEqual || Low() == app::exit_code::kUpdated;
  }
  bool WaitedForUser(const Plan& plan) const {
    if (!stopped || !plan.target || !plan.target->waitsForUser) return false;
    if (deviceCommands == 0) return true;
    // The second pass of a device that programs itself is entered by its
    // restart: the entry waits for its boot loader without a time-out,
    // showing "Restarting" (a restart that never came: the user must
    // power-cycle the device).
    return plan.target->board == Board::TwoProcessors && LastStep().rfind("Restarting", 0) == 0;
  }
  // The last step line the run showed (not the line of a final "?").
  std::string LastStep() const {
    for (auto l = lines.rbegin(); l != lines.rend(); ++l)
      if (!l->empty() && l->front() != ' ') return *l;
    return {};
  }
  // Stopped while the read-back comparison restarted against a device that
  // had stopped answering: the comparison's own rule is to restart until
  // the user stops (a port that has gone ends it instead). The last steps
  // shown are the comparison's, begun again and again.
  bool WaitedInComparison(const Plan& plan) const {
    if (!stopped || !(plan.silentDevice || plan.faults.silentAfter)) return false;
    int restarts = 0;
    for (auto l = lines.rbegin(); l != lines.rend(); ++l) {
      if (l->empty() || l->front() == ' ') continue;  // the line of the final "?"
      if (l->rfind("Comparing", 0) != 0 && l->rfind("Verifying", 0) != 0) break;
      ++restarts;
    }
    return restarts >= 3;
  }
  bool Hang(const Plan& plan) const {
    return stopped && !WaitedForUser(plan) && !WaitedInComparison(plan);
  }
  // Why the outcome is wrong for `plan`; empty when it is right.
  std::string Wrong(const Plan& plan) const {
    if (!crash.empty()) return "crashed: " + crash;
    if (Hang(plan)) return "no end within the deadline";
    if (stopped && Claimed()) return "Stop pressed, yet exit " + std::to_string(Low());
    for (const ExpanderResult& e : expanders)
      if (e.Claimed() && !e.flashEqual)
        return "expander " + std::to_string(e.address) + " has result " + std::to_string(e.result) +
               " but its flash differs from the image";
    if (plan.expanders && Claimed()) {
      if (expanders.empty()) return "exit " + std::to_string(Low()) + " with no expander chosen";
      for (const ExpanderResult& e : expanders)
        if (!e.Claimed() || !e.flashEqual)
          return "exit " + std::to_string(Low()) + " but expander " + std::to_string(e.address) +
                 " has result " + std::to_string(e.result) +
                 (e.flashEqual ? "" : " and its flash differs");
    }
    if (plan.expanders && Claimed())
      for (const BusExpander& e : bus)
        if (!e.holdsImage)
          return "exit " + std::to_string(Low()) + " but expander " + std::to_string(e.address) +
                 " on the bus does not hold its image";
    if (Claimed() && !flashEqual)
      return "exit " + std::to_string(Low()) + " but the flash differs from the image";
    if (Claimed() && !beyond.empty()) return "exit " + std::to_string(Low()) + " but " + beyond;
    if (Low() < app::exit_code::kNoImage || Low() > app::exit_code::kUpdated)
      return "exit " + std::to_string(code) + " is no result of an update";
    if (plan.fault == Fault::None && !Claimed())
      return "exit " + std::to_string(code) + " on a clean line";
    return {};
  }
};

struct Abandoned {};

// The device reset of a plan: the device's power goes and comes back at
// once when the run has reached the moment (its running firmware starts,
// the flash keeps what was written).
inline std::function<void(std::uint64_t)> ResetAt(const Plan& plan, devsim::DeviceModel& model) {
  if (!plan.faults.resetAtUs) return {};
  const std::uint64_t atMs = *plan.faults.resetAtUs / 1000;
  return [atMs, &model, done = false](std::uint64_t spentMs) mutable {
    if (done || spentMs < atMs) return;
    done = true;
    model.PowerCycle();
  };
}

// Whether the flash holds the image wherever the update writes it: blocks
// from the device's first block to the kind's end (the blocks outside that
// range, such as an STM8 image's first 20 blocks, are never written).
inline bool WrittenBlocksEqual(std::span<const std::uint8_t> flash,
                               std::span<const std::uint8_t> image, std::uint32_t rawKind,
                               std::uint16_t device) {
  const firmware::ImageLayout& layout = firmware::LayoutOf(rawKind);
  const std::size_t from =
      std::size_t{firmware::FirstBlockFor(layout, device)} * firmware::kBlockSize;
  const std::size_t to =
      std::min<std::size_t>(image.size(), std::size_t{layout.endBlock} * firmware::kBlockSize);
  if (from >= to || flash.size() < to) return false;
  return std::equal(image.begin() + static_cast<std::ptrdiff_t>(from),
                    image.begin() + static_cast<std::ptrdiff_t>(to),
                    flash.begin() + static_cast<std::ptrdiff_t>(from));
}

// What a single device holds beyond the blocks an update writes: its
// options, region, serial number and settings, and the state it was left
// in (restarted into its firmware, or, for a device the tool does not
// restart, its boot loader).
struct DeviceFacts {
  std::array<std::uint8_t, 7> stm8Options{};
  std::array<std::uint8_t, 6> optionWord{};
  std::array<std::uint8_t, 8> region{};
  std::uint32_t serialNumber = 0;
  unsigned serialWrites = 0;
  unsigned defaultsRestored = 0;
  devsim::DeviceModel::State state = devsim::DeviceModel::State::Off;
  std::vector<std::uint8_t> outside;  // the flash outside the written range
  bool operator==(const DeviceFacts&) const = default;
};
inline std::vector<std::uint8_t> FlashOutsideWrittenRange(std::span<const std::uint8_t> flash,
                                                          std::uint32_t rawKind,
                                                          std::uint16_t device);
inline DeviceFacts FactsOf(const devsim::DeviceModel& m) {
  const devsim::DeviceProfile& p = m.Profile();
  return {m.Stm8Options(),  m.OptionWord(),
          p.region,         m.SerialNumber(),
          m.SerialWrites(), m.DefaultsRestored(),
          m.CurrentState(), FlashOutsideWrittenRange(m.Flash(), p.rawKind, p.deviceCode)};
}
inline std::string FactsDiffer(const DeviceFacts& got, const DeviceFacts& want) {
  if (got.stm8Options != want.stm8Options) return "the STM8 option bytes differ";
  if (got.optionWord != want.optionWord) return "the option word differs";
  if (got.region != want.region) return "the region bytes differ";
  if (got.serialNumber != want.serialNumber || got.serialWrites != want.serialWrites)
    return "the serial number differs";
  if (got.defaultsRestored != want.defaultsRestored) return "the settings differ";
  if (got.outside != want.outside) return "the flash outside the written blocks differs";
  if (got.state != want.state)
    return got.state == devsim::DeviceModel::State::Running
               ? std::string("the device runs its firmware where a clean update leaves it waiting")
               : std::string("the device was not restarted into its firmware");
  return {};
}

// The flash outside the blocks the update writes (before the kind's first
// written block and after its end).
inline std::vector<std::uint8_t> FlashOutsideWrittenRange(std::span<const std::uint8_t> flash,
                                                          std::uint32_t rawKind,
                                                          std::uint16_t device) {
  const firmware::ImageLayout& layout = firmware::LayoutOf(rawKind);
  const std::size_t from = std::min(
      std::size_t{firmware::FirstBlockFor(layout, device)} * firmware::kBlockSize, flash.size());
  const std::size_t to =
      std::clamp(std::size_t{layout.endBlock} * firmware::kBlockSize, from, flash.size());
  std::vector<std::uint8_t> out(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(from));
  out.insert(out.end(), flash.begin() + static_cast<std::ptrdiff_t>(to), flash.end());
  return out;
}

// Presses Stop once a run has gone on for the deadline, and abandons it
// when Stop is ignored for as long again; then runs it.
template <class Bench>
void Drive(Bench& b, platform::ScriptedUiPort& ui, Outcome& o,
           std::uint64_t deadlineMs = kDeadlineMs,
           std::function<void(std::uint64_t spentMs)> tick = {}) {
  const std::uint64_t start = b.clock.NowMs();
  ui.OnProcessMessages([&] {
    const std::uint64_t spent = b.clock.NowMs() - start;
    if (tick) tick(spent);
    if (!o.stopped && spent > deadlineMs) {
      o.stopped = true;
      b.app->form().IstopClick();
    }
    if (spent > 2 * deadlineMs) throw Abandoned{};
  });
  try {
    o.code = b.Run();
  } catch (const Abandoned&) {
    o.crash = "ignored Stop after the deadline";
  } catch (const std::exception& e) {
    o.crash = e.what();
  } catch (...) {
    o.crash = "unknown exception";
  }
  o.virtualMs = b.clock.NowMs() - start;
  o.lines = b.Lines();
}

inline Outcome RunUsbPlan(const Plan& plan, const std::string& exePath) {
  using update::usbtest::SimUsbBench;
  update::usbtest::SimUsbBench b(exePath, plan.usb->deviceCode, SimUsbBench::Flash::Older, 1,
                                 std::nullopt, [&plan](devsim::SimUsbOptions& u) {
                                   if (plan.usbUnplugAtUs) u.unplugAtUs = *plan.usbUnplugAtUs;
                                   if (plan.usbUnplugAfterTransfers)
                                     u.unplugAfterTransfers = *plan.usbUnplugAfterTransfers;
                                   // Off the bus for a virtual day: longer than any wait of the
                                   // tool.
                                   if (plan.usbNoReturn)
                                     u.offBusUs = std::numeric_limits<std::uint32_t>::max();
                                   u.outputLossPpm = plan.usbOutputLossPpm;
                                   u.inputLossPpm = plan.usbInputLossPpm;
                                   u.lossSeed = plan.seed;
                                 });
  Outcome o;
  Drive(b, b.ui, o);
  o.flashEqual = b.FlashHoldsImage();
  return o;
}

inline Outcome RunExpanderPlan(const Plan& plan, const std::string& exePath) {
  ExpanderBench b(exePath, *plan.expanders, plan.victim, plan.failure, plan.failAt);
  b.backend.SetFaults(ExpanderBench::kPort, plan.faults);
  b.quiet->silent = plan.silentDevice;
  b.quiet->silentAfter = plan.faults.silentAfter;
  Outcome o;
  Drive(b, b.ui, o);
  for (const isp_proto::ExpanderItem& i : b.bus().Items()) {
    if (!i.enabled || !i.checked) continue;
    const isp_proto::ExpanderEntry& e = b.bus().Entry(i.address);
    PlacedExpander placed{i.address, static_cast<std::uint16_t>(e.state), false};
    for (const PlacedExpander& p : plan.expanders->bus)
      if (p.address == i.address) placed = p;
    o.expanders.push_back({i.address, e.result, b.HoldsImage(placed)});
  }
  for (const PlacedExpander& p : plan.expanders->bus) o.bus.push_back({p.address, b.HoldsImage(p)});
  o.flashEqual = !o.expanders.empty() &&
                 std::all_of(o.expanders.begin(), o.expanders.end(),
                             [](const Outcome::ExpanderResult& e) { return e.flashEqual; });
  return o;
}

// A panel of the CRC-32 family: the device faults are the panel's line
// falling silent or losing its power; the flash equals the image when every
// module holds its part.
inline Outcome RunPanelPlan(const Plan& plan, const std::string& exePath) {
  const Target& t = *plan.target;
  simproof::PanelSetup setup;
  setup.deviceCode = t.deviceCode;
  setup.parts = t.parts;
  setup.partBytes = t.rawKind;
  MultiPartBench b(exePath, setup, t.flash == FlashState::Same);
  b.line.silent = plan.silentDevice;
  b.line.silentAfter = plan.faults.silentAfter;
  b.line.powerLossAtWrite = plan.faults.powerLossAtBlock;
  b.backend.SetFaults(MultiPartBench::kPort, plan.faults);
  Outcome o;
  Drive(b, *b.ui, o);
  o.flashEqual = b.FlashHoldsImage();
  o.deviceCommands = static_cast<unsigned>(b.Commands());
  return o;
}

// The device with two processors: the flash equals the image when both
// processors hold their blocks of it.
inline Outcome RunTwoProcessorPlan(const Plan& plan, const std::string& exePath) {
  const Target& t = *plan.target;
  TwoProcessorBench b(exePath, t.deviceCode, t.flash, plan.silentDevice);
  b.model.SetFaults(plan.faults);
  b.backend.SetFaults(update::bench::kPort, plan.faults);
  Outcome o;
  Drive(b, *b.ui, o, kTwoProcessorDeadlineMs, ResetAt(plan, b.model));
  o.flashEqual = b.FlashHoldsImage();
  o.deviceCommands = static_cast<unsigned>(b.model.Commands().size());
  return o;
}

inline Outcome RunSinglePlan(const Plan& plan, const std::string& exePath, DeviceFacts* facts);

// Runs the update of `plan`; the image file goes to `exePath`.
inline Outcome RunPlan(const Plan& plan, const std::string& exePath) {
  if (plan.usb) return RunUsbPlan(plan, exePath);
  if (plan.expanders) return RunExpanderPlan(plan, exePath);
  if (plan.target->board == Board::Panel) return RunPanelPlan(plan, exePath);
  if (plan.target->board == Board::TwoProcessors) return RunTwoProcessorPlan(plan, exePath);
  return RunSinglePlan(plan, exePath, nullptr);
}

// A single serial device; `facts` (when set) receives what the device
// holds beyond the written blocks, and no reference is consulted.
inline Outcome RunSinglePlan(const Plan& plan, const std::string& exePath, DeviceFacts* facts) {
  const Target& t = *plan.target;
  devsim::DeviceProfile profile = update::bench::Bench::Profile();
  profile.deviceCode = t.deviceCode;
  profile.rawKind = t.rawKind;
  profile.version = t.bootLoaderVersion;
  ImageForm form;
  form.rawKind = t.rawKind;
  FormBench b(exePath, form, t.flash, plan.silentDevice, profile);
  const std::vector<std::uint8_t> flashBefore(b.model.Flash().begin(), b.model.Flash().end());
  if (t.selfProgramming) {
    b.device.doneText = "..run";
    b.model.UserStartsBootLoader(2'000'000, /*restart=*/true);
  }
  b.model.SetFaults(plan.faults);
  b.backend.SetFaults(update::bench::kPort, plan.faults);

  Outcome o;
  Drive(b, b.ui, o, kDeadlineMs, ResetAt(plan, b.model));
  o.flashEqual = WrittenBlocksEqual(b.model.Flash(), b.image.payload, t.rawKind, t.deviceCode);
  if (facts) {
    *facts = FactsOf(b.model);
  } else if (o.Claimed()) {
    // What the device holds beyond the written blocks must be what a clean
    // update of the same target leaves (run once per target).
    static std::map<std::string, std::pair<std::int32_t, DeviceFacts>> reference;
    auto known = reference.find(t.name);
    if (known == reference.end()) {
      Plan clean;
      clean.target = &t;
      clean.seed = 1;
      DeviceFacts f;
      const Outcome c = RunSinglePlan(clean, exePath + ".clean", &f);
      known = reference.emplace(t.name, std::pair{c.Low(), std::move(f)}).first;
    }
    const DeviceFacts got = FactsOf(b.model);
    if (known->second.first == o.Low()) {
      o.beyond = FactsDiffer(got, known->second.second);
    } else {
      // A claim the clean run did not make (a device found "new" that was
      // the same, written again): the facts a write changes are not
      // compared; the device must still run its firmware, and every byte
      // outside the written range must be as it was or erased.
      DeviceFacts want = known->second.second;
      want.stm8Options = got.stm8Options;
      want.optionWord = got.optionWord;
      want.outside = got.outside;
      o.beyond = FactsDiffer(got, want);
      const std::vector<std::uint8_t> before =
          FlashOutsideWrittenRange(flashBefore, t.rawKind, t.deviceCode);
      if (o.beyond.empty() && before.size() == got.outside.size()) {
        for (std::size_t i = 0; i < before.size(); ++i)
          if (got.outside[i] != before[i] && got.outside[i] != 0xFF) {
            o.beyond = "the flash outside the written blocks holds bytes no erase leaves";
            break;
          }
      }
    }
  }
  o.deviceCommands = static_cast<unsigned>(b.model.Commands().size());
  return o;
}

}  // namespace isp::campaign
