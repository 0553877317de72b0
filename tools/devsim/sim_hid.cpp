/*
 * Simulates USB HID devices on a clock, from the output report a host writes to the input report
 * it reads back. A write is unpacked into a transfer, which goes to the running firmware's command
 * matching, to the boot loader model or to the module behind the device. Answers return through
 * QueueMessage and QueueReport, which stamp each report with the moment it becomes readable. Bus
 * changes are held as optional moments that Pump carries out in time order, so an opened handle
 * pumps before it reads or writes.
 */
#include "devsim/sim_hid.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "devsim/device_table.hpp"

namespace isp::devsim {

namespace {

constexpr std::uint8_t kChunkReportId = 1;
constexpr std::uint8_t kLastChunk = 0x80;
constexpr std::uint8_t kRelayByte = 0xE1;
constexpr std::uint8_t kRestart = 0xF4;
constexpr std::uint16_t kLengthMarker = 0xFFFF;
// The tool's transfer buffer: the largest transfer a device takes.
constexpr std::size_t kTransferBufferMax = 1024;
// Rounded up: (1024 + 61) / 62 = 17, so chunk numbers 0 to 16 are accepted.
constexpr std::size_t kMaxChunks = (kTransferBufferMax + kChunkDataBytes - 1) / kChunkDataBytes;

// Three leading zero bytes tell TransferData that a transfer holds escaped frames rather than a
// plain command.
bool StartsWithZeros(const std::vector<std::uint8_t>& d) {
  return d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 0;
}

}  // namespace

// --- product data -----------------------------------------------------------

UsbSimData UsbSimData::Load(const ProductData& pd) {
  UsbSimData d;
  const std::uint32_t vid = pd.Hex32("usb.vendor_id");
  // Checked before the cast below, which would silently cut 0x12345 down to 0x2345.
  if (vid == 0 || vid > 0xFFFF)
    throw ProductDataError(pd.source() + ": key 'usb.vendor_id': expected a 16-bit identifier");
  d.vendorId = static_cast<std::uint16_t>(vid);
  for (const auto& [name, text] : pd.StringMap("usb.boot_commands")) {
    const std::string key = "usb.boot_commands." + name;
    unsigned code = 0;
    // from_chars stops at the first character that is no digit, so the end pointer is compared as
    // well; otherwise "41x" would pass as 41.
    const auto r = std::from_chars(name.data(), name.data() + name.size(), code);
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || code == 0 || code > 0xFFFF)
      throw ProductDataError(pd.source() + ": key '" + key + "': expected a device code");
    std::vector<std::uint8_t> bytes;
    // Four characters are the prefix and one byte, so a bare "0x" is refused. "0x1AF4" yields the
    // bytes 1A and F4.
    bool ok = text.size() >= 4 && text.size() % 2 == 0 && text.compare(0, 2, "0x") == 0;
    for (std::size_t i = 2; ok && i < text.size(); i += 2) {
      unsigned v = 0;
      // With base 16 from_chars takes no "0x" prefix, hence the start at index 2. The pointer
      // check catches a pair such as "1G", of which one digit would parse.
      const auto h = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
      ok = h.ec == std::errc() && h.ptr == text.data() + i + 2;
      bytes.push_back(static_cast<std::uint8_t>(v));
    }
    if (!ok)
      throw ProductDataError(pd.source() + ": key '" + key +
                             "': expected \"0x\" and an even number of hexadecimal digits");
    d.bootCommands.emplace_back(static_cast<std::uint16_t>(code), std::move(bytes));
  }
  d.finishCommand = pd.String("usb.finish_command");
  if (d.finishCommand.size() != 16)
    throw ProductDataError(pd.source() + ": key 'usb.finish_command': expected 16 characters");
  return d;
}

// An empty result is valid: RunningPayload then finds no match and the running firmware cannot be
// sent to its boot loader.
std::vector<std::vector<std::uint8_t>> UsbSimData::BootCommandsFor(std::uint16_t code) const {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& [c, bytes] : bootCommands)
    if (c == code) out.push_back(bytes);
  return out;
}

