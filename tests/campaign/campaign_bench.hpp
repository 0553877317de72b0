// The whole program on the virtual clock against the device simulator, as
// tests/sequence/bench.hpp builds it, for any image the packer's demo
// builder makes: a plain image of a raw kind (STM32 tables, STM8 option
// bytes, the legacy kinds) or a multi-part image. The device holds an older
// image of the same form, an erased flash or the same image. Also: a panel
// of the CRC-32 family with one module per part of a multi-part image, and
// the device with two processors behind one boot loader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../sequence/bench.hpp"
#include "../simproof/panel_bench.hpp"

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

  // `line`, when given, makes the device end of the line: it receives the
  // bench's device and returns what the port talks to (a wrapper around it).
  FormBench(const std::string& exePath, const ImageForm& form, Flash flash, bool silent,
            const devsim::DeviceProfile& profile,
            const std::function<devsim::SimDevice&(devsim::SimDevice&)>& line = {})
      : codes(devsim::DeviceAccessCodes::Load(pd)),
        image(MakeFormImage(form, profile.deviceCode, "1.20", 7, pd)),
        older(MakeFormImage(form, profile.deviceCode, "1.10", 8, pd)),
        model(profile, codes),
        device(model) {
    if (flash == Flash::Older) model.LoadFlash(older.payload);
    if (flash == Flash::Same) model.LoadFlash(image.payload);
    device.silent = silent;
    backend.AddPort(update::bench::kPort, line ? line(device) : device);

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

// A device that falls silent: from the start (it hears nothing either),
// after it has taken some
// commands, or when its power goes at its n-th block write (that write
// taken, its answer and everything after it lost, nothing more heard). It
// wraps a simulated device that keeps no such faults itself; `commands`
// and `writes` count what the device has taken so far.
class SilencingDevice final : public devsim::SimDevice {
 public:
  SilencingDevice(devsim::SimDevice& inner, std::function<std::size_t()> commands,
                  std::function<std::size_t()> writes = {})
      : inner_(inner), commands_(std::move(commands)), writes_(std::move(writes)) {}

  devsim::SerialLineSettings LineSettings() const override { return inner_.LineSettings(); }
  std::optional<std::uint64_t> NextWakeUs() const override {
    return dead_ ? std::nullopt : inner_.NextWakeUs();
  }
  void OnWake(std::uint64_t atUs, devsim::DeviceTx& tx) override {
    Held held;
    inner_.OnWake(atUs, held);
    Pass(held, tx);
  }
  void OnByte(std::uint8_t b, std::uint64_t atUs, devsim::DeviceTx& tx) override {
    // Silent from the start: switched off, or never on the line at all.
    if (dead_ || silent) return;
    Held held;
    inner_.OnByte(b, atUs, held);
    if (powerLossAtWrite && writes_ && writes_() > *powerLossAtWrite) dead_ = true;
    Pass(held, tx);
  }

  bool silent = false;
  // The device answers this many commands, then nothing (0: never).
  std::optional<std::uint32_t> silentAfter;
  // The power goes during this write (0: the first).
  std::optional<std::uint32_t> powerLossAtWrite;

 private:
  // The device answers within OnByte: its answer is held until it is known
  // whether it still reaches the line.
  struct Held final : devsim::DeviceTx {
    void Send(std::span<const std::uint8_t> bytes, std::uint64_t atUs) override {
      sent.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), atUs);
    }
    std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> sent;
  };
  bool Quiet() const {
    return silent || dead_ || (silentAfter && (*silentAfter == 0 || commands_() > *silentAfter));
  }
  void Pass(const Held& held, devsim::DeviceTx& tx) const {
    if (Quiet()) return;
    for (const auto& [bytes, at] : held.sent) tx.Send(bytes, at);
  }

  devsim::SimDevice& inner_;
  std::function<std::size_t()> commands_;
  std::function<std::size_t()> writes_;
  bool dead_ = false;
};

