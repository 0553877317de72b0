// The serial backend: where serial ports are listed and how one is opened.
// The serial port component (components/serial_port.hpp) talks to ports only
// through these two interfaces. Implementations: PosixSerialBackend (termios,
// real ports), FakeSerialBackend (in-memory, for tests) and the device
// simulator's in-process port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace isp::platform {

enum class SerialParity { None, Even, Odd };

// Every line is 8 data bits, one stop bit, no flow control, raw bytes.
struct SerialLineSettings {
  std::uint32_t baud = 115200;
  SerialParity parity = SerialParity::None;
  friend bool operator==(const SerialLineSettings&, const SerialLineSettings&) = default;
};

// What the driver made of the tool's low-latency request, read back after
// opening, and the latency timer of a USB-serial adapter that has one (how
// long the adapter holds received bytes before it passes them on: every
// answer the tool waits for arrives that much later).
struct LatencyFacts {
  bool lowLatencyAsked = false;   // the driver has the low-latency flag
  bool lowLatencyOn = false;      // and it reads back set
  std::optional<int> timerMs;     // the adapter's latency timer now
  std::optional<int> timerWasMs;  // its value before the tool lowered it
  std::string timerPath;          // the sysfs file that holds it
};

// A latency timer at or below this holds answers for no longer than the
// USB frame they arrive in anyway.
inline constexpr int kGoodLatencyTimerMs = 1;

// One open serial line; destroying it closes the port.
//
// A line whose device went away (USB-serial adapter unplugged, the other
// side of a pseudo-terminal closed) becomes "gone": reads return nothing,
// writes are dropped, modem-line calls do nothing. No call ever blocks for
// longer than its own bound.
class SerialLine {
 public:
  virtual ~SerialLine() = default;

  // Sets speed and parity (8 data bits, 1 stop bit, no flow control, no
  // input or output processing). false when the driver refuses them.
  virtual bool Configure(const SerialLineSettings& settings) = 0;
  // Reads one byte if one is waiting; never blocks.
  virtual bool ReadByte(std::uint8_t& out) = 0;
  // Writes all bytes, returning once the driver has accepted them (bounded
  // by a time-out derived from the line speed). false when bytes were
  // dropped.
  virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
  // Waits at most `ms` milliseconds for input; true as soon as a byte is
  // waiting. A real backend blocks in the operating system (no spinning),
  // also when the line is gone; an in-memory backend may return at once, in
  // which case the caller lets its clock account for the time.
  virtual bool WaitReadable(std::uint32_t ms) = 0;
  // Waits at most `ms` milliseconds until at least `linkBytes` bytes of
  // input are waiting (0: input is not watched; bytes already read from the
  // driver count as waiting) or `wakeFd` (a front end's event source; -1
  // for none) is readable; true when input is waiting. Only lines with a
  // descriptor (Fd() >= 0) are asked; the default waits for one byte.
  virtual bool WaitEvents(std::uint32_t ms, std::uint32_t linkBytes, int /*wakeFd*/) {
    return linkBytes != 0 && WaitReadable(ms);
  }
  // Modem lines. Calls the device does not support are ignored.
  virtual void SetDtr(bool on) = 0;
  virtual void SetRts(bool on) = 0;
  virtual bool GetCts() = 0;
  // true once the device has gone away (checked without blocking).
  virtual bool Gone() = 0;
  // The file descriptor of a real port, -1 otherwise (for event loops).
  virtual int Fd() const { return -1; }
  // The latency facts found when the line was opened (none for lines
  // without a driver).
  virtual LatencyFacts Latency() const { return {}; }
};

enum class SerialOpenStatus { Ok, NotFound, InUse, PermissionDenied, Failed };

struct SerialOpenResult {
  std::unique_ptr<SerialLine> line;  // set exactly when status is Ok
  SerialOpenStatus status = SerialOpenStatus::Failed;
  std::string path;   // the device path tried (for messages)
  std::string group;  // with PermissionDenied: the group owning the device, if known
  std::string error;  // the system's error text, if any
};

class SerialBackend {
 public:
  virtual ~SerialBackend() = default;
  // Names of the serial ports present now, in no particular order.
  virtual std::vector<std::string> ListPorts() = 0;
  // true while the named port is present (a listed name, or a name that
  // resolves to a device node that exists).
  virtual bool PortExists(const std::string& name) = 0;
  // Opens the named port for exclusive use. The line is not configured yet.
  virtual SerialOpenResult Open(const std::string& name) = 0;
};

}  // namespace isp::platform