SimUsbOptions DefaultUsbOptions(std::uint16_t code, const UsbSimData& data) {
  SimUsbOptions o;
  o.vendorId = data.vendorId;
  o.productId = code;
  o.product = "ISP device " + std::to_string(code);
  o.serialNumber = "SIM" + std::to_string(code) + "-1";
  o.manufacturer = "Simulated devices";
  o.chunked = UsbChunkedReports(code);
  o.bootCommands = data.BootCommandsFor(code);
  o.finishCommand = data.finishCommand;
  // The self-programming devices that tell which part they have updated.
  struct Report {
    std::uint16_t code;
    const char* text;
  };
  static constexpr Report kReports[] = {
      {131, "OK:ETH"}, {144, "OK:ETH"}, {154, "OK:KQ"}, {191, "OK:KORAL"}};
  // For other codes the text stays empty, which makes AfterCommand schedule the departure directly
  // instead of a report.
  for (const Report& r : kReports)
    if (r.code == code) o.selfProgramReport = r.text;
  // 159 and 189 program themselves after the restart while still on the
  // bus, then leave for the time they need to start again.
  if (code == 159 || code == 189) {
    // A restart handled at 10 s thus leaves the bus at 12 s and comes back at 17 s.
    o.restartLeaveUs = 2'000'000;
    o.offBusUs = 5'000'000;
  }
  return o;
}

// --- one opened device ----------------------------------------------------------

struct SimUsbDevice::Handle {
  struct Input {
    std::uint64_t readyUs;
    std::vector<std::uint8_t> report;
  };
  std::deque<Input> in;
  // Set by Leave and not cleared when the device returns: the host has to enumerate and open
  // again.
  bool gone = false;
};

class SimUsbDevice::Opened : public platform::HidDevice {
 public:
  Opened(SimHidBackend& owner, SimUsbDevice& dev, std::shared_ptr<Handle> h)
      : owner_(owner), dev_(dev), h_(std::move(h)), info_(dev.Info()) {}
  // Removes this opening by pointer identity, so other openings of the device go on receiving.
  // After a Leave the list no longer holds it and nothing is erased. The device is accessed here,
  // so it must still exist.
  ~Opened() override {
    auto& hs = dev_.handles_;
    hs.erase(std::remove(hs.begin(), hs.end(), h_), hs.end());
  }

  const platform::HidDeviceInfo& Info() const override { return info_; }
  std::size_t OutputReportLength() const override { return dev_.OutputReportLength(); }
  void SetInputBuffers(int) override {}

  bool WriteReport(std::span<const std::uint8_t> report, std::string& errorText,
                   std::uint32_t& errorCode) override {
    owner_.Pump();
    if (!h_->gone && dev_.Write(report, owner_.NowUs())) return true;
    // `gone` is read again after Write, because Write can itself pull the device out. That case
    // then gives ENODEV, while EPIPE means that a device still present refused the report.
    const int e = h_->gone ? ENODEV : EPIPE;
    errorText = std::strerror(e);
    errorCode = static_cast<std::uint32_t>(e);
    return false;
  }
  bool ReadReport(std::vector<std::uint8_t>& report) override {
    owner_.Pump();
    // Looking at the front is enough, as QueueReport hands out rising times. False covers both
    // "nothing yet" and "device left"; Gone tells them apart.
    if (h_->gone || h_->in.empty() || h_->in.front().readyUs > owner_.NowUs()) return false;
    report = std::move(h_->in.front().report);
    h_->in.pop_front();
    return true;
  }
  bool Gone() override {
    owner_.Pump();
    return h_->gone;
  }

 private:
  SimHidBackend& owner_;
  SimUsbDevice& dev_;
  std::shared_ptr<Handle> h_;
  platform::HidDeviceInfo info_;
};

// --- the device ---------------------------------------------------------------------

SimUsbDevice::SimUsbDevice(SimHidBackend& owner, std::size_t index, const DeviceProfile& profile,
                           const DeviceAccessCodes& codes, const SimUsbOptions& options)
    : owner_(owner),
      index_(index),
      o_(options),
      codes_(codes),
      model_(profile, codes),
      frames_(codes.scrambleAddend),
      loss_(options.lossSeed) {
  // Resolved once here, so that Arrive can copy the identifier without knowing about the zero
  // default.
  if (o_.productId == 0) o_.productId = profile.deviceCode;
  if (o_.module) {
    module_.emplace(*o_.module, codes);
    module_->EnterBootLoader(0);
  }
}

