// The programming cycle of one part of the loaded image: protection check,
// session, erase, blank check, write and verification, repeated when the
// blank check or the verification fails, at most three attempts. The
// boot-loader commands it composes (SendAcked, Erase, BlankCheck,
// WriteBlocks with the per-kind block ranges and the left-out 0xFF blocks,
// the second processor of TwoBank devices and of the 0x143E44 image, the
// read-back) belong to isp_proto::BootLoader; this class owns the order of
// the steps, the attempts and the outcomes the update sequence acts on.
#pragma once

#include <cstdint>
#include <functional>

#include "components/status_display.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "link/exchange.hpp"
#include "update/update_state.hpp"

namespace isp::update {

enum class CycleOutcome {
  Good,              // verified equal (or the device is not verified)
  Failed,            // three attempts used; ExitCode stays 4
  Stopped,           // StopFlag after a step that talks to the device
  ProtectionFailed,  // ProtectionCheck result 2
  StartAgain,        // ProtectionCheck result 3: back to the link choice
  EnterAgain,        // ProtectionCheck result 4: the device restarts by itself
};

const char* CycleOutcomeName(CycleOutcome outcome);

class ProgrammingCycle {
 public:
  static constexpr int kMaxAttempts = 3;
  static constexpr const char* kVerifyCaption = "Verifying";

  // allDisable is the main window's AllDisable(fullLock), which also clears
  // StopFlag and UserStopped; without it the cycle only clears the stop.
  ProgrammingCycle(isp_proto::BootLoader& boot, link::Exchange& ex,
                   firmware::FirmwareImages& images, components::TVTStatus& status,
                   UpdateState& state, std::function<void(bool)> allDisable = {});

  // Runs the cycle for the current part (boot.PartIndex).
  CycleOutcome Run();
  // After a good cycle: the STM8 finish, "ok" and the kind's closing
  // command. false on stop.
  bool ClosingCommands();

  // Whether the attempts lock the whole main window (the Stop button too).
  bool FullLock() const;

  // Attempts of the current part; 0 when the cycle of a part starts.
  std::uint8_t AttemptCount = 0;
  // The last attempt ended with a verification error.
  bool VerifyFailed = false;

 private:
  enum class Attempt { Done, Again, Stop, Protection2, Protection3, Protection4 };
  Attempt OneAttempt();
  bool Stopped() const { return ex_.StopFlag(); }

  isp_proto::BootLoader& boot_;
  link::Exchange& ex_;
  firmware::FirmwareImages& images_;
  components::TVTStatus& status_;
  UpdateState& state_;
  std::function<void(bool)> allDisable_;
};

}  // namespace isp::update
