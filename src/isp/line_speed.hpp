// The ISP module (the boot loader a device runs in ISP mode) and its line
// speed: the first speed change after the session is set up, the module's
// version line, the further speed increase once the version is known, and
// the replacement of an outdated module of one device type by the module
// image that travels inside the tool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "link/exchange.hpp"
#include "link/link_context.hpp"

namespace isp::isp_proto {

struct LineSpeedLinks {
  link::Exchange& ex;
  components::TVTRS& rs;
  const link::LinkContext& ctx;
  BootLoader& boot;
  firmware::FirmwareImages& images;
  components::TVTStatus& status;
};

// The "Increase RS speed" target of a device code: the module's value and
// the new speed divisor.
struct SpeedTarget {
  std::uint16_t value;
  std::uint16_t divisor;
};
std::optional<SpeedTarget> IncreaseTarget(std::uint16_t deviceCode);

class LineSpeed {
 public:
  static constexpr const char* kModuleImage = "RXBOOT";
  static constexpr std::int32_t kModuleImageLength = 32772;

  explicit LineSpeed(LineSpeedLinks links);

  // --- state ----------------------------------------------------------------
  // The port dialog's "&Slow mode": no line-speed change at all.
  bool SlowMode = false;
  // The module's setting as far as the tool knows it (the entry sets it).
  std::uint16_t LineSpeedValue = 0;
  bool ModuleUpdatePending = false;
  // The device's variant byte from the identification answer.
  std::uint8_t VariantByte = 0xFF;

  // Region steps after the version is known: returns false to end the
  // update; sets regionText to what the version line shows after " / ".
  // Unset: no region steps.
  std::function<bool(std::string& regionText)> regionSteps;
  // Devices behind a panel's bus: re-select the firmware of the reported
  // boot code. Unset: nothing.
  std::function<void(std::uint16_t bootDeviceCode)> reselectFirmware;

  bool SetupLineSpeed();
  // The module's identification and version line ("ISP module version",
  // "1/2" on two-processor devices) with the region steps.
  bool ShowModuleVersion();
  // Two-processor devices: the second processor's module ("ISP module
  // version 2/2"), asked after the lower version limit and the option
  // registers. true at once for every other device.
  bool ShowSecondModuleVersion();
  bool IncreaseLineSpeed();
  bool CheckModuleUpdate();

 private:
  bool Reopen(std::uint16_t divisor);
  // The answer to the speed command; true when "+" came.
  bool AwaitSpeedAnswer();

  link::Exchange& ex_;
  components::TVTRS& rs_;
  const link::LinkContext& ctx_;
  BootLoader& boot_;
  firmware::FirmwareImages& images_;
  components::TVTStatus& status_;
};

// "1.23" from the three version digits "123".
std::string DottedVersion(const std::string& digits);

}  // namespace isp::isp_proto
