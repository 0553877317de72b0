// The expander update of the campaign: the whole unattended program on the
// virtual clock against a simulated panel with bus expanders behind it
// (devsim::ExpanderPanel), with one expander that can fail during the
// update. The check list is answered with the expanders the tool offers
// (and, when the target says so, those already up to date as well).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/expander_image.hpp"
#include "../support/program_bench.hpp"
#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "campaign_bench.hpp"
#include "common/product_data.hpp"
#include "demo.hpp"
#include "devsim/answer_frames.hpp"
#include "devsim/expander_bus.hpp"
#include "devsim/framed_link.hpp"
#include "devsim/sim_serial.hpp"
#include "firmware/check_values.hpp"
#include "firmware/container.hpp"
#include "firmware/identify.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/scripted_ui.hpp"
#include "update/update_sequence.hpp"

namespace isp::campaign {

// One expander of a target's bus, and whether it holds the set's image
// already (otherwise an older one).
struct PlacedExpander {
  std::uint16_t address = 0;
  std::uint16_t code = 0;
  bool same = false;
};

// A panel family and the bus behind it.
struct ExpanderTarget {
  const char* name;
  link::FrameKind kind;
  std::array<std::uint16_t, 2> set;  // the codes of the set's images (0: none)
  std::array<PlacedExpander, 3> bus;
  bool chooseAll;  // the user also checks the expanders that are up to date
};

// 159 writes all of its expanders at once over the bus; 195 and 196 are
// written one expander per run, block by block; the expander at 20 holds
// the set's image and is only compared.
inline constexpr std::array<ExpanderTarget, 2> kExpanderTargets{{
    {"exp 159 bus-wide",
     link::FrameKind::ByteSum,
     {159, 0},
     {{{5, 159, false}, {17, 159, false}, {40, 159, false}}},
     false},
    {"exp 195/196 one by one",
     link::FrameKind::Addressed,
     {195, 196},
     {{{3, 195, false}, {20, 195, true}, {700, 196, false}}},
     true},
}};

// How the failing expander fails.
enum class ExpanderFailure : std::uint8_t {
  None,
  // Its answers stop reaching the panel from its n-th addressed command
  // on (it still hears the bus).
  Silent,
  // Its power goes during its n-th block write (addressed or bus-wide):
  // that block is half programmed, nothing reaches its flash afterwards
  // and it never answers again.
  PowerLoss,
};

// The panel as the line sees it, with one failing expander. The wrapper
// decodes the tool's frames as the panel does (the same receiver, the same
// reset of a frame cut by a quiet line), so it knows which command the
// panel's answers belong to, and drops what the failed expander would have
// said. Its flash after a power loss is kept here: the panel's copy goes on
// taking the bus-wide writes that a dead expander would not.
class FailingExpanderPanel final : public devsim::SimDevice {
 public:
  FailingExpanderPanel(devsim::ExpanderPanel& panel, link::FrameKind kind, std::uint16_t address,
                       ExpanderFailure failure, unsigned at)
      : panel_(panel),
        kind_(kind),
        address_(address),
        failure_(failure),
        at_(at),
        receiver_(kind) {}

  devsim::SerialLineSettings LineSettings() const override { return panel_.LineSettings(); }

  void OnByte(std::uint8_t b, std::uint64_t atUs, devsim::DeviceTx& tx) override {
    if (lastByteUs_ && atUs - *lastByteUs_ > 20000) receiver_.Reset();
    lastByteUs_ = atUs;
    bool toFailing = false;
    std::optional<std::vector<std::uint8_t>> before;
    if (receiver_.Feed(b) == devsim::FramedReceiver::Event::Frame) {
      ++frames_;
      const devsim::FramedCommand& c = receiver_.Command();
      const bool broadcast = Broadcast(c);
      toFailing = !broadcast && c.address == address_;
      const bool write = !c.payload.empty() && c.payload[0] == 0x83 && (toFailing || broadcast);
      if (!failed_ && failure_ == ExpanderFailure::Silent && toFailing && commands_++ >= at_)
        failed_ = true;
      if (!failed_ && failure_ == ExpanderFailure::PowerLoss && write && writes_++ >= at_) {
        failed_ = true;
        before = PanelFlash();
      }
    }
    Filter filter{*this, tx, toFailing};
    panel_.OnByte(b, atUs, filter);
    if (before) {
      // The block this write carried: its first half programmed, the rest
      // as it was; nothing more reaches this flash.
      std::vector<std::uint8_t> now = PanelFlash();
      frozen_ = *before;
      for (std::size_t i = 0; i < now.size() && i < frozen_->size(); ++i) {
        if (now[i] == (*frozen_)[i]) continue;
        const std::size_t start = i - i % firmware::kBlockSize;
        for (std::size_t k = i; k < start + firmware::kBlockSize / 2 && k < now.size(); ++k)
          (*frozen_)[k] = now[k];
        break;
      }
    }
  }

  // The flash the failing expander ends with (the panel's copy unless its
  // power went).
  std::vector<std::uint8_t> FlashOf(std::uint16_t address) const {
    if (address == address_ && frozen_) return *frozen_;
    const devsim::SimExpander* e = panel_.At(address);
    return e ? e->flash : std::vector<std::uint8_t>{};
  }
  bool Failed() const { return failed_; }
  // The tool's frames the panel has received (to any address).
  std::size_t Frames() const { return frames_; }

 private:
  class Filter final : public devsim::DeviceTx {
   public:
    Filter(FailingExpanderPanel& owner, devsim::DeviceTx& tx, bool toFailing)
        : owner_(owner), tx_(tx), toFailing_(toFailing) {}
    void Send(std::span<const std::uint8_t> bytes, std::uint64_t atUs) override {
      if (owner_.failed_ && (toFailing_ || owner_.IsSearchAnswer(bytes))) return;
      tx_.Send(bytes, atUs);
    }

