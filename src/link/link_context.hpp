// What the link layers need from the rest of the program: the current
// device and the link choices of this update (filled in by the composition
// root and the update sequence), the serial port as a byte link, and the
// USB input buffer.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "link/device_sets.hpp"

namespace isp::link {

// The device and link choices of the current update. The owner changes the
// fields as the update goes on; the link layers only read them.
struct LinkContext {
  std::uint16_t deviceCode = 0;    // DeviceCode; 0 = unknown
  std::uint8_t serialChosen = 0;   // SerialChosen; 0 = no serial port chosen
  bool rs485Group = false;         // Rs485Group of the current selection
  bool rs485Option = false;        // "Us&e RS-485" checked
  bool directConnection = false;   // "&Direct connection" checked
  bool orbitex2Expanders = false;  // "&ORBITEX 2 expanders" checked

  std::uint16_t Mapped() const { return MappedCode(deviceCode, rs485Group, rs485Option); }
  bool Usb() const { return UsbDevice(deviceCode, serialChosen); }
};

// The serial port as the frame layer uses it. Every operation does nothing
// (Read returns false) while the port is closed.
class SerialLink {
 public:
  virtual ~SerialLink() = default;
  // One waiting byte, without blocking; false when none is waiting.
  virtual bool Read(std::uint8_t& b) = 0;
  // Queues bytes for sending; any length (an adapter over a port that takes
  // at most 255 bytes per call splits them).
  virtual void Add(std::span<const std::uint8_t> bytes) = 0;
  // Writes the queued bytes in one write.
  virtual void Flush() = 0;
  // Discards input for the given milliseconds; returns the time spent.
  virtual std::uint16_t Clear(std::uint16_t ms) = 0;

  void Write(std::span<const std::uint8_t> bytes) {
    Add(bytes);
    Flush();
  }
};

// The last message received over the USB link, handed out byte by byte.
struct UsbInputBuffer {
  static constexpr std::size_t kSize = 1024;
  std::array<std::uint8_t, kSize> bytes{};  // UsbInput
  std::int32_t readIndex = 0;               // UsbReadIndex
  std::int32_t count = 0;                   // UsbCount: bytes still to hand out
};

}  // namespace isp::link
