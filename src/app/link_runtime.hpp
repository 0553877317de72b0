// The link objects of one program, built once next to the Application: the
// link context, the serial port component as a byte link, the frame layer,
// the link scrambler, the USB input buffer, the USB link (on a HID backend,
// or none) and the command exchange on top of them. Building it hands the
// stop state and the 100 ms keep-alive to the exchange; destroying it hands
// them back to the application.
//
// The link context mirrors the shell's state (DeviceCode, SerialChosen,
// Rs485Group and the port dialog's check boxes). It is brought up to date
// at every polling step of the exchange, at every keep-alive tick and
// before and after every update run; code that changes that state and
// sends at once calls SyncLinkContext first.
#pragma once

#include <memory>

#include "app/application.hpp"
#include "app/stop_state.hpp"
#include "app/update_procedure.hpp"
#include "common/product_data.hpp"
#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/link_context.hpp"
#include "link/scrambler.hpp"
#include "link/tvtrs_link.hpp"
#include "link/usb_hid.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/hid_backend.hpp"
#include "platform/ui_port.hpp"

namespace isp::app {

class LinkRuntime {
 public:
  // app (and hid, when given) must outlive the runtime. With a HID backend
  // the USB link is a UsbHid on it, kept in step with the main window's USB
  // list; without one USB commands are dropped (NoUsbLink). Throws
  // ProductDataError when the link section (or, with a HID backend, the
  // usb section) of the product data is missing or invalid.
  LinkRuntime(Application& app, const ProductData& productData, platform::Clock& clock,
              platform::HidBackend* hid = nullptr);
  ~LinkRuntime();
  LinkRuntime(const LinkRuntime&) = delete;
  LinkRuntime& operator=(const LinkRuntime&) = delete;

  // The update the Program command runs, with the link context brought up
  // to date around every run.
  void SetUpdateProcedure(UpdateProcedure& update);

  // Copies DeviceCode, SerialChosen, Rs485Group and the port dialog's
  // RS-485, direct-connection and expander boxes into the link context.
  void SyncLinkContext();

  const link::LinkContext& context() const { return ctx_; }
  link::TvtrsLink& serialLink() { return serialLink_; }
  link::FrameLayer& frames() { return frames_; }
  link::Scrambler& scrambler() { return scrambler_; }
  link::UsbInputBuffer& usbInput() { return usbInput_; }
  link::UsbLink& usbLink() { return *usbLink_; }
  // The USB HID link; null when the runtime was built without a backend.
  link::UsbHid* usbHid() { return usbHid_; }
  link::Exchange& exchange() { return exchange_; }
  // The serial port's device went away during the last update.
  bool PortVanished() const { return portVanished_; }

 private:
  // The UI port as the exchange sees it: every message processing first
  // brings the link context up to date.
  class SyncingUi;
  class SyncedUpdate;
  std::unique_ptr<link::UsbLink> MakeUsbLink(const ProductData& productData, platform::Clock& clock,
                                             platform::HidBackend* hid);
  // Hooks the USB link to the window: its list, selection and status bar.
  void ConnectUsb();
  void ShowUsbState();
  // Runs the USB link's events (input reports, arrivals, removals).
  void PollUsb();
  // Ends the update's current wait once the serial line is gone.
  void WatchSerialLine();
  bool portVanished_ = false;

  Application& app_;
  link::LinkContext ctx_;
  link::TvtrsLink serialLink_;
  link::UsbInputBuffer usbInput_;
  link::FrameLayer frames_;
  link::Scrambler scrambler_;
  // Set while usbLink_ is built: declared first.
  link::UsbHid* usbHid_ = nullptr;
  std::unique_ptr<link::UsbLink> usbLink_;
  std::unique_ptr<SyncingUi> ui_;
  link::Exchange exchange_;
  StopStateOf<link::Exchange> stop_{exchange_};
  std::unique_ptr<SyncedUpdate> update_;
};

}  // namespace isp::app