   private:
    FailingExpanderPanel& owner_;
    devsim::DeviceTx& tx_;
    bool toFailing_;
  };

  // The panel's rule for frames that reach every expander.
  bool Broadcast(const devsim::FramedCommand& c) const {
    switch (kind_) {
      case link::FrameKind::Addressed:
        return c.address >= 1024;
      case link::FrameKind::ByteSum:
        return c.address == 0;
      case link::FrameKind::STagged:
        return !c.rawBody && c.marker == 0xFF && c.address != 127;
      default:
        return false;
    }
  }
  // The failing expander's acknowledgement of a search probe.
  bool IsSearchAnswer(std::span<const std::uint8_t> bytes) const {
    const std::vector<std::uint8_t> ack{'+'};
    std::vector<std::uint8_t> mine;
    switch (kind_) {
      case link::FrameKind::Addressed:
        mine = devsim::AddressedAnswer(address_, ack);
        break;
      case link::FrameKind::ByteSum:
        mine = devsim::ByteSumAnswer(static_cast<std::uint8_t>(address_ == 0xFF ? 0xFE : address_),
                                     ack);
        break;
      case link::FrameKind::STagged:
        mine =
            devsim::STaggedAnswer(static_cast<std::uint8_t>(address_ & 0x7F), devsim::STaggedAck());
        break;
      default:
        return false;
    }
    return std::equal(bytes.begin(), bytes.end(), mine.begin(), mine.end());
  }
  std::vector<std::uint8_t> PanelFlash() const {
    const devsim::SimExpander* e = panel_.At(address_);
    return e ? e->flash : std::vector<std::uint8_t>{};
  }

  devsim::ExpanderPanel& panel_;
  link::FrameKind kind_;
  std::uint16_t address_;
  ExpanderFailure failure_;
  unsigned at_;
  devsim::FramedReceiver receiver_;
  std::optional<std::uint64_t> lastByteUs_;
  bool failed_ = false;
  unsigned commands_ = 0;
  unsigned writes_ = 0;
  std::size_t frames_ = 0;
  std::optional<std::vector<std::uint8_t>> frozen_;
};

using testsupport::kExpanderCodeBytes;
using testsupport::MakeExpanderImage;

class ExpanderBench : public testsupport::ProgramStack {
 public:
  static constexpr const char* kPort = "/dev/ttySIM0";

  ExpanderBench(const std::string& exePath, const ExpanderTarget& target, std::uint16_t victim,
                ExpanderFailure failure, unsigned at)
      : testsupport::ProgramStack(5), codes_(devsim::DeviceAccessCodes::Load(pd)) {
    for (std::uint16_t code : target.set)
      if (code != 0) images_.emplace_back(code, MakeExpanderImage(code, "1.20", code, pd));
    std::vector<devsim::SimExpander> expanders;
    for (const PlacedExpander& p : target.bus) {
      devsim::SimExpander e;
      e.address = p.address;
      e.deviceCode = p.code;
      e.flash = p.same ? Image(p.code) : MakeExpanderImage(p.code, "1.10", 100 + p.code, pd);
      expanders.push_back(std::move(e));
    }
    panel = std::make_unique<devsim::ExpanderPanel>(target.kind, codes_, std::move(expanders));
    panel->expanderSignature = isp_proto::BootLoaderCodes::Load(pd).expanderSignature;
    line = std::make_unique<FailingExpanderPanel>(*panel, target.kind, victim, failure, at);
    quiet = std::make_unique<SilencingDevice>(*line, [this] { return line->Frames(); });
    backend.AddPort(kPort, *quiet);

    std::vector<std::vector<std::uint8_t>> blocks;
    for (const auto& [code, payload] : images_)
      blocks.push_back(testsupport::FirmwareBlock(pd, 1, payload));
    testsupport::WriteTestExecutable(exePath, blocks);

    ui.SetClock(&clock);
    MakeProgram(ui, backend, exePath, {kPort, "AUTO"});

    const bool all = target.chooseAll;
    ui.QueueDialog([all](platform::Dialog& d) {
      auto& list = dynamic_cast<app::TISP_EXP&>(d);
      if (all) list.BallClick();
      list.BokClick();
    });
  }

  ~ExpanderBench() { Close(); }

  std::int32_t Run() {
    app->Start();
    return app->ExitCode();
  }

  // The set's image of a device code (empty when the set has none).
  std::vector<std::uint8_t> Image(std::uint16_t code) const {
    for (const auto& [c, payload] : images_)
      if (c == code) return payload;
    return {};
  }
  // Whether the expander's code blocks hold the code of the set's image of
  // its type (only the code blocks are erased and written).
  bool HoldsImage(const PlacedExpander& p) const {
    const std::vector<std::uint8_t> image = Image(p.code);
    const std::vector<std::uint8_t> flash = line->FlashOf(p.address);
    const std::size_t tail = 4 + firmware::kRecordSize;
    if (image.size() < tail || flash.size() != image.size()) return false;
    return std::equal(image.begin(), image.end() - static_cast<std::ptrdiff_t>(tail),
                      flash.begin());
  }
  isp_proto::ExpanderBus& bus() { return sequence->expanderBus(); }

  platform::ScriptedUiPort ui;
  devsim::SimSerialBackend backend{clock};
  std::unique_ptr<devsim::ExpanderPanel> panel;
  std::unique_ptr<FailingExpanderPanel> line;
  // The panel itself falling silent.
  std::unique_ptr<SilencingDevice> quiet;

 private:
  devsim::DeviceAccessCodes codes_;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> images_;
};

}  // namespace isp::campaign
