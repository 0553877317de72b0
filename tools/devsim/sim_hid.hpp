// Simulated USB HID devices: a platform::HidBackend whose devices are the
// device model of boot_loader.hpp behind the maker's USB reports, timed on
// a clock (a VirtualClock in tests, the real clock in `isp-devsim --usb`).
//
// The chunked devices take 64-byte output reports (identifier 1, chunk
// number, 62 bytes of the transfer; bit 7 marks the last chunk; the
// transfer starts with its length, high byte first, or 0xFF 0xFF). A
// transfer holds a command, an escaped frame with a command, or, after
// 0xE1, raw bytes for the communicator module behind the device. Answers go
// back as input reports in the same chunked form: identifier 1, chunk
// number, 62 bytes of the message (its length, high byte first, then the
// answer). The single-report devices take one report of identifier 1 (32
// payload bytes) or 2 (132 bytes) and answer with input reports of the same
// two sizes.
//
// The running firmware of a device accepts its family's boot commands:
// the device leaves the bus and comes back, with the same strings, in its
// boot loader. The boot loader's restart command makes it leave and come
// back as running firmware; a self-programming device first reports that
// it has copied the image. A device can be pulled out at a moment or when
// a transfer arrives after a given number of them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytestr.hpp"
#include "common/product_data.hpp"
#include "devsim/boot_loader.hpp"
#include "devsim/device_data.hpp"
#include "devsim/escaped_link.hpp"
#include "devsim/sim_serial.hpp"
#include "platform/clock.hpp"
#include "platform/hid_backend.hpp"
#include "platform/random.hpp"

namespace isp::devsim {

// Report sizes of the two USB report forms, report identifier included.
inline constexpr std::size_t kChunkReportSize = 64;     // identifier, chunk number, 62 bytes
inline constexpr std::size_t kChunkDataBytes = 62;      // transfer bytes per chunk
inline constexpr std::size_t kSingleReportSize = 133;   // identifier, 132 bytes
inline constexpr std::size_t kSingleShortPayload = 32;  // identifier 1
inline constexpr std::size_t kSingleLongPayload = 132;  // identifier 2
// The longest answer one chunked message carries: three chunks less the
// length field (the tool keeps at most three chunks of a message).
inline constexpr std::size_t kChunkedMessageMax = 3 * kChunkDataBytes - 2;

// What the simulated USB devices read from product data (section "usb",
// read as the tool reads it): the maker's USB vendor identifier, the boot
// command of each USB family's running firmware, and the command that
// completes the entry of the self-programming modules.
struct UsbSimData {
  std::uint16_t vendorId = 0;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> bootCommands;
  std::string finishCommand;

