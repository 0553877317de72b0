// The tool's side of the resident boot loader's command set: the scrambled
// session, acknowledged sends with their retries and retry question, the
// identification query, the flash timer, unlock, erase, blank check, block
// write, the commands after writing, the option region, the read-out
// protection check and the read-back comparison of the device's flash with
// the loaded image.
//
// Everything runs on the user-interface thread; every wait polls the
// exchange, so the Stop command can end any of them. Failures are not
// thrown: StopFlag, the return values and the status lines tell the caller.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bytestr.hpp"
#include "common/product_data.hpp"
#include "components/status_display.hpp"
#include "firmware/check_values.hpp"
#include "firmware/images.hpp"
#include "isp/boot_kinds.hpp"
#include "link/exchange.hpp"
#include "link/link_context.hpp"
#include "link/scrambler.hpp"
#include "platform/ui_port.hpp"

namespace isp::isp_proto {

// The access codes the tool and the boot loaders share.
struct BootLoaderCodes {
  // The oldest boot loaders' answer to "Y": three ASCII digits and their
  // 8-bit sum.
  std::array<std::uint8_t, 4> oldIdentAnswer{};
  // Added to the scrambler state when a session is set up.
  std::uint32_t scrambleAddend = 0;
  // The first four bytes of a bus expander boot loader's identification.
  std::array<std::uint8_t, 4> expanderSignature{};
  // The seeds of the block check values, for the blocks whose value the
  // image's table has no room for.
  firmware::ReadbackParams readback;

  // Reads devices.old_ident_digits, link.scramble_addend,
  // bootloader.expander_signature and the readback section; throws
  // ProductDataError naming the key.
  static BootLoaderCodes Load(const ProductData& pd);
};

// One accepted identification answer.
struct IdentAnswer {
  ByteStr text;               // the whole answer
  char form = 0;              // '-' for the oldest form, else its first byte
  std::uint16_t code = 0;     // device code ("W": one byte; "Y", "L", "V": two)
  std::uint8_t extra = 0xFF;  // the extra byte of "L"
  // The version digits without the point ("1.23" gives "123"); "000" for
  // an answer without a version.
  std::string VersionDigits() const;
};

// Result of the blank check of one processor.
enum class BlankResult { Blank, NotBlank, Stopped };

// Results of ProtectionCheck.
enum ProtectionResult : int {
  kProtectionNothing = 0,
  kProtectionInOrder = 1,
  kProtectionFailed = 2,
  kProtectionRestartUpdate = 3,
  kProtectionDeviceRestarts = 4,
};

// The links the commands go through. All references must outlive the
// boot loader.
struct BootLinks {
  link::Exchange& ex;
  link::Scrambler& scrambler;
  const link::LinkContext& ctx;
  link::UsbInputBuffer& usb;
};

class BootLoader {
 public:
  static constexpr std::uint8_t kAck = '+';
  static constexpr const char* kRetryQuestion = "Error - try again ?";
  static constexpr const char* kUnprotectNotice =
      "Programming must restart in order to unprotect device.";

  BootLoader(BootLinks links, firmware::FirmwareImages& images, components::TVTStatus& status,
             platform::UiPort& ui, BootLoaderCodes codes);

  // --- state set by the boot loader's answers and read by the update ------
  std::string ModuleVersion = "000";
  std::uint16_t BootDeviceCode = 0;
  bool Remapped156 = false;
  bool FlashUnlocked = false;
  bool DoubleTiming = false;
  // Set when a protection write makes the device restart by itself.
  bool RestartMode = false;
  // The 64-byte identification block last read from the device.
  std::string HwIdBlock;

  // --- state the update sequence sets -------------------------------------
  // The part of a multi-part image being written or compared.
  std::uint32_t PartIndex = 0;
  // Automatic-answer counters of the retry question and the unprotect
  // notice; 0 at the start of every update.
  int RetryCounter = 0;
  int UnprotectCounter = 0;
  // Called with the 16 hexadecimal digits of the option bytes that
  // ReadOptionRegion read (the region table matches them).
  std::function<void(const std::string&)> onOptionRegion;
  // Whether the open serial port has gone away (adapter unplugged): the
  // comparison then ends instead of restarting for an answer that cannot
  // come (unset: never).
  std::function<bool()> portGone;
  // How often the comparison restarts at one block for a device that
  // stopped answering before it gives up with "ERROR" and StopFlag (0: until
  // the user stops). A restart goes on at the block that missed its tries;
  // restarts that got further count again from zero, but all restarts of
  // one comparison stay below kCompareRestartsPerLimit times the limit.
  // Unattended runs set a limit: nobody is there to press Stop.
  int CompareRestartLimit = 0;
  static constexpr int kCompareRestartsPerLimit = 16;

  // The device carries two processors behind one boot loader.
  bool TwoBank() const;
  // Start of an update: the unlock is sent again.
  void StartUpdate() { FlashUnlocked = false; }
  // The loaded image as the per-kind tables see it.
  KindRef Kind() const;

