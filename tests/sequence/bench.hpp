// A whole program on the virtual clock: the application shell with the
// link runtime and the update sequence, its serial port wired to the
// in-process device simulator, and an "executable" that carries one demo
// firmware image. The device is the simulator's boot-loader model, which
// identifies itself from the image its flash holds, wrapped by the faults
// the tests need.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../support/program_bench.hpp"
#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "common/product_data.hpp"
#include "demo.hpp"
#include "devsim/boot_loader.hpp"
#include "devsim/sim_serial.hpp"
#include "firmware/check_values.hpp"
#include "firmware/container.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/scripted_ui.hpp"
#include "update/update_sequence.hpp"

namespace isp::update::bench {

inline constexpr const char* kPort = "/dev/ttySIM0";
// A device whose family needs no entry dialogue: the update talks to its
// boot loader directly (raw kind 0x8004, escaped frames).
inline constexpr std::uint16_t kDevice = 139;
inline constexpr std::uint32_t kRawKind = 0x8004;

inline pack::DemoImage MakeImage(std::uint16_t device, const std::string& version,
                                 std::uint32_t seed, const ProductData& pd) {
  pack::DemoSpec spec;
  spec.kind = 0;
  spec.rawKind = kRawKind;
  spec.format = 3;
  spec.record.deviceCode = device;
  spec.record.version = version;
  spec.record.date = "2025-05-20";
  spec.record.description = "Bench module ENGLISH";
  spec.seed = seed;
  return pack::BuildDemoImage(spec, firmware::ReadbackParams::Load(pd));
}

// The boot-loader model and what the bench adds to it: a device that has
// gone silent (powered off, unplugged) and a boot loader that leaves its
// identification block ("W") unanswered. A device that reports when it has
// finished programming itself after a restart is the model's own profile;
// doneText sets it on the model. Every byte reaches the model, which
// answers everything else itself.
class BenchDevice : public devsim::SimDevice {
 public:
  explicit BenchDevice(devsim::DeviceModel& model) : model_(model) {}

  devsim::SerialLineSettings LineSettings() const override { return model_.LineSettings(); }
  std::optional<std::uint64_t> NextWakeUs() const override {
    if (silent) return std::nullopt;
    return model_.NextWakeUs();
  }
  void OnWake(std::uint64_t atUs, devsim::DeviceTx& tx) override {
    if (silent) return;
    model_.OnWake(atUs, tx);
  }

  void OnByte(std::uint8_t b, std::uint64_t atUs, devsim::DeviceTx& tx) override {
    if (silent) return;
    // The model reports the end of its self-programming itself: hand it
    // the text and delay set here before a byte can restart it.
    if (!doneText.empty()) model_.SetSelfProgramming(doneText, doneAfterUs);
    const std::size_t commands = model_.Commands().size();
    // The model answers within OnByte: hold its answer back until it is
    // known which command it answers.
    HeldTx held;
    model_.OnByte(b, atUs, held);
    const bool idBlock =
        model_.Commands().size() != commands && model_.Commands().back() == ByteStr("W");
    if (idBlock && !answersIdBlock) return;
    for (const auto& [bytes, at] : held.sent) tx.Send(bytes, at);
  }

  bool silent = false;
  // Whether the identification block is answered at all.
  bool answersIdBlock = true;
  // What the device sends once it has finished programming itself after a
  // restart, and when (empty: the model's profile decides).
  std::string doneText;
  std::uint32_t doneAfterUs = 3'000'000;

 private:
  struct HeldTx : devsim::DeviceTx {
    void Send(std::span<const std::uint8_t> bytes, std::uint64_t atUs) override {
      sent.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), atUs);
    }
    std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> sent;
  };

  devsim::DeviceModel& model_;
};

// The update procedure as the Program command runs it, with what the run
// left in the stop state.
using RecordingUpdate = testsupport::RecordingUpdate;

class Bench : public testsupport::ProgramStack {
 public:
  enum class Flash { Erased, Older, Same };

  static devsim::DeviceProfile Profile() {
    return devsim::DeviceProfile{.deviceCode = kDevice, .rawKind = kRawKind};
  }

  Bench(const std::string& exePath, Flash flash, bool silent = false,
        const devsim::DeviceProfile& profile = Profile())
      : codes(devsim::DeviceAccessCodes::Load(pd)),
        image(MakeImage(profile.deviceCode, "1.20", 7, pd)),
        older(MakeImage(profile.deviceCode, "1.10", 8, pd)),
        model(profile, codes),
        device(model) {
    if (flash == Flash::Older) model.LoadFlash(older.payload);
    if (flash == Flash::Same) model.LoadFlash(image.payload);
    // The device runs its firmware; the update brings it into its boot loader.
    device.silent = silent;
    backend.AddPort(kPort, device);

    testsupport::WriteTestExecutable(exePath, {testsupport::FirmwareBlock(pd, 0, image.payload)});
    ui.SetClock(&clock);
    MakeProgram(ui, backend, exePath, {kPort, "AUTO"});
  }
  ~Bench() { Close(); }

  // Start-up with the port and "AUTO": one unattended update.
  std::int32_t Run() {
    app->Start();
    return app->ExitCode();
  }

  bool FlashHoldsImage() const {
    const auto flash = model.Flash();
    return flash.size() >= image.payload.size() &&
           std::equal(image.payload.begin(), image.payload.end(), flash.begin());
  }
  // Commands of the boot loader's session whose first byte is `first`.
  int CommandsStarting(std::uint8_t first) const {
    int n = 0;
    for (const ByteStr& c : model.Commands()) n += !c.empty() && c[0] == first;
    return n;
  }
  platform::ScriptedUiPort ui;
  devsim::SimSerialBackend backend{clock};
  devsim::DeviceAccessCodes codes;
  pack::DemoImage image;
  pack::DemoImage older;
  devsim::DeviceModel model;
  BenchDevice device;
};

}  // namespace isp::update::bench
