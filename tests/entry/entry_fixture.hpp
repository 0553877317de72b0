// The ISP-mode entry and the line-speed steps wired to the real command
// exchange over an in-memory serial port on a virtual clock. Behind the
// port a scripted device plays the running firmware and then the boot
// loader: each step waits for its trigger bytes (at the line speed the
// device listens on) and answers after a delay; an answer sent at a speed
// the port is not set to is lost on the line.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../support/link_stack.hpp"
#include "common/product_data.hpp"
#include "common/text.hpp"
#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "isp/entry.hpp"
#include "isp/line_speed.hpp"
#include "link/checksums.hpp"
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
// time; chained: by itself, as soon as the step before it fired) the
// device answers `reply` after `delayMs`, at `replyBaud`.
struct DeviceStep {
  Bytes trigger;
  std::uint32_t listenBaud = 0;
  Bytes reply;
  std::uint32_t replyBaud = 0;
  std::uint32_t delayMs = 30;
  std::uint64_t atMs = 0;
  bool chained = false;
};

// A step the device takes on its own right after the one before it: a boot
// loader that starts and sends its prompt without being asked.
inline DeviceStep Then(Bytes reply, std::uint32_t replyBaud, std::uint32_t delayMs) {
  DeviceStep s;
  s.reply = std::move(reply);
  s.replyBaud = replyBaud;
  s.delayMs = delayMs;
  s.chained = true;
  return s;
}

// The hex-text frames of the boot loaders of codes 24 and 86, as the tool
// sends them (0x00 "FLW") and as the device answers (0x00 "fl"): a
// three-digit length, two upper-case digits per byte, a rotating sum over
// the digits, 'X'.
inline Bytes HexTextFrame(const Bytes& payload, bool toDevice) {
  std::string digits = "0" + ByteHex(static_cast<std::uint8_t>(payload.size()));
  for (std::uint8_t b : payload) digits += ByteHex(b);
  std::uint8_t sum = link::kSumRotate8Start;
  for (char c : digits) sum = link::SumRotate8(sum, static_cast<std::uint8_t>(c));
  std::string text = std::string(1, '\0') + (toDevice ? "FLW" : "fl") + digits + ByteHex(sum) + "X";
  return Bytes(text.begin(), text.end());
}

// The answer frame of the byte-sum family (code 159): FF FF, address,
// length, two header bytes, the payload, the byte sum of all before it.
inline Bytes ByteSumAnswer(const Bytes& payload, std::uint8_t address = 0) {
  Bytes f{0xFF, 0xFF, address, static_cast<std::uint8_t>(payload.size() + 3), 0x81, 0x00};
  f.insert(f.end(), payload.begin(), payload.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : f) sum = static_cast<std::uint8_t>(sum + b);
  f.push_back(sum);
  return f;
}

// The "L" form of the boot loader's identification answer: version
// "d.dd", the two-byte boot code, the variant byte and the byte sum.
inline Bytes IdentL(const std::string& version, std::uint16_t code, std::uint8_t variant) {
  Bytes a;
  a.push_back('L');
  for (char ch : version) a.push_back(static_cast<std::uint8_t>(ch));
  a.push_back(static_cast<std::uint8_t>(code >> 8));
  a.push_back(static_cast<std::uint8_t>(code & 0xFF));
  a.push_back(variant);
  std::uint8_t sum = 0;
  for (std::uint8_t b : a) sum = static_cast<std::uint8_t>(sum + b);
  a.push_back(sum);
  return a;
}

// The answer frame of the FF-led family (codes 208, 210..214 and more):
// FF FF 00 00, length, FF, the status byte and the body, a rotating
// 16-bit sum from the first 00 on.
inline Bytes FfLedAnswer(const Bytes& body, std::uint8_t statusByte = 0x00) {
  Bytes f{0xFF, 0xFF, 0x00, 0x00, static_cast<std::uint8_t>(body.size() + 2), 0xFF, statusByte};
  f.insert(f.end(), body.begin(), body.end());
  std::uint16_t sum = link::kSumRotate16Start;
  for (std::size_t i = 2; i < f.size(); ++i) sum = link::SumRotate16(sum, f[i]);
  f.push_back(static_cast<std::uint8_t>(sum >> 8));
  f.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  return f;
}

// What the link is made from.
struct EntryGround {
  ProductData pd = ProductData::Embedded();
  EntryCodes codes = EntryCodes::Load(pd);
  BootLoaderCodes bootCodes = BootLoaderCodes::Load(pd);
  link::LinkProductData linkData = link::LinkProductData::Load(pd);

  platform::VirtualClock clock;
  platform::ScriptedUiPort ui;
  platform::FakeSerialBackend backend;
  platform::FakeSerialPort* port = nullptr;
};

class EntryFixture : public ::testing::Test, public EntryGround, public testsupport::LinkStack {
 public:
  EntryFixture() : testsupport::LinkStack(backend, clock, ui, bootCodes.scrambleAddend) {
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
    if (step < script.size() && script[step].chained) Fire();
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

  platform::SeededRandom random{7};
  link::LinkEncryption crypto{linkData, scrambler, ex, random};

  testsupport::NullFirmwareView view;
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
