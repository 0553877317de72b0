// The running firmware's side of the ISP-mode entry: what the firmware of a
// device family listens for before it hands over to its boot loader, taken
// from the simulator's own device table (device_table.hpp) and the access
// codes of the product data, and the line the boot loader runs on afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytestr.hpp"
#include "components/aes.hpp"
#include "devsim/device_data.hpp"
#include "devsim/device_table.hpp"
#include "devsim/escaped_link.hpp"
#include "platform/serial_backend.hpp"

namespace isp::devsim {

using platform::SerialLineSettings;

// One step of a dialogue: one of `anyOf` seen as a run of the input (or, in
// framed dialogues, as the payload of an escaped frame).
struct DialogueStep {
  std::vector<ByteStr> anyOf;
  // Sent back once the step is seen (the challenge of a challenge entry).
  ByteStr reply;
  // The byte after the step is the module's speed byte.
  bool speedByte = false;
  // Per entry of `anyOf`, the reply to that one (empty: `reply`).
  std::vector<ByteStr> replyFor;
  // How long the firmware takes before its reply (0: the device's answer time).
  std::uint32_t replyAfterUs = 0;
};

// Another module on the same bus: it answers a probe of its own address with
// a foreign answer, and keeps quiet once the tool has acknowledged it.
struct Bystander {
  ByteStr probe;
  ByteStr answer;
  std::uint32_t answerAfterUs = 0;
};

struct EntryDialogue {
  EntryKind method = EntryKind::None;
  // false: the firmware of this family is not reached over the serial line
  // in this model (it ignores the link).
  bool modelled = false;
  SerialLineSettings listen{115200, platform::SerialParity::None};
  std::vector<DialogueStep> steps;
  // The boot loader's line after the dialogue, and after a restart by the
  // user (RestartMode) or a service function.
  SerialLineSettings boot{115200, platform::SerialParity::None};
  SerialLineSettings restart{115200, platform::SerialParity::None};
  // Steps are payloads of escaped frames (entry through the command exchange).
  bool framed = false;
  // Families without an entry dialogue: the readiness request itself is
  // answered by the boot loader.
  bool requestIsEntry = false;
  // Only the user starts the boot loader (service entry).
  bool userStarts = false;
  // The boot loader sends its readiness text unasked when it starts.
  bool announces = false;
  // Steps are the texts of encrypted entry messages (a step's reply is the
  // text of the encrypted answer).
  bool sealed = false;
  // The started boot loader first agrees the link scrambler's state with
  // the tool (key agreement).
  bool agreesKey = false;
  // The USB-serial port disappears when the boot loader starts and comes
  // back after this long (0: it stays).
  std::uint32_t portAbsenceUs = 0;
  // A tool that opens the session without the agreement is served too
  // (the families that agree only when run unattended).
  bool agreementOptional = false;
  // Address scan: the modules at other addresses.
  std::vector<Bystander> bystanders;
};

// Where a bus module of the address-scan families sits, and how the bus
// around it behaves.
struct BusPlacement {
  std::uint8_t address = 3;
  // How long the module takes before it answers a probe.
  std::uint32_t answerAfterUs = 20'000;
  // Other modules on the bus, at these addresses, answering after this long.
  std::vector<std::uint8_t> neighbours{1};
  std::uint32_t neighbourAfterUs = 40'000;
};

// The dialogue of a device code. `listenSpeed` picks which of the family's
// speeds the firmware runs at (speed search, module and multi-attempt
// entries, alternating speeds); 0 or a speed the family does not use: its
// entry speed. `challengeSeed` makes the device's challenge bytes.
EntryDialogue DialogueFor(std::uint16_t deviceCode, const EntryAccessCodes& codes,
                          std::uint32_t listenSpeed = 0, std::uint32_t challengeSeed = 1,
                          const BusPlacement& bus = {});

class RunningFirmware {
 public:
  RunningFirmware(EntryDialogue dialogue, std::uint32_t scrambleAddend);

  const EntryDialogue& Dialogue() const { return d_; }

  enum class Result { None, Reply, HandOver };
  // One character the firmware's UART read. Reply: send `reply` after
  // `replyAfterUs` (0: the device's own answer time); HandOver: the dialogue
  // is complete, the boot loader starts.
  Result Feed(std::uint8_t b, ByteStr& reply);
  std::uint32_t ReplyAfterUs() const { return replyAfterUs_; }
  // The firmware starts again (power on, restart): the dialogue from its beginning.
  void Reset();
  // The key of the encrypted entry messages (sealed dialogues).
  void SetLinkKey(const components::AesBlock& key) { linkKey_ = key; }
  // An encrypted entry message as the device sends it: four 0xFF, the text
  // length (high byte without the tool's 0x80), the encrypted body of four
  // filler bytes, the text, filler up to 12 bytes and the CRC-32.
  ByteStr SealedMessage(std::string_view text) const;
  // The speed byte a module entry carried; nullopt before one arrived.
  std::optional<std::uint8_t> SpeedByte() const { return speedByte_; }
  // Steps of the dialogue seen so far.
  std::size_t StepsSeen() const { return step_; }

 private:
  Result Matched(ByteStr& reply, std::size_t which);
  // A probe of another module on the bus: its answer.
  bool BystanderByte(ByteStr& reply);
  // A byte of a sealed dialogue: the text of a whole message whose CRC
  // holds, once it is in.
  std::optional<std::string> SealedByte(std::uint8_t b);

  EntryDialogue d_;
  std::uint32_t addend_;
  EscapedReceiver frames_;
  std::size_t step_ = 0;
  std::vector<std::uint8_t> window_;
  std::vector<std::uint8_t> busWindow_;
  std::uint32_t replyAfterUs_ = 0;
  // Bystanders the tool has acknowledged ("!"): quiet from then on.
  std::vector<bool> bystanderDone_;
  bool awaitingSpeedByte_ = false;
  std::optional<std::uint8_t> speedByte_;
  components::AesBlock linkKey_{};
  // The sealed message being received: 0xFF run, length, encrypted body.
  enum class SealStage : std::uint8_t { Sync, SkipFf, LengthLow, Body };
  SealStage sealStage_ = SealStage::Sync;
  int ffRun_ = 0;
  std::uint8_t sealHi_ = 0;
  std::uint8_t sealLo_ = 0;
  std::size_t sealNeed_ = 0;
  std::vector<std::uint8_t> sealBody_;
};

}  // namespace isp::devsim