// Only records the moment; the device leaves in the first Pump at or after it. A moment already
// past takes effect at the next Pump.
void SimUsbDevice::UnplugAt(std::uint64_t atUs) {
  o_.unplugAtUs = atUs;
}

void SimUsbDevice::Arrive(std::uint64_t atUs) {
  attached_ = true;
  ++arrivals_;
  // The arrival count makes the path new each time, for example "sim-usb/0/1" and then
  // "sim-usb/0/2". Open compares paths, so an entry enumerated before a restart does not open the
  // device that came back.
  info_.path = "sim-usb/" + std::to_string(index_) + "/" + std::to_string(arrivals_);
  info_.vendorId = o_.vendorId;
  info_.productId = o_.productId;
  info_.product = o_.product;
  info_.serialNumber = o_.serialNumber;
  info_.manufacturer = o_.manufacturer;
  inputFreeUs_ = atUs;
}

// Handles are marked before they are dropped, and their unread reports are lost. Clearing the
// reassembly and the frame receiver keeps half a transfer from being joined to bytes sent after
// the next arrival. The model's state is not touched.
void SimUsbDevice::Leave() {
  attached_ = false;
  for (auto& h : handles_) {
    h->gone = true;
    h->in.clear();
  }
  handles_.clear();
  chunkBuffer_.clear();
  nextChunk_ = 0;
  frames_ = EscapedReceiver(codes_.scrambleAddend);
}

// Has to cover each moment that Pump considers, or a caller sleeping until the result would wake
// too late. It also includes queued input reports, which need no work in Pump but do become
// readable then.
std::optional<std::uint64_t> SimUsbDevice::NextEventUs() const {
  if (unplugged_) return std::nullopt;
  std::optional<std::uint64_t> t;
  auto earliest = [&t](const std::optional<std::uint64_t>& v) {
    if (v && (!t || *v < *t)) t = v;
  };
  earliest(o_.unplugAtUs);
  earliest(reportAtUs_);
  earliest(moduleBootAtUs_);
  earliest(leaveAtUs_);
  earliest(arriveAtUs_);
  earliest(model_.NextWakeUs());
  if (module_) earliest(module_->NextWakeUs());
  for (const auto& h : handles_)
    if (!h->in.empty()) earliest(h->in.front().readyUs);
  return t;
}

// Takes the earliest due event on each pass and runs it at its own time `at`, not at `nowUs`, so a
// large clock step gives the same timing as small ones. With the default options, a boot command
// written at 1,000,000 arrives at 1,001,000, the device leaves at 1,051,000 and returns at
// 2,551,000; one Pump at 3,000,000 does both.
void SimUsbDevice::Pump(std::uint64_t nowUs) {
  // Every step below either clears its moment or moves it on.
  for (int guard = 0; guard < 100'000 && !unplugged_; ++guard) {
    enum class What { None, Unplug, Report, Leave, Arrive, Model, Module, ModuleBoot };
    What what = What::None;
    // One past `nowUs` with a strict comparison lets events due exactly now through. On a tie the
    // one considered first wins, so being pulled out goes before everything else.
    std::uint64_t at = nowUs + 1;
    auto consider = [&](const std::optional<std::uint64_t>& v, What w) {
      if (v && *v < at) {
        at = *v;
        what = w;
      }
    };
    consider(o_.unplugAtUs, What::Unplug);
    consider(reportAtUs_, What::Report);
    consider(moduleBootAtUs_, What::ModuleBoot);
    consider(leaveAtUs_, What::Leave);
    consider(arriveAtUs_, What::Arrive);
    consider(model_.NextWakeUs(), What::Model);
    if (module_) consider(module_->NextWakeUs(), What::Module);
    switch (what) {
      case What::None:
        return;
      // The pending bus moments are dropped as well, since a device pulled out must not report or
      // arrive again.
      case What::Unplug:
        Leave();
        unplugged_ = true;
        o_.unplugAtUs.reset();
        reportAtUs_.reset();
        leaveAtUs_.reset();
        arriveAtUs_.reset();
        return;
      case What::Report:
        reportAtUs_.reset();
        QueueMessage(std::span(reinterpret_cast<const std::uint8_t*>(o_.selfProgramReport.data()),
                               o_.selfProgramReport.size()),
                     at);
        // The departure counts from the report, not from the restart, so the host has
        // restartLeaveUs to read the text before Leave clears the queues.
        leaveAtUs_ = at + o_.restartLeaveUs;
        break;
      case What::Leave:
        leaveAtUs_.reset();
        Leave();
        arriveAtUs_ = at + o_.offBusUs;
        break;
      case What::Arrive:
        arriveAtUs_.reset();
        // The model changes state before the device becomes visible, so a host that finds it can
        // address the boot loader at once. Without the flag the model keeps the state it has.
        if (arriveInBootLoader_) model_.EnterBootLoader(at);
        Arrive(at);
        break;
      case What::Model:
        model_.OnWake(at, *this);
        break;
      case What::Module:
        module_->OnWake(at, *this);
        break;
      case What::ModuleBoot:
        moduleBootAtUs_.reset();
        module_->EnterBootLoader(at);
        break;
    }
  }
}

