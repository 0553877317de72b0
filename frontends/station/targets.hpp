// Which ports the station updates: device paths, globs, the simulated USB
// sockets, and the --all scan of USB-serial adapters and the maker's USB
// devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace isp::station {

inline constexpr const char* kUsbPrefix = "usb:";

// A port found now. `usbHid` marks a real USB device that the station lists
// but cannot hand to one isp-cli (`port` is then its sysfs name).
struct FoundPort {
  std::string port;
  std::string cli;
  bool usbHid = false;
};

bool HasGlobCharacters(const std::string& pattern);

// The ports a pattern names now, sorted (ttyUSB2 before ttyUSB10). A plain
// path or usb:SOCKET is named whether or not it exists, unless
// `onlyPresent` is set (watch mode).
std::vector<std::string> ExpandPattern(const std::string& pattern, bool onlyPresent);

// Whether a port is there: the node (or the link to it) or the socket exists.
bool PortPresent(const std::string& port);

// The USB-serial adapters (ttyUSB*, ttyACM* with a driver) under
// SYS/class/tty, as DEV/NAME, and the USB devices under SYS/bus/usb/devices
// whose idVendor is `vendorId`.
// A USB device of the maker: its sysfs name ("1-2") and the serial number
// it reports there (empty: none), by which one isp-cli is told to update it.
struct UsbDevice {
  std::string name;
  std::string serial;
};
struct AllScan {
  std::vector<std::string> serial;
  std::vector<UsbDevice> usbHid;
};
AllScan ScanAll(const std::string& sysRoot, const std::string& devRoot, std::uint16_t vendorId);

// Order of names in which embedded numbers compare by value.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace isp::station
