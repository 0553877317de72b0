#include "app/hid_backends.hpp"

#include <cstdlib>

#include "platform/hid_hidapi.hpp"
#include "platform/hid_socket.hpp"

namespace isp::app {

std::unique_ptr<platform::HidBackend> MakeHidBackend() {
  const char* socketPath = std::getenv(kHidSocketVariable);
  if (socketPath != nullptr && *socketPath != '\0')
    return std::make_unique<platform::SocketHidBackend>(socketPath);
  return std::make_unique<platform::HidapiBackend>();
}

}  // namespace isp::app
