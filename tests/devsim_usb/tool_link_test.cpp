// The tool's USB link (link::UsbHid) against the simulated devices on one
// virtual clock: what the link writes the devices decode, what they answer
// the link hands out, and a device that restarts on the bus is selected
// again by its name.
#include <gtest/gtest.h>

#include <string>

#include "link/link_context.hpp"
#include "link/usb_hid.hpp"
#include "usb_host.hpp"

namespace isp::devsim::test {
namespace {

struct ToolLink {
  explicit ToolLink(std::uint16_t code) { ctx.deviceCode = code; }

  UsbBench bench;
  link::LinkContext ctx;
  link::UsbInputBuffer input;
  bool removed = false;
  link::UsbHid usb{ctx,
                   input,
                   bench.backend,
                   bench.clock,
                   bench.data.vendorId,
                   link::UsbHidHooks{.present = nullptr,
                                     .statusLine = nullptr,
                                     .removed = [this] { removed = true; },
                                     .changed = nullptr}};

  // The tool's waiting loop: 1 ms steps with the link's message processing.
  void Run(std::uint32_t ms) {
    for (std::uint32_t t = 0; t < ms; ++t) {
      bench.clock.Advance(1);
      usb.Poll();
    }
  }
  // What the link hands out after `ms`.
  std::string Answer(const ByteStr& payload, std::uint32_t ms) {
    input.count = 0;
    usb.SendTransfer(payload);
    Run(ms);
    std::string out;
    while (input.count > 0) {
      out.push_back(static_cast<char>(input.bytes[static_cast<std::size_t>(input.readIndex++)]));
      --input.count;
    }
    return out;
  }
};

TEST(SimHidToolLinkTest, AChunkedModuleIsEnteredThroughItsRestartAndAnswersInBootFrames) {
  ToolLink t(41);
  t.bench.Add(41, false);
  t.usb.CheckDevices();
  ASSERT_EQ(t.usb.ListedCount(), 1u);
  ASSERT_TRUE(t.usb.SelectListed(0));
  const std::string name = t.usb.SelectedHidName();

  t.usb.UsbBootFraming = true;
  EXPECT_EQ(t.Answer(ByteStr("Y"), 50), "") << "the running firmware does not answer";
  t.usb.UsbBootFraming = false;
  const auto boot = t.bench.data.BootCommandsFor(41).at(0);
  ByteStr cmd;
  cmd.Append(std::span(boot));
  EXPECT_EQ(t.Answer(cmd, 20).size(), 9u) << "the readiness text";

  t.usb.ReleaseSelection();
  t.usb.AwaitRearrival = true;
  t.Run(3000);
  ASSERT_TRUE(t.usb.DeviceSelected());
  EXPECT_FALSE(t.usb.AwaitRearrival);
  EXPECT_EQ(t.usb.SelectedHidName(), name);
  EXPECT_FALSE(t.removed);

  t.usb.UsbBootFraming = true;
  const std::string ident = t.Answer(ByteStr("Y"), 10);
  ASSERT_EQ(ident.size(), 8u);
  EXPECT_EQ(ident.substr(0, 5), "Y2.10");
  EXPECT_EQ(t.bench.backend.Device(0).Model().Commands().back(), ByteStr("Y"));
}

TEST(SimHidToolLinkTest, ASingleReportDeviceAnswersInThirtyTwoBytes) {
  ToolLink t(159);
  t.bench.Add(159, true);
  t.usb.CheckDevices();
  ASSERT_TRUE(t.usb.SelectListed(0));
  const std::string ident = t.Answer(ByteStr("Y"), 10);
  ASSERT_EQ(ident.size(), 32u);
  EXPECT_EQ(ident.substr(0, 5), "Y2.10");
  EXPECT_EQ(ident.find_first_not_of('\0', 8), std::string::npos);
}

TEST(SimHidToolLinkTest, UnpluggingTheSelectedDeviceTellsTheLink) {
  ToolLink t(105);
  SimUsbDevice& d = t.bench.Add(105, true);
  t.usb.CheckDevices();
  ASSERT_TRUE(t.usb.SelectListed(0));
  d.UnplugAt(t.bench.backend.NowUs() + 5'000);
  t.Run(10);
  EXPECT_TRUE(t.removed);
  EXPECT_FALSE(t.usb.DeviceSelected());
}

}  // namespace
}  // namespace isp::devsim::test
