// The serial link objects that the boot-loader and entry tests stand on,
// wired as the link runtime wires them: the port wrapper, the frame layer
// over it, the session scrambler, no USB link and the exchange.
#pragma once

#include <cstdint>
#include <string>

#include "components/serial_port.hpp"
#include "firmware/images.hpp"
#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/tvtrs_link.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/serial_backend.hpp"
#include "platform/ui_port.hpp"

namespace isp::testsupport {

// A firmware view that shows nothing.
struct NullFirmwareView : firmware::FirmwareView {
  void VersionLineChanged(const std::string&) override {}
  void ShowInfoButton() override {}
};

// A test derives from it after what it is made from (backend, clock and
// user interface, which outlive it).
struct LinkStack {
  LinkStack(platform::SerialBackend& backend, platform::Clock& clock, platform::UiPort& ui,
            std::uint32_t scrambleAddend)
      : rs{backend, clock, ui}, scrambler{scrambleAddend}, ex{ctx, frames,  link, link, scrambler,
                                                              usb, usbLink, ui,   clock} {}

  components::TVTRS rs;
  link::TvtrsLink link{rs};
  link::LinkContext ctx;
  link::UsbInputBuffer usb;
  link::FrameLayer frames{ctx, link, usb};
  link::Scrambler scrambler;
  link::NoUsbLink usbLink;
  link::Exchange ex;
};

}  // namespace isp::testsupport
