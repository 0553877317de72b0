// HID devices through hidapi on the Linux hidraw driver: enumeration of the
// attached interfaces, opening one by its /dev/hidrawN path, non-blocking
// reads of input reports and synchronous writes of output reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/hid_backend.hpp"

namespace isp::platform {

class HidapiBackend final : public HidBackend {
 public:
  HidapiBackend();
  ~HidapiBackend() override;
  HidapiBackend(const HidapiBackend&) = delete;
  HidapiBackend& operator=(const HidapiBackend&) = delete;

  std::vector<HidDeviceInfo> Enumerate() override;
  HidOpenResult Open(const HidDeviceInfo& info) override;

 private:
  bool initialised_ = false;
};

// The size of the largest output report a HID report descriptor declares,
// the report identifier byte included (1 + bytes of the report; a device
// without report identifiers still gets the leading byte hidraw expects).
// 0 when the descriptor declares no output report.
std::size_t OutputReportLengthOf(std::span<const std::uint8_t> descriptor);

}  // namespace isp::platform