  static UsbSimData Load(const ProductData& pd);
  std::vector<std::vector<std::uint8_t>> BootCommandsFor(std::uint16_t deviceCode) const;
};

// How one simulated USB device behaves on the bus. DefaultUsbOptions fills
// it for a device code; tests change what they need.
struct SimUsbOptions {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;  // 0: the device code
  // The strings the device reports (absent: not reported).
  std::optional<std::string> product;
  std::optional<std::string> serialNumber;
  std::optional<std::string> manufacturer;
  // Chunked 64-byte reports, or single reports of identifier 1 or 2.
  bool chunked = true;
  // Where the device starts: its running firmware or its boot loader.
  bool startInBootLoader = false;
  // Payloads the running firmware takes as "start the boot loader".
  std::vector<std::vector<std::uint8_t>> bootCommands;
  // The running firmware answers a boot command with the readiness text
  // before it leaves the bus.
  bool answerBootCommand = true;
  // The boot loader acknowledges this command with "+" (empty: none).
  std::string finishCommand;
  // One USB frame: an output report reaches the device, and an input
  // report the host, this long after it was sent.
  std::uint32_t frameUs = 1000;
  // From the boot command to leaving the bus.
  std::uint32_t bootLeaveUs = 50'000;
  // From the boot loader's restart (or the self-programming report) to
  // leaving the bus.
  std::uint32_t restartLeaveUs = 50'000;
  // How long the device stays off the bus before it comes back.
  std::uint32_t offBusUs = 1'500'000;
  // A self-programming device sends this text this long after the restart
  // (empty: it does not program itself).
  std::string selfProgramReport;
  std::uint32_t selfProgramUs = 3'000'000;
  // Pulled out at this moment (microseconds on the clock), or when a
  // transfer arrives after this many complete ones.
  std::optional<std::uint64_t> unplugAtUs;
  std::optional<std::uint32_t> unplugAfterTransfers;
  // Reports lost on the bus, in parts per million, drawn from `lossSeed`:
  // an output report the device never gets (its write still succeeds) and
  // an input report the host never reads.
  std::uint32_t outputLossPpm = 0;
  std::uint32_t inputLossPpm = 0;
  std::uint32_t lossSeed = 1;
  // A communicator module behind the device that takes the bytes after a
  // leading 0xE1 of a transfer (device codes 39 and 100 behind 41 or 105);
  // it runs its boot loader, and after its restart command runs it again
  // this much later (the communicators start in their boot loader).
  std::optional<DeviceProfile> module;
  std::uint32_t moduleRestartUs = 1'000'000;
};

// The options of a device code: product identifier, report form (single
// reports for 138, 159 and 189), strings "ISP device <code>", serial
// "SIM<code>-1", manufacturer "Simulated devices", the boot commands of
// `data`, and the self-programming report and bus timing of the families
// that program themselves (131, 144, 154, 191 report; 159 and 189 stay on
// the bus for a while after the restart).
SimUsbOptions DefaultUsbOptions(std::uint16_t deviceCode, const UsbSimData& data);

class SimHidBackend;

// One simulated USB device. Owned by its backend.
class SimUsbDevice : private DeviceTx {
 public:
  // A decoded transfer (chunked) or report (single) as the device got it.
  struct Transfer {
    std::vector<std::uint8_t> data;  // the transfer's data bytes (no length field)
    bool lengthMarker = false;       // 0xFF 0xFF stood in place of the length
    std::uint8_t reportId = 0;       // single reports: 1 or 2
  };

  DeviceModel& Model() { return model_; }
  const DeviceModel& Model() const { return model_; }
  // The module behind the device, or nullptr.
  DeviceModel* Module() { return module_ ? &*module_ : nullptr; }
  const SimUsbOptions& Options() const { return o_; }

  // On the bus now (as of the last Pump).
  bool Attached() const { return attached_; }
  // Pulled out for good.
  bool Unplugged() const { return unplugged_; }
  // Times the device has come onto the bus (1 after the first arrival).
  unsigned Arrivals() const { return arrivals_; }
  // The enumeration entry while attached.
  const platform::HidDeviceInfo& Info() const { return info_; }
  std::size_t OutputReportLength() const {
    return o_.chunked ? kChunkReportSize : kSingleReportSize;
  }

  const std::vector<Transfer>& Transfers() const { return transfers_; }
  // Output reports dropped: wrong identifier or size, chunks out of order,
  // a length that does not fit what came, escaped frames that failed.
  unsigned Dropped() const { return dropped_; }
  // Boot commands taken by the running firmware.
  unsigned BootCommandsTaken() const { return bootCommandsTaken_; }
  // Restart commands taken by the running firmware of a relay (a device
  // with a module behind it).
  unsigned RunningRestarts() const { return runningRestarts_; }
  // Reports the bus lost (outputLossPpm, inputLossPpm).
  unsigned LostOutputReports() const { return lostOutput_; }
  unsigned LostInputReports() const { return lostInput_; }

  // Pulls the device out at `atUs` (now or later): it leaves for good.
  void UnplugAt(std::uint64_t atUs);

 private:
  friend class SimHidBackend;
  struct Handle;
  class Opened;

  SimUsbDevice(SimHidBackend& owner, std::size_t index, const DeviceProfile& profile,
               const DeviceAccessCodes& codes, const SimUsbOptions& options);

  // DeviceTx: an answer of the boot loader or the module, sent at `atUs`.
  void Send(std::span<const std::uint8_t> bytes, std::uint64_t atUs) override;

