// The state of one update call that the programming cycle and the version
// rules share with the update sequence. One instance per update procedure;
// the sequence resets the parts of it at the phases that say so.
//
// The boot loader's own state (ModuleVersion, BootDeviceCode, PartIndex,
// DoubleTiming, HwIdBlock, FlashUnlocked) stays in isp_proto::BootLoader,
// which its commands read; the image's state (DeviceCode, ImageKind,
// FileId, ...) stays in firmware::FirmwareImages.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace isp::update {

inline constexpr std::size_t kRunNonceBytes = 12;

// The run mode of the program, copied from the shell's run state by the
// update sequence at the start of every call (it does not change during one).
struct RunMode {
  bool Unattended = false;
  bool FullAuto = false;
  bool AutoDefaults = false;
  // The 12 random bytes drawn at the start of every Program command.
  std::array<std::uint8_t, kRunNonceBytes> RunNonce{};
};

// The automatic-answer counters of the questions before writing, one per
// question; all 0 at the start of every Program command.
struct QuestionCounters {
  int OlderSet = 0;      // older firmware, a device of a multi-image set (Yes to All)
  int Older = 0;         // older firmware
  int ModuleUpdate = 0;  // the ISP module should be updated first
  int SettingsLoss = 0;  // device 50 with version 1.00
  int ContinueSet = 0;   // "Continue ?", a device of a multi-image set (Yes to All)
  int Continue = 0;      // "Continue ?"
};

struct UpdateState {
  RunMode Mode;
  QuestionCounters Counters;

  // --- per call (reset at the start of a call) -------------------------
  // The answer kept for the remaining parts of a multi-part image: 0 = not
  // asked, 'Y' or 'N'.
  std::uint8_t PartAnswer = 0;
  // A part was written and verified during this call.
  bool written = false;

  // --- per run -------------------------------------------------------------
  // An erase-write cycle was started in this run (set by the cycle).
  bool programmed = false;
  // The run continues a chain (the ISP module was just updated): no questions.
  bool ContinueChain = false;
  // The ISP module must be updated before the device itself.
  bool ModuleUpdatePending = false;
  std::uint32_t PartCount = 1;

  // --- per part (rebuilt by the version rules for every part) ------------
  // The device's identification text (the form of FileId); empty: none.
  std::string HwId;
  std::uint16_t HwDeviceCode = 0;
  std::uint8_t HwLanguage = 0xFF;
  bool DeviceClock24 = false;
  // The image's firmware is older than the device's.
  bool OlderInFile = false;

  // The start of every Program command: counters cleared.
  void StartProgramCommand() { Counters = {}; }
  // The start of a call (phase 0).
  void StartCall() {
    PartAnswer = 0;
    written = false;
  }
};

}  // namespace isp::update
