/*
 * Keeps the device list and the selected device in step with a backend that must be polled, and
 * carries commands out and answers in. Poll first drains waiting reports through HIDData into the
 * shared input buffer, then at intervals lets CheckDevices compare two enumerations and run
 * HIDRemoval, HIDArrival and HIDChange in that order. SendTransfer and HIDData both ask UsbChunked
 * with the current context, so the two directions use the same report format. The name of the last
 * selected device outlives the selection, which lets a restarted device be recognised and opened
 * again.
 */
#include "link/usb_hid.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/device_sets.hpp"
#include "link/frame_layer.hpp"
#include "link/scrambler.hpp"

namespace isp::link {

namespace {

// The relay marker that leads a boot-framed transfer to devices 39 and 100
// (they sit behind the USB module's relay).
constexpr std::uint8_t kRelayMarker = 0xE1;
constexpr std::uint8_t kLargeReportId = 2;
constexpr std::int32_t kSmallReportCount = 32;
constexpr std::int32_t kLargeReportCount = 132;
// Highest chunk number accepted on input. Chunk 2 is stored at bytes 124 to 185, so a message
// spans at most 186 bytes including its length.
constexpr std::int32_t kMaxChunkIndex = 2;

bool RelayPrefixed(std::uint16_t code) {
  return code == 39 || code == 100;
}

std::string Hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%.4x", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

// HIDArrival compares this name to recognise a restarted device, so its format must stay the same
// between calls. With vendor 0x0012, product 0x0003 and only the product string "Foo", it is
// "V/I/N = 0012 0003 Foo".
std::string DeviceName(const platform::HidDeviceInfo& info) {
  std::string tag = "V/I";
  std::string description = Hex4(info.vendorId) + " " + Hex4(info.productId);
  auto add = [&](const std::optional<std::string>& s, const char* mark) {
    // A string that is not reported adds neither mark nor text; one reported as empty still adds
    // its mark and a blank.
    if (!s) return;
    tag += mark;
    description += " " + *s;
  };
  add(info.product, "/N");
  add(info.serialNumber, "/S");
  add(info.manufacturer, "/M");
  std::string name = tag + " = " + description;
  if (name.size() > ByteStr::kCapacity) name.resize(ByteStr::kCapacity);
  return name;
}

UsbProductData UsbProductData::Load(const ProductData& pd) {
  const std::uint32_t v = pd.Hex32("usb.vendor_id");
  // Checked before the cast to 16 bits, which would silently drop the high bits of a larger value.
  if (v == 0 || v > 0xFFFF)
    throw ProductDataError("product data: key 'usb.vendor_id': expected a 16-bit identifier");
  return UsbProductData{static_cast<std::uint16_t>(v)};
}

UsbHid::UsbHid(const LinkContext& ctx, UsbInputBuffer& input, platform::HidBackend& backend,
               platform::Clock& clock, std::uint16_t vendorId, UsbHidHooks hooks)
    : ctx_(ctx),
      input_(input),
      backend_(backend),
      clock_(clock),
      vendorId_(vendorId),
      hooks_(std::move(hooks)) {}

UsbHid::~UsbHid() = default;

// ------------------------------------------------------------------ the list

bool UsbHid::Accepted(std::uint16_t p) const {
  // Without a hook nothing counts as present, and the device code alone decides.
  auto present = [this](std::uint16_t code) { return hooks_.present && hooks_.present(code); };
  // The module families of 131, 154 and 191 list only the modules the
  // firmware set carries.
  if (present(131) || present(154) || present(191))
    return (p == 131 || p == 154 || p == 191) && present(p);
  // Modules 41 and 105 are listed whenever the firmware set carries them, whatever the device code
  // is.
  if (p == 41 && present(41)) return true;
  if (p == 105 && present(105)) return true;
  const std::uint16_t code = ctx_.deviceCode;
  // The communicators 39 and 100 are reached through module 41 or 105.
  if (code == 39 || code == 100) return p == 41 || p == 105;
  return p == code;
}

void UsbHid::HIDChange() {
  if (!ctx_.Usb()) return;
  // Filters the stored enumeration and does not ask the backend, so attached_ must be current
  // before this runs.
  list_.clear();
  for (const platform::HidDeviceInfo& info : attached_) {
    if (info.vendorId != vendorId_ || !Accepted(info.productId)) continue;
    list_.push_back({DeviceName(info), info});
  }
  // The panel names a device only when there is exactly one candidate.
  if (list_.size() == 1) {
    const platform::HidDeviceInfo& one = list_.front().info;
    statusBar_ = " " + one.product.value_or("") + "  " + one.serialNumber.value_or("");
  } else {
    statusBar_ = " ";
  }
  Changed();
}

void UsbHid::RebuildList() {
  // The new enumeration replaces the old one without running the arrival or removal handlers; the
  // next CheckDevices compares against it.
  attached_ = backend_.Enumerate();
  enumerated_ = true;
  lastEnumerationMs_ = clock_.NowMs();
  HIDChange();
}

std::string UsbHid::ListedName(std::size_t i) const {
  return i < list_.size() ? list_[i].name : std::string();
}

// ------------------------------------------------------------- the selection

bool UsbHid::Select(const platform::HidDeviceInfo& info, const std::string& name) {
  platform::HidOpenResult r = backend_.Open(info);
  // An Ok status without a device also counts as a failure. selected_ and selectedName_ are left
  // untouched then.
  if (r.status != platform::HidOpenStatus::Ok || !r.device) {
    std::string line = "Cannot open USB device " + info.path;
    switch (r.status) {
      case platform::HidOpenStatus::PermissionDenied:
        line += ": permission denied (install the udev rule " + std::string(kUdevRule) + ")";
        break;
      case platform::HidOpenStatus::NotFound:
        line += ": not found";
        break;
      default:
        if (!r.error.empty()) line += ": " + r.error;
        break;
    }
    if (hooks_.statusLine) hooks_.statusLine(line);
    return false;
  }
  selected_ = std::move(r.device);
  selected_->SetInputBuffers(kInputBuffers);
  selectedName_ = name;
  Changed();
  return true;
}

bool UsbHid::SelectListed(std::size_t i) {
  if (!ctx_.Usb() || i >= list_.size()) return false;
  // The list entry may be replaced by a rebuild inside Select's hooks.
  const Listed entry = list_[i];
  // The old device is closed before the new one is opened, so a failed open leaves nothing
  // selected.
  ReleaseSelection();
  return Select(entry.info, entry.name);
}

void UsbHid::ReleaseSelection() {
  if (!selected_) return;
  selected_.reset();
  Changed();
}

// ------------------------------------------------------ arrival and removal

void UsbHid::HIDArrival(const platform::HidDeviceInfo& info) {
  if (!ctx_.Usb() || !AwaitRearrival) return;
  const std::string name = DeviceName(info);
  if (name != selectedName_) return;
  // Cleared before the open: the wait ends with the first arrival of the right name, even if
  // Select then fails.
  AwaitRearrival = false;
  ReleaseSelection();
  Select(info, name);
}

void UsbHid::HIDRemoval(const platform::HidDeviceInfo& info) {
  if (!ctx_.Usb() || !selected_ || selected_->Info().path != info.path) return;
  // info may belong to the very device destroyed here, since Poll passes selected_->Info(), so it
  // must not be read after this line.
  selected_.reset();
  // A device told to restart may leave before the entry has released it:
  // that is the awaited departure, not an unplugged device.
  if (!AwaitRearrival && hooks_.removed) hooks_.removed();
  Changed();
}

void UsbHid::CheckDevices() {
  std::vector<platform::HidDeviceInfo> now = backend_.Enumerate();
  lastEnumerationMs_ = clock_.NowMs();
  auto has = [](const std::vector<platform::HidDeviceInfo>& v, const std::string& path) {
    return std::any_of(v.begin(), v.end(), [&](const auto& d) { return d.path == path; });
  };
  // Devices are matched by path, because two devices can share the same name.
  std::vector<platform::HidDeviceInfo> gone;
  std::vector<platform::HidDeviceInfo> arrived;
  for (const auto& d : attached_)
    if (!has(now, d.path)) gone.push_back(d);
  for (const auto& d : now)
    if (!has(attached_, d.path)) arrived.push_back(d);
  const bool first = !enumerated_;
  // Stored before the handlers run, so that a hook which calls back into the link already works
  // with the new enumeration.
  attached_ = std::move(now);
  enumerated_ = true;
  // Removals come first: a device that left and came back under another path within one interval
  // is released and then selected again.
  for (const auto& d : gone) HIDRemoval(d);
  for (const auto& d : arrived) HIDArrival(d);
  // The first look builds the list even when no device is attached.
  if (first || !gone.empty() || !arrived.empty()) HIDChange();
}

void UsbHid::Poll() {
  // A hook that processes messages must not read the same reports again.
  if (inPoll_) return;
  inPoll_ = true;
  if (selected_ && ctx_.Usb()) {
    std::vector<std::uint8_t> report;
    for (int n = 0; n < kReportsPerPoll && selected_ && selected_->ReadReport(report); ++n)
      HIDData(report);
    // Asked after the reads, so that reports already waiting are taken first, up to the limit per
    // call.
    if (selected_ && selected_->Gone()) HIDRemoval(selected_->Info());
  }
  if (ctx_.Usb() && (!enumerated_ || clock_.NowMs() - lastEnumerationMs_ >= kEnumerateIntervalMs))
    CheckDevices();
  inPoll_ = false;
}

// ------------------------------------------------------------------ sending

std::vector<std::vector<std::uint8_t>> UsbHid::ChunkedReports(const ByteStr& payload,
                                                              bool bootFraming, bool relayPrefix,
                                                              bool lengthMarker) {
  std::vector<std::uint8_t> data;
  if (bootFraming) {
    if (relayPrefix) data.push_back(kRelayMarker);
    // The boot loaders of the USB devices take the escaped frame unscrambled.
    Scrambler plain(0);
    // A new Scrambler is switched off and returns each byte unchanged, so its zero addend has no
    // effect.
    std::vector<std::uint8_t> frame = FrameLayer::EscapedFrameBytes(payload, plain);
    data.insert(data.end(), frame.begin(), frame.end());
  } else {
    data.assign(payload.begin(), payload.end());
  }
  std::vector<std::uint8_t> buffer(kTransferSize, 0);
  // Two bytes are kept for the length, which leaves room for 1022 data bytes; anything beyond is
  // cut.
  const std::size_t n = std::min(data.size(), kTransferSize - 2);
  // The length goes high byte first and counts the relay marker and framing: 300 bytes give 0x01
  // 0x2C.
  buffer[0] = lengthMarker ? 0xFF : static_cast<std::uint8_t>(n >> 8);
  buffer[1] = lengthMarker ? 0xFF : static_cast<std::uint8_t>(n & 0xFF);
  std::copy_n(data.begin(), n, buffer.begin() + 2);

  std::vector<std::vector<std::uint8_t>> reports;
  for (std::size_t chunk = 0;; ++chunk) {
    std::vector<std::uint8_t> r(kChunkReport, 0);
    // The two length bytes take space in chunk 0, so chunks 0 to c carry 62 * c + 60 data bytes.
    // With n = 60 one report is enough; n = 61 needs two, numbered 0x00 and 0x81.
    const bool last = chunk * kChunkData + 60 >= n;
    r[0] = kChunkReportId;
    r[1] = static_cast<std::uint8_t>(chunk | (last ? kLastChunk : 0));
    const std::size_t from = chunk * kChunkData;
    for (std::size_t k = 0; k < kChunkData && from + k < buffer.size(); ++k)
      r[2 + k] = buffer[from + k];
    reports.push_back(std::move(r));
    if (last) break;
  }
  return reports;
}

std::vector<std::uint8_t> UsbHid::SingleReport(const ByteStr& payload, std::size_t reportLength) {
  // A report shorter than the payload would cut the command: it goes out
  // whole and the device's write error tells.
  std::vector<std::uint8_t> r(std::max(reportLength, payload.size() + 1), 0);
  // The id follows the payload size, not the report length: 32 bytes still go out under id 1, 33
  // under id 2. Unused bytes stay zero.
  r[0] = payload.size() <= kSmallPayload ? kChunkReportId : kLargeReportId;
  std::copy(payload.begin(), payload.end(), r.begin() + 1);
  return r;
}

void UsbHid::Write(std::span<const std::uint8_t> report) {
  if (!selected_) return;
  std::string text;
  std::uint32_t code = 0;
  // Traced before the write, so that a failed attempt shows up ahead of its error.
  if (trace_) trace_->UsbOut(report);
  if (selected_->WriteReport(report, text, code)) return;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
  if (trace_) trace_->Event("usb>", "write error: " + text + " (" + hex + ")");
  if (hooks_.statusLine) hooks_.statusLine("WRITE ERROR: " + text + " (" + hex + ")");
}

void UsbHid::SendTransfer(const ByteStr& payload) {
  if (!selected_) return;
  if (UsbChunked(ctx_.deviceCode, ctx_.serialChosen)) {
    const bool marker = UsbLengthMarker;
    // Taken and cleared before any report is written. A single-report transfer does not touch the
    // flag.
    UsbLengthMarker = false;
    for (const auto& r :
         ChunkedReports(payload, UsbBootFraming, RelayPrefixed(ctx_.deviceCode), marker))
      Write(r);
    return;
  }
  Write(SingleReport(payload, selected_->OutputReportLength()));
}

// ---------------------------------------------------------------- receiving

void UsbHid::HIDData(const std::vector<std::uint8_t>& report) {
  if (!ctx_.Usb() || report.empty()) return;
  if (trace_) trace_->UsbIn(report);
  auto& in = input_.bytes;
  if (UsbChunked(ctx_.deviceCode, ctx_.serialChosen)) {
    if (report.size() != 1 + 1 + kChunkData || report[0] != kChunkReportId) return;
    const std::uint8_t chunk = report[1];
    const std::int32_t number = chunk & 0x7F;
    // Chunk 0 restarts the message at any point. After three chunks without a last mark the index
    // is 3, and only a new chunk 0 is accepted.
    if (chunkIndex_ > kMaxChunkIndex || number == 0) chunkIndex_ = 0;
    // A report out of order is dropped and the awaited number stays the same.
    if (number != chunkIndex_) return;
    const std::size_t at = static_cast<std::size_t>(chunkIndex_) * kChunkData;
    std::copy(report.begin() + 2, report.end(), in.begin() + static_cast<std::ptrdiff_t>(at));
    if ((chunk & kLastChunk) == 0) {
      ++chunkIndex_;
      return;
    }
    // Data bytes that really arrived, without the two length bytes: 60 for one chunk, 184 for
    // three. If one chunk claims a length of 100, the count becomes 60.
    const std::int32_t received = (chunkIndex_ + 1) * static_cast<std::int32_t>(kChunkData) - 2;
    chunkIndex_ = 0;
    const std::int32_t length = in[0] * 256 + in[1];
    // Moves the data over the length bytes, so that reading starts at index 0. The ranges overlap,
    // which memcpy does not allow.
    std::memmove(in.data(), in.data() + 2, in.size() - 2);
    input_.readIndex = 0;
    // A length beyond the reports that came would hand out bytes of an
    // earlier message.
    input_.count = std::min(length, received);
    return;
  }
  const std::size_t size = std::min(report.size() - 1, in.size());
  // The counts below are fixed for ids 1 and 2, so a shorter report must read as zeros at its end
  // and not as bytes of an earlier answer.
  in.fill(0);
  std::copy_n(report.begin() + 1, size, in.begin());
  input_.readIndex = 0;
  if (report[0] == kChunkReportId)
    input_.count = kSmallReportCount;
  else if (report[0] == kLargeReportId)
    input_.count = kLargeReportCount;
  else
    input_.count = static_cast<std::int32_t>(size);
}

}  // namespace isp::link