  // --- commands -----------------------------------------------------------
  // Sends and waits for "+": four attempts (a new session before attempts
  // 2 to 4), then the retry question. Success: StopFlag still clear.
  void SendAcked(const ByteStr& message, bool longWait, std::uint8_t route);
  // (Re)establishes the scrambled session; true when the device answered "+".
  bool SessionSetup();
  // Whether the session's frames are scrambled now.
  bool SessionScrambled() const { return scrambler_.ScrambleOn(); }
  // The identification query "Y": success after `needed` identical valid
  // answers in a row (3 when needed or maxTries is 0) within maxTries tries
  // (9 when either is 0).
  bool IspReadyQuery(IdentAnswer& answer, std::uint8_t route, int needed, int maxTries);
  // The identification check of bus expander boot loaders.
  bool CheckExpanderIsp();
  // Sends a message (SendCommand on route 0 with viaBootSend, else as a
  // frame) and collects up to `length` answer bytes within waitMs; with
  // repeat, sends again until the length is reached or a stop.
  ByteStr QueryAnswer(const ByteStr& message, bool viaBootSend, std::size_t length,
                      std::uint32_t waitMs, bool repeat);
  // The flash-timer command (only the kinds that take it).
  void SetTiming(std::uint32_t value);
  // Waits for 1000 ms of silence, then resets the receive state.
  void DrainAnswers();

  // The unlock messages of the kind, then the preparation of devices 49
  // and 92. false on stop.
  bool UnlockFlash();
  // The erase command of the kind (after the flash timer), once or twice,
  // on a route. false on stop.
  bool EraseCommand(std::uint8_t route);
  // Unlock and erase of every processor with their status lines ("Erasing",
  // "Erasing 1/2", "Erasing 2/2"). false on stop.
  bool Erase();
  // The blank check of one processor; progress on the current line.
  BlankResult BlankCheckRoute(std::uint8_t route);
  // The blank check of every processor with its status lines.
  BlankResult BlankCheck();
  // The block-write message of block n (command, address field, 128 bytes)
  // and its route; nullopt when the block is all 0xFF and the kind skips
  // such blocks.
  struct BlockMessage {
    ByteStr message;
    std::uint8_t route = 0;
  };
  std::optional<BlockMessage> BlockWriteMessage(std::uint32_t block) const;
  // First and end block of the write of the loaded image.
  std::uint32_t WriteFirstBlock() const;
  std::uint32_t WriteEndBlock() const;
  // Writes every block with progress. false on stop.
  bool WriteBlocks();
  // After the blocks: the preparation end of devices 49 and 92.
  bool AfterWriting();
  // After a good verification: the STM8 finish and the closing commands.
  bool AfterVerification();
  // The restart command (0xF4).
  void Restart(std::uint8_t route);

  bool ReadOptionRegion();
  int ProtectionCheck(bool writeAllowed);

  // --- read-back comparison -----------------------------------------------
  // true when the device holds the loaded image (no block differs).
  bool Compare_uP(const std::string& caption, bool verifyMode, std::uint8_t route, bool showResult);

  // The bytes that came instead of "+" in the last acknowledged send.
  const std::string& ErrorText() const { return errorText_; }

 private:
  enum class AckOutcome { Acked, Missing, Stopped };
  AckOutcome OneAckedAttempt(const ByteStr& message, bool longWait, std::uint8_t route);
  // One identification try: nullopt for a missing or invalid answer.
  std::optional<IdentAnswer> IdentTry(std::uint8_t route);
  void ShowProgress(std::int32_t pos, std::int32_t total);
  bool Stopped() const { return ex_.StopFlag(); }
  void Drain(std::uint16_t ms) { ex_.DiscardInput(ms); }
  bool ModuleBelow(const char* version) const { return ModuleVersion < version; }

  // Protection sections: nullopt when the section does not apply.
  std::optional<int> ProtectStm8(bool writeAllowed, bool& error);
  std::optional<int> ProtectConfig(bool writeAllowed);
  std::optional<int> ProtectOptionWord(bool writeAllowed);
  std::optional<int> ProtectQuery(bool writeAllowed);
  void OptionLine(bool& shown);

  // Read-back.
  enum class BlockAnswer { Same, Differs, Missing, Stopped };
  // One pass of the comparison from block `from` (nullopt: the kind's
  // first block); on a block that missed its tries, `restart` is set and
  // `from` names that block.
  bool CompareOnce(const std::string& caption, bool verifyMode, std::uint8_t route, bool showResult,
                   bool& restart, std::optional<std::uint32_t>& from);
  BlockAnswer ReadBlock(std::uint32_t block, bool verifyMode, std::uint8_t route);
  std::array<std::uint8_t, 4> ExpectedBlockAnswer(std::uint32_t block, bool& onlyTwo) const;
  std::array<std::uint8_t, 4> ExpectedWholeAnswer() const;
  // A byte of the loaded image; 0 beyond its end (a check-value table that
  // runs past the image reads zeros there, not what earlier loads left).
  std::uint8_t ImageByte(std::size_t offset) const {
    return offset < images_.PayloadLength() ? images_.WorkImage.At(offset) : 0;
  }

  link::Exchange& ex_;
  link::Scrambler& scrambler_;
  const link::LinkContext& ctx_;
  link::UsbInputBuffer& usb_;
  firmware::FirmwareImages& images_;
  components::TVTStatus& status_;
  platform::UiPort& ui_;
  BootLoaderCodes codes_;
  std::string errorText_;
};

}  // namespace isp::isp_proto