  // Runs everything due by `nowUs`; the earliest thing still to come.
  void Pump(std::uint64_t nowUs);
  std::optional<std::uint64_t> NextEventUs() const;

  // An output report written at `nowUs`; false when the device did not take it.
  bool Write(std::span<const std::uint8_t> report, std::uint64_t nowUs);
  void ChunkedReport(std::span<const std::uint8_t> report, std::uint64_t atUs);
  void SingleReport(std::span<const std::uint8_t> report, std::uint64_t atUs);
  // A complete transfer's data, at the device at `atUs`.
  void TransferIn(Transfer t, std::uint64_t atUs);
  // A chunked transfer's data for the device itself: escaped frames or a command.
  void TransferData(const std::vector<std::uint8_t>& d, std::uint64_t atUs);
  void Payload(const ByteStr& p, std::uint64_t atUs);
  void RunningPayload(std::span<const std::uint8_t> p, bool padded, std::uint64_t atUs);
  void AfterCommand(unsigned restartsBefore, std::uint64_t atUs);
  void QueueMessage(std::span<const std::uint8_t> answer, std::uint64_t atUs);
  void QueueReport(std::vector<std::uint8_t> report, std::uint64_t atUs);
  void ReadyText(std::uint64_t atUs);

  void Arrive(std::uint64_t atUs);
  void Leave();

  [[maybe_unused]] SimHidBackend& owner_;
  std::size_t index_;
  SimUsbOptions o_;
  DeviceAccessCodes codes_;
  DeviceModel model_;
  std::optional<DeviceModel> module_;
  EscapedReceiver frames_;

  bool attached_ = false;
  bool unplugged_ = false;
  unsigned arrivals_ = 0;
  platform::HidDeviceInfo info_;
  std::vector<std::shared_ptr<Handle>> handles_;

  // Output reassembly.
  std::vector<std::uint8_t> chunkBuffer_;
  std::size_t nextChunk_ = 0;
  std::uint32_t completeTransfers_ = 0;

  // Input reports become readable in order, one frame apart.
  std::uint64_t inputFreeUs_ = 0;

  // Scheduled bus events.
  std::optional<std::uint64_t> leaveAtUs_;
  std::optional<std::uint64_t> arriveAtUs_;
  bool arriveInBootLoader_ = false;
  std::optional<std::uint64_t> reportAtUs_;
  std::optional<std::uint64_t> moduleBootAtUs_;

  std::vector<Transfer> transfers_;
  unsigned dropped_ = 0;
  unsigned bootCommandsTaken_ = 0;
  unsigned runningRestarts_ = 0;
  platform::SeededRandom loss_;
  unsigned lostOutput_ = 0;
  unsigned lostInput_ = 0;
};

class SimHidBackend : public platform::HidBackend {
 public:
  // `clock` must outlive the backend; the backend must outlive the device
  // objects it opens.
  explicit SimHidBackend(platform::Clock& clock);
  ~SimHidBackend() override;
  SimHidBackend(const SimHidBackend&) = delete;
  SimHidBackend& operator=(const SimHidBackend&) = delete;

  // A device that comes onto the bus now (in its boot loader or its
  // running firmware, as `options` say).
  SimUsbDevice& AddDevice(const DeviceProfile& profile, const DeviceAccessCodes& codes,
                          const SimUsbOptions& options);
  std::size_t DeviceCount() const { return devices_.size(); }
  SimUsbDevice& Device(std::size_t i) { return *devices_.at(i); }

  std::vector<platform::HidDeviceInfo> Enumerate() override;
  platform::HidOpenResult Open(const platform::HidDeviceInfo& info) override;

  // Runs what is due by now on the clock (every call of the backend and of
  // its devices does this first).
  void Pump();
  // The next moment something happens on its own (an answer becomes
  // readable, a device leaves or arrives), in microseconds on the clock.
  std::optional<std::uint64_t> NextEventUs() const;
  std::uint64_t NowUs() const { return clock_.NowMs() * 1000; }

 private:
  platform::Clock& clock_;
  std::vector<std::unique_ptr<SimUsbDevice>> devices_;
};

}  // namespace isp::devsim
