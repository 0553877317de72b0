// The USB link's receive path: input reports of any length and report
// identifier reach UsbHid through a HID backend (as the tool polls its
// selected device), and every answer byte is read out through the frame
// layer's USB branch. The same reports go to a chunked device (41) and to a
// single-report device (138).
//
// Input: records of [length][read][report bytes], until the input ends:
//   length  0..0xFB: that many report bytes (the first is the report
//           identifier); 0xFC..0xFF: 252 + 4 x the next byte (up to 1272,
//           beyond the 1024-byte input buffer)
//   read    answer bytes to read after the report; 0xFF: all that are
//           waiting
// A record cut short by the end of the input uses what is there.
//
// Checked: the input buffer's read position and count never point outside
// its 1024 bytes; a chunked message hands out at most 184 bytes, and in all
// no more bytes than the chunk reports brought; a single report hands out
// its own data bytes, each the byte it carried at that place, and past
// them only the zero padding of its report form (identifier 1: 32 bytes,
// identifier 2: 132; the padding a host gives a short report of a fixed
// report size), never a byte of an earlier report.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "link/frame_layer.hpp"
#include "link/usb_hid.hpp"
#include "platform/clock.hpp"
#include "platform/hid_backend.hpp"

using namespace isp;
using namespace isp::link;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kVendor = 0x1209;
constexpr std::int32_t kBufferSize = static_cast<std::int32_t>(UsbInputBuffer::kSize);
// Three chunks of 62 bytes, less the length field.
constexpr std::int32_t kChunkedMessageMax = 3 * 62 - 2;

[[noreturn]] void Fail() {
  __builtin_trap();
}

class NoSerial final : public SerialLink {
 public:
  bool Read(std::uint8_t&) override { return false; }
  void Add(std::span<const std::uint8_t>) override {}
  void Flush() override {}
  std::uint16_t Clear(std::uint16_t ms) override { return ms; }
};

// One attached device whose input reports are whatever the input says.
class Device final : public platform::HidDevice {
 public:
  explicit Device(std::deque<Bytes>& input) : input_(input) {
    info_.path = "fuzz/0";
    info_.vendorId = kVendor;
  }
  platform::HidDeviceInfo info_;
  const platform::HidDeviceInfo& Info() const override { return info_; }
  std::size_t OutputReportLength() const override { return 64; }
  void SetInputBuffers(int) override {}
  bool WriteReport(std::span<const std::uint8_t>, std::string&, std::uint32_t&) override {
    return true;
  }
  bool ReadReport(std::vector<std::uint8_t>& report) override {
    if (input_.empty()) return false;
    report = std::move(input_.front());
    input_.pop_front();
    return true;
  }
  bool Gone() override { return false; }

 private:
  std::deque<Bytes>& input_;
};

class Backend final : public platform::HidBackend {
 public:
  explicit Backend(std::uint16_t productId) {
    info.path = "fuzz/0";
    info.vendorId = kVendor;
    info.productId = productId;
  }
  std::vector<platform::HidDeviceInfo> Enumerate() override { return {info}; }
  platform::HidOpenResult Open(const platform::HidDeviceInfo&) override {
    platform::HidOpenResult r;
    auto d = std::make_unique<Device>(input);
    d->info_ = info;
    r.device = std::move(d);
    r.status = platform::HidOpenStatus::Ok;
    return r;
  }
  platform::HidDeviceInfo info;
  std::deque<Bytes> input;
};

struct Record {
  Bytes report;
  int read = 0;  // -1: all
};

std::vector<Record> Split(const std::uint8_t* data, std::size_t size) {
  std::vector<Record> out;
  std::size_t i = 0;
  while (i < size) {
    std::size_t length = data[i++];
    if (length >= 0xFC) length = 252 + 4 * std::size_t{i < size ? data[i++] : std::uint8_t{0}};
    Record r;
    if (i < size) {
      r.read = data[i] == 0xFF ? -1 : data[i];
      ++i;
    }
    const std::size_t n = std::min(length, size - i);
    r.report.assign(data + i, data + i + n);
    i += n;
    out.push_back(std::move(r));
  }
  return out;
}

void CheckBuffer(const UsbInputBuffer& usb) {
  if (usb.readIndex < 0 || usb.readIndex > kBufferSize) Fail();
  if (usb.count < 0 || usb.count > kBufferSize - usb.readIndex) Fail();
}

void Run(std::uint16_t deviceCode, const std::vector<Record>& records) {
  platform::VirtualClock clock;
  LinkContext ctx;
  ctx.deviceCode = deviceCode;
  ctx.serialChosen = 0;
  const bool chunked = UsbChunked(deviceCode, 0);
  NoSerial serial;
  UsbInputBuffer usb;
  FrameLayer frames(ctx, serial, usb);
  Backend backend(deviceCode);
  UsbHid hid(ctx, usb, backend, clock, kVendor);
  hid.RebuildList();
  if (hid.ListedCount() != 1 || !hid.SelectListed(0)) Fail();

  std::int64_t chunkBytes = 0;  // data bytes of the well-formed chunk reports so far
  std::int64_t handedOut = 0;   // answer bytes read out so far
  Bytes last;                   // single reports: the last report
  std::int64_t sinceLast = 0;   // single reports: bytes read out of it

  for (const Record& r : records) {
    if (chunked && r.report.size() == 64 && r.report[0] == 1) chunkBytes += 62;
    backend.input.push_back(r.report);
    hid.Poll();
    clock.Advance(7);
    CheckBuffer(usb);
    if (!r.report.empty()) {
      last = r.report;
      sinceLast = 0;
    }
    if (chunked && usb.count > kChunkedMessageMax) Fail();

    std::uint8_t b = 0;
    for (int n = 0; r.read < 0 || n < r.read; ++n) {
      if (usb.count == 0) break;
      if (!frames.ReadAnswerByte(b)) continue;
      ++handedOut;
      CheckBuffer(usb);
      if (!chunked) {
        // The k-th byte out of a single report is its (k+1)-th report byte;
        // beyond its data, the zero padding up to the size of the report
        // form (32 bytes for identifier 1, 132 for 2), never a byte of an
        // earlier report.
        const auto data = static_cast<std::int64_t>(last.size()) - 1;
        const std::int64_t form = last[0] == 1 ? 32 : last[0] == 2 ? 132 : data;
        if (sinceLast >= std::min<std::int64_t>(form, kBufferSize)) Fail();
        if (b != (sinceLast < data ? last[static_cast<std::size_t>(sinceLast + 1)] : 0)) Fail();
        ++sinceLast;
      } else if (handedOut > chunkBytes) {
        Fail();
      }
    }
  }
  CheckBuffer(usb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<Record> records = Split(data, size);
  Run(41, records);
  Run(138, records);
  return 0;
}
