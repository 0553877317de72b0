// A whole program on the virtual clock for any device family: the
// application shell with the link runtime and the update sequence, its
// serial port wired to the simulated device, and an "executable" that
// carries one demo image of the family's kind. Each Run is a fresh start
// of the program (new shell, runtime and sequence) against the same device,
// so a second run sees what the first one left in the flash.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../sequence/bench.hpp"

namespace isp::simproof {

namespace bench = update::bench;

struct FamilySetup {
  devsim::DeviceProfile profile;
  pack::DemoSpec image;  // device code and version are filled in
  std::vector<std::string> params{bench::kPort, "AUTO"};
};

// Where a plain image's firmware keeps the copy of its identification
// record that its boot loader answers "W" with, when the container's record
// lies behind the blocks that are written: the start of the second written
// block. nullopt when the written blocks hold the record itself.
inline std::optional<std::uint32_t> CodeRecordOffset(std::uint32_t rawKind) {
  const firmware::ImageLayout& l = firmware::LayoutOf(rawKind);
  const std::optional<std::uint32_t> at = firmware::RecordOffset(0, rawKind);
  if (!at || *at + firmware::kRecordSize <= std::size_t{l.endBlock} * firmware::kBlockSize)
    return std::nullopt;
  return (l.firstBlock + 1) * firmware::kBlockSize;
}

// Copies the container's record into the code at `to` and mends the check
// value the block's table entry holds.
inline void CopyRecordIntoCode(std::vector<std::uint8_t>& payload, std::uint32_t rawKind,
                               std::uint32_t to, const firmware::ReadbackParams& params) {
  const firmware::ImageLayout& l = firmware::LayoutOf(rawKind);
  const std::uint32_t from = *firmware::RecordOffset(0, rawKind);
  std::copy_n(payload.begin() + from, firmware::kRecordSize, payload.begin() + to);
  if (l.check != firmware::CheckSource::Table) return;
  const std::uint32_t block = to / firmware::kBlockSize;
  const std::uint32_t v = firmware::BlockCheckValue(
      params, firmware::ReadTarget(l, block).address,
      std::span(payload).subspan(std::size_t{block} * firmware::kBlockSize, firmware::kBlockSize));
  for (int k = 0; k < 4; ++k)
    payload[l.tableOffset + 4 * block + static_cast<std::uint32_t>(k)] =
        static_cast<std::uint8_t>(v >> (8 * k));
}

// The scripted user interface with a typist: `onInput` answers the input
// boxes that it knows (nullopt: the queued answer).
class TypingUi : public platform::ScriptedUiPort {
 public:
  std::optional<std::string> ShowInput(const platform::InputRequest& request) override {
    std::optional<std::string> queued = ScriptedUiPort::ShowInput(request);
    if (onInput)
      if (auto typed = onInput(request)) return *typed;
    return queued;
  }
  std::function<std::optional<std::optional<std::string>>(const platform::InputRequest&)> onInput;
};

inline pack::DemoSpec PlainImage(std::uint32_t rawKind) {
  pack::DemoSpec s;
  s.kind = 0;
  s.rawKind = rawKind;
  return s;
}

class FamilyBench {
 public:
  FamilyBench(const std::string& exePath, const FamilySetup& setup)
      : setup_(setup),
        codes(devsim::DeviceAccessCodes::Load(pd)),
        image(Make(setup, "1.20", 7)),
        older(Make(setup, "1.10", 8)),
        model(setup.profile, codes),
        device(model),
        exePath_(exePath) {
    model.LoadFlash(older.payload);
    backend.AddPort(bench::kPort, device);
    const firmware::ScramblerSeeds seeds{pd.firmware().keySeed, pd.firmware().sumSeed};
    const std::vector<std::uint8_t> block =
        firmware::BuildBlock(setup.image.kind, image.payload, seeds);
    std::ofstream out(exePath, std::ios::binary | std::ios::trunc);
    const std::string head(100, 'x');
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
  }

