// The whole program on the virtual clock against the device simulator, as
// tests/sequence/bench.hpp builds it, for any image the packer's demo
// builder makes: a plain image of a raw kind (STM32 tables, STM8 option
// bytes, the legacy kinds) or a multi-part image. The device holds an older
// image of the same form, an erased flash or the same image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../sequence/bench.hpp"

namespace isp::campaign {

// What is packed into the executable: the image's kind and its size.
struct ImageForm {
  int kind = 0;                   // 0 (plain), 1 (trailing length), 2 (multi-part)
  std::uint32_t rawKind = 0;      // kind 0: the block length L
  std::uint32_t codeLength = 0;   // kinds 1 and 2: code bytes (per part)
  std::uint32_t parts = 2;        // kind 2
  std::uint32_t flashLength = 0;  // kinds 1 and 2: the raw kind that sizes the device's flash
};

inline pack::DemoImage MakeFormImage(const ImageForm& form, std::uint16_t device,
                                     const std::string& version, std::uint32_t seed,
                                     const ProductData& pd) {
  pack::DemoSpec spec;
  spec.kind = form.kind;
  spec.rawKind = form.rawKind;
  spec.codeLength = form.codeLength;
  spec.parts = form.parts;
  spec.format = 3;
  spec.record.deviceCode = device;
  spec.record.version = version;
  spec.record.date = "2025-05-20";
  spec.record.description = "Bench module ENGLISH";
  spec.seed = seed;
  return pack::BuildDemoImage(spec, firmware::ReadbackParams::Load(pd));
}

class FormBench : public testsupport::ProgramStack {
 public:
  using Flash = update::bench::Bench::Flash;

  FormBench(const std::string& exePath, const ImageForm& form, Flash flash, bool silent,
            const devsim::DeviceProfile& profile)
      : codes(devsim::DeviceAccessCodes::Load(pd)),
        image(MakeFormImage(form, profile.deviceCode, "1.20", 7, pd)),
        older(MakeFormImage(form, profile.deviceCode, "1.10", 8, pd)),
        model(profile, codes),
        device(model) {
    if (flash == Flash::Older) model.LoadFlash(older.payload);
    if (flash == Flash::Same) model.LoadFlash(image.payload);
    device.silent = silent;
    backend.AddPort(update::bench::kPort, device);

    testsupport::WriteTestExecutable(exePath,
                                     {testsupport::FirmwareBlock(pd, form.kind, image.payload)});

    ui.SetClock(&clock);
    MakeProgram(ui, backend, exePath, {update::bench::kPort, "AUTO"});
  }
  ~FormBench() { Close(); }

  std::int32_t Run() {
    app->Start();
    return app->ExitCode();
  }

  platform::ScriptedUiPort ui;
  devsim::SimSerialBackend backend{clock};
  devsim::DeviceAccessCodes codes;
  pack::DemoImage image;
  pack::DemoImage older;
  devsim::DeviceModel model;
  update::bench::BenchDevice device;
};

}  // namespace isp::campaign
