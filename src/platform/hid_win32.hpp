// USB HID on Windows. This build has no HID backend yet: enumeration finds
// nothing and an open says so, so that the USB link reports "no device"
// instead of pretending to look.
#pragma once

#include "platform/hid_backend.hpp"

namespace isp::platform {

class WinHidUnavailable final : public HidBackend {
 public:
  static constexpr const char* kMessage =
      "USB HID devices are not supported by the Windows build of this program";
  std::vector<HidDeviceInfo> Enumerate() override { return {}; }
  HidOpenResult Open(const HidDeviceInfo&) override {
    HidOpenResult r;
    r.status = HidOpenStatus::Failed;
    r.error = kMessage;
    return r;
  }
};

}  // namespace isp::platform
