// Fault injection for the simulated lines, the same on the in-process line
// and on the pseudo-terminal: characters lost, bits flipped, bursts of
// noise, characters duplicated, stale answers, a break, a speed mismatch,
// late and jittered chunks and a stalled write queue on either direction,
// a device that stops answering or resets, power lost in the middle of a
// write, and a USB device pulled out at a given moment.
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

  // --- what a real line adds -------------------------------------------------
  // Late answers: each chunk a direction carries arrives this much later,
  // plus a jitter of 0..jitterUs, rounded up to the adapter's timer tick
  // (USB-serial adapters poll at 1 ms or 16 ms; 0: none). The order of the
  // characters is kept.
  std::uint32_t latencyToDeviceUs = 0;
  std::uint32_t latencyToToolUs = 0;
  std::uint32_t jitterUs = 0;
  std::uint32_t timerTickUs = 0;
  // Per character, in parts per million: the character arrives twice.
  std::uint32_t duplicatePpm = 0;
  // Per chunk, in parts per million: an earlier chunk of the same direction
  // (one of the last eight) arrives again before it, a stale answer.
  std::uint32_t stalePpm = 0;
  // A break: from character n of a direction on, `breakChars` characters
  // arrive as 0x00 (the line held at zero).
  std::optional<std::uint64_t> breakAtChar = std::nullopt;
  std::uint32_t breakChars = 0;
  // A speed mismatch: from character n of a direction on, the receiver
  // samples at another speed: every character arrives as another one or
  // not at all, for `mismatchChars` characters (0: to the end).
  std::optional<std::uint64_t> mismatchAtChar = std::nullopt;
  std::uint32_t mismatchChars = 0;
  // A stalled write queue: once character n has been written to the
  // device, the adapter holds everything for `stallUs`.
  std::optional<std::uint64_t> stallAtChar = std::nullopt;
  std::uint32_t stallUs = 0;
  // The device resets (its power goes and comes back at once) at this
  // moment, microseconds after the start of the line; the bench that owns
  // the device carries it out.
  std::optional<std::uint64_t> resetAtUs = std::nullopt;

  bool HasLineFaults() const { return lossPpm != 0 || flipPpm != 0 || burstPpm != 0; }
  // Faults of the characters beyond loss, flips and noise.
  bool HasCharacterFaults() const {
    return duplicatePpm != 0 || stalePpm != 0 || breakAtChar.has_value() ||
           mismatchAtChar.has_value();
  }
  bool HasTimingFaults() const {
    return latencyToDeviceUs != 0 || latencyToToolUs != 0 || jitterUs != 0 || timerTickUs != 0 ||
           stallAtChar.has_value();
  }
};

// The character faults of one direction of a line.
class LineFaultInjector {
 public:
  LineFaultInjector(const FaultPlan& plan, LineDirection direction);

  // What arrives of `bytes` sent on this direction.
  std::vector<std::uint8_t> Apply(std::span<const std::uint8_t> bytes);
  // When a chunk handed to the line at `atUs` starts to arrive: later by
  // the direction's latency, jitter, timer tick and a stalled queue, never
  // before the chunk before it.
  std::uint64_t DeliverAtUs(std::uint64_t atUs);
  bool Active() const { return active_; }

  struct Counts {
    std::uint64_t passed = 0;
    std::uint64_t lost = 0;
    std::uint64_t flipped = 0;
    std::uint64_t noise = 0;       // noise characters added
    std::uint64_t duplicated = 0;  // characters that arrived twice
    std::uint64_t stale = 0;       // chunks that arrived again
    std::uint64_t broken = 0;      // characters turned to 0x00 by a break
    std::uint64_t misread = 0;     // characters garbled by a speed mismatch
    std::uint64_t stalls = 0;      // stalls of the write queue
  };
  const Counts& Stats() const { return counts_; }

 private:
  std::vector<std::uint8_t> ApplyCharacterFaults(std::vector<std::uint8_t> bytes);
  std::vector<std::uint8_t> ApplyLineFaults(std::span<const std::uint8_t> bytes);
  static bool Within(std::uint64_t at, std::optional<std::uint64_t> from, std::uint32_t count);

  FaultPlan plan_;
  LineDirection direction_;
  bool active_;
  bool extra_;  // character or timing faults beyond loss, flips and noise
  platform::SeededRandom rng_;
  // The new faults draw from a stream of their own, so that a plan without
  // them gives the same faults as before they existed.
  platform::SeededRandom extraRng_;
  std::uint64_t chars_ = 0;  // characters carried so far
  std::uint64_t lastDeliverUs_ = 0;
  bool stalled_ = false;
  std::vector<std::vector<std::uint8_t>> recent_;  // the last chunks, for stale answers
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
