// The USB HID link on a HID backend: the list of attached devices that
// match the firmware being written, the selected device, its re-arrival
// after a restart into the boot loader, the transfers of SendCommand as
// output reports and the reassembly of input reports into the USB input
// buffer that ReadAnswerByte hands out.
//
// Everything runs on the thread of the update. The backend has no events:
// Poll, called from every message processing (and from the 100 ms timer),
// takes the selected device's waiting input reports and, every 100 ms,
// enumerates again and tells arrivals and removals from the difference.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytestr.hpp"
#include "common/product_data.hpp"
#include "common/trace.hpp"
#include "link/link_context.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/hid_backend.hpp"

namespace isp::link {

// The device's name: the tag ("V/I", then "/N", "/S", "/M" for a reported
// product, serial-number and manufacturer string), " = ", the vendor and
// product identifiers as four lower-case hexadecimal digits each and every
// reported string after a blank. Cut to 255 characters.
std::string DeviceName(const platform::HidDeviceInfo& info);

// The USB settings of the product data ("usb" section).
struct UsbProductData {
  std::uint16_t vendorId = 0;  // usb.vendor_id: the maker's USB vendor identifier
  // Throws ProductDataError naming the key.
  static UsbProductData Load(const ProductData& pd);
};

// What the link needs from the rest of the program.
struct UsbHidHooks {
  // Present(code) of the loaded firmware set's presence profile.
  std::function<bool(std::uint16_t)> present;
  // Adds a status line ("WRITE ERROR: ...", a device that cannot be opened).
  std::function<void(const std::string&)> statusLine;
  // The selected device left the bus: StopFlag and UserStopped.
  std::function<void()> removed;
  // After every change of the list, the selection or the status-bar text.
  std::function<void()> changed;
};

class UsbHid final : public UsbLink {
 public:
  static constexpr std::size_t kTransferSize = 1024;
  static constexpr std::size_t kChunkReport = 64;
  static constexpr std::size_t kChunkData = 62;
  static constexpr std::uint8_t kLastChunk = 0x80;
  static constexpr std::uint8_t kChunkReportId = 1;
  static constexpr std::size_t kSmallPayload = 32;
  static constexpr int kInputBuffers = 128;
  static constexpr std::uint32_t kEnumerateIntervalMs = 100;
  // Input reports taken per Poll at most, so that a chatty device cannot
  // hold the loop.
  static constexpr int kReportsPerPoll = 64;
  static constexpr const char* kUdevRule = "data/udev/70-isp-hid.rules";

  // ctx, input, backend and clock must outlive the link. ctx is read on
  // every call (device code, SerialChosen).
  UsbHid(const LinkContext& ctx, UsbInputBuffer& input, platform::HidBackend& backend,
         platform::Clock& clock, std::uint16_t vendorId, UsbHidHooks hooks = {});
  ~UsbHid() override;
  UsbHid(const UsbHid&) = delete;
  UsbHid& operator=(const UsbHid&) = delete;

  void SetHooks(UsbHidHooks hooks) { hooks_ = std::move(hooks); }

  // --- UsbLink --------------------------------------------------------------
  bool DeviceSelected() const override { return selected_ != nullptr; }
  void SendTransfer(const ByteStr& payload) override;
  std::size_t ListedCount() const override { return list_.size(); }
  std::string ListedName(std::size_t i) const override;
  // The device behind list entry i (null past the end).
  const platform::HidDeviceInfo* ListedInfo(std::size_t i) const {
    return i < list_.size() ? &list_[i].info : nullptr;
  }
  bool SelectListed(std::size_t i) override;
  void ReleaseSelection() override;
  void RebuildList() override;

  // --- event handling -------------------------------------------------------
  // Reads the selected device's waiting input reports and, when 100 ms have
  // passed since the last look, enumerates and runs the removal, arrival
  // and change handlers for what differs. Never blocks.
  void Poll();
  // The same look at the attached devices at once.
  void CheckDevices();

  // The handlers (public for the tests of single steps).
  void HIDChange();
  void HIDArrival(const platform::HidDeviceInfo& info);
  void HIDRemoval(const platform::HidDeviceInfo& info);
  void HIDData(const std::vector<std::uint8_t>& report);

  // --- state ----------------------------------------------------------------
  const std::string& SelectedHidName() const { return selectedName_; }
  // The second panel of the status bar as the last list rebuild left it.
  const std::string& StatusBarText() const { return statusBar_; }
  std::int32_t UsbChunkIndex() const { return chunkIndex_; }
  std::uint16_t VendorId() const { return vendorId_; }
  // The communication trace (null: none); must outlive the link.
  void SetTrace(Trace* trace) { trace_ = trace; }
  Trace* trace() const { return trace_; }

  // The output reports of one transfer to a chunked device.
  static std::vector<std::vector<std::uint8_t>> ChunkedReports(const ByteStr& payload,
                                                               bool bootFraming, bool relayPrefix,
                                                               bool lengthMarker);
  // The one output report of a single-report device.
  static std::vector<std::uint8_t> SingleReport(const ByteStr& payload, std::size_t reportLength);

 private:
  struct Listed {
    std::string name;
    platform::HidDeviceInfo info;
  };

  bool Accepted(std::uint16_t productId) const;
  // Opens a device and makes it the selected one; a status line when it
  // cannot be opened.
  bool Select(const platform::HidDeviceInfo& info, const std::string& name);
  void Write(std::span<const std::uint8_t> report);
  void Changed() {
    if (hooks_.changed) hooks_.changed();
  }

  const LinkContext& ctx_;
  UsbInputBuffer& input_;
  platform::HidBackend& backend_;
  platform::Clock& clock_;
  std::uint16_t vendorId_;
  UsbHidHooks hooks_;

  std::vector<Listed> list_;
  std::unique_ptr<platform::HidDevice> selected_;
  std::string selectedName_;
  std::string statusBar_ = " ";
  std::int32_t chunkIndex_ = 0;
  // The attached devices as the last enumeration saw them.
  std::vector<platform::HidDeviceInfo> attached_;
  Trace* trace_ = nullptr;
  bool enumerated_ = false;
  std::uint64_t lastEnumerationMs_ = 0;
  bool inPoll_ = false;
};

}  // namespace isp::link