// False means that the host sees its write fail. Reports lost on the bus, or dropped later for bad
// content, still return true, as the sender could not notice.
bool SimUsbDevice::Write(std::span<const std::uint8_t> report, std::uint64_t nowUs) {
  if (!attached_ || unplugged_) return false;
  if (report.empty() || report.size() > OutputReportLength()) return false;
  if (o_.unplugAfterTransfers && completeTransfers_ >= *o_.unplugAfterTransfers) {
    // Pulled out as the next transfer comes.
    o_.unplugAtUs = nowUs;
    // Pumping at once runs the departure within this call, so the handle is already marked gone
    // when WriteReport chooses its error. With a limit of 3, three complete transfers pass and the
    // next report of acceptable length pulls the device out.
    Pump(nowUs);
    return false;
  }
  // Output and input losses draw from the same seeded generator, so the order of reports decides
  // which are lost. A rate of zero draws nothing.
  if (o_.outputLossPpm != 0 && loss_.Next(1'000'000) < o_.outputLossPpm) {
    ++lostOutput_;
    return true;
  }
  const std::uint64_t atUs = nowUs + o_.frameUs;
  if (o_.chunked) {
    if (report[0] != kChunkReportId) return false;
    ChunkedReport(report, atUs);
  } else {
    if (report[0] != 1 && report[0] != 2) return false;
    SingleReport(report, atUs);
  }
  return true;
}

