// The run mode and result of the program, and the few per-update values the
// shell sets before every update: one instance, owned by the composition
// root and shared by reference with the window, the dialogs and the update.
// The stop state lives with the command exchange (app/stop_state.hpp).
#pragma once

#include <array>
#include <cstdint>

namespace isp::app {

// Process exit codes (low byte); for 5 and 6 the second byte carries the
// region letter read from the device.
namespace exit_code {
inline constexpr std::int32_t kNothingFailed = 0;
inline constexpr std::int32_t kNoImage = 1;
inline constexpr std::int32_t kPortNotOpened = 2;
inline constexpr std::int32_t kNoBootLoader = 3;
inline constexpr std::int32_t kError = 4;
inline constexpr std::int32_t kAlreadyEqual = 5;
inline constexpr std::int32_t kUpdated = 6;
}  // namespace exit_code

inline constexpr std::size_t kRunNonceSize = 12;
// The automatic-answer counters of the update's questions.
inline constexpr std::size_t kAskCounterCount = 10;

struct RunState {
  // --- command line ---------------------------------------------------------
  bool CmdPortGiven = false;  // parameter 1 names a serial port
  std::int32_t CmdPort = 0;   // its number 1..256 (0 for a device path)
  bool Unattended = false;    // a mode word was given: the run asks nothing it can answer
  bool FullAuto = false;      // "FULLAUTO" / "FULLAUTODEFAULT": end after the run
  bool AutoDefaults = false;  // "AUTODEFAULT" / "FULLAUTODEFAULT": restore defaults unasked
  bool QuitWhenDone = false;  // set by the update when an unattended run has finished

  // --- result ---------------------------------------------------------------
  std::int32_t ExitCode = exit_code::kNothingFailed;
  std::uint16_t ChosenFirmware = 0;  // the image picked from a multi-image set; 0 = none

  // --- per update (reset by every Program command) --------------------------
  std::uint8_t SerialChosen = 0;  // 0: no serial port chosen for this update
  std::uint32_t RegionLetter = 0;
  bool IspReached = false;  // the boot loader answered in this run
  std::array<std::uint8_t, kRunNonceSize> RunNonce{};
  std::array<int, kAskCounterCount> AskCounters{};

  std::uint8_t ExitCodeLow() const { return static_cast<std::uint8_t>(ExitCode & 0xFF); }
};

}  // namespace isp::app
