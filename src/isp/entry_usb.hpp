// The ISP-mode entry of the USB devices: the boot command to the running
// firmware, the wait for the device to come back on the bus with its boot
// loader (matched by its full device name), and the boot-loader query that
// confirms it. The update connects Run to IspEntry's usbEntry hook.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/bytestr.hpp"
#include "common/product_data.hpp"
#include "components/status_display.hpp"
#include "isp/boot_loader.hpp"
#include "link/exchange.hpp"
#include "link/link_context.hpp"
#include "link/usb_link.hpp"

namespace isp::isp_proto {

// The USB devices' entry commands ("usb" section of the product data).
struct UsbEntryCodes {
  // usb.boot_commands: the boot command per device code (41, 105, 141,
  // 142, 165, 262, 131, 144, 154, 191).
  std::map<std::uint16_t, ByteStr> bootCommands;
  // usb.wake_command: sent without boot framing before every query of the
  // communicators 39 and 100.
  ByteStr wakeCommand;
  // usb.finish_command: the 16 characters that complete the entry of 131,
  // 144, 154 and 191.
  ByteStr finishCommand;
  // entry.ready_texts: the boot loaders' readiness texts (9 characters).
  std::vector<std::string> readyTexts;

  // Throws ProductDataError naming the key.
  static UsbEntryCodes Load(const ProductData& pd);
};

struct UsbEntryLinks {
  link::Exchange& ex;
  link::UsbLink& usb;
  const link::LinkContext& ctx;
  BootLoader& boot;
  components::TVTStatus& status;
};

class UsbEntry {
 public:
  static constexpr int kPasses = 3;
  static constexpr std::uint32_t kBootAnswerMs = 400;
  static constexpr std::uint32_t kSettleMs = 500;
  static constexpr std::uint32_t kRearrivalMs = 14500;
  static constexpr int kCommunicatorQueries = 3;
  static constexpr std::uint32_t kCommunicatorCountdownMs = 32000;
  static constexpr std::uint32_t kQueryGapMs = 3000;
  static constexpr std::uint32_t kWakeDrainMs = 125;

  UsbEntry(UsbEntryLinks links, UsbEntryCodes codes);

  // The entry of the current device; StopFlag clear when the boot loader
  // answered.
  void Run();

  // Releases the device and waits for it to come back: 500 ms, then up to
  // 14.5 s for the arrival handler to select a device of the same name.
  // true when it came; false (StopFlag set) when not.
  bool AwaitRearrival();

 private:
  void ModulePasses(std::uint16_t code);
  void Communicator();
  void EthernetModule(std::uint16_t code);
  // One identification query of the boot loader.
  bool Query(int tries);
  // Sends the device's boot command and collects the answer for 400 ms (or
  // until a readiness text came).
  void SendBootCommand(std::uint16_t code);
  void Stop() { ex_.SetStopFlag(true); }
  void Ok() { status_.VTstatus("ok", 4, 0); }

  link::Exchange& ex_;
  link::UsbLink& usb_;
  const link::LinkContext& ctx_;
  BootLoader& boot_;
  components::TVTStatus& status_;
  UsbEntryCodes codes_;
};

}  // namespace isp::isp_proto
