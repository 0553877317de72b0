// A whole program on the virtual clock with simulated USB devices: the
// application shell, the link runtime on the simulator's HID backend (the
// tool's own USB HID link on top), the update sequence, and an
// "executable" that carries one firmware image for the device code. The
// devices are the simulator's boot-loader model behind the maker's USB
// reports; they leave the bus and come back when they restart.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "common/product_data.hpp"
#include "demo.hpp"
#include "devsim/boot_loader.hpp"
#include "devsim/device_data.hpp"
#include "devsim/sim_hid.hpp"
#include "firmware/check_values.hpp"
#include "firmware/container.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/scripted_ui.hpp"
#include "platform/serial_fake.hpp"
#include "update/update_sequence.hpp"

namespace isp::update::usbtest {

inline constexpr std::uint32_t kUsbRawKind = 0x8004;

inline pack::DemoImage MakeUsbImage(std::uint16_t device, const std::string& version,
                                    std::uint32_t seed, const ProductData& pd) {
  pack::DemoSpec spec;
  spec.kind = 0;
  spec.rawKind = kUsbRawKind;
  spec.format = 3;
  spec.record.deviceCode = device;
  spec.record.version = version;
  spec.record.date = "2025-05-20";
  spec.record.description = "USB module ENGLISH";
  spec.seed = seed;
  return pack::BuildDemoImage(spec, firmware::ReadbackParams::Load(pd));
}

// The update procedure as the Program command runs it, with what the run
// left in the stop state before the window is enabled again (which clears
// it).
class StopRecorder : public app::UpdateProcedure {
 public:
  StopRecorder(app::UpdateProcedure& inner, app::Application& app) : inner_(inner), app_(app) {}
  void Programowanie() override {
    inner_.Programowanie();
    ++runs;
    userStopped = app_.stop().UserStopped();
  }
  int runs = 0;
  bool userStopped = false;

 private:
  app::UpdateProcedure& inner_;
  app::Application& app_;
};

class SimUsbBench {
 public:
  enum class Flash { Older, Same };
  // A communicator module behind the device (reached through its relay),
  // and its image, which the executable carries after the device's.
  struct Module {
    std::uint16_t code;
    Flash flash;
  };

  // `copies` devices of the same kind, told apart by their serial numbers
  // ("SIM<code>-1", "SIM<code>-2", ...).
  // `adjust` changes the devices' bus behaviour.
  SimUsbBench(const std::string& exePath, std::uint16_t device, Flash flash, int copies = 1,
              std::optional<Module> module = std::nullopt,
              const std::function<void(devsim::SimUsbOptions&)>& adjust = {},
              bool unattended = true)
      : codes(devsim::DeviceAccessCodes::Load(pd)),
        usbData(devsim::UsbSimData::Load(pd)),
        image(MakeUsbImage(device, "1.20", 7, pd)),
        older(MakeUsbImage(device, "1.10", 8, pd)),
        hid(clock) {
    if (module) {
      moduleImage = MakeUsbImage(module->code, "1.20", 17, pd);
      moduleOlder = MakeUsbImage(module->code, "1.10", 18, pd);
    }
    for (int i = 1; i <= copies; ++i) {
      devsim::SimUsbOptions options = devsim::DefaultUsbOptions(device, usbData);
      options.serialNumber = "SIM" + std::to_string(device) + "-" + std::to_string(i);
      // The devices without an entry command are started in their boot
      // loader by the user.
      options.startInBootLoader = options.bootCommands.empty();
      if (adjust) adjust(options);
      devsim::DeviceProfile profile{.deviceCode = device, .rawKind = kUsbRawKind};
      if (module)
        options.module = devsim::DeviceProfile{
            .deviceCode = module->code, .rawKind = kUsbRawKind, .identForm = devsim::IdentForm::W};
      devsim::SimUsbDevice& d = hid.AddDevice(profile, codes, options);
      d.Model().LoadFlash(flash == Flash::Same ? image.payload : older.payload);
      if (module)
        d.Module()->LoadFlash(module->flash == Flash::Same ? moduleImage.payload
                                                           : moduleOlder.payload);
    }

    const firmware::ScramblerSeeds seeds{pd.firmware().keySeed, pd.firmware().sumSeed};
    std::ofstream out(exePath, std::ios::binary | std::ios::trunc);
    const std::string head(100, 'x');
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    for (const pack::DemoImage* carried : {&image, &moduleImage}) {
      if (carried->payload.empty()) continue;
      const std::vector<std::uint8_t> block = firmware::BuildBlock(0, carried->payload, seeds);
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size()));
    }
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
    // A port and "AUTO": one unattended update (the port is not used over
    // USB); otherwise the user presses Program.
    app = std::make_unique<app::Application>(
        env, unattended ? std::vector<std::string>{"1", "AUTO"} : std::vector<std::string>{});
    unattended_ = unattended;
    runtime = std::make_unique<app::LinkRuntime>(*app, pd, clock, &hid);
    sequence = std::make_unique<UpdateSequence>(*app, *runtime, pd, random, clock);
    recorder = std::make_unique<StopRecorder>(*sequence, *app);
    runtime->SetUpdateProcedure(*recorder);
  }

  // Start-up with the command line, where the update runs at once, or
  // start-up and the Program command.
  std::int32_t Run() {
    app->Start();
    if (!unattended_) app->form().IprogramClick();
    return app->ExitCode();
  }

  devsim::SimUsbDevice& Device(std::size_t i = 0) { return hid.Device(i); }
  bool FlashHoldsImage(std::size_t i = 0) {
    const auto flash = hid.Device(i).Model().Flash();
    return flash.size() >= image.payload.size() &&
           std::equal(image.payload.begin(), image.payload.end(), flash.begin());
  }
  bool ModuleHoldsImage(std::size_t i = 0) {
    const auto flash = hid.Device(i).Module()->Flash();
    return flash.size() >= moduleImage.payload.size() &&
           std::equal(moduleImage.payload.begin(), moduleImage.payload.end(), flash.begin());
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
  bool HasLine(const std::string& text) const {
    for (const std::string& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string LineStarting(const std::string& text) const {
    for (const std::string& l : Lines())
      if (l.rfind(text, 0) == 0) return l;
    return {};
  }
  std::string AllLines() const {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    return all;
  }

  ProductData pd = ProductData::Embedded();
  platform::VirtualClock clock;
  platform::ScriptedUiPort ui;
  platform::SeededRandom random{11};
  platform::FakeSerialBackend serial;
  platform::ResourceStore resources;
  devsim::DeviceAccessCodes codes;
  devsim::UsbSimData usbData;
  pack::DemoImage image;
  pack::DemoImage older;
  pack::DemoImage moduleImage;
  pack::DemoImage moduleOlder;
  devsim::SimHidBackend hid;
  std::unique_ptr<app::Application> app;
  std::unique_ptr<app::LinkRuntime> runtime;
  std::unique_ptr<UpdateSequence> sequence;
  std::unique_ptr<StopRecorder> recorder;

 private:
  bool unattended_ = true;
};

}  // namespace isp::update::usbtest
