/*
 * Lists, opens, reads and writes HID devices through hidapi on hidraw. The backend's constructor
 * initialises the library, and the backend refuses work when that failed. Opening a device also
 * reads its report descriptor from sysfs, from which the output report length is computed, and
 * wraps the hidapi handle in an object that closes it. That object keeps a flag that, once set by
 * a failed read, a write or a vanished device node, stays set and stops further reads and writes.
 */
#include "platform/hid_hidapi.hpp"

#include <hidapi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <map>

namespace isp::platform {

namespace {

// Reports of the maker's devices are at most this long; a read takes one.
constexpr std::size_t kMaxReport = 1024;
// Used when the report descriptor cannot be read.
constexpr std::size_t kDefaultOutputReport = 64;

// A device string as UTF-8 bytes; absent when the device reports none.
std::optional<std::string> Utf8(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') return std::nullopt;
  std::string out;
  for (; *w != L'\0'; ++w) {
    // wchar_t is 32 bits wide on Linux, so one element holds a whole code point and no surrogate
    // pairs need joining. U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
    auto c = static_cast<std::uint32_t>(*w);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x07)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The caller saves errno right after the failed call and passes it in, as hid_error may change it.
std::string ErrorText(hid_device* dev, int savedErrno) {
  std::optional<std::string> text = Utf8(hid_error(dev));
  if (text) return *text;
  return savedErrno != 0 ? std::strerror(savedErrno) : "unknown error";
}

// The report descriptor of a hidraw node, from sysfs.
std::vector<std::uint8_t> ReportDescriptor(const std::string& devicePath) {
  // For /dev/hidraw3 the node is hidraw3. A file that cannot be opened gives an empty descriptor,
  // and Open then uses the default length.
  const std::size_t slash = devicePath.rfind('/');
  const std::string node = slash == std::string::npos ? devicePath : devicePath.substr(slash + 1);
  std::ifstream in("/sys/class/hidraw/" + node + "/device/report_descriptor", std::ios::binary);
  if (!in) return {};
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

class HidapiDevice final : public HidDevice {
 public:
  HidapiDevice(hid_device* dev, HidDeviceInfo info, std::size_t outputLength)
      : dev_(dev), info_(std::move(info)), outputLength_(outputLength) {
    hid_set_nonblocking(dev_, 1);
  }
  ~HidapiDevice() override { hid_close(dev_); }
  HidapiDevice(const HidapiDevice&) = delete;
  HidapiDevice& operator=(const HidapiDevice&) = delete;

  const HidDeviceInfo& Info() const override { return info_; }
  std::size_t OutputReportLength() const override { return outputLength_; }
  // hidraw keeps its own input queue in the kernel.
  void SetInputBuffers(int) override {}

  bool WriteReport(std::span<const std::uint8_t> report, std::string& errorText,
                   std::uint32_t& errorCode) override {
    if (gone_) {
      errorText = "device not connected";
      errorCode = ENODEV;
      return false;
    }
    // Cleared so that a value left by an earlier call cannot pass for ENODEV below and mark the
    // device as gone.
    errno = 0;
    const int n = hid_write(dev_, report.data(), report.size());
    if (n >= 0) return true;
    const int saved = errno;
    errorText = ErrorText(dev_, saved);
    errorCode = static_cast<std::uint32_t>(saved);
    if (saved == ENODEV) gone_ = true;
    return false;
  }

  bool ReadReport(std::vector<std::uint8_t>& report) override {
    if (gone_) return false;
    report.resize(kMaxReport);
    // The zero time-out makes this return at once: 0 means no report is waiting, a negative value
    // an error.
    const int n = hid_read_timeout(dev_, report.data(), report.size(), 0);
    if (n > 0) {
      report.resize(static_cast<std::size_t>(n));
      return true;
    }
    report.clear();
    // hidraw fails a read once the device has left the bus.
    if (n < 0) gone_ = true;
    return false;
  }

  bool Gone() override {
    // Only ENOENT counts; a node that exists but may not be accessed is not taken as removed.
    if (!gone_ && ::access(info_.path.c_str(), F_OK) != 0 && errno == ENOENT) gone_ = true;
    return gone_;
  }

 private:
  hid_device* dev_;
  HidDeviceInfo info_;
  std::size_t outputLength_;
  bool gone_ = false;
};

}  // namespace

// Walks the descriptor's items, carrying the global values along, and adds up output bits per
// report identifier. The bytes 75 08 95 40 91 02 set size 8 and count 64, then declare an output:
// 512 bits, so 64 bytes plus the identifier make 65.
std::size_t OutputReportLengthOf(std::span<const std::uint8_t> d) {
  struct Globals {
    std::uint32_t size = 0;
    std::uint32_t count = 0;
    std::uint32_t id = 0;
  };
  Globals g;
  std::vector<Globals> stack;
  std::map<std::uint32_t, std::uint64_t> bits;  // output bits per report identifier
  std::size_t i = 0;
  while (i < d.size()) {
    const std::uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: size, tag, data
      if (i + 1 >= d.size()) break;
      i += 3 + d[i + 1];
      continue;
    }
    const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    // A truncated last item ends the walk; the outputs counted so far still give the result.
    if (i + 1 + size > d.size()) break;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < size; ++k)
      value |= static_cast<std::uint32_t>(d[i + 1 + k]) << (8 * k);
    const std::uint8_t type = (prefix >> 2) & 3;
    const std::uint8_t tag = prefix >> 4;
    if (type == 1) {  // global
      if (tag == 7) g.size = value;
      if (tag == 8) g.id = value;
      if (tag == 9) g.count = value;
      // Push and pop save and restore size, count and identifier together; a pop without a push is
      // ignored.
      if (tag == 10) stack.push_back(g);
      if (tag == 11 && !stack.empty()) {
        g = stack.back();
        stack.pop_back();
      }
    } else if (type == 0 && tag == 9) {  // main: Output
      // Several outputs with one identifier share a report, so their bits add up; 64 bits keep the
      // product from overflowing.
      bits[g.id] += static_cast<std::uint64_t>(g.size) * g.count;
    }
    i += 1 + size;
  }
  std::size_t longest = 0;
  // Rounds up to whole bytes: 12 bits need 2, and with the identifier 3.
  for (const auto& [id, n] : bits) longest = std::max<std::size_t>(longest, (n + 7) / 8 + 1);
  return longest;
}

HidapiBackend::HidapiBackend() : initialised_(hid_init() == 0) {}

HidapiBackend::~HidapiBackend() {
  if (initialised_) hid_exit();
}

std::vector<HidDeviceInfo> HidapiBackend::Enumerate() {
  std::vector<HidDeviceInfo> out;
  if (!initialised_) return out;
  hid_device_info* list = hid_enumerate(0, 0);
  for (hid_device_info* p = list; p != nullptr; p = p->next) {
    HidDeviceInfo info;
    info.path = p->path != nullptr ? p->path : "";
    info.vendorId = p->vendor_id;
    info.productId = p->product_id;
    info.product = Utf8(p->product_string);
    info.serialNumber = Utf8(p->serial_number);
    info.manufacturer = Utf8(p->manufacturer_string);
    out.push_back(std::move(info));
  }
  hid_free_enumeration(list);
  return out;
}

HidOpenResult HidapiBackend::Open(const HidDeviceInfo& info) {
  HidOpenResult r;
  if (!initialised_) {
    r.status = HidOpenStatus::Failed;
    r.error = "hidapi could not be initialised";
    return r;
  }
  errno = 0;
  hid_device* dev = hid_open_path(info.path.c_str());
  if (dev == nullptr) {
    // Saved first, since the access calls below can overwrite errno.
    const int saved = errno;
    // hidapi may fail without a telling errno, so a node that exists but cannot be read and
    // written also counts as a permission problem.
    if (saved == ENOENT)
      r.status = HidOpenStatus::NotFound;
    else if (saved == EACCES || saved == EPERM ||
             (::access(info.path.c_str(), F_OK) == 0 &&
              ::access(info.path.c_str(), R_OK | W_OK) != 0))
      r.status = HidOpenStatus::PermissionDenied;
    else
      r.status = HidOpenStatus::Failed;
    r.error = saved != 0 ? std::strerror(saved) : ErrorText(nullptr, 0);
    return r;
  }
  std::size_t length = OutputReportLengthOf(ReportDescriptor(info.path));
  if (length == 0) length = kDefaultOutputReport;
  r.device = std::make_unique<HidapiDevice>(dev, info, length);
  r.status = HidOpenStatus::Ok;
  return r;
}

}  // namespace isp::platform
