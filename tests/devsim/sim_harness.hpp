// The tool's side of a simulated link: the serial port component, the frame
// layer on top of it and the link scrambler (ToolSession, on any serial
// backend and clock: the in-process line or a pseudo-terminal), and SimLink:
// a ToolSession on the in-process line with a device model at the other
// end, all on one virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "components/serial_port.hpp"
#include "devsim/boot_loader.hpp"
#include "devsim/sim_serial.hpp"
#include "link/frame_layer.hpp"
#include "link/scrambler.hpp"
#include "platform/clock.hpp"
#include "platform/scripted_ui.hpp"

namespace isp::devsim::test {

inline const char* kPort = "ttySIM0";

// The frame layer's serial link over the serial port component.
class TvtrsLink : public link::SerialLink {
 public:
  explicit TvtrsLink(components::TVTRS& rs) : rs_(rs) {}
  bool Read(std::uint8_t& b) override { return rs_.RSread(b); }
  void Add(std::span<const std::uint8_t> bytes) override { rs_.RSadd(bytes); }
  void Flush() override { rs_.RSflush(); }
  std::uint16_t Clear(std::uint16_t ms) override { return rs_.RSclear(ms); }

 private:
  components::TVTRS& rs_;
};

inline DeviceAccessCodes Codes() {
  return DeviceAccessCodes::Load(ProductData::Embedded());
}

// The tool's side of a link to a device with the escaped-frame family: the
// serial port component on any backend and clock, the frame layer and the
// link scrambler, and the exchanges the tool makes with them.
class ToolSession {
 public:
  ToolSession(platform::Clock& clock, platform::SerialBackend& backend, const std::string& port,
              std::uint16_t deviceCode, std::uint32_t scrambleAddend)
      : clock_(clock), rs(backend, clock, ui), scrambler(scrambleAddend) {
    ctx.deviceCode = deviceCode;
    ctx.serialChosen = 1;
    rs.SetSelectedPort(port);
  }

  // One command in an escaped frame, scrambled when the session is.
  void Send(const ByteStr& payload) { frames.SendEscaped(payload, scrambler); }
  void SendRaw(std::span<const std::uint8_t> bytes) { rs.RSwrite(bytes); }

  // Answer bytes that arrive within `ms` on the clock, stopping early once
  // `want` bytes are in.
  std::string Collect(std::uint32_t ms, std::size_t want = 255) {
    std::string out;
    const std::uint64_t end = clock_.NowMs() + ms;
    while (out.size() < want) {
      std::uint8_t b = 0;
      if (frames.ReadAnswerByte(b)) {
        out.push_back(static_cast<char>(b));
        continue;
      }
      const std::uint64_t now = clock_.NowMs();
      if (now >= end) break;
      rs.RSwaitInput(static_cast<std::uint32_t>(std::min<std::uint64_t>(end - now, 50)));
    }
    return out;
  }

  // The tool's session set-up: the link reset three times, then the new
  // scrambler state in clear; scrambling is on afterwards whatever came.
  bool SessionSetup(std::uint32_t sessionAddend = 0x2D1B5A07) {
    scrambler.SetScrambleOn(false);
    const ByteStr reset{0x00, 0x00, 0x01, 0x00, 0xBA};
    for (int i = 0; i < 3; ++i) frames.SendFrame(reset, 0);
    const std::uint32_t s = scrambler.ScrambleState() + sessionAddend;
    scrambler.SetScrambleState(s);
    Send(ByteStr{0xC4, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                 static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 24)});
    const bool ok = Collect(1200, 1) == "+";
    scrambler.SetScrambleOn(true);
    return ok;
  }

  // An acknowledged command as the tool sends it: up to four attempts, the
  // session set up again before attempts 2 to 4. Returns the attempt that
  // got "+", 0 when none did.
  int SendAcked(const ByteStr& payload, std::uint32_t waitMs = 1200) {
    for (int attempt = 1; attempt <= 4; ++attempt) {
      if (attempt > 1) SessionSetup();
      Send(payload);
      const std::uint64_t end = clock_.NowMs() + waitMs;
      while (clock_.NowMs() < end) {
        const std::string got = Collect(static_cast<std::uint32_t>(end - clock_.NowMs()), 1);
        if (got == "+") return attempt;
        if (got.empty()) break;
      }
    }
    return 0;
  }

 private:
  platform::Clock& clock_;

 public:
  platform::ScriptedUiPort ui;
  components::TVTRS rs;
  TvtrsLink port{rs};
  link::LinkContext ctx;
  link::UsbInputBuffer usb;
  link::FrameLayer frames{ctx, port, usb};
  link::Scrambler scrambler;
};

// The in-process line, its virtual clock and the device model.
struct SimParts {
  explicit SimParts(const DeviceProfile& profile) : codes(Codes()), device(profile, codes) {
    backend.AddPort(kPort, device);
  }
  platform::VirtualClock clock;
  SimSerialBackend backend{clock};
  DeviceAccessCodes codes;
  DeviceModel device;
};

class SimLink : public SimParts, public ToolSession {
 public:
  explicit SimLink(const DeviceProfile& profile, std::uint16_t divisor = 1, char parity = 'N')
      : SimParts(profile),
        ToolSession(clock, backend, kPort, profile.deviceCode, codes.scrambleAddend) {
    EXPECT_TRUE(rs.RSinit(divisor, parity));
    device.EnterBootLoader(backend.NowUs());
  }

  // The faults of `plan` on the line and in the device.
  void SetFaults(const FaultPlan& plan) {
    backend.SetFaults(kPort, plan);
    device.SetFaults(plan);
  }
};

inline ByteStr Block(std::uint8_t first, std::span<const std::uint8_t> address, std::uint8_t fill) {
  ByteStr m;
  m.push_back(first);
  m.Append(address);
  for (int i = 0; i < 128; ++i) m.push_back(static_cast<std::uint8_t>(fill + i));
  return m;
}

}  // namespace isp::devsim::test
