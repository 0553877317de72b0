// USB HID devices on Windows: the HID interfaces SetupAPI lists, their
// attributes and strings from hid.dll, reports read and written with
// overlapped I/O on the interface's device path. Every call is bounded.
#pragma once

#include "platform/hid_backend.hpp"

namespace isp::platform {

class WinHidBackend final : public HidBackend {
 public:
  std::vector<HidDeviceInfo> Enumerate() override;
  HidOpenResult Open(const HidDeviceInfo& info) override;
};

}  // namespace isp::platform
