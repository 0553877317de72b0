// TVTRS: the serial port component. It is both the port list of the port
// dialog (a column of radio choices, "none" first, then one per port) and the
// only serial I/O layer of the program: it opens the chosen port at a speed
// divisor and parity, reads single bytes without blocking, batches outgoing
// bytes in a 1024-byte buffer and drives the modem lines.
//
// The component draws nothing: `Choices` is the model a front end renders,
// and ClickChoice is what a front end calls when the user clicks a choice.
// Ports are listed and opened through a platform::SerialBackend; every wait
// runs on the given Clock and processes user-interface messages through the
// UiPort, so re-entrant events (Stop, timers) keep running.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytestr.hpp"
#include "common/trace.hpp"
#include "platform/clock.hpp"
#include "platform/serial_backend.hpp"
#include "platform/ui_port.hpp"

namespace isp::components {

// Line speed is 115200 / divisor bit/s.
inline constexpr std::uint32_t kBaseSpeed = 115200;
inline constexpr int kMaxPorts = 255;
inline constexpr std::size_t kTxBufferSize = 1024;

// One radio choice of the port list, as a front end draws it.
struct PortChoice {
  std::string caption;  // with the accelerator mark "&" when accelerators are on
  int left = 0;
  int top = 0;
  int width = 64;
  int height = 17;
  bool enabled = true;
  bool checked = false;
  std::string hint;  // why a probed port is disabled (in use, permission), empty otherwise
};

// true when the adjacent pair (a, b) is out of order: names that are a
// common prefix followed by a decimal number compare by the number
// (COM2 before COM10, ttyUSB2 before ttyUSB10), all others byte-wise.
bool PortNamesOutOfOrder(std::string_view a, std::string_view b);
// Pairwise exchange sort of adjacent entries with the rule above. The rule
// is not a strict weak order across mixed names, so a bounded exchange sort
// is used rather than std::sort.
void SortPortNames(std::vector<std::string>& names);
// Captions of the port choices: with accelerators on, "&" before the first
// occurrence of the first still unused digit (tried 1..9, then 0).
std::vector<std::string> AcceleratorCaptions(const std::vector<std::string>& names,
                                             bool accelerators);
// The status message for a port that the user may not open.
std::string PermissionMessage(const std::string& port, const std::string& path,
                              const std::string& group);

class TVTRS {
 public:
  TVTRS(platform::SerialBackend& backend, platform::Clock& clock, platform::UiPort& ui);
  ~TVTRS();
  TVTRS(const TVTRS&) = delete;
  TVTRS& operator=(const TVTRS&) = delete;

  // --- the port list --------------------------------------------------------

  // Rebuilds the port list and the radio choices. All-zero geometry gives
  // the defaults (98 x 124, choices at 8,8, row height 17). Closes the port.
  void VTinit(int left, int top, bool accelerators, int rowHeight);
  // true while the backend lists the port (exact, case-sensitive name), or
  // the name is a device path whose node exists.
  bool PortExists(const std::string& name);
  // Enables the choices of usable ports; probes each one by opening it
  // unless noScan. Leaves the port closed when it probed.
  void CheckAvail(bool noScan);
  // Disables every choice, "none" included.
  void VTdisable();

  // A user click on choice `index`: ignored for a disabled or unknown
  // choice; otherwise checks it alone and runs PortClick.
  void ClickChoice(int index);
  // Checks choice `index` alone from the program (like setting a radio
  // button's Checked) and runs PortClick.
  void CheckChoice(int index);
  // Back to "none": choice 0 checked, SelectedPort empty.
  void ResetChoice();
  // Index of the checked choice (0 = "none").
  int CheckedIndex() const;

  // --- I/O ------------------------------------------------------------------

  // Closes the port if open; forgets OpenPortName, OpenDivisor, OpenParity.
  void RSdone();
  // Makes sure SelectedPort is open with these settings: the same settings
  // on a healthy open port only drain its input; anything else (re)opens,
  // pulsing DTR and RTS low. false when nothing is selected or the open fails.
  bool RSinit(std::uint16_t speedDivisor, char parity);
  // One byte if the port is open and one is waiting; never blocks.
  bool RSread(std::uint8_t& out);
  // Queues bytes, flushing first whenever the buffer holds 1024 bytes.
  // Nothing when the port is closed or the bytes are empty.
  void RSadd(std::span<const std::uint8_t> bytes);
  void RSadd(const ByteStr& bytes) { RSadd(bytes.span()); }
  // Writes the queued bytes in one synchronous write.
  void RSflush();
  void RSwrite(std::span<const std::uint8_t> bytes);
  void RSwrite(const ByteStr& bytes) { RSwrite(bytes.span()); }
  // Discards input for `ms` milliseconds; returns the elapsed milliseconds
  // (low 16 bits of the clock, so at most 65535).
  std::uint16_t RSclear(std::uint16_t ms);
  bool RSgetCTS();
  void RSsetDTR();
  void RSclrDTR();
  void RSsetRTS();
  void RSclrRTS();

