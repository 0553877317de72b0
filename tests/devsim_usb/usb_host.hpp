// The host's side of the simulated USB devices for the tests: transfers
// cut into 64-byte chunked reports and input reports put back together, as
// the tool's USB link does it, written out here independently of the
// device side; and a device in its boot loader on a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/product_data.hpp"
#include "devsim/device_data.hpp"
#include "devsim/sim_hid.hpp"
#include "platform/clock.hpp"

namespace isp::devsim::test {

inline DeviceAccessCodes Codes() {
  return DeviceAccessCodes::Load(ProductData::Embedded());
}
inline UsbSimData UsbData() {
  return UsbSimData::Load(ProductData::Embedded());
}

// The reports of one chunked transfer: the data after a two-byte length
// (or 0xFF 0xFF), 62 bytes per report, bit 7 on the chunk whose window
// reaches the end of the data (chunk * 62 + 60 >= data bytes).
inline std::vector<std::vector<std::uint8_t>> ChunkReports(const std::vector<std::uint8_t>& data,
                                                           bool marker = false) {
  std::vector<std::uint8_t> buf(1024, 0);
  buf[0] = marker ? 0xFF : static_cast<std::uint8_t>(data.size() >> 8);
  buf[1] = marker ? 0xFF : static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), buf.begin() + 2);
  std::vector<std::vector<std::uint8_t>> reports;
  for (std::size_t chunk = 0;; ++chunk) {
    std::vector<std::uint8_t> r(64, 0);
    r[0] = 1;
    const bool last = chunk * 62 + 60 >= data.size();
    r[1] = static_cast<std::uint8_t>(chunk | (last ? 0x80 : 0));
    std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(chunk * 62), 62, r.begin() + 2);
    reports.push_back(r);
    if (last) return reports;
  }
}

inline std::vector<std::uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Puts chunked input reports together into messages, dropping what is
// out of order, as the tool's receiving side does.
class ChunkAssembler {
 public:
  // A complete message's answer bytes, once its last chunk came.
  std::optional<std::vector<std::uint8_t>> Feed(const std::vector<std::uint8_t>& r) {
    if (r.size() != 64 || r[0] != 1) return std::nullopt;
    const std::size_t n = r[1] & 0x7F;
    if (index_ > 2 || n == 0) index_ = 0;
    if (n != index_) return std::nullopt;
    std::copy(r.begin() + 2, r.end(), buf_.begin() + static_cast<std::ptrdiff_t>(index_ * 62));
    if ((r[1] & 0x80) == 0) {
      ++index_;
      return std::nullopt;
    }
    index_ = 0;
    const std::size_t len = std::size_t{buf_[0]} * 256 + buf_[1];
    return std::vector<std::uint8_t>(buf_.begin() + 2,
                                     buf_.begin() + 2 + static_cast<std::ptrdiff_t>(len));
  }

 private:
  std::size_t index_ = 0;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(1024, 0);
};

// A backend on a virtual clock with helpers to talk to one opened device.
struct UsbBench {
  platform::VirtualClock clock;
  SimHidBackend backend{clock};
  DeviceAccessCodes codes = Codes();
  UsbSimData data = UsbData();

  SimUsbDevice& Add(std::uint16_t code, bool bootLoader, DeviceProfile profile = {}) {
    SimUsbOptions o = DefaultUsbOptions(code, data);
    o.startInBootLoader = bootLoader;
    return Add(code, o, profile);
  }
  SimUsbDevice& Add(std::uint16_t code, const SimUsbOptions& o, DeviceProfile profile = {}) {
    profile.deviceCode = code;
    return backend.AddDevice(profile, codes, o);
  }

  std::unique_ptr<platform::HidDevice> Open(const SimUsbDevice& d) {
    platform::HidOpenResult r = backend.Open(d.Info());
    EXPECT_EQ(r.status, platform::HidOpenStatus::Ok);
    return std::move(r.device);
  }

  static bool Write(platform::HidDevice& h, const std::vector<std::uint8_t>& report) {
    std::string text;
    std::uint32_t code = 0;
    return h.WriteReport(report, text, code);
  }
  static bool Transfer(platform::HidDevice& h, const std::vector<std::uint8_t>& data,
                       bool marker = false) {
    bool ok = true;
    for (const auto& r : ChunkReports(data, marker)) ok = Write(h, r) && ok;
    return ok;
  }

  // Input reports that become readable within `ms` of virtual time.
  std::vector<std::vector<std::uint8_t>> Reports(platform::HidDevice& h, std::uint32_t ms) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::uint32_t t = 0; t <= ms; ++t) {
      std::vector<std::uint8_t> r;
      while (h.ReadReport(r)) out.push_back(r);
      if (t < ms) clock.Advance(1);
    }
    return out;
  }
  // The chunked messages that arrive within `ms`.
  std::vector<std::string> Messages(platform::HidDevice& h, std::uint32_t ms) {
    ChunkAssembler a;
    std::vector<std::string> out;
    for (const auto& r : Reports(h, ms))
      if (auto m = a.Feed(r)) out.emplace_back(m->begin(), m->end());
    return out;
  }
  bool Listed(const SimUsbDevice& d) {
    for (const auto& i : backend.Enumerate())
      if (i == d.Info()) return true;
    return false;
  }
};

}  // namespace isp::devsim::test