  // One start of the program with the setup's parameters (or `params`).
  std::int32_t Run(std::optional<std::vector<std::string>> params = std::nullopt) {
    recorder.reset();
    sequence.reset();
    runtime.reset();
    app.reset();
    // A new program: a new user interface too (the last one was told to end).
    ui = std::make_unique<TypingUi>();
    ui->SetClock(&clock);
    if (beforeRun) beforeRun(*ui);
    app::ApplicationEnvironment env;
    env.productData = &pd;
    env.ui = ui.get();
    env.clock = &clock;
    env.random = &random;
    env.serialBackend = &backend;
    env.resources = &resources;
    env.executablePath = exePath_;
    env.markerScanStart = 0;
    app = std::make_unique<app::Application>(env, params.value_or(setup_.params));
    runtime = std::make_unique<app::LinkRuntime>(*app, pd, clock);
    sequence = std::make_unique<update::UpdateSequence>(*app, *runtime, pd, random, clock);
    recorder = std::make_unique<bench::RecordingUpdate>(*sequence, *app);
    runtime->SetUpdateProcedure(*recorder);
    commandsBefore_ = model.Commands().size();
    // A run that has not ended within the virtual time limit is stopped, so
    // that a wait without end fails the test instead of hanging it.
    const std::uint64_t start = clock.NowMs();
    timedOut = false;
    ui->OnProcessMessages([this, start] {
      if (!timedOut && clock.NowMs() - start > timeLimitMs) {
        timedOut = true;
        app->form().IstopClick();
      }
    });
    app->Start();
    return app->ExitCode();
  }

  // The device's flash holds the image's payload in the blocks the kind
  // writes (the check-value table behind them stays in the image), on the
  // processor and at the address each block is written to.
  bool FlashHoldsImage() const {
    const firmware::ImageLayout& l = firmware::LayoutOf(setup_.profile.rawKind);
    for (std::uint32_t n = l.firstBlock; n < l.endBlock; ++n) {
      const std::size_t at = std::size_t{n} * firmware::kBlockSize;
      if (at + firmware::kBlockSize > image.payload.size()) break;
      const firmware::BlockTarget t = firmware::WriteTarget(l, n);
      const auto flash = t.route == 0 ? model.Flash() : model.SecondFlash();
      const std::size_t to = t.route == 0 ? at : t.address;
      if (flash.size() < to + firmware::kBlockSize ||
          !std::equal(
              image.payload.begin() + static_cast<std::ptrdiff_t>(at),
              image.payload.begin() + static_cast<std::ptrdiff_t>(at + firmware::kBlockSize),
              flash.begin() + static_cast<std::ptrdiff_t>(to)))
        return false;
    }
    return true;
  }
  // Commands of the last run whose first byte is `first`.
  int CommandsStarting(std::uint8_t first) const {
    int n = 0;
    const auto& all = model.Commands();
    for (std::size_t i = commandsBefore_; i < all.size(); ++i)
      n += !all[i].empty() && all[i][0] == first;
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
  std::string Transcript() const {
    std::string t;
    for (const std::string& l : Lines()) t += l + "\n";
    return t;
  }

 public:
  // Another build of the bench's firmware (for a device that holds it).
  pack::DemoImage Build(const std::string& version, std::uint32_t seed) {
    return Make(setup_, version, seed);
  }

 private:
  pack::DemoImage Make(const FamilySetup& setup, const std::string& version, std::uint32_t seed) {
    pack::DemoSpec s = setup.image;
    s.format = 3;
    s.record.deviceCode = setup.profile.deviceCode;
    s.record.version = version;
    s.record.date = "2025-05-20";
    s.record.description = "Family module ENGLISH";
    s.seed = seed;
    const firmware::ReadbackParams params = firmware::ReadbackParams::Load(pd);
    pack::DemoImage d = pack::BuildDemoImage(s, params);
    if (s.kind == 0 && setup.profile.recordOffset)
      CopyRecordIntoCode(d.payload, s.rawKind, *setup.profile.recordOffset, params);
    return d;
  }

  FamilySetup setup_;

 public:
  ProductData pd = ProductData::Embedded();
  platform::VirtualClock clock;
  std::unique_ptr<TypingUi> ui;
  // Virtual time a run may take before the bench presses Stop.
  std::uint64_t timeLimitMs = 30 * 60 * 1000;
  bool timedOut = false;
  // Scripts the user interface of each run before it starts.
  std::function<void(TypingUi&)> beforeRun;
  platform::SeededRandom random{11};
  devsim::SimSerialBackend backend{clock};
  devsim::DeviceAccessCodes codes;
  pack::DemoImage image;
  pack::DemoImage older;
  devsim::DeviceModel model;
  bench::BenchDevice device;
  platform::ResourceStore resources;
  std::unique_ptr<app::Application> app;
  std::unique_ptr<app::LinkRuntime> runtime;
  std::unique_ptr<update::UpdateSequence> sequence;
  std::unique_ptr<bench::RecordingUpdate> recorder;

 private:
  std::string exePath_;
  std::size_t commandsBefore_ = 0;
};

}  // namespace isp::simproof