// A panel of the CRC-32 family (166 with two modules, 168 with three), each
// module holding an older part or the image's own, the program started
// once; the user switches the panel on shortly after the start. The line
// reaches the panel through a SilencingDevice on its own port.
class MultiPartBench : public simproof::PanelBench {
 public:
  static constexpr const char* kPort = "/dev/ttySIM7";

  MultiPartBench(const std::string& exePath, const simproof::PanelSetup& setup, bool same)
      : simproof::PanelBench(exePath, setup),
        line(
            panel,
            [this] {
              std::size_t n = 0;
              for (std::size_t r = 0; r < panel.ModuleCount(); ++r) n += panel.Commands(r).size();
              return n;
            },
            [this] {
              std::size_t n = 0;
              for (std::size_t r = 0; r < panel.ModuleCount(); ++r)
                for (const ByteStr& c : panel.Commands(r)) n += !c.empty() && c[0] == '#';
              return n;
            }),
        switchOnAfterUs_(setup.switchOnAfterUs) {
    if (same)
      for (std::uint32_t p = 0; p < panel.ModuleCount(); ++p)
        panel.LoadFlash(p, PartData(image, p));
    backend.AddPort(kPort, line);
    ui = std::make_unique<simproof::TypingUi>();
    ui->SetClock(&clock);
    MakeProgram(*ui, backend, exePath, {kPort, "AUTO"});
  }
  ~MultiPartBench() { Close(); }

  std::int32_t Run() {
    panel.SwitchOn(backend.NowUs() + switchOnAfterUs_);
    app->Start();
    return app->ExitCode();
  }
  // Every module holds its part of the image, block for block.
  bool FlashHoldsImage() const {
    for (std::uint32_t p = 0; p < panel.ModuleCount(); ++p)
      if (!ModuleHoldsPart(p)) return false;
    return true;
  }
  std::size_t Commands() const {
    std::size_t n = 0;
    for (std::size_t r = 0; r < panel.ModuleCount(); ++r) n += panel.Commands(r).size();
    return n;
  }

  SilencingDevice line;

 private:
  std::uint64_t switchOnAfterUs_;
};

// The device with two processors behind one boot loader (241): boot code
// 241, the image of kind 0x143E44 split at block 1985, the encrypted entry
// with its key agreement; it copies the image itself after its restart and
// starts its boot loader again for the second pass. The program is started
// once, after the user has switched the device on.
class TwoProcessorBench : public simproof::FamilyBench {
 public:
  static constexpr std::uint32_t kRawKind = 0x143E44;

  static simproof::FamilySetup Setup(std::uint16_t device) {
    simproof::FamilySetup s{devsim::DeviceProfile{.deviceCode = device, .rawKind = kRawKind},
                            simproof::PlainImage(kRawKind)};
    s.profile.recordOffset = simproof::CodeRecordOffset(kRawKind);
    s.profile.selfProgramming = "rdy";
    s.profile.selfProgrammingUs = 6'000'000;
    s.profile.serviceSpeed = 115200;
    s.profile.bootLoaderAfterSelfProgramming = true;
    return s;
  }

  TwoProcessorBench(const std::string& exePath, std::uint16_t deviceCode,
                    update::bench::Bench::Flash flash, bool silent)
      : simproof::FamilyBench(exePath, Setup(deviceCode)) {
    if (flash == update::bench::Bench::Flash::Same) model.LoadFlash(image.payload);
    device.silent = silent;
    ui = std::make_unique<simproof::TypingUi>();
    ui->SetClock(&clock);
    MakeProgram(*ui, backend, exePath, {update::bench::kPort, "AUTO"});
  }
  ~TwoProcessorBench() { Close(); }

  std::int32_t Run() {
    model.PowerCycle();
    app->Start();
    return app->ExitCode();
  }
};

}  // namespace isp::campaign
