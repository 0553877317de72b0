// Real serial ports through the Win32 communications API: the ports listed
// from the registry's serial-port map, opened exclusively as \\.\COMn and
// configured with a DCB for any speed the driver accepts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/serial_backend.hpp"

namespace isp::platform {

struct WinSerialConfig {
  // The registry key whose values' string data are the port names, under
  // HKEY_LOCAL_MACHINE (or HKEY_CURRENT_USER, for tests that write their own).
  std::wstring registryKey = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
  bool currentUser = false;
};

class WinSerialBackend : public SerialBackend {
 public:
  explicit WinSerialBackend(WinSerialConfig config = {});
  ~WinSerialBackend() override;
  WinSerialBackend(const WinSerialBackend&) = delete;
  WinSerialBackend& operator=(const WinSerialBackend&) = delete;

  // The string data of every value of the registry key; empty when the key
  // cannot be opened.
  std::vector<std::string> ListPorts() override;
  // true when the registry lists exactly this name.
  bool PortExists(const std::string& name) override;
  // Opens \\.\<name> for reading and writing, shared with nobody. A name
  // with a backslash is used as a device path as it is.
  SerialOpenResult Open(const std::string& name) override;

 private:
  WinSerialConfig config_;
  bool timerRaised_ = false;
};

// The line settings of an open port as the driver holds them.
struct CommLineState {
  std::uint32_t baud = 0;
  SerialParity parity = SerialParity::None;
  int dataBits = 0;
  int stopBits = 0;  // 1 or 2 (1.5 reads as 2)
  bool binary = false;
  bool hardwareFlow = false;  // CTS or DSR output flow, DTR or RTS handshake
  bool softwareFlow = false;  // XON/XOFF either way
  bool parityCheck = false;
};
// nullopt when the line is not a Win32 serial line.
std::optional<CommLineState> ReadCommLineState(SerialLine& line);

}  // namespace isp::platform