void SimUsbDevice::ChunkedReport(std::span<const std::uint8_t> report, std::uint64_t atUs) {
  if (report.size() != kChunkReportSize) {
    ++dropped_;
    return;
  }
  // The low seven bits number the chunk and bit 7 ends the transfer: 0x82 is chunk 2 and the last.
  const std::size_t chunk = report[1] & 0x7F;
  const bool last = (report[1] & kLastChunk) != 0;
  // Chunk 0 starts afresh at any time, discarding an unfinished transfer without counting it as
  // dropped.
  if (chunk == 0) {
    chunkBuffer_.clear();
    nextChunk_ = 0;
  }
  if (chunk != nextChunk_ || chunk >= kMaxChunks) {
    // Out of order or too long: the transfer is lost; wait for a new one.
    ++dropped_;
    chunkBuffer_.clear();
    nextChunk_ = 0;
    return;
  }
  chunkBuffer_.insert(chunkBuffer_.end(), report.begin() + 2, report.end());
  ++nextChunk_;
  if (!last) return;

  Transfer t;
  // Chunk 0 has supplied 62 bytes by now, so both length bytes exist. 0x01 0x02 means 258 data
  // bytes, which with the field take 260 bytes and so need five chunks.
  const std::size_t length = std::size_t{chunkBuffer_[0]} << 8 | chunkBuffer_[1];
  if (length == kLengthMarker) {
    // No length: the data run to the last non-zero byte.
    t.lengthMarker = true;
    // Stopping at 2 keeps the scan out of the length field, so an all-zero transfer gives empty
    // data. Zeros that really end the data cannot be told from padding and go too.
    std::size_t end = chunkBuffer_.size();
    while (end > 2 && chunkBuffer_[end - 1] == 0) --end;
    t.data.assign(chunkBuffer_.begin() + 2,
                  chunkBuffer_.begin() + static_cast<std::ptrdiff_t>(end));
  } else if (length + 2 > chunkBuffer_.size() || length + 2 > kTransferBufferMax) {
    ++dropped_;
    chunkBuffer_.clear();
    nextChunk_ = 0;
    return;
  } else {
    // Bytes after the stated length are padding of the last chunk and are left out.
    t.data.assign(chunkBuffer_.begin() + 2,
                  chunkBuffer_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
  }
  chunkBuffer_.clear();
  nextChunk_ = 0;
  TransferIn(std::move(t), atUs);
}

namespace {

// The length of a boot-loader command whose first bytes are `d` (single
// reports carry no length: the boot loader knows its commands). Unknown
// commands end at their last non-zero byte.
std::size_t SingleCommandLength(std::span<const std::uint8_t> d, const DeviceModel& m) {
  const DeviceProfile& p = m.Profile();
  const KindFacts& layout = KindOf(p.rawKind);
  const std::size_t addr = layout.form == AddressBytes::Low2 ? 2 : 3;
  // Decides which first bytes stand for two of the commands: 0x83 in place of '#', and 0x8B in
  // place of 'k'.
  const bool newer = m.ModuleVersion() >= "500";
  // Needs a non-empty payload, which TransferIn checks before calling.
  const std::uint8_t c = d[0];
  const std::vector<ByteStr> unlock = UnlockSequence(p.deviceCode, p.rawKind);
  if (c == (newer ? 0x83 : '#')) return 1 + addr + kFlashBlock;
  if (c == (newer ? 0x8B : 'k')) return 1;
  if (c == 'L' || c == 'C') return 1 + addr;
  // Must come before the table below: '(' is 0x28 and 'T' is 0x54, and the table would give them
  // nine bytes even where the device has its own unlock sequence.
  if ((c == 0x28 || c == 0x54 || c == 0xCC) && !unlock.empty()) return unlock.front().size();
  // The digits have these lengths for this family alone; on other devices they fall through to the
  // general rules.
  if (Stm8FamilyOf(p.rawKind) != Stm8Family::None) {
    const bool isL = Stm8FamilyOf(p.rawKind) == Stm8Family::L;
    switch (c) {
      case '1':
        return 7;
      case '3':
        return isL ? 8 : 15;
      case '4':
        return 2;
      case '2':
      case '5':
        return 1;
      default:
        break;
    }
  }
  struct Fixed {
    std::uint8_t first;
    std::uint8_t length;
  };
  static constexpr Fixed kFixed[] = {{'Y', 1},  {'W', 1},  {0xF4, 1}, {0xDD, 1}, {0xA4, 1},
                                     {0x95, 1}, {0xC4, 5}, {0x8A, 3}, {0x5A, 2}, {0x1D, 2},
                                     {0xA5, 9}, {'(', 9},  {'T', 9}};
  for (const Fixed& f : kFixed)
    if (f.first == c) return f.length;
  // Stopping at 1 keeps the command byte itself, so the result is not zero.
  std::size_t end = d.size();
  while (end > 1 && d[end - 1] == 0) --end;
  return end;
}

}  // namespace

void SimUsbDevice::SingleReport(std::span<const std::uint8_t> report, std::uint64_t atUs) {
  const std::size_t size = report[0] == 1 ? kSingleShortPayload : kSingleLongPayload;
  // Longer reports are accepted and cut: one with identifier 1 may be padded to 133 bytes, of
  // which bytes 1 to 32 are used.
  if (report.size() < 1 + size) {
    ++dropped_;
    return;
  }
  Transfer t;
  t.reportId = report[0];
  t.data.assign(report.begin() + 1, report.begin() + 1 + static_cast<std::ptrdiff_t>(size));
  TransferIn(std::move(t), atUs);
}

// Counts and records the transfer before interpreting it, so Transfers also shows empty and
// ignored ones, and unplugAfterTransfers counts them.
void SimUsbDevice::TransferIn(Transfer t, std::uint64_t atUs) {
  ++completeTransfers_;
  transfers_.push_back(t);
  const std::vector<std::uint8_t>& d = t.data;
  if (!o_.chunked) {
    if (d.empty()) return;
    // The running firmware gets the whole payload with its padding, because SingleCommandLength
    // knows boot loader commands and not these.
    if (model_.CurrentState() == DeviceModel::State::Running) return RunningPayload(d, true, atUs);
    // The known length can exceed a 32-byte report, so it is limited to what came.
    const std::size_t n = std::min(d.size(), SingleCommandLength(d, model_));
    ByteStr p;
    p.Append(std::span(d).first(std::min(n, ByteStr::kCapacity)));
    Payload(p, atUs);
    return;
  }
  // Tested before the device's own state, so the module can be reached whether the device runs its
  // firmware or its boot loader.
  if (module_ && !d.empty() && d[0] == kRelayByte) {
    // Raw bytes for the module's line.
    const unsigned restarts = module_->Restarts();
    for (std::size_t i = 1; i < d.size(); ++i) module_->OnByte(d[i], atUs, *this);
    // The module's restart shows as a changed counter. Its boot loader is entered again later by
    // Pump, not here.
    if (module_->Restarts() != restarts) moduleBootAtUs_ = atUs + o_.moduleRestartUs;
    return;
  }
  const std::uint16_t code = model_.Profile().deviceCode;
  if (!module_ && (code == 39 || code == 100) && !d.empty() && d[0] == kRelayByte) {
    // A communicator simulated on its own takes what the relay would pass.
    return TransferData(std::vector<std::uint8_t>(d.begin() + 1, d.end()), atUs);
  }
  TransferData(d, atUs);
}

void SimUsbDevice::TransferData(const std::vector<std::uint8_t>& d, std::uint64_t atUs) {
  if (StartsWithZeros(d)) {
    // One transfer may hold several frames; each is handled as its last byte is fed, and a bad one
    // is counted without ending the loop.
    for (std::uint8_t b : d) {
      const EscapedReceiver::Event e = frames_.Feed(b);
      if (e == EscapedReceiver::Event::Frame) {
        Payload(frames_.Payload(), atUs);
      } else if (e == EscapedReceiver::Event::ChecksumError ||
                 e == EscapedReceiver::Event::Malformed) {
        ++dropped_;
      }
    }
    return;
  }
  // An oversized plain command is dropped whole, since a shortened one could be taken for another
  // command.
  if (d.size() > ByteStr::kCapacity) {
    ++dropped_;
    return;
  }
  ByteStr p;
  p.Append(std::span(d));
  Payload(p, atUs);
}

void SimUsbDevice::Payload(const ByteStr& p, std::uint64_t atUs) {
  if (model_.CurrentState() == DeviceModel::State::Running)
    return RunningPayload(p.span(), false, atUs);
  if (model_.CurrentState() != DeviceModel::State::BootLoader) return;
  // Taken before the command runs, so that AfterCommand can tell a restart from an ordinary
  // command.
  const unsigned restarts = model_.Restarts();
  // The readiness request and the finish command are answered here and do not reach the model.
  if (p.view() == codes_.entry.readyRequest) {
    ReadyText(atUs + model_.Profile().answerUs);
  } else if (!o_.finishCommand.empty() && p.view() == o_.finishCommand) {
    static constexpr std::uint8_t kAck = '+';
    QueueMessage(std::span(&kAck, 1), atUs + model_.Profile().answerUs);
  } else {
    model_.DeliverCommand(p, atUs, *this);
  }
  AfterCommand(restarts, atUs);
}

void SimUsbDevice::RunningPayload(std::span<const std::uint8_t> p, bool padded,
                                  std::uint64_t atUs) {
  if (leaveAtUs_ || reportAtUs_) return;  // on its way off the bus already
  // A single report carries the command and zero bytes up to its size.
  auto matches = [&](const std::vector<std::uint8_t>& c) {
    if (!padded) return std::equal(c.begin(), c.end(), p.begin(), p.end());
    return c.size() <= p.size() && std::equal(c.begin(), c.end(), p.begin()) &&
           std::all_of(p.begin() + static_cast<std::ptrdiff_t>(c.size()), p.end(),
                       [](std::uint8_t b) { return b == 0; });
  };
  if (module_ && matches({kRestart})) {
    // A relay's firmware acknowledges the restart command and starts again
    // (re-enumerating); the module behind it keeps its state.
    static constexpr std::uint8_t kAck = '+';
    QueueMessage(std::span(&kAck, 1), atUs + model_.Profile().answerUs);
    ++runningRestarts_;
    leaveAtUs_ = atUs + o_.restartLeaveUs;
    arriveInBootLoader_ = false;
    return;
  }
  const bool boot = std::any_of(o_.bootCommands.begin(), o_.bootCommands.end(), matches);
  if (!boot) return;
  ++bootCommandsTaken_;
  // Leave discards unread input, so the text reaches the host only if bootLeaveUs outlasts
  // answerUs, the frame time and the host's next read.
  if (o_.answerBootCommand) ReadyText(atUs + model_.Profile().answerUs);
  leaveAtUs_ = atUs + o_.bootLeaveUs;
  arriveInBootLoader_ = true;
}

// Turns what the command did to the model into bus events. Power-off is tested first, because a
// device that is off must not be scheduled to return.
void SimUsbDevice::AfterCommand(unsigned restartsBefore, std::uint64_t atUs) {
  if (model_.CurrentState() == DeviceModel::State::Off) {
    // The power went: the device drops off the bus for good.
    o_.unplugAtUs = atUs;
    return;
  }
  if (model_.Restarts() == restartsBefore) return;
  // Restarted into its running firmware: it copies the image first when it
  // programs itself, then re-enumerates.
  arriveInBootLoader_ = false;
  if (!o_.selfProgramReport.empty()) {
    // Only the report is scheduled; Pump sets the departure once it is sent. Until the device
    // leaves, RunningPayload ignores commands because one of the two moments is set.
    reportAtUs_ = atUs + o_.selfProgramUs;
  } else {
    leaveAtUs_ = atUs + o_.restartLeaveUs;
  }
}

void SimUsbDevice::ReadyText(std::uint64_t atUs) {
  const EntryAccessCodes& e = codes_.entry;
  const int variant = ReadyTextVariant(model_.Profile().imageKind, model_.Profile().deviceCode);
  const std::string& text = e.readyTexts.at(static_cast<std::size_t>(variant));
  QueueMessage(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), atUs);
}

