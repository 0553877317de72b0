/*
 * Lists the HID interfaces present and opens one for reports, keeping one overlapped read in
 * flight while the device is open. Enumerate walks the interface paths and opens each just long
 * enough to read its attributes and strings. Open takes the path from such an entry, learns the
 * report lengths and hands the file handle to a device object. From there a write waits for its
 * completion, while ReadReport only polls the pending read and starts the next. Both can set the
 * device's gone flag, which is never cleared and makes later reads and writes fail at once.
 */
#include "platform/hid_win32.hpp"

#include <windows.h>
// after windows.h; MinGW's hidsdi.h declares C functions without saying so
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <algorithm>

#include "platform/text_win32.hpp"

namespace isp::platform {

namespace {

using win32::ErrorText;
using win32::Handle;

constexpr DWORD kWriteBoundMs = 1000;  // a report the device does not take in 1 s fails
// Used for either report length when the device's capabilities cannot be read or give 0.
constexpr std::size_t kDefaultReport = 65;

// A device string; absent when the device has none.
template <typename Query>
std::optional<std::string> DeviceString(HANDLE h, Query query) {
  wchar_t buf[128] = {};  // the longest USB string descriptor is 126 characters
  // The size is in bytes and leaves out the last element (254 of 256), so the zeroed buffer stays
  // terminated for wcslen even when the string fills it. An empty string counts as absent.
  if (!query(h, buf, sizeof buf - sizeof(wchar_t)) || buf[0] == L'\0') return std::nullopt;
  return win32::Utf8(buf, static_cast<int>(wcslen(buf)));
}

bool DeviceLeft(DWORD err) {
  return err == ERROR_DEVICE_NOT_CONNECTED || err == ERROR_GEN_FAILURE ||
         err == ERROR_BAD_COMMAND || err == ERROR_FILE_NOT_FOUND || err == ERROR_INVALID_HANDLE ||
         err == ERROR_OPERATION_ABORTED;
}

// Owns the handle, both events and the read buffer. While readPending_ is true the kernel may
// write to in_ and readOv_, so neither may be resized, moved or reused until that read has
// finished.
class WinHidDevice final : public HidDevice {
 public:
  WinHidDevice(HANDLE h, HidDeviceInfo info, std::size_t outputLength, std::size_t inputLength)
      : h_(h),
        info_(std::move(info)),
        outputLength_(outputLength),
        in_(std::max<std::size_t>(inputLength, 1)),
        readEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Members with default initialisers are set by now, so StartRead sees readPending_ and gone_
    // as false.
    StartRead();
  }
  ~WinHidDevice() override {
    // Cancelling is only a request. Waiting for the read to end keeps the kernel from writing into
    // in_ and readOv_ after they are freed.
    if (readPending_) {
      ::CancelIo(h_.get());
      DWORD n = 0;
      ::GetOverlappedResult(h_.get(), &readOv_, &n, TRUE);
    }
  }
  WinHidDevice(const WinHidDevice&) = delete;
  WinHidDevice& operator=(const WinHidDevice&) = delete;

  bool EventsReady() const { return readEvent_.valid() && writeEvent_.valid(); }
  const HidDeviceInfo& Info() const override { return info_; }
  std::size_t OutputReportLength() const override { return outputLength_; }
  void SetInputBuffers(int count) override {
    if (count > 0) ::HidD_SetNumInputBuffers(h_.get(), static_cast<ULONG>(count));
  }

  bool WriteReport(std::span<const std::uint8_t> report, std::string& errorText,
                   std::uint32_t& errorCode) override {
    if (gone_) {
      errorText = ErrorText(ERROR_DEVICE_NOT_CONNECTED);
      errorCode = ERROR_DEVICE_NOT_CONNECTED;
      return false;
    }
    // The driver takes reports of exactly the output report's length.
    std::vector<std::uint8_t> out(report.begin(), report.end());
    // A 9-byte report for a device with an output length of 65 gets 56 zero bytes added; a longer
    // report is passed on uncut.
    if (out.size() < outputLength_) out.resize(outputLength_, 0);
    OVERLAPPED ov{};
    ov.hEvent = writeEvent_.get();
    ::ResetEvent(ov.hEvent);
    DWORD n = 0;
    DWORD err = ERROR_SUCCESS;
    if (!::WriteFile(h_.get(), out.data(), static_cast<DWORD>(out.size()), &n, &ov)) {
      err = ::GetLastError();
      // The request was queued and has not failed, so err is cleared and the event tells when it
      // ends.
      if (err == ERROR_IO_PENDING) {
        err = ERROR_SUCCESS;
        if (::WaitForSingleObject(ov.hEvent, kWriteBoundMs) != WAIT_OBJECT_0) {
          ::CancelIo(h_.get());
          err = ERROR_TIMEOUT;
        }
        // Waits after a time-out too, because the request uses the locals ov and out until it has
        // ended. Testing err keeps ERROR_TIMEOUT from being replaced by the code of the cancelled
        // write.
        if (!::GetOverlappedResult(h_.get(), &ov, &n, TRUE) && err == ERROR_SUCCESS)
          err = ::GetLastError();
      }
    }
    if (err == ERROR_SUCCESS) return true;
    errorText = ErrorText(err);
    errorCode = err;
    if (DeviceLeft(err) && err != ERROR_OPERATION_ABORTED) gone_ = true;
    return false;
  }

