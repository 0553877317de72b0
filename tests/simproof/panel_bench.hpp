// A whole program on the virtual clock against a simulated panel of the
// CRC-32 family: the panel's boot loader and the modules behind its relay
// each hold one part of a multi-part image. The "executable" carries one
// multi-part demo image whose parts keep a copy of their identification
// record in their code (where the modules' "W" answer reads it). Each Run is
// a fresh start of the program against the same panel, which the user
// switches on shortly after the program starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devsim/crc32_panel.hpp"
#include "family_bench.hpp"
#include "firmware/image_layout.hpp"

namespace isp::simproof {

struct PanelSetup {
  std::uint16_t deviceCode = 166;
  std::uint32_t parts = 2;
  std::uint32_t partBytes = 24576;  // two erase sectors, the second one partly used
  devsim::PanelModuleProfile module{};
  // When the user switches the panel on, after the program starts.
  std::uint64_t switchOnAfterUs = 1'500'000;
};

class PanelBench : public testsupport::ProgramStack {
 public:
  PanelBench(const std::string& exePath, const PanelSetup& setup)
      : setup_(setup),
        codes(devsim::DeviceAccessCodes::Load(pd)),
        image(Make("1.20", 7)),
        older(Make("1.10", 8)),
        panel(Profile(setup), codes),
        exePath_(exePath) {
    for (std::uint32_t p = 0; p < setup.parts; ++p) panel.LoadFlash(p, PartData(older, p));
    backend.AddPort(bench::kPort, panel);
    testsupport::WriteTestExecutable(exePath, {testsupport::FirmwareBlock(pd, 2, image.payload)});
  }
  ~PanelBench() { Close(); }

  std::int32_t Run() {
    Close();
    ui = std::make_unique<TypingUi>();
    ui->SetClock(&clock);
    MakeProgram(*ui, backend, exePath_, {bench::kPort, "AUTO"});
    for (std::size_t r = 0; r < panel.ModuleCount(); ++r)
      commandsBefore_[r] = panel.Commands(r).size();
    resetsBefore_ = panel.Resets();
    panel.SwitchOn(backend.NowUs() + setup_.switchOnAfterUs);
    return StartWithin(*this, *ui, timeLimitMs, timedOut);
  }

  // The part's blocks as the image carries them.
  static std::vector<std::uint8_t> PartData(const pack::DemoImage& d, std::uint32_t part) {
    const auto h = firmware::ReadPartHeader(d.payload, part);
    if (!h) return {};
    const auto from = d.payload.begin() + static_cast<std::ptrdiff_t>(h->dataOffset);
    return {from,
            from + static_cast<std::ptrdiff_t>(std::size_t{h->endBlock} * firmware::kBlockSize)};
  }
  bool ModuleHoldsPart(std::uint32_t part) const {
    const std::vector<std::uint8_t> want = PartData(image, part);
    const auto flash = panel.Flash(part);
    return !want.empty() && flash.size() == want.size() &&
           std::equal(want.begin(), want.end(), flash.begin());
  }
  // The commands a processor took in the last run.
  std::vector<ByteStr> CommandsOfRun(std::size_t route) const {
    const auto& all = panel.Commands(route);
    return {all.begin() + static_cast<std::ptrdiff_t>(commandsBefore_[route]), all.end()};
  }
  int CommandsStarting(std::size_t route, std::uint8_t first) const {
    int n = 0;
    for (const ByteStr& c : CommandsOfRun(route)) n += !c.empty() && c[0] == first;
    return n;
  }
  unsigned ResetsOfRun() const { return panel.Resets() - resetsBefore_; }

  std::string Transcript() const {
    std::string t = "version line: " + app->form().Lver.text + "\n";
    for (const auto& m : ui->messages()) t += "box: " + m.text + "\n";
    for (const std::string& l : Lines()) t += l + "\n";
    return t;
  }

 private:
  static devsim::Crc32PanelProfile Profile(const PanelSetup& s) {
    devsim::Crc32PanelProfile p;
    p.modules.assign(s.parts, s.module);
    for (devsim::PanelModuleProfile& m : p.modules) {
      m.flashBytes = s.partBytes;
      m.code = s.deviceCode;
    }
    return p;
  }

  // A multi-part demo image whose parts carry their identification record
  // in their code too, at the modules' record offset; each header's
  // whole-part value then covers the code with the record in it.
  pack::DemoImage Make(const std::string& version, std::uint32_t seed) {
    pack::DemoSpec s;
    s.kind = 2;
    s.codeLength = setup_.partBytes;
    s.parts = setup_.parts;
    s.format = 3;
    s.record.deviceCode = setup_.deviceCode;
    s.record.version = version;
    s.record.date = "2025-05-20";
    s.record.description = "Panel module ENGLISH";
    s.seed = seed;
    const firmware::ReadbackParams params = firmware::ReadbackParams::Load(pd);
    pack::DemoImage d = pack::BuildDemoImage(s, params);
    for (std::uint32_t p = 0; p < setup_.parts; ++p) {
      firmware::PartHeader h = *firmware::ReadPartHeader(d.payload, p);
      const std::size_t record =
          std::size_t{p} * firmware::kPartHeaderSize + firmware::kPartRecordOffset;
      std::copy_n(d.payload.begin() + static_cast<std::ptrdiff_t>(record), firmware::kRecordSize,
                  d.payload.begin() +
                      static_cast<std::ptrdiff_t>(h.dataOffset + setup_.module.recordOffset));
      firmware::ImageCheck check(params);
      for (std::uint32_t i = 0; i < h.endBlock; ++i)
        check.Add(i * firmware::kBlockSize,
                  std::span(d.payload).subspan(h.dataOffset + std::size_t{i} * firmware::kBlockSize,
                                               firmware::kBlockSize));
      h.imageCheck = check.value();
      firmware::WritePartHeader(d.payload, p, h);
    }
    return d;
  }

  PanelSetup setup_;

 public:
  std::unique_ptr<TypingUi> ui;
  std::uint64_t timeLimitMs = 30 * 60 * 1000;
  bool timedOut = false;
  devsim::SimSerialBackend backend{clock};
  devsim::DeviceAccessCodes codes;
  pack::DemoImage image;
  pack::DemoImage older;
  devsim::Crc32Panel panel;

 private:
  std::string exePath_;
  std::size_t commandsBefore_[3] = {0, 0, 0};
  unsigned resetsBefore_ = 0;
};

}  // namespace isp::simproof
