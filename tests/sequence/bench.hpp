// A whole program on the virtual clock: the application shell with the
// link runtime and the update sequence, its serial port wired to the
// in-process device simulator, and an "executable" that carries one demo
// firmware image. The device is a boot-loader model wrapped by the two
// answers its running firmware and its identification give in this bench:
// the readiness text the entry asks for, and the 64-byte identification
// block ("W") read from the record of the image it holds.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "common/product_data.hpp"
#include "demo.hpp"
#include "devsim/boot_loader.hpp"
#include "devsim/escaped_link.hpp"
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
// Identification blocks start their 8-bit sum at this value.
inline constexpr std::uint8_t kIdBlockSumStart = 13;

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

// The boot-loader model and what the bench adds to it: the 64-byte
// identification block ("W"), read from the record of the image the flash
// holds, and a device that has gone silent (powered off, unplugged). Every
// byte reaches the model; a second receiver follows the same frames (and
// the same session key) to see "W".
class BenchDevice : public devsim::SimDevice {
 public:
  BenchDevice(devsim::DeviceModel& model, const devsim::DeviceAccessCodes& codes,
              std::size_t recordOffset)
      : model_(model),
        scrambleAddend_(codes.scrambleAddend),
        mirror_(codes.scrambleAddend),
        recordOffset_(recordOffset) {}

  devsim::SerialLineSettings LineSettings() const override { return model_.LineSettings(); }
  std::optional<std::uint64_t> NextWakeUs() const override {
    if (silent) return std::nullopt;
    std::optional<std::uint64_t> t = model_.NextWakeUs();
    if (doneAtUs_ && (!t || *doneAtUs_ < *t)) t = doneAtUs_;
    return t;
  }
  void OnWake(std::uint64_t atUs, devsim::DeviceTx& tx) override {
    if (silent) return;
    if (doneAtUs_ && *doneAtUs_ <= atUs) {
      doneAtUs_.reset();
      tx.Send(std::span(reinterpret_cast<const std::uint8_t*>(doneText.data()), doneText.size()),
              atUs);
      return;
    }
    model_.OnWake(atUs, tx);
  }

  void OnByte(std::uint8_t b, std::uint64_t atUs, devsim::DeviceTx& tx) override {
    if (silent) return;
    const bool wasBootLoader = model_.CurrentState() == devsim::DeviceModel::State::BootLoader;
    const unsigned restarts = model_.Restarts();
    model_.OnByte(b, atUs, tx);
    // A device that copies the image into its flash itself says so when done.
    if (model_.Restarts() != restarts && !doneText.empty()) doneAtUs_ = atUs + doneAfterUs;
    if (!wasBootLoader) {
      // The boot loader starts with a fresh link.
      mirror_ = devsim::EscapedReceiver(scrambleAddend_);
      return;
    }
    if (mirror_.Feed(b) != devsim::EscapedReceiver::Event::Frame) return;
    const ByteStr& p = mirror_.Payload();
    if (p.size() == 5 && p[0] == 0xC4) {
      mirror_.Scrambler().SetState(p[1] | (std::uint32_t{p[2]} << 8) | (std::uint32_t{p[3]} << 16) |
                                   (std::uint32_t{p[4]} << 24));
      mirror_.Scrambler().SetOn(true);
    } else if (p.size() == 1 && p[0] == 'W' && answersIdBlock) {
      const auto flash = model_.Flash().subspan(recordOffset_, 64);
      std::vector<std::uint8_t> block(flash.begin(), flash.end());
      std::uint8_t sum = kIdBlockSumStart;
      for (std::uint8_t x : block) sum = static_cast<std::uint8_t>(sum + x);
      block.push_back(sum);
      tx.Send(block, atUs + model_.Profile().answerUs);
    }
  }

  bool silent = false;
  // Whether the identification block is answered at all.
  bool answersIdBlock = true;
  // What the device sends once it has finished programming itself after a
  // restart (empty: nothing), and when.
  std::string doneText;
  std::uint64_t doneAfterUs = 3'000'000;

 private:
  std::optional<std::uint64_t> doneAtUs_;
  devsim::DeviceModel& model_;
  std::uint32_t scrambleAddend_;
  devsim::EscapedReceiver mirror_;
  std::size_t recordOffset_;
};

// The update procedure as the Program command runs it, with what the run
// left in the stop state before the window is enabled again (which clears it).
class RecordingUpdate : public app::UpdateProcedure {
 public:
  RecordingUpdate(app::UpdateProcedure& inner, app::Application& app) : inner_(inner), app_(app) {}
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

class Bench {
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
        device(model, codes, image.recordOffset) {
    if (flash == Flash::Older) model.LoadFlash(older.payload);
    if (flash == Flash::Same) model.LoadFlash(image.payload);
    // The device runs its firmware; the update brings it into its boot loader.
    device.silent = silent;
    backend.AddPort(kPort, device);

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
    env.serialBackend = &backend;
    env.resources = &resources;
    env.executablePath = exePath;
    env.markerScanStart = 0;
    app = std::make_unique<app::Application>(env, std::vector<std::string>{kPort, "AUTO"});
    runtime = std::make_unique<app::LinkRuntime>(*app, pd, clock);
    sequence = std::make_unique<UpdateSequence>(*app, *runtime, pd, random, clock);
    recorder = std::make_unique<RecordingUpdate>(*sequence, *app);
    runtime->SetUpdateProcedure(*recorder);
  }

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

  ProductData pd = ProductData::Embedded();
  platform::VirtualClock clock;
  platform::ScriptedUiPort ui;
  platform::SeededRandom random{11};
  devsim::SimSerialBackend backend{clock};
  devsim::DeviceAccessCodes codes;
  pack::DemoImage image;
  pack::DemoImage older;
  devsim::DeviceModel model;
  BenchDevice device;
  platform::ResourceStore resources;
  std::unique_ptr<app::Application> app;
  std::unique_ptr<app::LinkRuntime> runtime;
  std::unique_ptr<UpdateSequence> sequence;
  std::unique_ptr<RecordingUpdate> recorder;
};

}  // namespace isp::update::bench
