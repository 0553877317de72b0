// The update sequence's USB link choice against a USB link of our own: the
// devices on the "bus" are a timetable on the virtual clock (each is listed
// from one moment to another), the selection is recorded, and the user's
// pick in the list box selects the entry as the window's wiring does.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../support/program_bench.hpp"
#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "common/product_data.hpp"
#include "demo.hpp"
#include "firmware/check_values.hpp"
#include "firmware/container.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/scripted_ui.hpp"
#include "platform/serial_fake.hpp"
#include "update/update_sequence.hpp"

namespace isp::update::usbtest {

class TimetableUsb final : public link::UsbLink {
 public:
  static constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
  struct Device {
    std::string name;
    std::uint64_t fromMs = 0;
    std::uint64_t untilMs = kForever;
  };

  explicit TimetableUsb(const platform::Clock& clock) : clock_(clock) {}

  bool DeviceSelected() const override { return !selected.empty(); }
  void SendTransfer(const ByteStr& payload) override { sent.push_back(payload); }
  std::size_t ListedCount() const override { return Listed().size(); }
  std::string ListedName(std::size_t i) const override {
    const auto names = Listed();
    return i < names.size() ? names[i] : std::string();
  }
  bool SelectListed(std::size_t i) override {
    const auto names = Listed();
    if (i >= names.size()) return false;
    selected = names[i];
    selections.push_back(selected);
    return true;
  }
  void ReleaseSelection() override {
    selected.clear();
    ++releases;
  }

  std::vector<std::string> Listed() const {
    std::vector<std::string> out;
    const std::uint64_t now = clock_.NowMs();
    for (const Device& d : devices)
      if (d.fromMs <= now && now < d.untilMs) out.push_back(d.name);
    return out;
  }

  std::vector<Device> devices;
  std::string selected;
  std::vector<std::string> selections;
  int releases = 0;
  std::vector<ByteStr> sent;

 private:
  const platform::Clock& clock_;
};

// A device name as the list shows it; the serial number tells two
// devices of one kind apart.
inline std::string NameOf(const std::string& serial) {
  return "V/I/N/S = 1a2b 008a ISP device 138 " + serial;
}

// One program with an executable that carries one image for `device`,
// started without a command line; Program() runs the Program command as
// the user's click would.
class FakeUsbBench : public testsupport::ProgramStack {
 public:
  explicit FakeUsbBench(const std::string& exePath, std::uint16_t device)
      : testsupport::ProgramStack(5), usb(clock) {
    pack::DemoSpec spec;
    spec.kind = 0;
    spec.rawKind = 0x8004;
    spec.format = 3;
    spec.record.deviceCode = device;
    spec.record.version = "1.20";
    spec.record.date = "2025-05-20";
    spec.record.description = "USB module ENGLISH";
    spec.seed = 3;
    const pack::DemoImage image = pack::BuildDemoImage(spec, firmware::ReadbackParams::Load(pd));
    testsupport::WriteTestExecutable(exePath, {testsupport::FirmwareBlock(pd, 0, image.payload)});

    ui.SetClock(&clock);
    MakeProgram(ui, serial, exePath, {});
    sequence->UseUsbLink(usb);
    app::TispFORM& form = app->form();
    // The window's list: a double click or Enter selects the entry.
    form.OnHidListDoubleClick = [this] {
      const auto& index = app->form().LBhiddevs.itemIndex;
      if (index && usb.SelectListed(*index)) app->form().SelectedHidName = usb.selected;
    };
    app->Start();
  }
  ~FakeUsbBench() { Close(); }

  // The user's actions while the run polls; the hook runs at every
  // message processing.
  void WhilePolling(std::function<void()> hook) { ui.OnProcessMessages(std::move(hook)); }

  std::int32_t Program() {
    app->form().IprogramClick();
    return app->state().ExitCode;
  }

  platform::ScriptedUiPort ui;
  platform::FakeSerialBackend serial;
  TimetableUsb usb;
};

}  // namespace isp::update::usbtest
