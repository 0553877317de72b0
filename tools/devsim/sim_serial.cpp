/*
 * Carries bytes between a tool and simulated devices on a virtual clock. What the tool writes
 * passes the bit flips and a fault injector onto one wire; pumping hands what is due to the
 * device, whose answers return through the port's own Send onto a second wire for the tool to
 * read. Reads, writes and waits pump the port first, which brings the device up to the present.
 * Within this code the clock moves only inside a wait.
 */
#include "devsim/sim_serial.hpp"

#include <algorithm>

namespace isp::devsim {

struct SimSerialBackend::Port : DeviceTx {
  std::string name;
  SimDevice* device = nullptr;
  WireChannel toDevice;
  WireChannel toTool;
  ToolSide tool;
  bool open = false;
  std::uint64_t written = 0;         // characters the tool has written
  std::vector<std::uint64_t> flips;  // character numbers to corrupt
  LineFaultInjector faultsToDevice{FaultPlan{}, LineDirection::ToDevice};
  LineFaultInjector faultsToTool{FaultPlan{}, LineDirection::ToTool};
  UnplugSchedule unplug;

  void Send(std::span<const std::uint8_t> bytes, std::uint64_t atUs) override {
    if (unplug.Unplugged()) return;
    const std::vector<std::uint8_t> sent = faultsToTool.Apply(bytes);
    // The device's settings are taken at the moment of sending, so a later speed change leaves an
    // answer already on the wire as it is.
    toTool.Transmit(sent, faultsToTool.DeliverAtUs(atUs), device->LineSettings());
  }
};

class SimSerialBackend::Line : public platform::SerialLine {
 public:
  // A newly opened port starts with empty buffers.
  Line(SimSerialBackend& owner, Port& port) : owner_(owner), port_(port) {
    port_.open = true;
    // Pumping first lets the device answer what is already due, so that those answers are cleared
    // as well; characters still on their way to the device are kept.
    owner_.PumpPort(port_);
    port_.toTool.Clear();
  }
  ~Line() override {
    port_.open = false;
    port_.tool = {};
  }

  bool Configure(const SerialLineSettings& settings) override {
    port_.tool.settings = settings;
    port_.tool.configured = true;
    return true;
  }
  bool ReadByte(std::uint8_t& out) override {
    if (Gone()) return false;
    owner_.PumpPort(port_);
    auto r = port_.toTool.Take(owner_.NowUs(), port_.tool.settings);
    if (!r) return false;
    out = r->byte;
    return true;
  }
  bool Write(std::span<const std::uint8_t> bytes) override {
    if (Gone()) return false;
    owner_.PumpPort(port_);
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    for (auto& b : out) {
      // The counter moves for each character, hit or not, and before the fault injector runs, so
      // the numbers refer to what the tool wrote and not to what survives the line.
      auto hit = std::find(port_.flips.begin(), port_.flips.end(), port_.written++);
      if (hit != port_.flips.end()) {
        b ^= 0x01;
        port_.flips.erase(hit);
      }
    }
    const std::vector<std::uint8_t> sent = port_.faultsToDevice.Apply(out);
    port_.toDevice.Transmit(sent, port_.faultsToDevice.DeliverAtUs(owner_.NowUs()),
                            port_.tool.settings);
    return true;
  }
  // Advances the virtual clock until a character the tool can read is in,
  // or the time is up.
  bool WaitReadable(std::uint32_t ms) override {
    const std::uint64_t endUs = owner_.NowUs() + std::uint64_t{ms} * 1000;
    for (;;) {
      owner_.PumpPort(port_);
      const std::uint64_t now = owner_.NowUs();
      if (!Gone() && port_.toTool.Ready(now, port_.tool.settings)) return true;
      if (now >= endUs) return false;
      std::uint64_t next = endUs;
      if (auto t = port_.toTool.NextArrivalUs()) next = std::min(next, *t);
      if (auto t = port_.toDevice.NextArrivalUs()) next = std::min(next, *t);
      if (auto t = port_.device->NextWakeUs()) next = std::min(next, *t);
      if (auto t = port_.unplug.AtUs()) next = std::min(next, *t);
      // Whole milliseconds on the clock, at least one.
      std::uint64_t stepMs = std::max<std::uint64_t>(1, (next - std::min(next, now) + 999) / 1000);
      // Rounding up keeps the clock from stopping short of the event: from 10000 us to an arrival
      // at 12300 us the step is (2300 + 999) / 1000 = 3 ms. The inner minimum guards the unsigned
      // subtraction when the event already lies in the past.
      owner_.clock_.Advance(stepMs);
    }
  }
  void SetDtr(bool on) override { port_.tool.dtr = on; }
  void SetRts(bool on) override { port_.tool.rts = on; }
  bool GetCts() override { return false; }
  // Gone once the unplug moment has passed (a USB-serial adapter pulled out).
  bool Gone() override { return port_.unplug.Check(owner_.NowUs()); }

