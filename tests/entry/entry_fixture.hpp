// The ISP-mode entry and the line-speed steps wired to the real command
// exchange over an in-memory serial port on a virtual clock. Behind the
// port a scripted device plays the running firmware and then the boot
// loader: each step waits for its trigger bytes (at the line speed the
// device listens on) and answers after a delay; an answer sent at a speed
// the port is not set to is lost on the line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/product_data.hpp"
#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "isp/entry.hpp"
#include "isp/line_speed.hpp"
#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/link_encryption.hpp"
#include "link/tvtrs_link.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#include "platform/scripted_ui.hpp"
#include "platform/serial_fake.hpp"

namespace isp::isp_proto::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(const ByteStr& s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes ToBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One step of the device: when `trigger` has been written (at `listenBaud`,
// 0 = any; an empty trigger with atMs 0 = any write; with atMs, at that
// time) the device answers `reply` after `delayMs`, at `replyBaud`.
struct DeviceStep {
  Bytes trigger;
  std::uint32_t listenBaud = 0;
  Bytes reply;
  std::uint32_t replyBaud = 0;
  std::uint32_t delayMs = 30;
  std::uint64_t atMs = 0;
};

class EntryFixture : public ::testing::Test {
 public:
  EntryFixture() {
    port = &backend.AddPort("ttyUSB0");
    rs.SetSelectedPort("ttyUSB0");
    port->onWrite = [this](std::span<const std::uint8_t> bytes) { Heard(bytes); };
    ctx.serialChosen = 1;
    ui.OnProcessMessages([this] { Tick(); });
    ex.PollStep();
  }

  void SetDevice(std::uint16_t code) {
    ctx.deviceCode = code;
    images.DeviceCode = code;
  }

  void Heard(std::span<const std::uint8_t> bytes) {
    heard.insert(heard.end(), bytes.begin(), bytes.end());
    if (step >= script.size()) return;
    const DeviceStep& s = script[step];
    if (s.atMs != 0) return;
    if (s.listenBaud != 0 && port->settings.baud != s.listenBaud) {
      heard.clear();
      return;
    }
    if (!s.trigger.empty() &&
        std::search(heard.begin(), heard.end(), s.trigger.begin(), s.trigger.end()) == heard.end())
      return;
    Fire();
  }

  void Fire() {
    const DeviceStep& s = script[step++];
    heard.clear();
    if (!s.reply.empty()) pending.push_back({clock.NowMs() + s.delayMs, s.reply, s.replyBaud});
  }

  void Tick() {
    if (step < script.size() && script[step].atMs != 0 && clock.NowMs() >= script[step].atMs)
      Fire();
    for (std::size_t i = 0; i < pending.size();) {
      if (pending[i].atMs > clock.NowMs()) {
        ++i;
        continue;
      }
      // Sent at another speed than the port's: lost on the line.
      if (pending[i].baud == 0 || (port->open && port->settings.baud == pending[i].baud))
        port->Feed(pending[i].bytes);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (onMessages) onMessages();
    const std::string word = status.StatusWord();
    if (words.empty() || words.back() != word) words.push_back(word);
  }

  // The boot loader's readiness answer to the request, with some noise.
  DeviceStep ReadyStep(std::uint32_t baud, bool request = true) const {
    DeviceStep s;
    if (request) s.trigger = ToBytes(codes.readyRequest);
    s.reply = Join(Bytes{'x', 0x00, 'q', '%'}, ToBytes(codes.readyTexts[0]));
    s.replyBaud = baud;
    return s;
  }
  Bytes Prompt() const { return Bytes{codes.readyPrompt}; }
  Bytes Phrase(const std::string& f) const {
    return Join(ToBytes(codes.Phrase(f)), ToBytes(codes.Suffix(f)));
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (int i = 1; i <= status.Cursor(); ++i) out.emplace_back(status.Line(i));
    return out;
  }
  bool HasLine(const std::string& text) const {
    for (const std::string& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The speeds the port was configured with, in order.
  std::vector<std::string> Configs() const {
    std::vector<std::string> out;
    for (const std::string& e : port->events)
      if (e.rfind("config", 0) == 0) out.push_back(e);
    return out;
  }

  struct Pending {
    std::uint64_t atMs;
    Bytes bytes;
    std::uint32_t baud;
  };

  ProductData pd = ProductData::Embedded();
  EntryCodes codes = EntryCodes::Load(pd);
  BootLoaderCodes bootCodes = BootLoaderCodes::Load(pd);
  link::LinkProductData linkData = link::LinkProductData::Load(pd);

  platform::VirtualClock clock;
  platform::ScriptedUiPort ui;
  platform::FakeSerialBackend backend;
  platform::FakeSerialPort* port = nullptr;
  components::TVTRS rs{backend, clock, ui};
  link::TvtrsLink link{rs};
  link::LinkContext ctx;
  link::UsbInputBuffer usb;
  link::FrameLayer frames{ctx, link, usb};
  link::Scrambler scrambler{bootCodes.scrambleAddend};
  link::NoUsbLink usbLink;
  link::Exchange ex{ctx, frames, link, link, scrambler, usb, usbLink, ui, clock};
  platform::SeededRandom random{7};
  link::LinkEncryption crypto{linkData, scrambler, ex, random};

  struct NullView : firmware::FirmwareView {
    void VersionLineChanged(const std::string&) override {}
    void ShowInfoButton() override {}
  } view;
  platform::ResourceStore resources;
  firmware::FirmwareImages images{pd, ui, view, resources, firmware::FirmwareConfig{}};
  components::TVTStatus status;
  BootLoader boot{BootLinks{ex, scrambler, ctx, usb}, images, status, ui, bootCodes};
  IspEntry entry{EntryLinks{ex, rs, ctx, crypto, boot, images, status}, codes};
  LineSpeed speed{LineSpeedLinks{ex, rs, ctx, boot, images, status}};

  std::vector<DeviceStep> script;
  std::size_t step = 0;
  Bytes heard;
  std::vector<Pending> pending;
  std::vector<std::string> words;
  std::function<void()> onMessages;
};

}  // namespace isp::isp_proto::test
