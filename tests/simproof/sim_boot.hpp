// The tool's boot-loader commands (isp_proto::BootLoader over the real
// command exchange, frame layer, scrambler and serial port component)
// talking to the device simulator's boot loader over the in-process serial
// line, everything on one virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "../support/link_stack.hpp"
#include "common/product_data.hpp"
#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "demo.hpp"
#include "devsim/boot_loader.hpp"
#include "devsim/sim_serial.hpp"
#include "firmware/check_values.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/tvtrs_link.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/resources.hpp"
#include "platform/scripted_ui.hpp"

namespace isp::simproof {

inline constexpr const char* kPort = "ttySIM0";

// A demo firmware payload of a plain raw kind with its check values (the
// per-block table of the table kinds) and a valid identification record.
inline std::vector<std::uint8_t> DemoPayload(std::uint32_t rawKind, std::uint16_t device,
                                             std::uint32_t seed, const ProductData& pd) {
  pack::DemoSpec demo;
  demo.kind = 0;
  demo.rawKind = rawKind;
  demo.format = 3;
  demo.record.deviceCode = device;
  demo.record.version = "1.20";
  demo.record.date = "2025-05-20";
  demo.record.description = "Proof module ENGLISH";
  demo.seed = seed;
  return pack::BuildDemoImage(demo, firmware::ReadbackParams::Load(pd)).payload;
}

// What the link is made from: the simulated line with the device on it.
struct SimBootGround {
  explicit SimBootGround(const devsim::DeviceProfile& profile)
      : devCodes(devsim::DeviceAccessCodes::Load(pd)), model(profile, devCodes) {}

  ProductData pd = ProductData::Embedded();
  devsim::DeviceAccessCodes devCodes;
  isp_proto::BootLoaderCodes codes = isp_proto::BootLoaderCodes::Load(pd);

  platform::VirtualClock clock;
  platform::ScriptedUiPort ui;
  devsim::SimSerialBackend backend{clock};
  devsim::DeviceModel model;
};

class SimBoot : public SimBootGround, public testsupport::LinkStack {
 public:
  explicit SimBoot(const devsim::DeviceProfile& profile)
      : SimBootGround(profile), testsupport::LinkStack(backend, clock, ui, codes.scrambleAddend) {
    backend.AddPort(kPort, model);
    ui.SetClock(&clock);
    rs.SetSelectedPort(kPort);
    EXPECT_TRUE(rs.RSinit(1, 'N'));
    ctx.deviceCode = profile.deviceCode;
    ctx.serialChosen = 1;
    images.DeviceCode = profile.deviceCode;
    ui.OnProcessMessages([this] {
      if (onMessages) onMessages();
    });
    model.EnterBootLoader(backend.NowUs());
  }

  // Loads a kind-0 payload of the device's raw kind as the working image.
  void LoadImage(std::span<const std::uint8_t> payload) {
    std::uint8_t* p = images.WorkImage.Reserve(payload.size());
    std::copy(payload.begin(), payload.end(), p);
    images.ImageLength = static_cast<std::int32_t>(model.Profile().rawKind);
    images.ImageKind = 0;
    images.RawKind = model.Profile().rawKind;
  }

  // Commands the simulated boot loader took whose first byte is `first`.
  std::vector<ByteStr> CommandsStarting(std::uint8_t first) const {
    std::vector<ByteStr> out;
    for (const ByteStr& c : model.Commands())
      if (!c.empty() && c[0] == first) out.push_back(c);
    return out;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (int i = 1; i <= status.Cursor(); ++i) {
      std::string l(status.Line(i));
      while (!l.empty() && l.back() == ' ') l.pop_back();
      out.push_back(l);
    }
    return out;
  }
  int LinesStarting(const std::string& text) const {
    int n = 0;
    for (const std::string& l : Lines()) n += l.rfind(text, 0) == 0;
    return n;
  }
  // The identification as the update reads it: ModuleVersion and the
  // device code from three identical answers.
  bool Identify() {
    isp_proto::IdentAnswer a;
    if (!boot.IspReadyQuery(a, 0, 0, 0)) return false;
    boot.ModuleVersion = a.VersionDigits();
    boot.BootDeviceCode = a.code;
    return true;
  }
  // The faults of a plan in the device.
  void SetFaults(const devsim::FaultPlan& plan) { model.SetFaults(plan); }

  testsupport::NullFirmwareView view;
  platform::ResourceStore resources;
  firmware::FirmwareImages images{pd, ui, view, resources, firmware::FirmwareConfig{}};
  components::TVTStatus status;
  isp_proto::BootLoader boot{isp_proto::BootLinks{ex, scrambler, ctx, usb}, images, status, ui,
                             codes};
  std::function<void()> onMessages;
};

}  // namespace isp::simproof
