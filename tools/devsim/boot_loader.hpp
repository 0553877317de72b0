// A simulated device: its running firmware (which listens for its family's
// entry dialogue, running_firmware.hpp, and hands over to the boot loader
// with the readiness prompt) and its resident boot loader, which answers
// the readiness request with its readiness text and which speaks the escaped-frame
// family and the boot-loader command set: the key agreement of the
// key-agreement families (after their encrypted entry), session set-up with the
// scrambler, identification, flash timer, unlock words, erase, blank check,
// 128-byte block writes, read-back check values of single blocks, option
// region, protection query and write, restart (after which a
// self-programming device reports when it has copied the image), and the device's
// identification from the flash: the 64-byte record block ("W") and the old
// devices' tail checksum. The flash is sized by the raw kind; the block
// addresses follow the shared image layout table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytestr.hpp"
#include "devsim/device_data.hpp"
#include "devsim/device_table.hpp"
#include "devsim/escaped_link.hpp"
#include "devsim/faults.hpp"
#include "devsim/running_firmware.hpp"
#include "devsim/sim_serial.hpp"
#include "devsim/transcript.hpp"

namespace isp::devsim {

// The layout of the boot loader's answer to "Y".
enum class IdentForm : std::uint8_t {
  Old,  // the fixed 4-byte answer of the oldest boot loaders
  v,    // "v", version, sum
  W,    // "W", version, 1-byte code, sum
  Y,    // "Y", version, 2-byte code, sum
  L,    // "L", version, 2-byte code, extra byte, sum
  V,    // "V", version, 2-byte code, x, y, not-x, not-y
};

struct DeviceProfile {
  std::uint16_t deviceCode = 0;
  std::uint32_t rawKind = 0x8004;  // the image length L of the device's firmware
  std::string version = "2.10";    // digit, ".", digit, digit
  IdentForm identForm = IdentForm::Y;
  std::uint8_t extra = 0;  // the extra byte of the "L" form
  SerialLineSettings line{115200, platform::SerialParity::None};
  std::array<std::uint8_t, 8> region{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  bool readProtected = false;
  // STM8 kinds: the option bytes the device holds.
  std::array<std::uint8_t, 7> stm8Options{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // How long the device takes before it answers (microseconds).
  std::uint32_t answerUs = 200;
  std::uint32_t writeUs = 2000;
  std::uint32_t eraseUs = 300'000;
  // A started boot loader prints its readiness prompt at this interval until
  // the first command arrives (0: it does not prompt; a boot loader started
  // by the running firmware or the user then prompts every 25 ms).
  std::uint32_t promptEveryUs = 0;
  // The running firmware: which of its family's entry speeds it listens at
  // (0: the family's entry speed), how long it takes to start the boot
  // loader, and the seed of its challenge bytes.
  std::uint32_t entrySpeed = 0;
  std::uint32_t bootStartUs = 20'000;
  std::uint32_t challengeSeed = 1;
  // The image kind of the device's firmware: it picks the readiness text.
  std::uint8_t imageKind = 0;
  // A device that copies the received image into its flash by itself after
  // the boot loader's restart sends this text at its running firmware's line
  // once it has finished ("run", "rdy" or "?", as its family reports it;
  // empty: the device does not program itself), this long after the restart.
  std::string selfProgramming{};
  std::uint32_t selfProgrammingUs = 3'000'000;
  // Once it has reported, such a device restarts into its boot loader by
  // itself (on the family's restart line, prompting).
  bool bootLoaderAfterSelfProgramming = false;
  // Raw kinds 0x107A88, 0x3FFC8 and 0x143E44: the option word the 0xB0
  // query reads. 0xD9 0x02 0xFF 0xFF 0xFF 0xFC is read-out protection on
  // with the option bytes in order; a fresh part reads otherwise.
  std::array<std::uint8_t, 6> optionWord{0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
  // The running firmware's service port: after the boot loader's restart
  // the firmware runs at this speed (0: its entry line) and answers the
  // serial-number record and the default-settings commands.
  std::uint32_t serviceSpeed = 0;
  // The serial record: the number and the complement field it reports
  // (nullopt: the number's true complement).
  std::uint32_t serialNumber = 0;
  std::optional<std::uint32_t> serialComplement = std::nullopt;
  // The default-settings commands are answered (devices of that group).
  bool answersDefaults = false;
  // Where the firmware keeps its identification record in the flash, for
  // the "W" answer (nullopt: where the image kind's container keeps it;
  // kinds whose record lies behind the written blocks keep a copy in the code).
  std::optional<std::uint32_t> recordOffset = std::nullopt;
  // The device code the boot loader reports in its identification
  // (nullopt: deviceCode); codes 241, 243, 245 and 247 name a boot loader
  // with a second processor behind its relay.
  std::optional<std::uint16_t> bootCode = std::nullopt;
  // The address-scan families: the module's bus address and its neighbours.
  BusPlacement bus{};
};

// The STM8 families of the STM8 raw kinds.
enum class Stm8Family : std::uint8_t { None, S, L };
Stm8Family Stm8FamilyOf(std::uint32_t rawKind);

// The unlock words a device needs before it erases: the payloads of the
// unlock messages, in order (none for most devices).
std::vector<ByteStr> UnlockSequence(std::uint16_t deviceCode, std::uint32_t rawKind);

class DeviceModel : public SimDevice {
 public:
  // Off: the power went (a fault); the device neither listens nor answers
  // until PowerOn.
  enum class State { Running, BootLoader, Off };

  DeviceModel(const DeviceProfile& profile, const DeviceAccessCodes& codes);

  // SimDevice: the running firmware listens at its family's entry line,
  // the boot loader at the line its start chose.
  SerialLineSettings LineSettings() const override;
  void OnByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) override;

  State CurrentState() const { return state_; }
  // The running firmware's side of the entry dialogue.
  const RunningFirmware& Firmware() const { return firmware_; }
  // The user restarts the device (restart: the boot loader's restart line)
  // or runs the service function that starts the boot loader, at `atUs`.
  void UserStartsBootLoader(std::uint64_t atUs, bool restart);
  // The readiness texts the boot loader has sent.
  unsigned ReadinessAnswers() const { return readinessAnswers_; }
  // Starts the boot loader at `nowUs` with a fresh link (scrambling off).
  void EnterBootLoader(std::uint64_t nowUs = 0);
  std::optional<std::uint64_t> NextWakeUs() const override;
  void OnWake(std::uint64_t atUs, DeviceTx& tx) override;
  std::optional<std::uint32_t> TakePortAbsenceUs() override {
    const std::optional<std::uint32_t> a = portAbsence_;
    portAbsence_.reset();
    return a;
  }
  const DeviceProfile& Profile() const { return profile_; }
  void SetLineSettings(const SerialLineSettings& s) { profile_.line = s; }
  // Makes the device a self-programming one (empty text: not any more);
  // a report already due keeps its time.
  void SetSelfProgramming(std::string_view text, std::uint32_t afterUs);

  // The flash as image bytes (offset n * 128 holds block n).
  std::span<const std::uint8_t> Flash() const { return flash_; }
  // Devices with a second processor behind the relay (raw kind 0x143E44):
  // its flash from address 0 (the image's blocks from the first one written
  // to it), and the commands it got. Empty for the others.
  std::span<const std::uint8_t> SecondFlash() const { return flash2_; }
  const std::vector<ByteStr>& SecondCommands() const { return commands2_; }
  // Puts a firmware into the flash (as the factory did); at most its size.
  void LoadFlash(std::span<const std::uint8_t> image);

  // The "Y" answer the boot loader gives now.
  ByteStr IdentAnswer();
  // The answer to "W": the 64-byte identification record the flash holds
  // where the image kind keeps it, then its 8-bit sum started at 13; empty
  // when the record place lies outside the flash.
  ByteStr IdBlockAnswer() const;
  // The answer to the old devices' tail query (0x4C 0x80 0xFF): the 16-bit
  // tail checksum of the last 128 bytes of the image the flash holds, high
  // byte first, then both bytes inverted; nullopt for the kinds whose boot
  // loaders do not know the query.
  std::optional<std::array<std::uint8_t, 4>> TailAnswer() const;
  // The version digits without the point ("210").
  std::string ModuleVersion() const;

  // The device faults of a plan: a device that stops answering, power lost
  // at a block of a write. The line faults are the line's business.
  void SetFaults(const FaultPlan& plan);
  // Power back after a loss: the running firmware starts (the flash keeps
  // what was written).
  void PowerOn();
  // The user switches the device off and on again: whatever it was doing,
  // its running firmware starts at its entry line.
  void PowerCycle();
  // Records the decoded frames and the answers (nullptr: none).
  void SetTranscript(Transcript* transcript) { transcript_ = transcript; }

  // A command that arrived whole, without the escaped frame (a USB
  // transfer): recorded and answered like a received frame's payload, by
  // the boot loader only.
  void DeliverCommand(const ByteStr& p, std::uint64_t atUs, DeviceTx& tx);

  const EscapedReceiver& Receiver() const { return receiver_; }
  // Every command payload accepted by the boot loader, in order.
  const std::vector<ByteStr>& Commands() const { return commands_; }
  unsigned Restarts() const { return restarts_; }
  // Key agreements the boot loader completed.
  unsigned Agreements() const { return agreements_; }
  bool FlashUnlocked() const { return unlockStep_ >= unlock_.size(); }
  bool ReadProtected() const { return profile_.readProtected; }
  // STM8 kinds: the read-out protection byte and option bytes as the "5"
  // answer reports them; whether the option memory has been unlocked.
  std::uint8_t Stm8Rop() const { return stm8Rop_; }
  const std::array<std::uint8_t, 7>& Stm8Options() const { return profile_.stm8Options; }
  bool Stm8OptionsUnlocked() const { return stm8UnlockStep_ >= 2; }
  // The option word of the 0xB0 query; the restarts the device made by
  // itself after an option write.
  const std::array<std::uint8_t, 6>& OptionWord() const { return profile_.optionWord; }
  unsigned SelfRestarts() const { return selfRestarts_; }
  // The running firmware's services: the serial number it holds, the
  // challenges it sent, the writes it accepted and refused, and the
  // restores of its default settings.
  std::uint32_t SerialNumber() const { return profile_.serialNumber; }
  unsigned SerialReads() const { return serialReads_; }
  unsigned SerialWrites() const { return serialWrites_; }
  unsigned SerialRefused() const { return serialRefused_; }
  unsigned DefaultsRestored() const { return defaultsRestored_; }
  // The option bytes of the region and the region writes the boot loader took.
  const std::array<std::uint8_t, 8>& Region() const { return profile_.region; }
  unsigned RegionWrites() const { return regionWrites_; }

 private:
  void Command(const ByteStr& p, std::uint64_t atUs, DeviceTx& tx);
  // A character for the running firmware.
  void RunningByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx);
  // The boot loader starts on `line`; with `prompt` it repeats its prompt.
  void StartBootLoader(std::uint64_t atUs, const SerialLineSettings& line, bool prompt);
  // The running firmware starts again.
  void StartRunning();
  // The readiness request seen in the raw stream: the readiness text goes back.
  void ReadinessWindow(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx);
  void SendReadyText(std::uint64_t atUs, DeviceTx& tx);
  void Answer(DeviceTx& tx, std::uint64_t atUs, std::string_view text);
  void Answer(DeviceTx& tx, std::uint64_t atUs, std::span<const std::uint8_t> bytes);
  void UnlockWord(const ByteStr& p);
  bool Erase();
  ByteStr BlankCheck() const;
  ByteStr BlankCheckOf(std::span<const std::uint8_t> flash) const;
  // A frame of the key agreement that a started boot loader of a
  // key-agreement family runs before its commands.
  void AgreementFrame(const ByteStr& p, std::uint64_t atUs, DeviceTx& tx);
  // A command for the second processor, relayed by the first.
  void SecondCommand(const ByteStr& p, std::uint64_t atUs, DeviceTx& tx);
  // Programs the block of a write message, or only its first `bytes`
  // bytes; nullopt when the message has no valid address. Returns the block.
  std::optional<std::uint32_t> WriteBlock(const ByteStr& p, std::size_t bytes);
  // The block a write message is for.
  std::optional<std::uint32_t> WriteTargetBlock(const ByteStr& p) const;
  bool Silent() const;
  // The address field after a command letter; nullopt when the message
  // has not exactly that field and `extra` bytes after it.
  std::optional<std::uint32_t> Address(const ByteStr& p, std::size_t extra) const;
  // Flash offset of the block at device address A (read or write mapping).
  std::optional<std::uint32_t> OffsetOf(std::uint32_t address, bool forRead) const;
  // The four answer bytes of a block read-back query.
  std::optional<std::array<std::uint8_t, 4>> CheckValue(const ByteStr& p) const;
  // The STM8 option commands "1", "3", "4", "5"; false when p is none.
  bool Stm8Command(const ByteStr& p, std::uint64_t t, DeviceTx& tx);
  bool NewCommands() const { return ModuleVersion() >= "500"; }
  // The option word query and write of the STM32 kinds that take it.
  bool OptionWordCommand(const ByteStr& p, std::uint64_t atUs, DeviceTx& tx);
  // A character at the running firmware's service port; true when the
  // service commands took it.
  bool ServiceByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx);
  void SerialRecordAnswer(std::uint64_t atUs, DeviceTx& tx);
  void SerialWrite(std::string_view text, std::uint64_t atUs, DeviceTx& tx);

