// A whole program on the virtual clock for any device family: the
// application shell with the link runtime and the update sequence, its
// serial port wired to the simulated device, and an "executable" that
// carries one demo image of the family's kind. Each Run is a fresh start
// of the program (new shell, runtime and sequence) against the same device,
// so a second run sees what the first one left in the flash.
#pragma once

#include <cstdint>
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

// Starts the program of `stack` on `ui`. A run that has not ended within
// `limitMs` of virtual time is stopped (and `timedOut` set), so that a wait
// without end fails the test instead of hanging it.
inline std::int32_t StartWithin(testsupport::ProgramStack& stack, platform::ScriptedUiPort& ui,
                                const std::uint64_t& limitMs, bool& timedOut) {
  const std::uint64_t start = stack.clock.NowMs();
  timedOut = false;
  ui.OnProcessMessages([&stack, &limitMs, &timedOut, start] {
    if (!timedOut && stack.clock.NowMs() - start > limitMs) {
      timedOut = true;
      stack.app->form().IstopClick();
    }
  });
  stack.app->Start();
  return stack.app->ExitCode();
}

inline pack::DemoSpec PlainImage(std::uint32_t rawKind) {
  pack::DemoSpec s;
  s.kind = 0;
  s.rawKind = rawKind;
  return s;
}

class FamilyBench : public testsupport::ProgramStack {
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
    testsupport::WriteTestExecutable(
        exePath, {testsupport::FirmwareBlock(pd, setup.image.kind, image.payload)});
  }
  ~FamilyBench() { Close(); }

  // One start of the program with the setup's parameters (or `params`).
  std::int32_t Run(std::optional<std::vector<std::string>> params = std::nullopt) {
    Close();
    // A new program: a new user interface too (the last one was told to end).
    ui = std::make_unique<TypingUi>();
    ui->SetClock(&clock);
    if (beforeRun) beforeRun(*ui);
    MakeProgram(*ui, backend, exePath_, params.value_or(setup_.params));
    commandsBefore_ = model.Commands().size();
    return StartWithin(*this, *ui, timeLimitMs, timedOut);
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
  std::string Transcript() const { return AllLines(); }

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
  std::unique_ptr<TypingUi> ui;
  // Virtual time a run may take before the bench presses Stop.
  std::uint64_t timeLimitMs = 30 * 60 * 1000;
  bool timedOut = false;
  // Scripts the user interface of each run before it starts.
  std::function<void(TypingUi&)> beforeRun;
  devsim::SimSerialBackend backend{clock};
  devsim::DeviceAccessCodes codes;
  pack::DemoImage image;
  pack::DemoImage older;
  devsim::DeviceModel model;
  bench::BenchDevice device;

 private:
  std::string exePath_;
  std::size_t commandsBefore_ = 0;
};

}  // namespace isp::simproof
