// An in-memory serial backend for tests: named ports whose presence, open
// answer, input and modem lines the test sets, and which record what the
// code under test did to them (opens, settings, line changes, writes).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_backend.hpp"

namespace isp::platform {

struct FakeSerialPort {
  std::string name;

  // Set by the test.
  bool listed = true;                                  // shown by ListPorts, PortExists
  SerialOpenStatus openAnswer = SerialOpenStatus::Ok;  // what Open answers (when not in use)
  std::string ownerGroup;                              // reported with PermissionDenied
  bool refuseConfigure = false;                        // Configure fails
  bool cts = false;
  std::deque<std::uint8_t> input;  // bytes waiting to be read
  // Called with every write (a device model answers through Feed).
  std::function<void(std::span<const std::uint8_t>)> onWrite;

  // Recorded.
  bool open = false;
  int openCount = 0;
  bool gone = false;
  SerialLineSettings settings;
  bool configured = false;
  bool dtr = false;
  bool rts = false;
  std::vector<std::vector<std::uint8_t>> writes;  // one entry per Write call
  // "open", "config <baud> <N|E|O>", "dtr 0", "dtr 1", "rts 0", "rts 1", "close"
  std::vector<std::string> events;

  void Feed(std::string_view bytes);
  void Feed(std::span<const std::uint8_t> bytes);
  // All bytes written so far, in order.
  std::vector<std::uint8_t> Written() const;
  // The device goes away: no longer listed, and an open line turns gone.
  void Vanish();
};

class FakeSerialBackend : public SerialBackend {
 public:
  // Adds a listed port (ListPorts gives the ports in the order added).
  FakeSerialPort& AddPort(const std::string& name);
  // nullptr when there is no such port.
  FakeSerialPort* Port(const std::string& name);

  std::vector<std::string> ListPorts() override;
  bool PortExists(const std::string& name) override;
  // A port that is already open answers InUse, as a real port held by
  // another program does.
  SerialOpenResult Open(const std::string& name) override;

 private:
  std::vector<std::shared_ptr<FakeSerialPort>> ports_;
};

}  // namespace isp::platform