  DeviceProfile profile_;
  DeviceAccessCodes codes_;
  const KindFacts& layout_;
  State state_ = State::Running;
  EscapedReceiver receiver_;
  std::vector<std::uint8_t> flash_;
  std::vector<ByteStr> unlock_;
  std::size_t unlockStep_ = 0;
  std::vector<ByteStr> commands_;
  unsigned restarts_ = 0;
  std::uint8_t identNonce_ = 0x5C;
  Stm8Family stm8_ = Stm8Family::None;
  std::uint8_t stm8Rop_ = 0;
  std::size_t stm8UnlockStep_ = 0;
  std::optional<std::uint64_t> nextPromptUs_;
  std::uint32_t promptIntervalUs_ = 0;
  RunningFirmware firmware_;
  std::optional<std::uint64_t> userStartUs_;
  bool userRestart_ = false;
  std::optional<std::uint64_t> announceUs_;
  std::optional<std::uint64_t> selfProgrammedUs_;
  std::vector<std::uint8_t> requestWindow_;
  unsigned readinessAnswers_ = 0;
  std::optional<std::uint32_t> silentAfter_;
  std::optional<std::uint32_t> powerLossAtBlock_;
  std::vector<std::uint8_t> writeAckNoise_;
  std::vector<std::uint8_t> flash2_;
  EscapedReceiver receiver2_{0};
  std::vector<ByteStr> commands2_;
  std::optional<std::uint8_t> ignoreCommand_;
  std::uint32_t ignoreLeft_ = 0;
  std::vector<std::uint8_t> ignoredAnswer_;
  unsigned selfRestarts_ = 0;
  // The key agreement: the tool's message (scrambled from the family's
  // initial state), then its closing prompts (scrambled from the new state).
  enum class Agreement : std::uint8_t { None, AwaitMessage, AwaitPrompts };
  Agreement agreement_ = Agreement::None;
  unsigned agreements_ = 0;
  // The service port is in use (after the boot loader's restart).
  bool serviceLine_ = false;
  // A change due once an answer is on its way (sent at the speed it was
  // given at): the boot loader's new speed, or the restart into the
  // running firmware and its service port.
  struct LineChange {
    std::uint64_t atUs;
    SerialLineSettings line;
    bool restart;
  };
  std::optional<LineChange> lineChange_;
  std::string serviceText_;
  std::uint32_t challenge_ = 0;
  unsigned serialReads_ = 0;
  unsigned serialWrites_ = 0;
  unsigned serialRefused_ = 0;
  unsigned defaultsRestored_ = 0;
  // The challenge of the last region write (none before the first).
  std::optional<std::uint32_t> regionChallenge_;
  unsigned regionWrites_ = 0;
  // The port's absence the device asked for and the line has not taken yet.
  std::optional<std::uint32_t> portAbsence_;
  Transcript* transcript_ = nullptr;
};

}  // namespace isp::devsim
