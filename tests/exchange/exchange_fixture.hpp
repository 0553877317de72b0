// The command exchange wired as the program wires it (serial port component
// over an in-memory port, frame layer, scrambler, USB link) on a virtual
// clock. The "device" sees every write with its virtual time; the 100 ms
// timer of the shell is played from message processing on the same clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "components/serial_port.hpp"
#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/tvtrs_link.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/scripted_ui.hpp"
#include "platform/serial_fake.hpp"

namespace isp::link::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(const ByteStr& s) {
  return Bytes(s.begin(), s.end());
}

// Records the transfers the exchange hands to the USB link.
class RecordingUsb : public UsbLink {
 public:
  bool selected = true;
  std::vector<Bytes> transfers;

  bool DeviceSelected() const override { return selected; }
  void SendTransfer(const ByteStr& payload) override { transfers.push_back(ToBytes(payload)); }
};

// A byte link that only records, for building expected frames with a
// second frame layer.
class RecordingLink : public SerialLink {
 public:
  Bytes sent;
  bool Read(std::uint8_t&) override { return false; }
  void Add(std::span<const std::uint8_t> bytes) override {
    sent.insert(sent.end(), bytes.begin(), bytes.end());
  }
  void Flush() override {}
  std::uint16_t Clear(std::uint16_t ms) override { return ms; }
};

// The bytes SendFrame writes for a payload to the given device.
inline Bytes FramedBy(std::uint16_t deviceCode, const ByteStr& payload) {
  LinkContext ctx;
  ctx.deviceCode = deviceCode;
  ctx.serialChosen = 1;
  RecordingLink link;
  UsbInputBuffer usb;
  FrameLayer frames(ctx, link, usb);
  frames.SendFrame(payload, 0);
  return link.sent;
}

class ExchangeFixture : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kAddend = 0x6B43A9B5;
  // A device that is reached with escaped frames.
  static constexpr std::uint16_t kEscapedDevice = 50;

  struct Write {
    std::uint64_t atMs;
    Bytes bytes;
  };

  ExchangeFixture() {
    port = &backend.AddPort("ttyS0");
    rs.SetSelectedPort("ttyS0");
    EXPECT_TRUE(rs.RSinit(1, 'N'));
    port->onWrite = [this](std::span<const std::uint8_t> bytes) {
      writes.push_back({clock.NowMs(), Bytes(bytes.begin(), bytes.end())});
      if (device) device(writes.back().bytes);
    };
    ctx.deviceCode = kEscapedDevice;
    ctx.serialChosen = 1;
    ui.OnProcessMessages([this] {
      ++messageRuns;
      if (timerOn) {
        while (clock.NowMs() - timerLastMs >= Exchange::kKeepAliveIntervalMs) {
          timerLastMs += Exchange::kKeepAliveIntervalMs;
          ex.KeepAliveTick();
        }
      }
      if (onMessages) onMessages();
    });
    // Opening the port took time on the clock; start counting from here.
    ex.PollStep();
  }

  // Starts the shell's 100 ms timer now.
  void StartTimer() {
    timerOn = true;
    timerLastMs = clock.NowMs();
  }

  // A waiting loop that reads every answer byte, until the clock reaches
  // endMs; `each` runs once per pass.
  void RunUntil(std::uint64_t endMs, const std::function<void()>& each = {}) {
    while (clock.NowMs() < endMs) {
      ex.PollStep();
      std::uint8_t b;
      while (ex.ReadAnswerByte(b)) answers.push_back(b);
      if (each) each();
    }
  }

  platform::VirtualClock clock;
  platform::ScriptedUiPort ui;
  platform::FakeSerialBackend backend;
  platform::FakeSerialPort* port = nullptr;
  components::TVTRS rs{backend, clock, ui};
  TvtrsLink link{rs};
  LinkContext ctx;
  UsbInputBuffer usb;
  FrameLayer frames{ctx, link, usb};
  Scrambler scrambler{kAddend};
  RecordingUsb usbLink;
  Exchange ex{ctx, frames, link, link, scrambler, usb, usbLink, ui, clock};

  std::vector<Write> writes;
  std::function<void(const Bytes&)> device;
  std::function<void()> onMessages;
  Bytes answers;
  std::size_t messageRuns = 0;
  bool timerOn = false;
  std::uint64_t timerLastMs = 0;
};

}  // namespace isp::link::test