  // Waits at most `ms` for input without spinning: in the operating system
  // when the line can wait, otherwise on the clock. true when a byte is
  // waiting. For the command exchange's polling loop.
  bool RSwaitInput(std::uint32_t ms);
  // Waits at most `ms` in the operating system until `linkBytes` bytes of
  // input are waiting (0: input is not watched) or `wakeFd` (-1: none) is
  // readable; true when input is waiting. With no port open the time passes
  // on the clock.
  bool RSwaitEvents(std::uint32_t ms, std::uint32_t linkBytes, int wakeFd);
  // The open port's file descriptor, -1 when closed or not a real port.
  int RSfd() const;

  // --- state ----------------------------------------------------------------

  const std::vector<PortChoice>& Choices() const { return choices_; }
  std::int32_t PortCount() const { return portCount_; }
  // PortNames()[i] is the name of choice i (1..PortCount); [0] is empty.
  const std::vector<std::string>& PortNames() const { return portNames_; }
  const std::string& ExtraChoice() const { return extraChoice_; }
  void SetExtraChoice(std::string_view name) { extraChoice_ = LimitText(name); }
  const std::string& SelectedPort() const { return selectedPort_; }
  void SetSelectedPort(std::string_view name) { selectedPort_ = LimitText(name); }
  const std::string& OpenPortName() const { return openPortName_; }
  std::uint16_t OpenDivisor() const { return openDivisor_; }
  char OpenParity() const { return openParity_; }
  bool PortOpen() const { return portHandle_ != nullptr; }
  // The open port's device went away (a USB-serial adapter unplugged).
  bool LineGone() { return portHandle_ && portHandle_->Gone(); }
  std::uint16_t TxCount() const { return txCount_; }
  // The open answer of the last open attempt and its message (empty on success).
  platform::SerialOpenStatus LastOpenStatus() const { return lastOpenStatus_; }
  const std::string& LastOpenMessage() const { return lastOpenMessage_; }
  // The latency facts of the port opened last (kept after it closed).
  const platform::LatencyFacts& LastLatency() const { return lastLatency_; }

  // Geometry for the front end.
  int Width() const { return width_; }
  int Height() const { return height_; }
  int RowHeight() const { return rowHeight_; }
  int VertScrollMargin() const { return vertScrollMargin_; }
  bool LiveTracking() const { return liveTracking_; }
  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string_view caption) { caption_ = LimitText(caption); }

  // The component's own click handler; VTinit captures it as UserOnClick,
  // which runs after every choice change.
  std::function<void()> OnClick;
  // The communication trace (null: none); must outlive the component.
  void SetTrace(Trace* trace) { trace_ = trace; }
  Trace* trace() const { return trace_; }

  // Receives messages the user should read in the status bar: a port the
  // user may not open (names the group to join).
  std::function<void(const std::string&)> OnStatusMessage;

 private:
  bool RSopen(const std::string& name, std::uint16_t speedDivisor, char parity);
  void PortClick();
  void Settle();
  std::vector<std::string> EnumeratePorts();

  platform::SerialBackend& backend_;
  platform::Clock& clock_;
  platform::UiPort& ui_;

  std::vector<PortChoice> choices_;
  std::int32_t portCount_ = 0;
  std::string extraChoice_;
  std::string selectedPort_;
  std::vector<std::string> portNames_{std::string()};
  std::function<void()> userOnClick_;
  std::unique_ptr<platform::SerialLine> portHandle_;
  std::array<std::uint8_t, kTxBufferSize> txBuffer_{};
  std::uint16_t txCount_ = 0;
  std::string openPortName_;
  std::uint16_t openDivisor_ = 0;
  char openParity_ = '\0';
  platform::SerialOpenStatus lastOpenStatus_ = platform::SerialOpenStatus::Ok;
  std::string lastOpenMessage_;
  platform::LatencyFacts lastLatency_;

  int width_ = 98;
  int height_ = 124;
  int rowHeight_ = 17;
  int vertScrollMargin_ = 0;
  bool liveTracking_ = false;
  std::string caption_;
  Trace* trace_ = nullptr;
};

// What the user is told about an adapter that holds answers back: its
// latency timer above kGoodLatencyTimerMs (how to lower it, and about how
// much time that saves for an image of imageBlocks 128-byte blocks, each
// written and read back: two answers waited for per block), or that the
// tool lowered it. Empty when there is nothing to say.
std::string LatencyAdvice(const platform::LatencyFacts& facts, std::size_t imageBlocks);

}  // namespace isp::components