 private:
  SimSerialBackend& owner_;
  Port& port_;
};

SimSerialBackend::SimSerialBackend(platform::VirtualClock& clock) : clock_(clock) {}
SimSerialBackend::~SimSerialBackend() = default;

void SimSerialBackend::AddPort(const std::string& name, SimDevice& device) {
  auto p = std::make_unique<Port>();
  p->name = name;
  p->device = &device;
  // Held by pointer so that a port's address stays put as the list grows; open lines and the
  // pointers from Tool, Faults and Unplug rely on that.
  ports_.push_back(std::move(p));
}

SimSerialBackend::Port* SimSerialBackend::Find(const std::string& name) const {
  for (const auto& p : ports_)
    if (p->name == name) return p.get();
  return nullptr;
}

std::vector<std::string> SimSerialBackend::ListPorts() {
  std::vector<std::string> names;
  for (const auto& p : ports_)
    if (!p->unplug.Check(NowUs())) names.push_back(p->name);
  return names;
}

bool SimSerialBackend::PortExists(const std::string& name) {
  Port* p = Find(name);
  return p != nullptr && !p->unplug.Check(NowUs());
}

platform::SerialOpenResult SimSerialBackend::Open(const std::string& name) {
  platform::SerialOpenResult r;
  r.path = name;
  Port* p = Find(name);
  if (!p || p->unplug.Check(NowUs())) {
    r.status = platform::SerialOpenStatus::NotFound;
    return r;
  }
  if (p->open) {
    r.status = platform::SerialOpenStatus::InUse;
    return r;
  }
  r.line = std::make_unique<Line>(*this, *p);
  r.status = platform::SerialOpenStatus::Ok;
  return r;
}

const SimSerialBackend::ToolSide* SimSerialBackend::Tool(const std::string& name) const {
  Port* p = Find(name);
  return p ? &p->tool : nullptr;
}

void SimSerialBackend::FlipBitToDevice(const std::string& name, std::uint64_t nth) {
  // Stored as an absolute number: with 5 characters written, nth = 2 marks number 7, the third one
  // from now.
  if (Port* p = Find(name)) p->flips.push_back(p->written + nth);
}

void SimSerialBackend::SetFaults(const std::string& name, const FaultPlan& plan) {
  Port* p = Find(name);
  if (!p) return;
  // Assigned in place, so pointers from Faults and Unplug stay valid, but what they point to
  // starts afresh; unplug handlers have to be added after this call.
  p->faultsToDevice = LineFaultInjector(plan, LineDirection::ToDevice);
  p->faultsToTool = LineFaultInjector(plan, LineDirection::ToTool);
  p->unplug = UnplugSchedule(plan.unplugAtUs);
}

const LineFaultInjector* SimSerialBackend::Faults(const std::string& name, LineDirection d) const {
  Port* p = Find(name);
  if (!p) return nullptr;
  return d == LineDirection::ToDevice ? &p->faultsToDevice : &p->faultsToTool;
}

UnplugSchedule* SimSerialBackend::Unplug(const std::string& name) {
  Port* p = Find(name);
  return p ? &p->unplug : nullptr;
}

void SimSerialBackend::Pump() {
  for (auto& p : ports_) PumpPort(*p);
}

void SimSerialBackend::PumpPort(Port& p) {
  const std::uint64_t now = NowUs();
  // Each round uses up either a wake-up or a character, even one the device cannot read. A device
  // whose OnWake left its wake time unchanged would keep this loop running.
  for (;;) {
    const auto arrival = p.toDevice.NextArrivalUs();
    const auto wake = p.device->NextWakeUs();
    const bool arrivalDue = arrival && *arrival <= now;
    const bool wakeDue = wake && *wake <= now;
    if (!arrivalDue && !wakeDue) break;
    // Events run in time order, and a tie goes to the wake-up: with a wake at 500, a character at
    // 800 and now at 1000, the device wakes first, then both times are read again because it may
    // have changed them.
    if (wakeDue && (!arrivalDue || *wake <= *arrival)) {
      p.device->OnWake(*wake, p);
      continue;
    }
    // Only the character at the front: it may change what the device does
    // before its next wake-up.
    if (auto r = p.toDevice.Take(*arrival, p.device->LineSettings()))
      p.device->OnByte(r->byte, r->atUs, p);
  }
}

}  // namespace isp::devsim
