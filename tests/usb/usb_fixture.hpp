// The USB link wired as the program wires it (UsbHid under the command
// exchange, polled from message processing) on a virtual clock, over a
// small in-memory HID backend whose devices can be plugged, unplugged and
// re-enumerated under a new path, and whose writes can fail.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/tvtrs_link.hpp"
#include "link/usb_hid.hpp"
#include "platform/clock.hpp"
#include "platform/hid_backend.hpp"
#include "platform/scripted_ui.hpp"
#include "platform/serial_fake.hpp"

namespace isp::link::test {

using Bytes = std::vector<std::uint8_t>;

// The fixture gives this vendor number to UsbHid, and the tests plug their devices under it.
inline constexpr std::uint16_t kVendor = 0x1209;

// The state of one simulated device, shared by the backend, open handles and the test, so a test
// can unplug it or queue input while the link holds it open.
struct FakeHid {
  platform::HidDeviceInfo info;
  std::size_t outputLength = 64;
  // When false, the device is missing from enumeration, can't be opened, and its open handles fail
  // to write or read and report Gone.
  bool attached = true;
  platform::HidOpenStatus openStatus = platform::HidOpenStatus::Ok;
  std::deque<Bytes> input;
  std::vector<Bytes> written;
  int failWrites = 0;  // the next n writes fail
  int inputBuffers = 0;
  std::function<void(const Bytes&)> onWrite;
};

class FakeHidDevice final : public platform::HidDevice {
 public:
  explicit FakeHidDevice(std::shared_ptr<FakeHid> s) : s_(std::move(s)) {}
  const platform::HidDeviceInfo& Info() const override { return s_->info; }
  std::size_t OutputReportLength() const override { return s_->outputLength; }
  void SetInputBuffers(int count) override { s_->inputBuffers = count; }
  bool WriteReport(std::span<const std::uint8_t> report, std::string& text,
                   std::uint32_t& code) override {
    // Checked before failWrites, so a write to an unplugged device uses up none of the planned
    // failures. The code is Linux's ENODEV, 19, as the text says.
    if (!s_->attached) {
      text = "No such device";
      code = 0x13;
      return false;
    }
    if (s_->failWrites > 0) {
      --s_->failWrites;
      text = "Broken pipe";
      code = 0x20;
      return false;
    }
    // Only successful writes are recorded, and the record is made before onWrite runs, so the hook
    // already finds the report in written.
    s_->written.emplace_back(report.begin(), report.end());
    if (s_->onWrite) s_->onWrite(s_->written.back());
    return true;
  }
  bool ReadReport(std::vector<std::uint8_t>& report) override {
    // Never blocks: an empty queue gives false at once, and input still queued when the device is
    // unplugged can't be read.
    if (!s_->attached || s_->input.empty()) return false;
    report = s_->input.front();
    s_->input.pop_front();
    return true;
  }
  bool Gone() override { return !s_->attached; }

 private:
  std::shared_ptr<FakeHid> s_;
};

class FakeHidBackend final : public platform::HidBackend {
 public:
  std::vector<std::shared_ptr<FakeHid>> devices;
  int enumerations = 0;
  int opens = 0;

  std::shared_ptr<FakeHid> Add(std::uint16_t vid, std::uint16_t pid,
                               std::optional<std::string> product = "USB module",
                               std::optional<std::string> serial = "0001",
                               std::optional<std::string> maker = std::nullopt) {
    auto d = std::make_shared<FakeHid>();
    // Node numbers are never reused, so each added device has its own path, even one with the same
    // strings.
    d->info.path = "/dev/hidraw" + std::to_string(nextNode_++);
    d->info.vendorId = vid;
    d->info.productId = pid;
    d->info.product = std::move(product);
    d->info.serialNumber = std::move(serial);
    d->info.manufacturer = std::move(maker);
    devices.push_back(d);
    return d;
  }
  // The same device back on the bus after a restart: same strings, new node.
  std::shared_ptr<FakeHid> Replug(const std::shared_ptr<FakeHid>& old) {
    // The old device is detached first, so no enumeration can show both.
    old->attached = false;
    auto d = Add(old->info.vendorId, old->info.productId, old->info.product, old->info.serialNumber,
                 old->info.manufacturer);
    // Apart from its identity only the report length carries over. Queued input, planned failures,
    // open status and the write hook start at their defaults, so a caller that needs the hook must
    // set it again.
    d->outputLength = old->outputLength;
    return d;
  }

  std::vector<platform::HidDeviceInfo> Enumerate() override {
    ++enumerations;
    std::vector<platform::HidDeviceInfo> out;
    // Devices are listed in the order they were added, which fixes their list positions for the
    // tests.
    for (const auto& d : devices)
      if (d->attached) out.push_back(d->info);
    return out;
  }
  platform::HidOpenResult Open(const platform::HidDeviceInfo& info) override {
    ++opens;
    platform::HidOpenResult r;
    for (const auto& d : devices) {
      // Devices are matched by path alone, so information taken before a replug leads to NotFound.
      if (!d->attached || d->info.path != info.path) continue;
      r.status = d->openStatus;
      // A handle exists only for status Ok; for other results r.device stays empty.
      if (r.status == platform::HidOpenStatus::Ok) r.device = std::make_unique<FakeHidDevice>(d);
      if (r.status == platform::HidOpenStatus::PermissionDenied) r.error = "Permission denied";
      return r;
    }
    r.status = platform::HidOpenStatus::NotFound;
    return r;
  }

