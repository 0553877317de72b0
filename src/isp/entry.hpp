// The ISP-mode entry: the instructions to the user, the entry dialogue of
// the device's family (entry_table.hpp) and the confirmation that the boot
// loader listens. Every wait polls the exchange, so Stop ends any of them.
// The result is StopFlag: clear means the boot loader is ready.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "isp/entry_table.hpp"
#include "link/exchange.hpp"
#include "link/link_context.hpp"
#include "link/link_encryption.hpp"

namespace isp::isp_proto {

struct EntryLinks {
  link::Exchange& ex;
  components::TVTRS& rs;
  const link::LinkContext& ctx;
  link::LinkEncryption& crypto;
  BootLoader& boot;
  firmware::FirmwareImages& images;
  components::TVTStatus& status;
};

class IspEntry {
 public:
  static constexpr std::int32_t kEntryExitCode = 3;
  static constexpr std::uint32_t kPromptWaitMs = 1200;
  static constexpr std::uint32_t kServiceWaitMs = 180000;
  static constexpr std::uint32_t kReadyWaitMs = 1400;
  // While a prompt wait runs, the port's presence is looked at this often;
  // more than kGoneChecks looks in a row without it end the wait.
  static constexpr std::uint32_t kGoneCheckMs = 125;
  static constexpr int kGoneChecks = 3;
  // The USB-serial port that vanishes while the boot loader starts: looked
  // at this often, and given this long to go and come back.
  static constexpr std::uint32_t kReappearPollMs = 125;
  static constexpr std::uint32_t kReappearLimitMs = 58000;

  IspEntry(EntryLinks links, EntryCodes codes);

  // --- state the update sequence sets ---------------------------------------
  bool RestartMode = false;
  bool FirstPass = true;
  bool FullAuto = false;
  // The random value drawn at the start of the update.
  std::uint32_t EntryRandom = 0;
  // The name of the communicator being checked (codes 39 and 100).
  std::string CommunicatorName;
  // Exit code of the update: 3 while the dialogue runs.
  std::int32_t ExitCode = 0;
  // The module's line-speed setting as the entry left it; 0 when unknown.
  std::uint16_t LineSpeedValue = 0;

  // The routes other subsystems provide. Each returns with StopFlag clear
  // when the device is ready; unset, the entry stops.
  // Panel route: the expander identification and programming take over.
  std::function<void()> panelRoute;
  // USB methods: the boot command, the re-enumeration and the query.
  std::function<void()> usbEntry;

  // The entry step. true when the boot loader is ready (StopFlag clear).
  bool Run();

  // --- the primitives (public for the tests of single steps) ---------------
  void WakeUp();
  // Prompt wait: Countdown = allowedMs (0 = no time-out), then until the
  // prompt or StopFlag. true when the prompt came. A serial port that goes
  // away during the wait (adapter unplugged) stops it with "port gone".
  bool PromptWait(std::uint32_t allowedMs);
  // The readiness request and text; true on acceptance.
  bool ReadinessCheck();
  // Waits for the USB-serial port to vanish and come back.
  void PortReappear(std::uint16_t code);
  // Scans the bus addresses; true when an address answered.
  bool AddressScan(const EntryRow& row);

 private:
  void ShowInstructions();
  void RunMethod(const EntryRow& row);
  bool Open(std::uint32_t speed, char parity = 'N');
  void Send(const ByteStr& bytes, std::uint16_t lastByteDelay);
  ByteStr PhraseWithSuffix(const std::string& phrase, const std::string& suffix) const;
  // The restart form of most families: open at the restart speed and wait
  // for the prompt without a time-out.
  void RestartWait(const EntryRow& row, std::uint32_t timeoutMs = 0);
  std::uint32_t RestartSpeed(const EntryRow& row) const {
    return row.restartSpeed != 0 ? row.restartSpeed : row.bootSpeed;
  }
  void Stop() { ex_.SetStopFlag(true); }
  // Polls for ms milliseconds without holding the countdown up; false when
  // StopFlag ended the pause.
  bool PollPause(std::uint32_t ms);
  // Counts the polls in which the open serial port is no longer present;
  // true (after the status word "port gone" and StopFlag) once it has gone.
  bool PortGone(std::uint32_t& lastCheck, int& missing);

  // pauseMs: a pause between the wake-up and the entry send (0 = none).
  void PassPhrase(const EntryRow& row, const ByteStr& entry, bool wake, std::uint32_t pauseMs = 0);
  void SpeedSearch(const EntryRow& row);
  void ChallengeEntry(const EntryRow& row);
  void MultiAttempt(const EntryRow& row);
  void ModuleEntry(const EntryRow& row, bool speedByte);
  void KeyEntry(const EntryRow& row);
  void SealedEntry(const EntryRow& row);
  void Combined(std::uint16_t code);
  void CombinedFirmwareSteps(std::uint16_t code, bool interleaved);
  void CombinedHandOver(std::uint16_t code, bool interleaved);
  void QueryEntry(const EntryRow& row, bool reset);
  bool Agree(std::uint32_t speed, std::uint32_t timeoutMs);

  link::Exchange& ex_;
  components::TVTRS& rs_;
  const link::LinkContext& ctx_;
  link::LinkEncryption& crypto_;
  BootLoader& boot_;
  firmware::FirmwareImages& images_;
  components::TVTStatus& status_;
  EntryCodes codes_;
  // Tries of the escaped-frame variant of code 199.
  int code199Try_ = 0;
  // A wait of this entry found the serial port gone: nothing is retried.
  bool portGone_ = false;
};

}  // namespace isp::isp_proto
