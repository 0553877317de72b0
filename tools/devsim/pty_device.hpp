// A simulated device behind a Linux pseudo-terminal. The tool opens the
// terminal side (through a symbolic link) like a serial port; this side
// reads what the tool writes, hands it to the device model and writes the
// answers back paced at the device's line speed, 10 bits per character, on
// the real clock. The speed the tool set is read from the terminal's
// settings: when it differs from the device's, each character passes the
// wire model's sampling at both speeds, so the device hears noise and the
// tool does too. Parity does not pass a pseudo-terminal and is not checked.
//
// A pseudo-terminal hands the tool's bytes over at once, so by the time
// they are read here the tool may already have switched its speed (a phrase
// sent at 19200, then the port set to 9600). The terminal therefore runs in
// packet mode with external processing on, which reports every change of
// the tool's settings before the data still queued: those bytes are judged
// at the old speed (a phrase, then the switch), unless the new speed is the
// device's (the switch, then a command at the speed the device runs at);
// the new speed applies from then on.
// Each character the device sends is judged at the device's speed when it
// sent it, so a device that switches once its answer has left is heard.
//
// Pacing: by default only the answers are paced (a pseudo-terminal delivers
// the tool's bytes at once). With Pacing::Both the device also hears each of
// the tool's characters only when its stop bit has arrived at the tool's
// speed, as on a real wire; with Pacing::Off nothing is paced and the device
// answers at once, without its modelled processing times, so that a run
// measures the tool and the simulator alone.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "devsim/faults.hpp"
#include "devsim/sim_serial.hpp"
#include "platform/clock.hpp"

namespace isp::devsim {

enum class Pacing : std::uint8_t { Answers, Both, Off };

// A USB-serial adapter's turn-around, the same in each direction: every
// burst of characters (what one read of the tool's writes brings, what the
// device sends at once) reaches the other side this much later, plus a
// random 0..jitterUs (seeded, so runs repeat). Characters keep their order.
struct AdapterLatency {
  std::uint64_t us = 0;
  std::uint64_t jitterUs = 0;
};

// What crossed the line, for measuring a run against the wire.
struct LineCounts {
  std::uint64_t bytesToDevice = 0;  // characters the tool wrote
  std::uint64_t bytesToTool = 0;    // characters the device sent
  // Time the characters occupy the wire at the speed each was sent with.
  double wireUsToDevice = 0;
  double wireUsToTool = 0;
  // Time the device took before answering while the line was idle (its
  // processing, flash write and erase times); zero with Pacing::Off.
  std::uint64_t deviceWaitUs = 0;
};

class PtyDevice : private DeviceTx {
 public:
  // `device` and `clock` must outlive this object.
  PtyDevice(SimDevice& device, platform::Clock& clock, const FaultPlan& faults);
  // Closes the terminal and removes the link if it is still ours.
  ~PtyDevice() override;
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  // Creates the pseudo-terminal (raw, at the device's speed) and the link at
  // `linkPath` (an existing symbolic link there is replaced, anything else is
  // refused). false with a message in `error`.
  bool Open(const std::string& linkPath, std::string& error);
  const std::string& TerminalPath() const { return terminalPath_; }

  enum class End { Signal, ToolClosed, Unplugged, Failed };
  // Serves the device until a signal arrives on `signalFd` (a signalfd, or
  // -1 for none), or, with `once`, the tool closes the terminal after it had
  // opened it and does not open it again within three seconds, or the
  // unplug moment passes. Never spins: it sleeps in poll()
  // until input, the next answer character, the device's next wake-up or
  // the unplug moment.
  End Run(int signalFd, bool once);

  // Microseconds since Open.
  std::uint64_t NowUs() const;
  // Before Run.
  void SetPacing(Pacing pacing) { pacing_ = pacing; }
  void SetLatency(AdapterLatency latency) { latency_ = latency; }
  const LineCounts& Counts() const { return counts_; }
  // Removes the link (idempotent).
  void RemoveLink();

  // The unplug moment of the fault plan, to add handlers (the USB HID link's).
  UnplugSchedule& Unplug() { return unplug_; }
  const LineFaultInjector& FaultsToDevice() const { return toDevice_; }
  const LineFaultInjector& FaultsToTool() const { return toTool_; }

 private:
  void Send(std::span<const std::uint8_t> bytes, std::uint64_t atUs) override;
  // The tool's speed from the terminal's settings, parity left out.
  SerialLineSettings ToolSide() const;
  // The tool's speed as it was when the bytes now queued were written.
  SerialLineSettings ToolSideForInput() const;
  // Keeps the terminal reporting the tool's setting changes (the tool's
  // own settings clear the flag that makes it report them).
  void WatchSettings();
  SerialLineSettings DeviceSide() const;
  void ReadInput();
  // Hands the device the characters and wake-ups that are due, in order.
  void DeliverDue();
  // Writes the answer characters that are due, as the tool's UART reads
  // them; a hang-up marks the tool gone.
  void WriteDue();
  void PullOut();
  // Creates the terminal and the link (Open, and a port that comes back).
  bool CreateTerminal(const std::string& linkPath, std::string& error);

  SimDevice& device_;
  platform::Clock& clock_;
  LineFaultInjector toDevice_;
  LineFaultInjector toTool_;
  UnplugSchedule unplug_;
  int master_ = -1;
  std::string terminalPath_;
  std::string linkPath_;
  std::uint64_t startUs_ = 0;
  Pacing pacing_ = Pacing::Answers;
  AdapterLatency latency_;
  std::uint64_t jitterState_ = 0x9E3779B97F4A7C15ull;
  // The adapter's delay for the next burst.
  std::uint64_t BurstDelayUs();
  LineCounts counts_;
  std::uint64_t deviceNowUs_ = 0;  // the moment the device is acting at

  struct Scheduled {
    std::uint8_t byte;
    std::uint64_t dueUs;  // when its stop bit has left the sender
    // The sender's speed when the character went out: a receiver samples
    // the waveform as it was sent, whatever the sender switched to since.
    SerialLineSettings sent;
  };
  std::deque<Scheduled> out_;
  std::uint64_t lineFreeUs_ = 0;
  std::deque<Scheduled> in_;           // tool characters still on the wire (Pacing::Both), raw
  std::uint64_t inLineFreeNs_ = 0;     // when the last of them has arrived
  std::vector<std::uint8_t> pending_;  // sampled characters the terminal did not take yet
  bool connected_ = false;
  bool everConnected_ = false;
  bool wasConnected_ = false;
  std::uint64_t closedAtUs_ = 0;
  // A port away on the device's request: when it comes back.
  std::optional<std::uint64_t> backAtUs_;
  std::string ownLinkPath_;
  // Packet mode works: setting changes are reported, and `toolLine_` is the
  // tool's line as of the last report.
  bool packets_ = false;
  SerialLineSettings toolLine_{115200, platform::SerialParity::None};
};

}  // namespace isp::devsim