  bool ReadReport(std::vector<std::uint8_t>& report) override {
    report.clear();
    if (gone_ || !readPending_) return false;
    DWORD n = 0;
    // FALSE asks for the state without waiting, which is what keeps this call from blocking.
    if (!::GetOverlappedResult(h_.get(), &readOv_, &n, FALSE)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_IO_INCOMPLETE) return false;  // nothing yet
      readPending_ = false;
      if (DeviceLeft(err)) gone_ = true;
      if (!gone_) StartRead();
      return false;
    }
    readPending_ = false;
    // The copy must come before StartRead, which gives in_ back to the kernel for the next report.
    report.assign(in_.begin(), in_.begin() + std::min<std::size_t>(n, in_.size()));
    StartRead();
    return !report.empty();
  }

  bool Gone() override { return gone_; }

 private:
  // One read stays pending; a finished one holds the next report.
  void StartRead() {
    if (gone_ || readPending_ || !readEvent_.valid()) return;
    readOv_ = OVERLAPPED{};
    readOv_.hEvent = readEvent_.get();
    ::ResetEvent(readOv_.hEvent);
    DWORD n = 0;
    // A read that completes at once is marked pending too: its result stays in readOv_, and
    // ReadReport collects it the same way as a queued one.
    if (::ReadFile(h_.get(), in_.data(), static_cast<DWORD>(in_.size()), &n, &readOv_) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      readPending_ = true;
      return;
    }
    if (DeviceLeft(::GetLastError())) gone_ = true;
  }

  Handle h_;
  HidDeviceInfo info_;
  std::size_t outputLength_;
  std::vector<std::uint8_t> in_;
  Handle readEvent_;
  Handle writeEvent_;
  OVERLAPPED readOv_{};
  bool readPending_ = false;
  bool gone_ = false;
};

// The interface paths of the HID class that are present now.
std::vector<std::wstring> InterfacePaths() {
  std::vector<std::wstring> paths;
  GUID guid{};
  ::HidD_GetHidGuid(&guid);
  HDEVINFO set =
      ::SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  for (DWORD i = 0; ::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &iface); ++i) {
    // The first detail call has no buffer and only fills in the size needed; if it gives none,
    // size stays 0 and the interface is skipped.
    DWORD size = 0;
    ::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<std::uint8_t> buf(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
    // This is the size of the fixed structure, not of the buffer; the room for the path is told by
    // the size argument below.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (::SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr))
      paths.emplace_back(detail->DevicePath);
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return paths;
}

}  // namespace

std::vector<HidDeviceInfo> WinHidBackend::Enumerate() {
  std::vector<HidDeviceInfo> out;
  for (const std::wstring& path : InterfacePaths()) {
    // No access asked: attributes and strings can be read of any interface,
    // also of the keyboards and mice the system holds.
    Handle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
    if (!h.valid()) continue;
    HIDD_ATTRIBUTES attr{};
    attr.Size = sizeof attr;
    if (!::HidD_GetAttributes(h.get(), &attr)) continue;
    HidDeviceInfo info;
    info.path = win32::Utf8(path);
    info.vendorId = attr.VendorID;
    info.productId = attr.ProductID;
    info.product = DeviceString(h.get(), ::HidD_GetProductString);
    info.serialNumber = DeviceString(h.get(), ::HidD_GetSerialNumberString);
    info.manufacturer = DeviceString(h.get(), ::HidD_GetManufacturerString);
    out.push_back(std::move(info));
  }
  return out;
}

HidOpenResult WinHidBackend::Open(const HidDeviceInfo& info) {
  HidOpenResult r;
  // Without FILE_FLAG_OVERLAPPED the read started in the device's constructor would block until a
  // report came in.
  Handle h(::CreateFileW(win32::Wide(info.path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr));
  if (!h.valid()) {
    const DWORD err = ::GetLastError();
    r.status = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? HidOpenStatus::NotFound
               : err == ERROR_ACCESS_DENIED ? HidOpenStatus::PermissionDenied
                                            : HidOpenStatus::Failed;
    r.error = ErrorText(err);
    return r;
  }
  std::size_t output = kDefaultReport;
  std::size_t input = kDefaultReport;
  PHIDP_PREPARSED_DATA pre = nullptr;
  if (::HidD_GetPreparsedData(h.get(), &pre)) {
    HIDP_CAPS caps{};
    if (::HidP_GetCaps(pre, &caps) == HIDP_STATUS_SUCCESS) {
      // A length of 0 means the device has no report of that direction, so the default stays.
      if (caps.OutputReportByteLength != 0) output = caps.OutputReportByteLength;
      if (caps.InputReportByteLength != 0) input = caps.InputReportByteLength;
    }
    ::HidD_FreePreparsedData(pre);
  }
  auto device = std::make_unique<WinHidDevice>(h.Release(), info, output, input);
  if (!device->EventsReady()) {
    r.status = HidOpenStatus::Failed;
    r.error = ErrorText(::GetLastError());
    return r;
  }
  r.device = std::move(device);
  r.status = HidOpenStatus::Ok;
  return r;
}

}  // namespace isp::platform