 private:
  int nextNode_ = 0;
};

// The data bytes of one chunked transfer (its length field applied).
inline Bytes TransferData(const std::vector<Bytes>& reports) {
  Bytes all;
  // Drops the report identifier and chunk number of each report, so that the length field and data
  // join up across reports. The caller passes the reports of one whole transfer, in order.
  for (const Bytes& r : reports) all.insert(all.end(), r.begin() + 2, r.end());
  // The length is big-endian and doesn't count itself: 00 02 41 42 00 gives 41 42, and the padding
  // is cut off.
  const std::size_t n = static_cast<std::size_t>(all[0] * 256 + all[1]);
  return Bytes(all.begin() + 2, all.begin() + 2 + static_cast<std::ptrdiff_t>(n));
}

// An answer as the chunked devices send it: input reports of identifier 1,
// the chunk number (bit 7 on the last), 62 bytes of length and message.
inline std::vector<Bytes> ChunkedAnswer(const Bytes& message) {
  Bytes buffer{static_cast<std::uint8_t>(message.size() >> 8),
               static_cast<std::uint8_t>(message.size() & 0xFF)};
  buffer.insert(buffer.end(), message.begin(), message.end());
  std::vector<Bytes> out;
  for (std::size_t c = 0; c * 62 < buffer.size(); ++c) {
    Bytes r(64, 0);
    r[0] = 1;
    // The length field takes part in the split: a 60-byte message fills one report exactly,
    // numbered 0x80, while 61 bytes need two, numbered 0x00 and 0x81.
    r[1] = static_cast<std::uint8_t>(c | ((c + 1) * 62 >= buffer.size() ? 0x80 : 0));
    for (std::size_t k = 0; k < 62 && c * 62 + k < buffer.size(); ++k)
      r[2 + k] = buffer[c * 62 + k];
    out.push_back(r);
  }
  return out;
}

class UsbFixture : public ::testing::Test {
 protected:
  UsbFixture() {
    ctx.serialChosen = 0;
    // The link polls before the test's hook runs, so an unplug or answer made in the hook is seen
    // at the next round.
    ui.OnProcessMessages([this] {
      usbHid.Poll();
      if (onMessages) onMessages();
    });
    UsbHidHooks hooks;
    hooks.present = [this](std::uint16_t code) { return present.count(code) != 0; };
    hooks.statusLine = [this](const std::string& line) {
      lines.push_back(line);
      status.VTadd(line);
    };
    // Losing the selected device is passed on as a stop by the user, which is what the unplugging
    // tests look for.
    hooks.removed = [this] { ex.UserStop(); };
    hooks.changed = [this] { ++changes; };
    usbHid.SetHooks(std::move(hooks));
  }

  // Device code, a matching device attached, listed and selected.
  std::shared_ptr<FakeHid> Selected(std::uint16_t code, std::uint16_t pid = 0) {
    ctx.deviceCode = code;
    auto d = hid.Add(kVendor, pid != 0 ? pid : code);
    usbHid.RebuildList();
    EXPECT_EQ(usbHid.ListedCount(), 1u);
    EXPECT_TRUE(usbHid.SelectListed(0));
    return d;
  }

  // Collects the answer bytes that come within ms.
  Bytes Answer(std::uint32_t ms) {
    Bytes got;
    // The callback returns false for each byte, so no byte ends the wait early and the answer may
    // have any length.
    ex.AwaitAnswer(ms, [&](std::uint8_t b) {
      got.push_back(b);
      return false;
    });
    return got;
  }

  // The order is the wiring order: each object takes references to ones declared above it, with
  // the exchange last to join the links, so members can't be moved freely.
  platform::VirtualClock clock;
  platform::ScriptedUiPort ui;
  platform::FakeSerialBackend serialBackend;
  components::TVTRS rs{serialBackend, clock, ui};
  TvtrsLink serial{rs};
  LinkContext ctx;
  UsbInputBuffer usb;
  FrameLayer frames{ctx, serial, usb};
  Scrambler scrambler{0x6B43A9B5};
  FakeHidBackend hid;
  UsbHid usbHid{ctx, usb, hid, clock, kVendor};
  Exchange ex{ctx, frames, serial, serial, scrambler, usb, usbHid, ui, clock};
  components::TVTStatus status;

  std::set<std::uint16_t> present;
  std::vector<std::string> lines;
  int changes = 0;
  // Empty until a test sets it; it then runs at every round of message processing, which is how
  // simulated devices act while the code under test waits.
  std::function<void()> onMessages;
};

}  // namespace isp::link::test
