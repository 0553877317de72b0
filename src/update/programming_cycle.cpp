/*
 * Drives the boot loader through one part of the image and turns what happens into an outcome for
 * the caller. Run counts and repeats attempts; OneAttempt performs the steps in order and leaves
 * at the first that fails or is stopped. The stop flag of the exchange is shared with the steps,
 * so it is checked before their results are interpreted. ClosingCommands is a separate call for
 * after a good cycle.
 */
#include "update/programming_cycle.hpp"

#include "firmware/catalog.hpp"

namespace isp::update {

namespace {

// Devices whose Stop button stays usable while they are written.
bool KeepsStop(firmware::DevCode d) {
  return (d >= 166 && d <= 168) || (d >= 210 && d <= 214) || (d >= 249 && d <= 253);
}

}  // namespace

const char* CycleOutcomeName(CycleOutcome outcome) {
  switch (outcome) {
    case CycleOutcome::Good:
      return "good";
    case CycleOutcome::Failed:
      return "failed";
    case CycleOutcome::Stopped:
      return "stopped";
    case CycleOutcome::ProtectionFailed:
      return "protection failed";
    case CycleOutcome::StartAgain:
      return "start again";
    case CycleOutcome::EnterAgain:
      return "enter again";
  }
  return "?";
}

ProgrammingCycle::ProgrammingCycle(isp_proto::BootLoader& boot, link::Exchange& ex,
                                   firmware::FirmwareImages& images, components::TVTStatus& status,
                                   UpdateState& state, std::function<void(bool)> allDisable)
    : boot_(boot),
      ex_(ex),
      images_(images),
      status_(status),
      state_(state),
      allDisable_(std::move(allDisable)) {}

// Self-programming devices are locked fully only in unattended runs, and the KeepsStop devices in
// no mode: device 167 gives false even when unattended.
bool ProgrammingCycle::FullLock() const {
  const firmware::DevCode d = images_.DeviceCode;
  const bool selfProgramming = firmware::InGroup(firmware::Group::SelfProgramming, d);
  return (!selfProgramming || state_.Mode.Unattended) && !KeepsStop(d);
}

CycleOutcome ProgrammingCycle::Run() {
  AttemptCount = 0;
  for (;;) {
    ++AttemptCount;
    // The keep-alive would talk into the block writes.
    ex_.SetKeepAliveTicks(0);
    state_.programmed = true;
    // The count is raised before this test, so it stands at 4 when the cycle gives up after three
    // attempts.
    if (AttemptCount > kMaxAttempts) {
      if (VerifyFailed) status_.VTadd("");
      return CycleOutcome::Failed;
    }
    switch (OneAttempt()) {
      case Attempt::Done:
        return CycleOutcome::Good;
      case Attempt::Again:
        continue;
      case Attempt::Stop:
        return CycleOutcome::Stopped;
      case Attempt::Protection2:
        return CycleOutcome::ProtectionFailed;
      case Attempt::Protection3:
        return CycleOutcome::StartAgain;
      case Attempt::Protection4:
        return CycleOutcome::EnterAgain;
    }
  }
}

ProgrammingCycle::Attempt ProgrammingCycle::OneAttempt() {
  // Reset for each attempt, so a third attempt that ends at the blank check leaves it false and
  // Run adds no empty status line.
  VerifyFailed = false;
  // Either branch clears an earlier stop, so the checks below react only to a stop made during
  // this attempt.
  if (allDisable_)
    allDisable_(FullLock());
  else
    ex_.ClearStop();

  const int protection = boot_.ProtectionCheck(true);
  // The protection check reports a stop inside it as a failure; a stop
  // still ends the cycle as stopped.
  if (Stopped()) return Attempt::Stop;
  switch (protection) {
    case isp_proto::kProtectionFailed:
      return Attempt::Protection2;
    case isp_proto::kProtectionRestartUpdate:
      return Attempt::Protection3;
    case isp_proto::kProtectionDeviceRestarts:
      return Attempt::Protection4;
    default:
      break;
  }

  boot_.SessionSetup();
  if (Stopped()) return Attempt::Stop;

  // Erase and blank check leave out the devices that are never erased.
  if (!boot_.Erase()) return Attempt::Stop;
  switch (boot_.BlankCheck()) {
    case isp_proto::BlankResult::Stopped:
      return Attempt::Stop;
    case isp_proto::BlankResult::NotBlank:
      // A device that is not blank costs an attempt, and the next one starts over from the
      // protection check.
      return Attempt::Again;
    case isp_proto::BlankResult::Blank:
      break;
  }

  if (!boot_.WriteBlocks()) return Attempt::Stop;
  if (!boot_.AfterWriting()) return Attempt::Stop;

  if (firmware::InGroup(firmware::Group::NotVerified, images_.DeviceCode)) return Attempt::Done;
  const bool same = boot_.Compare_uP(kVerifyCaption, true, 0, false);
  // Checked before the comparison result, so a stopped read-back is not reported as a verification
  // error.
  if (Stopped()) return Attempt::Stop;
  if (same) return Attempt::Done;
  status_.VTstatus("ERROR", 4, components::attr::kError);
  VerifyFailed = true;
  return Attempt::Again;
}

bool ProgrammingCycle::ClosingCommands() {
  return boot_.AfterVerification();
}

}  // namespace isp::update
