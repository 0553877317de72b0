// A whole program on the virtual clock with simulated USB devices: the
// application shell, the link runtime on the simulator's HID backend (the
// tool's own USB HID link on top), the update sequence, and an
// "executable" that carries one firmware image for the device code. The
// devices are the simulator's boot-loader model behind the maker's USB
// reports; they leave the bus and come back when they restart.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/program_bench.hpp"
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

class SimUsbBench : public testsupport::ProgramStack {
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

    std::vector<std::vector<std::uint8_t>> blocks;
    for (const pack::DemoImage* carried : {&image, &moduleImage})
      if (!carried->payload.empty())
        blocks.push_back(testsupport::FirmwareBlock(pd, 0, carried->payload));
    testsupport::WriteTestExecutable(exePath, blocks);

    ui.SetClock(&clock);
    // A port and "AUTO": one unattended update (the port is not used over
    // USB); otherwise the user presses Program.
    MakeProgram(ui, serial, exePath,
                unattended ? std::vector<std::string>{"1", "AUTO"} : std::vector<std::string>{},
                &hid);
    unattended_ = unattended;
  }
  ~SimUsbBench() { Close(); }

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

  platform::ScriptedUiPort ui;
  platform::FakeSerialBackend serial;
  devsim::DeviceAccessCodes codes;
  devsim::UsbSimData usbData;
  pack::DemoImage image;
  pack::DemoImage older;
  pack::DemoImage moduleImage;
  pack::DemoImage moduleOlder;
  devsim::SimHidBackend hid;

 private:
  bool unattended_ = true;
};

}  // namespace isp::update::usbtest
