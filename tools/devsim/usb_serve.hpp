// `isp-devsim --usb PATH`: the simulated USB devices of the command line
// served on a Unix socket in real time, until a signal arrives (or, with
// --once, the first client has gone), then the flashes dumped.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/product_data.hpp"
#include "devsim/boot_loader.hpp"
#include "devsim/device_data.hpp"
#include "devsim/options.hpp"

namespace isp::devsim {

// Serves the devices; `signalFd` ends the serving (-1: none). Returns the
// exit status (0 done, 1 failure, 2 bad product data); messages go to
// standard error, the ready line to standard output.
int ServeUsb(const DevsimOptions& o, const ProductData& pd, const DeviceAccessCodes& codes,
             const DeviceProfile& profile, const std::optional<std::vector<std::uint8_t>>& image,
             int signalFd);

}  // namespace isp::devsim
