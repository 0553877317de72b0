// Fault injection for the simulated lines, the same on the in-process line
// and on the pseudo-terminal: characters lost, bits flipped and bursts of
// noise on either direction, a device that stops answering, power lost in
// the middle of a write, and a USB device pulled out at a given moment.
// Everything random is drawn from a seeded generator, one per direction, so
// the same seed and the same traffic give the same faults.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/random.hpp"

namespace isp::devsim {

enum class LineDirection : std::uint8_t { ToDevice, ToTool };

struct FaultPlan {
  std::uint32_t seed = 1;
  // Per character, in parts per million: the character is lost, or one of
  // its bits is inverted; a burst of 1..burstMax noise characters comes
  // before it.
  std::uint32_t lossPpm = 0;
  std::uint32_t flipPpm = 0;
  std::uint32_t burstPpm = 0;
  std::uint32_t burstMax = 8;
  // Which directions the character faults hit.
  bool toDevice = true;
  bool toTool = true;
  // The device answers this many commands, then nothing more (0: it never
  // answers).
  std::optional<std::uint32_t> silentAfter = std::nullopt;
  // The power goes while block n (image block number) is being written:
  // the blocks before it stay in the flash, block n is only half programmed
  // and the device neither answers nor listens any more.
  std::optional<std::uint32_t> powerLossAtBlock = std::nullopt;
  // Microseconds after the start of the line at which the USB device is
  // pulled out.
  std::optional<std::uint64_t> unplugAtUs = std::nullopt;
  // A chatty boot loader: these bytes come before the "+" of every block
  // write it acknowledges.
  std::vector<std::uint8_t> writeAckNoise{};
  // The boot loader misses the next `ignoreCount` commands whose first byte
  // is `ignoreCommand`: it does not carry them out and answers them with
  // `ignoredAnswer` (nothing when empty).
  std::optional<std::uint8_t> ignoreCommand = std::nullopt;
  std::uint32_t ignoreCount = 0;
  std::vector<std::uint8_t> ignoredAnswer{};

  bool HasLineFaults() const { return lossPpm != 0 || flipPpm != 0 || burstPpm != 0; }
};

// The character faults of one direction of a line.
class LineFaultInjector {
 public:
  LineFaultInjector(const FaultPlan& plan, LineDirection direction);

  // What arrives of `bytes` sent on this direction.
  std::vector<std::uint8_t> Apply(std::span<const std::uint8_t> bytes);
  bool Active() const { return active_; }

  struct Counts {
    std::uint64_t passed = 0;
    std::uint64_t lost = 0;
    std::uint64_t flipped = 0;
    std::uint64_t noise = 0;  // noise characters added
  };
  const Counts& Stats() const { return counts_; }

 private:
  FaultPlan plan_;
  bool active_;
  platform::SeededRandom rng_;
  Counts counts_;
};

// The moment a USB device is pulled out. The serial lines treat it as a
// USB-serial adapter going away: the open line becomes gone and the port
// disappears. The USB HID link registers its own handler with OnUnplug;
// handlers run once, in the order they were added, when the moment passes.
class UnplugSchedule {
 public:
  explicit UnplugSchedule(std::optional<std::uint64_t> atUs = std::nullopt) : atUs_(atUs) {}
  void OnUnplug(std::function<void()> handler) { handlers_.push_back(std::move(handler)); }
  // Fires the handlers once `nowUs` has reached the moment; true from then on.
  bool Check(std::uint64_t nowUs);
  bool Unplugged() const { return fired_; }
  std::optional<std::uint64_t> AtUs() const { return fired_ ? std::nullopt : atUs_; }

 private:
  std::optional<std::uint64_t> atUs_;
  bool fired_ = false;
  std::vector<std::function<void()>> handlers_;
};

}  // namespace isp::devsim
