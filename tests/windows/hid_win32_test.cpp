// The Win32 HID backend where no device of ours is attached: enumeration
// lists only interfaces it could read (each with its path), and opening an
// interface that is not there says so.
#include <gtest/gtest.h>

#include "platform/hid_win32.hpp"

namespace isp::platform {
namespace {

TEST(WinHid, EnumerationListsReadableInterfacesOnly) {
  WinHidBackend backend;
  for (const HidDeviceInfo& info : backend.Enumerate()) {
    EXPECT_FALSE(info.path.empty());
    EXPECT_NE(info.path.find('\\'), std::string::npos) << info.path;
  }
}

TEST(WinHid, AnInterfaceThatIsNotThereIsNotFound) {
  WinHidBackend backend;
  HidDeviceInfo gone;
  gone.path =
      "\\\\?\\hid#vid_0000&pid_0000#0&00000000&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  const HidOpenResult r = backend.Open(gone);
  EXPECT_EQ(r.status, HidOpenStatus::NotFound) << r.error;
  EXPECT_FALSE(r.device);
  EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace isp::platform
