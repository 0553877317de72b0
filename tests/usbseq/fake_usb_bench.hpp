// The update sequence's USB link choice against a USB link of our own: the
// devices on the "bus" are a timetable on the virtual clock (each is listed
// from one moment to another), the selection is recorded, and the user's
// pick in the list box selects the entry as the window's wiring does.
#pragma once

#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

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
class FakeUsbBench {
 public:
  explicit FakeUsbBench(const std::string& exePath, std::uint16_t device) : usb(clock) {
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
    const firmware::ScramblerSeeds seeds{pd.firmware().keySeed, pd.firmware().sumSeed};
    const std::vector<std::uint8_t> block = firmware::BuildBlock(0, image.payload, seeds);
    std::ofstream out(exePath, std::ios::binary | std::ios::trunc);
    const std::string head(100, 'x');
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
    out.close();

    ui.SetClock(&clock);
    app::ApplicationEnvironment env;
    env.productData = &pd;
    env.ui = &ui;
    env.clock = &clock;
    env.random = &random;
    env.serialBackend = &serial;
    env.resources = &resources;
    env.executablePath = exePath;
    env.markerScanStart = 0;
    app = std::make_unique<app::Application>(env, std::vector<std::string>{});
    runtime = std::make_unique<app::LinkRuntime>(*app, pd, clock);
    sequence = std::make_unique<UpdateSequence>(*app, *runtime, pd, random, clock);
    sequence->UseUsbLink(usb);
    runtime->SetUpdateProcedure(*sequence);
    app::TispFORM& form = app->form();
    // The window's list: a double click or Enter selects the entry.
    form.OnHidListDoubleClick = [this] {
      const auto& index = app->form().LBhiddevs.itemIndex;
      if (index && usb.SelectListed(*index)) app->form().SelectedHidName = usb.selected;
    };
    app->Start();
  }

  // The user's actions while the run polls; the hook runs at every
  // message processing.
  void WhilePolling(std::function<void()> hook) { ui.OnProcessMessages(std::move(hook)); }

  std::int32_t Program() {
    app->form().IprogramClick();
    return app->state().ExitCode;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    const components::TVTStatus& s = app->status();
    for (int i = 1; i <= s.Cursor(); ++i) {
      std::string l(s.Line(i));
      while (!l.empty() && l.back() == ' ') l.pop_back();
      out.push_back(l);
    }
    return out;
  }
  // The line that starts with `text`, or empty.
  std::string LineStarting(const std::string& text) const {
    for (const std::string& l : Lines())
      if (l.rfind(text, 0) == 0) return l;
    return {};
  }

  ProductData pd = ProductData::Embedded();
  platform::VirtualClock clock;
  platform::ScriptedUiPort ui;
  platform::SeededRandom random{5};
  platform::FakeSerialBackend serial;
  platform::ResourceStore resources;
  TimetableUsb usb;
  std::unique_ptr<app::Application> app;
  std::unique_ptr<app::LinkRuntime> runtime;
  std::unique_ptr<UpdateSequence> sequence;
};

}  // namespace isp::update::usbtest
