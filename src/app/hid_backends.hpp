// The HID backend a program talks to USB devices through: hidapi on
// hidraw, or, when the environment variable ISP_HID_SOCKET names a Unix
// socket, the devices that `isp-devsim --usb` serves on it.
#pragma once

#include <memory>

#include "platform/hid_backend.hpp"
#include "platform/hid_socket.hpp"

namespace isp::app {

inline constexpr const char* kHidSocketVariable = platform::hidsock::kEnvVar;

// Never null.
std::unique_ptr<platform::HidBackend> MakeHidBackend();

}  // namespace isp::app
