/*
 * Checks how the simulator's command line is parsed for USB mode, comparing either the resulting
 * options or the error text, without starting a device.
 */
#include <gtest/gtest.h>

#include "devsim/options.hpp"

namespace isp::devsim {
namespace {

TEST(DevsimUsbOptionsTest, TheUsbModeTakesTheSocketAndItsDeviceOptions) {
  // The numeric values all differ, so an option stored in the wrong field would show.
  const DevsimParse r = ParseDevsimArgs(
      {"--device", "131", "--usb", "/tmp/hid.sock", "--usb-devices", "3", "--usb-serial", "A-1",
       "--usb-off-bus-ms", "250", "--unplug-transfers", "12", "--usb-module", "39"});
  ASSERT_EQ(r.error, "");
  const DevsimOptions& o = r.options;
  EXPECT_EQ(o.usbPath, "/tmp/hid.sock");
  EXPECT_TRUE(o.linkPath.empty());
  EXPECT_EQ(o.usbDevices, 3u);
  EXPECT_EQ(o.usbSerial, "A-1");
  EXPECT_EQ(o.usbOffBusMs, 250u);
  EXPECT_EQ(o.unplugTransfers, 12u);
  EXPECT_EQ(o.usbModule, 39);
}

TEST(DevsimUsbOptionsTest, BadUsbCommandLinesNameTheirFault) {
  struct Case {
    std::vector<std::string> args;
    const char* fault;
  };
  // 0 and 17 are both refused as device counts, while the test above has 3 accepted.
  const Case cases[] = {
      {{"--device", "41"}, "--link PATH is required (or --usb PATH)"},
      {{"--device", "41", "--link", "p", "--usb", "s"}, "--link and --usb exclude each other"},
      {{"--device", "41", "--usb", "s", "--usb-devices", "0"}, "--usb-devices: expected a number"},
      {{"--device", "41", "--usb", "s", "--usb-devices", "17"}, "--usb-devices: expected a number"},
      {{"--device", "41", "--usb", ""}, "--usb: expected a path"},
  };
  for (const Case& c : cases) {
    const DevsimParse r = ParseDevsimArgs(c.args);
    // rfind with position 0 can match just at the start, so this is a prefix test: the message may
    // go on after the expected text, but an empty error fails.
    EXPECT_EQ(r.error.rfind(c.fault, 0), 0u) << r.error;
  }
}

}  // namespace
}  // namespace isp::devsim
