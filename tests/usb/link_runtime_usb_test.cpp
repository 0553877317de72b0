/*
 * Checks how the program shell and its link runtime work together over a USB link. The fixture
 * wires both to a virtual clock and an in-memory HID backend; tests plug or unplug fake devices,
 * call the form's handlers and let time pass through the exchange's WaitMs, then look at the
 * device list, status bar and stop flags. One test builds a runtime without a backend, and the
 * last compares the udev rules file with the vendor number in the product data.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "common/product_data.hpp"
#include "link/usb_hid.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#include "platform/scripted_ui.hpp"
#include "platform/serial_fake.hpp"
#include "usb_fixture.hpp"

namespace isp::app::test {
namespace {

using link::test::FakeHidBackend;
using link::test::kVendor;

// The shell with a USB link on the in-memory HID backend, not started.
class LinkRuntimeUsbTest : public ::testing::Test {
 protected:
  LinkRuntimeUsbTest() {
    ApplicationEnvironment env;
    env.productData = &pd;
    env.ui = &ui;
    env.clock = &clock;
    env.random = &random;
    env.serialBackend = &serial;
    env.resources = &resources;
    env.executablePath = "/nonexistent/isp";
    env.markerScanStart = 0;
    app = std::make_unique<Application>(env, std::vector<std::string>{});
    runtime = std::make_unique<LinkRuntime>(*app, pd, clock, &hid);
    // Code 41 with serial not chosen makes this a USB session; both are set before SyncLinkContext
    // so that the link works with them.
    app->firmware().DeviceCode = 41;
    app->state().SerialChosen = 0;
    runtime->SyncLinkContext();
  }

  // The environment holds pointers to these members, so they are declared before app and runtime
  // and outlive them.
  ProductData pd = ProductData::Embedded();
  platform::VirtualClock clock;
  platform::ScriptedUiPort ui;
  platform::SeededRandom random{3};
  platform::FakeSerialBackend serial;
  platform::ResourceStore resources;
  FakeHidBackend hid;
  std::unique_ptr<Application> app;
  std::unique_ptr<LinkRuntime> runtime;
};

TEST_F(LinkRuntimeUsbTest, TheWindowListFollowsTheLinkAndItsDoubleClickSelects) {
  ASSERT_NE(runtime->usbHid(), nullptr);
  EXPECT_EQ(&runtime->usbLink(), runtime->usbHid());
  TispFORM& form = app->form();
  hid.Add(kVendor, 41, "USB module", "0001");
  form.OnHidDeviceChange();
  // The numbers are four-digit hexadecimal: product id 41 shows as 0029.
  ASSERT_EQ(form.LBhiddevs.items, std::vector<std::string>{"V/I/N/S = 1209 0029 USB module 0001"});
  EXPECT_EQ(form.StatusBar1[1].text, " USB module  0001");

  // A second device arrives while an update waits.
  hid.Add(kVendor, 41, "USB module", "0002");
  // No form handler is called for the second device; it is noticed while the exchange waits. With
  // two entries the status field no longer names one.
  runtime->exchange().WaitMs(300, false);
  EXPECT_EQ(form.LBhiddevs.items.size(), 2u);
  EXPECT_EQ(form.StatusBar1[1].text, " ");

  form.LBhiddevs.itemIndex = 1;
  EXPECT_TRUE(form.LBhiddevsKeyPress(TispFORM::kEnter));
  EXPECT_TRUE(runtime->usbLink().DeviceSelected());
  EXPECT_EQ(form.SelectedHidName, form.LBhiddevs.items[1]);

  form.OnReleaseHid();
  EXPECT_FALSE(runtime->usbLink().DeviceSelected());
}

TEST_F(LinkRuntimeUsbTest, UnpluggingTheSelectedDeviceStopsTheExchangeAsTheUser) {
  auto d = hid.Add(kVendor, 41);
  app->form().OnHidDeviceChange();
  app->form().LBhiddevs.itemIndex = 0;
  app->form().OnHidListDoubleClick();
  ASSERT_TRUE(runtime->usbLink().DeviceSelected());
  d->attached = false;
  // The wait asks for 5000 ms, but the clock must stay below 1000: the removal cuts it short.
  runtime->exchange().WaitMs(5000, false);
  EXPECT_TRUE(app->stop().StopFlag());
  EXPECT_TRUE(app->stop().UserStopped());
  EXPECT_LT(clock.NowMs(), 1000u);
}

TEST_F(LinkRuntimeUsbTest, WithoutABackendUsbCommandsAreDropped) {
  // Without the backend argument usbHid() is null, yet usbLink() still gives an object that can be
  // asked.
  LinkRuntime plain(*app, pd, clock);
  EXPECT_EQ(plain.usbHid(), nullptr);
  EXPECT_FALSE(plain.usbLink().DeviceSelected());
}

// The udev rule gives access to the devices of the vendor the link lists.
TEST(UdevRuleTest, NamesTheVendorOfTheProductData) {
  std::ifstream in(std::string(ISP_SOURCE_DIR) + "/data/udev/70-isp-hid.rules");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  char want[64];
  // udev compares idVendor as four lower-case hexadecimal digits, hence the padding of %.4x.
  std::snprintf(want, sizeof want, "ATTRS{idVendor}==\"%.4x\", TAG+=\"uaccess\"",
                link::UsbProductData::Load(ProductData::Embedded()).vendorId);
  EXPECT_NE(text.str().find(want), std::string::npos) << want;
}

}  // namespace
}  // namespace isp::app::test
