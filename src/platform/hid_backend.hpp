// The HID backend: where USB HID devices are listed and how one is opened.
// The USB link (link/usb_hid.hpp) talks to HID devices only through these
// two interfaces. Implementations: HidapiBackend (hidraw through hidapi,
// real devices), SocketHidBackend (devices served by `isp-devsim --usb`
// over a Unix socket) and the device simulator's in-process backend.
//
// There are no arrival or removal callbacks here: the USB link enumerates
// again on its 100 ms timer and tells arrivals and removals from the
// difference, on the thread that runs the update.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace isp::platform {

// One attached HID interface as enumeration reports it.
struct HidDeviceInfo {
  std::string path;  // how the backend finds it again (unique while attached)
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  // Each string is absent when the device does not report it.
  std::optional<std::string> product;
  std::optional<std::string> serialNumber;
  std::optional<std::string> manufacturer;
  friend bool operator==(const HidDeviceInfo&, const HidDeviceInfo&) = default;
};

// One opened device object; destroying it releases the device.
//
// A device that left the bus becomes "gone": reads return nothing and
// writes fail. No call blocks longer than its own bound.
class HidDevice {
 public:
  virtual ~HidDevice() = default;

  virtual const HidDeviceInfo& Info() const = 0;
  // The size of the device's output reports, report identifier included.
  virtual std::size_t OutputReportLength() const = 0;
  // Input-buffer sizing. Backends that buffer on their own ignore it.
  virtual void SetInputBuffers(int count) = 0;
  // Writes one output report (its first byte is the report identifier)
  // synchronously. On failure returns false with the system's error text
  // and code.
  virtual bool WriteReport(std::span<const std::uint8_t> report, std::string& errorText,
                           std::uint32_t& errorCode) = 0;
  // Takes one received input report if one is waiting (first byte the
  // report identifier, then its data bytes); never blocks.
  virtual bool ReadReport(std::vector<std::uint8_t>& report) = 0;
  // true once the device has left the bus (checked without blocking).
  virtual bool Gone() = 0;
  // A file descriptor that becomes readable with input, -1 when there is
  // none (for event loops that wait on it).
  virtual int Fd() const { return -1; }
};

enum class HidOpenStatus { Ok, NotFound, PermissionDenied, Failed };

struct HidOpenResult {
  std::unique_ptr<HidDevice> device;  // set exactly when status is Ok
  HidOpenStatus status = HidOpenStatus::Failed;
  std::string error;  // the system's error text, if any
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // The HID interfaces attached now, in no particular order.
  virtual std::vector<HidDeviceInfo> Enumerate() = 0;
  // Opens one enumerated interface.
  virtual HidOpenResult Open(const HidDeviceInfo& info) = 0;
};

}  // namespace isp::platform
