// Real serial ports through Linux termios: ports listed from sysfs, opened
// exclusively, configured raw with any speed the driver accepts.
#pragma once

#include <optional>

#include "platform/port_list.hpp"
#include "platform/serial_backend.hpp"

namespace isp::platform {

class PosixSerialBackend : public SerialBackend {
 public:
  explicit PosixSerialBackend(PortListConfig config = {});

  std::vector<std::string> ListPorts() override;
  bool PortExists(const std::string& name) override;
  // Opens the device non-blocking and exclusively (an advisory lock plus
  // TIOCEXCL), refuses anything that is not a terminal, and asks the driver
  // for low-latency mode where it has one.
  SerialOpenResult Open(const std::string& name) override;
  // Opens a device path directly (no name resolution).
  SerialOpenResult OpenPath(const std::string& path);

  const PortList& ports() const { return ports_; }

 private:
  PortList ports_;
};

// The line settings of an open terminal as the driver holds them (speed in
// bit/s, also for speeds outside the classic table).
struct TerminalLineState {
  std::uint32_t baud = 0;
  SerialParity parity = SerialParity::None;
  int dataBits = 0;
  int stopBits = 0;
  bool hardwareFlow = false;
  bool softwareFlow = false;
  bool raw = false;  // no canonical mode, echo, signals or output processing
};
std::optional<TerminalLineState> ReadTerminalLineState(int fd);

}  // namespace isp::platform
