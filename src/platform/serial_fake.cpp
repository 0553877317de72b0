/*
 * Plays serial ports in memory: the backend and an open line share one port record, so what a test
 * changes there takes effect on the line at once. A write is recorded and then handed to onWrite,
 * whose handler can Feed the answer that later ReadByte calls take. Open checks presence, then
 * use, then the scripted answer, and makes a line only when all three pass.
 */
#include "platform/serial_fake.hpp"

namespace isp::platform {

namespace {

char ParityLetter(SerialParity p) {
  switch (p) {
    case SerialParity::Even:
      return 'E';
    case SerialParity::Odd:
      return 'O';
    default:
      return 'N';
  }
}

class FakeSerialLine : public SerialLine {
 public:
  explicit FakeSerialLine(std::shared_ptr<FakeSerialPort> port) : port_(std::move(port)) {
    port_->open = true;
    ++port_->openCount;
    port_->events.push_back("open");
  }
  // Clearing open is what lets the next Open get past its InUse check; a vanished port logs its
  // close too.
  ~FakeSerialLine() override {
    port_->open = false;
    port_->events.push_back("close");
  }
  FakeSerialLine(const FakeSerialLine&) = delete;
  FakeSerialLine& operator=(const FakeSerialLine&) = delete;

  bool Configure(const SerialLineSettings& settings) override {
    // A refusal leaves the earlier settings in place and logs no event.
    if (port_->gone || port_->refuseConfigure || settings.baud == 0) return false;
    port_->settings = settings;
    port_->configured = true;
    // 9600 baud with even parity is logged as "config 9600 E".
    port_->events.push_back("config " + std::to_string(settings.baud) + " " +
                            ParityLetter(settings.parity));
    return true;
  }

  bool ReadByte(std::uint8_t& out) override {
    if (port_->gone || port_->input.empty()) return false;
    out = port_->input.front();
    port_->input.pop_front();
    return true;
  }

  bool Write(std::span<const std::uint8_t> bytes) override {
    if (port_->gone) return false;
    port_->writes.emplace_back(bytes.begin(), bytes.end());
    // Called after the recording, so the handler already finds this write in Written().
    if (port_->onWrite) port_->onWrite(bytes);
    return true;
  }

  // Returns at once: the caller's clock accounts for the time.
  bool WaitReadable(std::uint32_t) override { return !port_->gone && !port_->input.empty(); }

  void SetDtr(bool on) override {
    if (port_->gone) return;
    port_->dtr = on;
    port_->events.push_back(on ? "dtr 1" : "dtr 0");
  }
  void SetRts(bool on) override {
    if (port_->gone) return;
    port_->rts = on;
    port_->events.push_back(on ? "rts 1" : "rts 0");
  }
  bool GetCts() override { return !port_->gone && port_->cts; }
  bool Gone() override { return port_->gone; }

 private:
  // Shared ownership keeps the record alive for the line even if the backend is destroyed first.
  std::shared_ptr<FakeSerialPort> port_;
};

}  // namespace

void FakeSerialPort::Feed(std::string_view bytes) {
  for (char c : bytes) input.push_back(static_cast<std::uint8_t>(c));
}

void FakeSerialPort::Feed(std::span<const std::uint8_t> bytes) {
  input.insert(input.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> FakeSerialPort::Written() const {
  std::vector<std::uint8_t> all;
  for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
  return all;
}

// Unread input is lost, but open stays true until the line is destroyed.
void FakeSerialPort::Vanish() {
  listed = false;
  gone = true;
  input.clear();
}

FakeSerialPort& FakeSerialBackend::AddPort(const std::string& name) {
  auto port = std::make_shared<FakeSerialPort>();
  port->name = name;
  // The vector holds pointers, so the returned reference stays valid when more ports are added.
  ports_.push_back(port);
  return *port;
}

FakeSerialPort* FakeSerialBackend::Port(const std::string& name) {
  for (auto& p : ports_)
    if (p->name == name) return p.get();
  return nullptr;
}

std::vector<std::string> FakeSerialBackend::ListPorts() {
  std::vector<std::string> names;
  for (const auto& p : ports_)
    if (p->listed) names.push_back(p->name);
  return names;
}

bool FakeSerialBackend::PortExists(const std::string& name) {
  const FakeSerialPort* p = Port(name);
  return p != nullptr && p->listed;
}

SerialOpenResult FakeSerialBackend::Open(const std::string& name) {
  SerialOpenResult r;
  r.path = "/dev/" + name;
  std::shared_ptr<FakeSerialPort> port;
  for (auto& p : ports_)
    if (p->name == name) port = p;
  if (!port || !port->listed) {
    r.status = SerialOpenStatus::NotFound;
    r.error = "No such file or directory";
    return r;
  }
  // Tested before openAnswer: a port in use reports InUse even when PermissionDenied is scripted.
  if (port->open) {
    r.status = SerialOpenStatus::InUse;
    r.error = "Device or resource busy";
    return r;
  }
  if (port->openAnswer != SerialOpenStatus::Ok) {
    r.status = port->openAnswer;
    r.group = port->openAnswer == SerialOpenStatus::PermissionDenied ? port->ownerGroup : "";
    r.error = port->openAnswer == SerialOpenStatus::PermissionDenied ? "Permission denied"
                                                                     : "open refused";
    return r;
  }
  // Vanish leaves gone set; without this reset a port listed again would open as a dead line.
  // Input fed before the open is kept.
  port->gone = false;
  r.line = std::make_unique<FakeSerialLine>(port);
  r.status = SerialOpenStatus::Ok;
  return r;
}

}  // namespace isp::platform