// Both the model and the module answer through this, so the module's answers take the same report
// form and carry no relay byte.
void SimUsbDevice::Send(std::span<const std::uint8_t> bytes, std::uint64_t atUs) {
  QueueMessage(bytes, atUs);
}

void SimUsbDevice::QueueMessage(std::span<const std::uint8_t> answer, std::uint64_t atUs) {
  if (!attached_) return;
  if (o_.chunked) {
    // Long answers go as several messages, each within three chunks.
    std::size_t from = 0;
    // A do-while, so an empty answer still sends one message of length zero.
    do {
      // A 200-byte answer is split into 184 and 16 bytes. With the length field these are 186
      // bytes, exactly three chunks, and 18 bytes, one chunk. Chunk numbers start again at 0 in
      // each message.
      const std::size_t n = std::min(kChunkedMessageMax, answer.size() - from);
      std::vector<std::uint8_t> msg{static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n)};
      msg.insert(msg.end(), answer.begin() + static_cast<std::ptrdiff_t>(from),
                 answer.begin() + static_cast<std::ptrdiff_t>(from + n));
      for (std::size_t k = 0; k * kChunkDataBytes < msg.size(); ++k) {
        const bool last = (k + 1) * kChunkDataBytes >= msg.size();
        std::vector<std::uint8_t> r(kChunkReportSize, 0);
        r[0] = kChunkReportId;
        r[1] = static_cast<std::uint8_t>(k | (last ? kLastChunk : 0));
        const std::size_t take = std::min(kChunkDataBytes, msg.size() - k * kChunkDataBytes);
        std::copy_n(msg.begin() + static_cast<std::ptrdiff_t>(k * kChunkDataBytes), take,
                    r.begin() + 2);
        QueueReport(std::move(r), atUs);
      }
      from += n;
    } while (from < answer.size());
    return;
  }
  // Single reports carry no length, so the host sees zero bytes after a short answer.
  if (answer.size() <= kSingleShortPayload) {
    std::vector<std::uint8_t> r(1 + kSingleShortPayload, 0);
    r[0] = 1;
    std::copy(answer.begin(), answer.end(), r.begin() + 1);
    QueueReport(std::move(r), atUs);
    return;
  }
  // A 200-byte answer takes two reports, with 132 and 68 bytes, the second filled up with zeros.
  for (std::size_t from = 0; from < answer.size(); from += kSingleLongPayload) {
    std::vector<std::uint8_t> r(1 + kSingleLongPayload, 0);
    r[0] = 2;
    const std::size_t n = std::min(kSingleLongPayload, answer.size() - from);
    std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(from), n, r.begin() + 1);
    QueueReport(std::move(r), atUs);
  }
}

