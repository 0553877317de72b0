/*
 * Picks the HID backend at build time on Windows and at run time elsewhere.
 */
#include "app/hid_backends.hpp"

#include <cstdlib>

#ifdef _WIN32
#include "platform/hid_win32.hpp"
#else
#include "platform/hid_hidapi.hpp"
#include "platform/hid_socket.hpp"
#endif

namespace isp::app {

std::unique_ptr<platform::HidBackend> MakeHidBackend() {
#ifdef _WIN32
  return std::make_unique<platform::WinHidBackend>();
#else
  const char* socketPath = std::getenv(kHidSocketVariable);
  // A variable set to an empty string counts as unset, so hidapi is used.
  if (socketPath != nullptr && *socketPath != '\0')
    return std::make_unique<platform::SocketHidBackend>(socketPath);
  return std::make_unique<platform::HidapiBackend>();
#endif
}

}  // namespace isp::app
