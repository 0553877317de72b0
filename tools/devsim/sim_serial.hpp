// The in-process serial line between the tool and a simulated device: a
// platform::SerialBackend whose ports are wired to SimDevice objects and
// timed on a VirtualClock. Bytes written by the tool travel at the tool's
// line settings and reach the device when their last bit is in; the
// device's answers travel back at the device's settings. Waits advance the
// virtual clock to the next character, so time-outs cost no real time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devsim/faults.hpp"
#include "devsim/wire.hpp"
#include "platform/clock.hpp"
#include "platform/serial_backend.hpp"

namespace isp::devsim {

// How a device sends: characters start at `atUs` (microseconds on the
// virtual clock) or when the line is free.
class DeviceTx {
 public:
  virtual ~DeviceTx() = default;
  virtual void Send(std::span<const std::uint8_t> bytes, std::uint64_t atUs) = 0;
};

// The device end of a simulated line.
class SimDevice {
 public:
  virtual ~SimDevice() = default;
  // The speed and parity the device's UART runs at now.
  virtual SerialLineSettings LineSettings() const = 0;
  // One character read by the device's UART, complete at `atUs`.
  virtual void OnByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) = 0;
  // When the device next acts on its own (a prompt, a timer); nullopt when
  // it only reacts to input. OnWake is called once the clock gets there,
  // in order with the characters that arrive, and must move the time on.
  virtual std::optional<std::uint64_t> NextWakeUs() const { return std::nullopt; }
  virtual void OnWake(std::uint64_t /*atUs*/, DeviceTx& /*tx*/) {}
  // A device whose USB-serial port disappears while its boot loader starts:
  // how long the port stays away, once, after the device asked for it
  // (nullopt: the port stays).
  virtual std::optional<std::uint32_t> TakePortAbsenceUs() { return std::nullopt; }
};

class SimSerialBackend : public platform::SerialBackend {
 public:
  explicit SimSerialBackend(platform::VirtualClock& clock);
  ~SimSerialBackend() override;

  // A listed port wired to `device` (which must outlive the backend).
  void AddPort(const std::string& name, SimDevice& device);

  std::vector<std::string> ListPorts() override;
  bool PortExists(const std::string& name) override;
  // One open line per port: a second open answers InUse.
  platform::SerialOpenResult Open(const std::string& name) override;

  // What the tool's side of a port is set to (after Configure), and the
  // modem lines it drives.
  struct ToolSide {
    SerialLineSettings settings;
    bool configured = false;
    bool dtr = false;
    bool rts = false;
  };
  const ToolSide* Tool(const std::string& name) const;

  // Line noise: the `nth` character (0 = the next one) the tool writes to
  // the port from now on reaches the device with its lowest bit inverted.
  void FlipBitToDevice(const std::string& name, std::uint64_t nth);

  // The line faults of `plan` on the port from now on (characters lost,
  // flipped, noise; the unplug moment, on the virtual clock). The device
  // faults belong to the device (DeviceModel::SetFaults).
  void SetFaults(const std::string& name, const FaultPlan& plan);
  // What the faults did per direction; nullptr for an unknown port.
  const LineFaultInjector* Faults(const std::string& name, LineDirection d) const;
  // The port's unplug moment, to add handlers; nullptr for an unknown port.
  UnplugSchedule* Unplug(const std::string& name);

  // Delivers every character that has reached a device by now (the tool's
  // calls do this themselves; for tests that advance the clock directly).
  void Pump();

  std::uint64_t NowUs() const { return clock_.NowMs() * 1000; }

 private:
  struct Port;
  class Line;
  Port* Find(const std::string& name) const;
  void PumpPort(Port& p);

  platform::VirtualClock& clock_;
  std::vector<std::unique_ptr<Port>> ports_;
};

}  // namespace isp::devsim