void SimUsbDevice::QueueReport(std::vector<std::uint8_t> report, std::uint64_t atUs) {
  // Reports queue behind one another: three sent at 5000 with a frame of 1000 become readable at
  // 6000, 7000 and 8000. The time is claimed before the loss draw, so a lost report still uses its
  // frame.
  const std::uint64_t readyUs = std::max(atUs, inputFreeUs_) + o_.frameUs;
  inputFreeUs_ = readyUs;
  if (o_.inputLossPpm != 0 && loss_.Next(1'000'000) < o_.inputLossPpm) {
    ++lostInput_;
    return;
  }
  // Each opening gets its own copy; with none open the report is gone, and a later Open does not
  // see it.
  for (auto& h : handles_) h->in.push_back({readyUs, report});
}

// --- the backend ------------------------------------------------------------------------

SimHidBackend::SimHidBackend(platform::Clock& clock) : clock_(clock) {}
SimHidBackend::~SimHidBackend() = default;

SimUsbDevice& SimHidBackend::AddDevice(const DeviceProfile& profile, const DeviceAccessCodes& codes,
                                       const SimUsbOptions& options) {
  // The constructor is private and open to this friend class, which std::make_unique is not.
  // Holding devices by pointer keeps returned references valid when the vector grows.
  devices_.push_back(std::unique_ptr<SimUsbDevice>(
      new SimUsbDevice(*this, devices_.size(), profile, codes, options)));
  SimUsbDevice& d = *devices_.back();
  const std::uint64_t now = NowUs();
  if (options.startInBootLoader) d.model_.EnterBootLoader(now);
  d.Arrive(now);
  return d;
}

void SimHidBackend::Pump() {
  // Read once, so that all devices are brought to the same moment.
  const std::uint64_t now = NowUs();
  for (auto& d : devices_) d->Pump(now);
}

std::optional<std::uint64_t> SimHidBackend::NextEventUs() const {
  std::optional<std::uint64_t> t;
  for (const auto& d : devices_) {
    const auto v = d->NextEventUs();
    if (v && (!t || *v < *t)) t = v;
  }
  return t;
}

std::vector<platform::HidDeviceInfo> SimHidBackend::Enumerate() {
  Pump();
  std::vector<platform::HidDeviceInfo> list;
  for (const auto& d : devices_)
    if (d->Attached()) list.push_back(d->Info());
  return list;
}

platform::HidOpenResult SimHidBackend::Open(const platform::HidDeviceInfo& info) {
  Pump();
  platform::HidOpenResult r;
  for (const auto& d : devices_) {
    // Pump has just run, so a device that left in the meantime is skipped and the caller gets
    // NotFound.
    if (!d->Attached() || d->Info().path != info.path) continue;
    auto h = std::make_shared<SimUsbDevice::Handle>();
    // Registered with the device before the move below; from here on its answers are queued for
    // this opening.
    d->handles_.push_back(h);
    r.device = std::make_unique<SimUsbDevice::Opened>(*this, *d, std::move(h));
    r.status = platform::HidOpenStatus::Ok;
    return r;
  }
  r.status = platform::HidOpenStatus::NotFound;
  r.error = std::strerror(ENOENT);
  return r;
}

}  // namespace isp::devsim
