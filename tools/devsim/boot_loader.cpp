#include "devsim/boot_loader.hpp"

#include <algorithm>

#include "common/text.hpp"

#include "devsim/device_table.hpp"
#include "firmware/container.hpp"
#include "firmware/identify.hpp"

namespace isp::devsim {

namespace {

constexpr std::uint8_t kAck = '+';
constexpr std::uint8_t kRefuse = '-';
constexpr std::uint32_t kBlankScale = 8192;  // the tool's blank-check progress total
// The prompt interval of a boot loader started by the firmware or the user.
constexpr std::uint32_t kHandOverPromptUs = 25'000;
// The identification block's 8-bit sum starts at this value.
constexpr std::uint8_t kIdBlockSumStart = 13;
// The old devices' tail query and the bytes it checksums.
constexpr std::array<std::uint8_t, 3> kTailQuery{0x4C, 0x80, 0xFF};
constexpr std::size_t kTailBytes = 128;
// A kind-0 block's length L counts the payload and its 4-byte checksum.
constexpr std::uint32_t kBlockChecksumBytes = 4;

// The relay command that carries a frame to the second processor.
constexpr std::uint8_t kRelay1 = 0xE1;

bool IsIn(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The raw kinds whose block writes and blank checks carry a trailing 0x12.
bool TrailingBank(std::uint32_t rawKind) {
  return rawKind == 0x107A88;
}

// The raw kinds whose boot loaders keep the option word of the 0xB0 query.
bool HasOptionWord(std::uint32_t rawKind) {
  return IsIn(rawKind, {0x107A88, 0x3FFC8, 0x143E44});
}
constexpr std::array<std::uint8_t, 6> kOptionWordInOrder{0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};

// The devices whose running firmware keeps a serial record.
bool SerialDevice(std::uint16_t code) {
  return IsIn(code, {28, 38, 118, 134, 151, 176, 230});
}
// The service commands and answers of the running firmware.
constexpr std::string_view kSerialRead = "#?\r";
constexpr std::string_view kSerialWrite = "#!";
constexpr std::size_t kSerialWriteSize = 2 + 20 + 1;
constexpr std::string_view kDefaultsRequest = "$029D\r\n";
constexpr std::string_view kDefaultsRequestAnswer = "$8295\r\n";
constexpr std::string_view kDefaultsReset = "$0FFF009D\r\n";
constexpr std::string_view kDefaultsResetAnswer = "$8F00\r\n";
constexpr std::size_t kServiceWindow = 64;
// A boot loader whose port came back repeats its readiness text this often.
constexpr std::uint64_t kReannounceUs = 250'000;

// The UART settings of the line-speed command 0x3A (its two bytes as they
// come) and the speeds they select.
struct SpeedSetting {
  std::uint8_t b1, b2;
  std::uint32_t baud;
};
constexpr SpeedSetting kSpeedSettings[] = {
    {0x00, 0x4E, 6400},   {0x00, 0x1A, 19200}, {0x00, 0x0D, 38400},
    {0x0B, 0x08, 115200}, {0x01, 0x34, 19200}, {0xF6, 0xFF, 38400},
    {0xF3, 0xFF, 57600},  {0xD9, 0xFF, 9600},  {0x0F, 0xDD, 57600},
};

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::optional<std::uint32_t> Hex(std::string_view digits) {
  std::uint32_t v = 0;
  if (!ParseHexLong(digits, v)) return std::nullopt;
  return v;
}

}  // namespace

Stm8Family Stm8FamilyOf(std::uint32_t kind) {
  if (kind == 0x844B || kind == 0x1084B) return Stm8Family::L;
  if (IsIn(kind, {0x194B, 0x214B, 0x886B, 0x19CCB, 0x203EB, 0x2188B, 0x2104B}))
    return Stm8Family::S;
  return Stm8Family::None;
}

std::vector<ByteStr> UnlockSequence(std::uint16_t code, std::uint32_t kind) {
  // The microcontrollers' published flash keys, in the byte order the boot
  // loaders take them.
  if (code == 262) return {{0x28, 0x8C, 0x9D, 0xAE, 0xBF}, {0x54, 0x13, 0x14, 0x15, 0x16}};
  const bool stm32Code = code >= 201 && code <= 207;
  const bool stm32Kind = IsIn(kind, {0x73C4, 0xE744, 0x1D684, 0x1E004, 0x3DE44, 0x81F44, 0x100CC4});
  if (stm32Code || stm32Kind) {
    if (IsIn(code, {26, 39, 41, 100, 105, 137, 160, 162, 163, 165, 232, 305})) return {};
    return {{0x28, 0x45, 0x67, 0x01, 0x23}, {0x54, 0xCD, 0xEF, 0x89, 0xAB}};
  }
  if (kind == 0xF7C4) return {{0x28, 0xBF, 0xAE, 0x9D, 0x8C}, {0x54, 0x16, 0x15, 0x14, 0x13}};
  if (kind == 0xD6C4 || kind == 0x3FF44)
    return {{0xCC, 0x23, 0x01, 0x67, 0x45}, {0xCC, 0xAB, 0x89, 0xEF, 0xCD}};
  if (kind == 0x80004) return {{0x28, 0x60}, {0x54, 0xD0}};
  return {};
}

DeviceModel::DeviceModel(const DeviceProfile& profile, const DeviceAccessCodes& codes)
    : profile_(profile),
      codes_(codes),
      layout_(KindOf(profile.rawKind)),
      receiver_(codes.scrambleAddend),
      unlock_(UnlockSequence(profile.deviceCode, profile.rawKind)),
      stm8_(Stm8FamilyOf(profile.rawKind)),
      firmware_(DialogueFor(profile.deviceCode, codes.entry, profile.entrySpeed,
                            profile.challengeSeed, profile.bus),
                codes.scrambleAddend) {
  firmware_.SetLinkKey(codes.linkKey);
  // Read-out protection: 0xAA means unprotected on STM8L, protected on STM8S.
  if (stm8_ == Stm8Family::L) stm8Rop_ = profile.readProtected ? 0x00 : 0xAA;
  if (stm8_ == Stm8Family::S) stm8Rop_ = profile.readProtected ? 0xAA : 0x00;
  // Room for the whole payload of an image of this kind (L - 4 bytes, its
  // record included, rounded up to whole blocks), at least the blocks
  // written.
  const std::uint32_t payload =
      profile.rawKind > kBlockChecksumBytes ? profile.rawKind - kBlockChecksumBytes : 0;
  const std::uint32_t blocks =
      std::max(layout_.endBlock, (payload + kFlashBlock - 1) / kFlashBlock);
  flash_.assign(std::size_t{blocks} * kFlashBlock, 0xFF);
  // The second processor behind the relay holds the blocks written to it.
  if (layout_.writeSecondFrom != 0 && layout_.endBlock > layout_.writeSecondFrom)
    flash2_.assign(std::size_t{layout_.endBlock - layout_.writeSecondFrom} * kFlashBlock, 0xFF);
}

SerialLineSettings DeviceModel::LineSettings() const {
  if (state_ == State::Running && serviceLine_)
    return {profile_.serviceSpeed, platform::SerialParity::None};
  if (state_ == State::Running && firmware_.Dialogue().modelled) return firmware_.Dialogue().listen;
  return profile_.line;
}

void DeviceModel::EnterBootLoader(std::uint64_t nowUs) {
  state_ = State::BootLoader;
  nextPromptUs_.reset();
  announceUs_.reset();
  userStartUs_.reset();
  promptIntervalUs_ = profile_.promptEveryUs;
  if (promptIntervalUs_ != 0) nextPromptUs_ = nowUs + promptIntervalUs_;
  receiver_ = EscapedReceiver(codes_.scrambleAddend);
  receiver2_ = EscapedReceiver(0);
  requestWindow_.clear();
  unlockStep_ = 0;
  stm8UnlockStep_ = 0;
  agreement_ = Agreement::None;
}

void DeviceModel::StartBootLoader(std::uint64_t atUs, const SerialLineSettings& line, bool prompt) {
  profile_.line = line;
  EnterBootLoader(atUs);
  const std::uint64_t startUs = atUs + profile_.bootStartUs;
  if (prompt) {
    if (promptIntervalUs_ == 0) promptIntervalUs_ = kHandOverPromptUs;
    nextPromptUs_ = startUs;
  }
  if (firmware_.Dialogue().announces) announceUs_ = startUs;
  if (firmware_.Dialogue().agreesKey) {
    // The tool's first message comes scrambled from the family's initial state.
    agreement_ = Agreement::AwaitMessage;
    receiver_.Scrambler().SetState(codes_.agreementState);
    receiver_.Scrambler().SetOn(true);
  }
}

void DeviceModel::AgreementFrame(const ByteStr& p, std::uint64_t atUs, DeviceTx& tx) {
  const std::uint64_t t = atUs + profile_.answerUs;
  const std::uint8_t prompt = codes_.readyPrompt;
  if (agreement_ == Agreement::AwaitMessage) {
    // The tool's message: a tick byte, three bytes of its state, four
    // prompts. The answer: four bytes of the boot loader's own, then the
    // new state, lowest byte first.
    if (p.size() != 8 ||
        !std::all_of(p.begin() + 4, p.end(), [&](std::uint8_t b) { return b == prompt; }))
      return;
    const std::uint32_t heard = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                                (std::uint32_t{p[1]} << 8) | p[0];
    const std::uint32_t state = (heard * 2654435761u) ^ (profile_.challengeSeed * 0x9E3779B9u);
    const std::uint8_t answer[8] = {0x4B,
                                    0x45,
                                    0x59,
                                    static_cast<std::uint8_t>(profile_.challengeSeed),
                                    static_cast<std::uint8_t>(state),
                                    static_cast<std::uint8_t>(state >> 8),
                                    static_cast<std::uint8_t>(state >> 16),
                                    static_cast<std::uint8_t>(state >> 24)};
    Answer(tx, t, std::span<const std::uint8_t>(answer));
    receiver_.Scrambler().SetState(state);
    agreement_ = Agreement::AwaitPrompts;
    return;
  }
  // The tool's eight closing prompts, scrambled from the new state.
  agreement_ = Agreement::None;
  if (p.size() != 8 ||
      !std::all_of(p.begin(), p.end(), [&](std::uint8_t b) { return b == prompt; }))
    return;
  ++agreements_;
  // The families without link scrambling run their session in the clear;
  // the others agree the session key with the link set-up next.
  if (NeverScrambles(profile_.deviceCode)) receiver_.Scrambler().SetOn(false);
  Answer(tx, t, std::span(&prompt, 1));
}

void DeviceModel::StartRunning() {
  state_ = State::Running;
  serviceLine_ = false;
  lineChange_.reset();
  serviceText_.clear();
  nextPromptUs_.reset();
  announceUs_.reset();
  userStartUs_.reset();
  firmware_.Reset();
}

void DeviceModel::SetSelfProgramming(std::string_view text, std::uint32_t afterUs) {
  profile_.selfProgramming = std::string(text);
  profile_.selfProgrammingUs = afterUs;
  if (text.empty()) selfProgrammedUs_.reset();
}

void DeviceModel::UserStartsBootLoader(std::uint64_t atUs, bool restart) {
  userStartUs_ = atUs;
  userRestart_ = restart;
}

std::optional<std::uint64_t> DeviceModel::NextWakeUs() const {
  std::optional<std::uint64_t> t;
  auto earliest = [&t](const std::optional<std::uint64_t>& v) {
    if (v && (!t || *v < *t)) t = v;
  };
  // The user's restart or service function comes whatever state the device is in.
  earliest(userStartUs_);
  if (lineChange_) earliest(lineChange_->atUs);
  if (state_ != State::Off) earliest(selfProgrammedUs_);
  if (state_ == State::BootLoader) {
    earliest(nextPromptUs_);
    earliest(announceUs_);
  }
  return t;
}

void DeviceModel::OnWake(std::uint64_t atUs, DeviceTx& tx) {
  if (lineChange_ && lineChange_->atUs <= atUs) {
    const LineChange c = *lineChange_;
    lineChange_.reset();
    if (state_ != State::BootLoader) return;
    if (!c.restart) {
      profile_.line = c.line;
      return;
    }
    StartRunning();
    serviceLine_ = profile_.serviceSpeed != 0;
    return;
  }
  if (userStartUs_ && *userStartUs_ <= atUs) {
    userStartUs_.reset();
    if (state_ == State::Off) return;
    const EntryDialogue& d = firmware_.Dialogue();
    StartBootLoader(atUs, userRestart_ ? d.restart : d.boot, true);
    return;
  }
  if (selfProgrammedUs_ && *selfProgrammedUs_ <= atUs) {
    selfProgrammedUs_.reset();
    if (state_ == State::Off) return;  // the power went while it copied
    // The report is the firmware's, not the boot loader's: a boot loader
    // that has stopped answering does not silence it.
    const std::string& text = profile_.selfProgramming;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (transcript_ != nullptr)
      transcript_->Add(atUs, LineDirection::ToTool, Transcript::What::Answer, bytes);
    tx.Send(bytes, atUs);
    if (profile_.bootLoaderAfterSelfProgramming)
      StartBootLoader(atUs, firmware_.Dialogue().restart, true);
    return;
  }
  if (state_ != State::BootLoader) return;
  if (announceUs_ && *announceUs_ <= atUs) {
    announceUs_.reset();
    SendReadyText(atUs, tx);
    if (firmware_.Dialogue().portAbsenceUs != 0) announceUs_ = atUs + kReannounceUs;
    return;
  }
  if (!nextPromptUs_) return;
  Answer(tx, atUs, std::span(&codes_.readyPrompt, 1));
  nextPromptUs_ = atUs + promptIntervalUs_;
}

void DeviceModel::SendReadyText(std::uint64_t atUs, DeviceTx& tx) {
  const EntryAccessCodes& e = codes_.entry;
  const int variant = ReadyTextVariant(profile_.imageKind, profile_.deviceCode);
  ++readinessAnswers_;
  Answer(tx, atUs, e.readyTexts[static_cast<std::size_t>(variant)]);
}

void DeviceModel::ReadinessWindow(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) {
  const std::string& request = codes_.entry.readyRequest;
  requestWindow_.push_back(b);
  if (requestWindow_.size() > request.size()) requestWindow_.erase(requestWindow_.begin());
  if (!std::equal(request.begin(), request.end(), requestWindow_.begin(), requestWindow_.end()))
    return;
  requestWindow_.clear();
  nextPromptUs_.reset();  // the tool is there
  SendReadyText(atUs + profile_.answerUs, tx);
}

void DeviceModel::RunningByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) {
  if (serviceLine_ && ServiceByte(b, atUs, tx)) return;
  ByteStr reply;
  const RunningFirmware::Result r = firmware_.Feed(b, reply);
  if (r == RunningFirmware::Result::None) return;
  if (!reply.empty()) {
    const std::uint32_t after = firmware_.ReplyAfterUs();
    Answer(tx, atUs + (after != 0 ? after : profile_.answerUs), reply.span());
  }
  if (r != RunningFirmware::Result::HandOver) return;
  const EntryDialogue& d = firmware_.Dialogue();
  if (d.requestIsEntry) {
    // No dialogue: the boot loader answers the readiness request at once.
    StartBootLoader(atUs, d.boot, false);
    SendReadyText(atUs + profile_.answerUs, tx);
    return;
  }
  if (d.portAbsenceUs != 0) {
    // The port goes; once it is back the boot loader repeats its readiness
    // text until the tool talks to it.
    portAbsence_ = d.portAbsenceUs;
    StartBootLoader(atUs, d.boot, false);
    announceUs_ = atUs + d.portAbsenceUs + kReannounceUs;
    return;
  }
  StartBootLoader(atUs, d.boot, true);
}

void DeviceModel::LoadFlash(std::span<const std::uint8_t> image) {
  std::copy_n(image.begin(), std::min(image.size(), flash_.size()), flash_.begin());
  const std::size_t from = std::size_t{layout_.writeSecondFrom} * kFlashBlock;
  if (!flash2_.empty() && image.size() > from)
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(from),
                std::min(image.size() - from, flash2_.size()), flash2_.begin());
}

std::string DeviceModel::ModuleVersion() const {
  std::string digits;
  for (char c : profile_.version)
    if (c != '.') digits.push_back(c);
  return digits;
}

void DeviceModel::SetFaults(const FaultPlan& plan) {
  silentAfter_ = plan.silentAfter;
  powerLossAtBlock_ = plan.powerLossAtBlock;
  writeAckNoise_ = plan.writeAckNoise;
  ignoreCommand_ = plan.ignoreCommand;
  ignoreLeft_ = plan.ignoreCount;
  ignoredAnswer_ = plan.ignoredAnswer;
}

void DeviceModel::PowerOn() {
  if (state_ != State::Off) return;
  StartRunning();
}

void DeviceModel::PowerCycle() {
  selfProgrammedUs_.reset();
  StartRunning();
}

bool DeviceModel::Silent() const {
  if (state_ == State::Off) return true;
  // Answers to the first n commands only; with n = 0 not even a prompt.
  return silentAfter_ && (*silentAfter_ == 0 || commands_.size() > *silentAfter_);
}

void DeviceModel::OnByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) {
  if (state_ == State::Running) return RunningByte(b, atUs, tx);
  if (state_ != State::BootLoader) return;
  if (firmware_.Dialogue().portAbsenceUs != 0) announceUs_.reset();  // the tool is there
  ReadinessWindow(b, atUs, tx);
  const EscapedReceiver::Event e = receiver_.Feed(b);
  if (transcript_ != nullptr && e != EscapedReceiver::Event::None) {
    using What = Transcript::What;
    switch (e) {
      case EscapedReceiver::Event::Frame:
        transcript_->Add(atUs, LineDirection::ToDevice, What::Frame, receiver_.Payload().span());
        break;
      case EscapedReceiver::Event::ChecksumError:
        transcript_->Add(atUs, LineDirection::ToDevice, What::ChecksumError);
        break;
      case EscapedReceiver::Event::Malformed:
        transcript_->Add(atUs, LineDirection::ToDevice, What::Malformed);
        break;
      case EscapedReceiver::Event::LinkReset:
        transcript_->Add(atUs, LineDirection::ToDevice, What::LinkReset);
        break;
      case EscapedReceiver::Event::None:
        break;
    }
  }
  if (e == EscapedReceiver::Event::LinkReset && agreement_ == Agreement::AwaitMessage &&
      firmware_.Dialogue().agreementOptional) {
    // The tool opens its session without agreeing a key: so be it.
    agreement_ = Agreement::None;
    receiver_.Scrambler().SetOn(false);
  }
  if (e == EscapedReceiver::Event::Frame) {
    nextPromptUs_.reset();  // a command: the tool is there
    if (agreement_ != Agreement::None) return AgreementFrame(receiver_.Payload(), atUs, tx);
    commands_.push_back(receiver_.Payload());
    Command(receiver_.Payload(), atUs, tx);
  }
}

void DeviceModel::DeliverCommand(const ByteStr& p, std::uint64_t atUs, DeviceTx& tx) {
  if (state_ != State::BootLoader) return;
  nextPromptUs_.reset();
  commands_.push_back(p);
  Command(p, atUs, tx);
}

void DeviceModel::Answer(DeviceTx& tx, std::uint64_t atUs, std::span<const std::uint8_t> bytes) {
  if (Silent()) return;
  if (transcript_ != nullptr)
    transcript_->Add(atUs, LineDirection::ToTool, Transcript::What::Answer, bytes);
  tx.Send(bytes, atUs);
}

void DeviceModel::Answer(DeviceTx& tx, std::uint64_t atUs, std::string_view text) {
  Answer(tx, atUs, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ByteStr DeviceModel::IdentAnswer() {
  ByteStr a;
  if (profile_.identForm == IdentForm::Old) {
    a.Append(std::span<const std::uint8_t>(codes_.oldIdentAnswer));
    return a;
  }
  static constexpr char kLetters[] = {'-', 'v', 'W', 'Y', 'L', 'V'};
  a.push_back(static_cast<std::uint8_t>(kLetters[static_cast<int>(profile_.identForm)]));
  a.Append(std::string_view(profile_.version).substr(0, 4));
  const std::uint16_t code = profile_.bootCode.value_or(profile_.deviceCode);
  switch (profile_.identForm) {
    case IdentForm::W:
      a.push_back(static_cast<std::uint8_t>(code));
      break;
    case IdentForm::Y:
    case IdentForm::V:
    case IdentForm::L:
      a.push_back(static_cast<std::uint8_t>(code >> 8));
      a.push_back(static_cast<std::uint8_t>(code));
      if (profile_.identForm == IdentForm::L) a.push_back(profile_.extra);
      break;
    default:
      break;
  }
  if (profile_.identForm == IdentForm::V) {
    // A fresh complement pair with every answer.
    const std::uint8_t x = identNonce_, y = static_cast<std::uint8_t>(identNonce_ * 7 + 3);
    identNonce_ = static_cast<std::uint8_t>(identNonce_ + 0x3B);
    a.push_back(x);
    a.push_back(y);
    a.push_back(static_cast<std::uint8_t>(~x));
    a.push_back(static_cast<std::uint8_t>(~y));
    return a;
  }
  std::uint8_t sum = 0;
  for (std::uint8_t b : a) sum = static_cast<std::uint8_t>(sum + b);
  a.push_back(sum);
  return a;
}

ByteStr DeviceModel::IdBlockAnswer() const {
  ByteStr a;
  const std::optional<std::uint32_t> at =
      profile_.recordOffset ? profile_.recordOffset
                            : firmware::RecordOffset(profile_.imageKind, profile_.rawKind);
  if (!at || std::size_t{*at} + firmware::kRecordSize > flash_.size()) return a;
  std::uint8_t sum = kIdBlockSumStart;
  for (std::size_t i = 0; i < firmware::kRecordSize; ++i) {
    const std::uint8_t b = flash_[*at + i];
    a.push_back(b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
  a.push_back(sum);
  return a;
}

std::optional<std::array<std::uint8_t, 4>> DeviceModel::TailAnswer() const {
  // Only the plain images identified by the legacy search (and the other
  // plain images) come from boot loaders that know the query.
  const std::optional<firmware::RawKindInfo> kind = firmware::LookupRawKind(profile_.rawKind);
  if (kind && kind->place != firmware::RecordPlace::LegacySearch) return std::nullopt;
  // The image the flash holds ends at its payload's end (L - 4 bytes).
  std::size_t end = flash_.size();
  if (profile_.rawKind > kBlockChecksumBytes)
    end = std::min<std::size_t>(end, profile_.rawKind - kBlockChecksumBytes);
  if (end < kTailBytes) return std::nullopt;
  const std::uint16_t sum =
      firmware::LegacyTailSum(std::span(flash_).subspan(end - kTailBytes, kTailBytes));
  const auto hi = static_cast<std::uint8_t>(sum >> 8), lo = static_cast<std::uint8_t>(sum);
  return std::array<std::uint8_t, 4>{hi, lo, static_cast<std::uint8_t>(~hi),
                                     static_cast<std::uint8_t>(~lo)};
}

void DeviceModel::UnlockWord(const ByteStr& p) {
  if (unlock_.empty()) return;
  if (unlockStep_ < unlock_.size() && p == unlock_[unlockStep_]) {
    ++unlockStep_;
  } else if (unlockStep_ < unlock_.size()) {
    // A wrong key starts the sequence over.
    unlockStep_ = 0;
  }
}

bool DeviceModel::Erase() {
  if (!FlashUnlocked()) return false;
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  return true;
}

ByteStr DeviceModel::BlankCheck() const {
  return BlankCheckOf(flash_);
}

ByteStr DeviceModel::BlankCheckOf(std::span<const std::uint8_t> flash) const {
  // One "." per step of the tool's progress, each covering its share of the
  // flash; "-" at the first share that is not blank, "+" at the end.
  const std::uint32_t step = std::max<std::uint32_t>(layout_.blankStep, 1);
  const std::size_t dots = std::min<std::size_t>(kBlankScale / step, ByteStr::kCapacity - 1);
  ByteStr out;
  const std::size_t share = (flash.size() + dots - 1) / std::max<std::size_t>(dots, 1);
  for (std::size_t i = 0; i < flash.size(); i += share) {
    auto from = flash.begin() + static_cast<std::ptrdiff_t>(i);
    auto to = flash.begin() + static_cast<std::ptrdiff_t>(std::min(flash.size(), i + share));
    if (std::any_of(from, to, [](std::uint8_t b) { return b != 0xFF; })) {
      out.push_back(kRefuse);
      return out;
    }
    out.push_back('.');
  }
  out.push_back(kAck);
  return out;
}

std::optional<std::uint32_t> DeviceModel::Address(const ByteStr& p, std::size_t extra) const {
  const std::size_t addrLen = layout_.form == AddressBytes::Low2 ? 2 : 3;
  if (p.size() != 1 + addrLen + extra) return std::nullopt;
  switch (layout_.form) {
    case AddressBytes::High3:
      return (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    case AddressBytes::Low3:
      return p[1] | (std::uint32_t{p[2]} << 8) | (std::uint32_t{p[3]} << 16);
    case AddressBytes::Low2:
      return p[1] | (std::uint32_t{p[2]} << 8);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> DeviceModel::OffsetOf(std::uint32_t a, bool forRead) const {
  const auto blocks = static_cast<std::uint32_t>(flash_.size() / kFlashBlock);
  std::uint32_t candidates[2];
  std::size_t n = 0;
  if (a >= layout_.base) candidates[n++] = (a - layout_.base) / kFlashBlock;
  if (layout_.secondFrom != 0 && a >= layout_.secondBase)
    candidates[n++] = layout_.secondFrom + (a - layout_.secondBase) / kFlashBlock;
  // The shared layout table decides which block lies at the address.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t block = candidates[i];
    if (block >= blocks) continue;
    const FlashPlace t = forRead ? ReadPlace(layout_, block) : WritePlace(layout_, block);
    if (t == FlashPlace{0, a}) return block * kFlashBlock;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> DeviceModel::WriteTargetBlock(const ByteStr& p) const {
  auto a = Address(p, kFlashBlock);
  if (!a) return std::nullopt;
  auto offset = OffsetOf(*a, false);
  if (!offset) return std::nullopt;
  return *offset / kFlashBlock;
}

std::optional<std::uint32_t> DeviceModel::WriteBlock(const ByteStr& p, std::size_t bytes) {
  auto block = WriteTargetBlock(p);
  if (!block) return std::nullopt;
  const std::size_t offset = std::size_t{*block} * kFlashBlock;
  const std::size_t data = p.size() - kFlashBlock;
  // Programming only clears bits, as on flash memory.
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes, kFlashBlock); ++i)
    flash_[offset + i] &= p[data + i];
  return block;
}

std::optional<std::array<std::uint8_t, 4>> DeviceModel::CheckValue(const ByteStr& p) const {
  auto a = Address(p, 0);
  if (!a) return std::nullopt;
  auto offset = OffsetOf(*a, true);
  if (!offset) return std::nullopt;
  const auto block = std::span(flash_).subspan(*offset, kFlashBlock);
  std::uint32_t v = 0;
  switch (layout_.check) {
    case CheckRule::Table:
      v = BlockValue(codes_.readback, *a, block);
      break;
    case CheckRule::Rolling:
      v = RollingBlockValue(*a, block);
      break;
    case CheckRule::Pair: {
      // The escaped frame's pair, started at 0x9B 0x45, then two filler bytes.
      link::Pair pair = link::Fold(link::Pair{0x9B, 0x45}, block, link::PairStep);
      return std::array<std::uint8_t, 4>{pair.c1, pair.c2, 0x00, 0x00};
    }
  }
  return std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
      static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

bool DeviceModel::Stm8Command(const ByteStr& p, std::uint64_t t, DeviceTx& tx) {
  if (stm8_ == Stm8Family::None) return false;
  const bool isL = stm8_ == Stm8Family::L;
  switch (p[0]) {
    case '1': {
      // Two bytes to two 16-bit addresses: the published key sequences that
      // unlock the data and option memory, in order.
      static const ByteStr kKeysL[2] = {{0x31, 0x50, 0x53, 0xAE, 0x50, 0x53, 0x56},
                                        {0x31, 0x50, 0x52, 0x56, 0x50, 0x52, 0xAE}};
      static const ByteStr kKeysS[2] = {{0x31, 0x50, 0x64, 0xAE, 0x50, 0x64, 0x56},
                                        {0x31, 0x50, 0x62, 0x56, 0x50, 0x62, 0xAE}};
      if (p.size() != 7) return false;
      const ByteStr* keys = isL ? kKeysL : kKeysS;
      if (stm8UnlockStep_ < 2 && p == keys[stm8UnlockStep_])
        ++stm8UnlockStep_;
      else if (stm8UnlockStep_ < 2)
        stm8UnlockStep_ = 0;
      Answer(tx, t, "+");
      return true;
    }
    case '5': {
      if (p.size() != 1) return false;
      ByteStr a;
      a.push_back(stm8Rop_);
      for (std::uint8_t o : profile_.stm8Options) {
        a.push_back(o);
        if (!isL) a.push_back(static_cast<std::uint8_t>(~o));
      }
      const link::Pair pair = link::Fold(link::Pair{0x9B, 0x45}, a.span(), link::PairStep);
      a.push_back(pair.c1);
      a.push_back(pair.c2);
      Answer(tx, t, a.span());
      return true;
    }
    case '4':
      if (p.size() != 2) return false;
      if (!Stm8OptionsUnlocked()) {
        Answer(tx, t, "-");
      } else {
        stm8Rop_ = p[1];
        Answer(tx, t, "+");
      }
      return true;
    case '3': {
      const std::size_t n = isL ? 7 : 14;
      if (p.size() != 1 + n) return false;
      bool ok = Stm8OptionsUnlocked();
      // STM8S takes each byte with its complement.
      for (std::size_t i = 0; ok && !isL && i < 7; ++i)
        ok = static_cast<std::uint8_t>(p[1 + 2 * i] ^ p[2 + 2 * i]) == 0xFF;
      if (ok)
        for (std::size_t i = 0; i < 7; ++i) profile_.stm8Options[i] = p[1 + (isL ? i : 2 * i)];
      Answer(tx, t, ok ? "+" : "-");
      return true;
    }
    case '2':
      if (p.size() != 1) return false;
      Answer(tx, t, "+");
      return true;
    default:
      return false;
  }
}

bool DeviceModel::OptionWordCommand(const ByteStr& p, std::uint64_t atUs, DeviceTx& tx) {
  if (!HasOptionWord(profile_.rawKind)) return false;
  if (p[0] == 0xB0 && p.size() == 1) {
    Answer(tx, atUs, std::span<const std::uint8_t>(profile_.optionWord));
    return true;
  }
  if (p[0] != 0xB1 || p.size() != 23) return false;
  // The published STM32 flash keys twice, then the option bytes to set:
  // protection on, the rest in order. No answer: the part reloads its
  // options and restarts.
  static const ByteStr kWrite{0xB1, 0x45, 0x67, 0x01, 0x23, 0xCD, 0xEF, 0x89,
                              0xAB, 0x45, 0x67, 0x01, 0x23, 0xCD, 0xEF, 0x89,
                              0xAB, 0xBB, 0x00, 0x00, 0x00, 0x03, 0xD9};
  if (p != kWrite) return true;
  profile_.optionWord = kOptionWordInOrder;
  ++selfRestarts_;
  StartRunning();
  return true;
}

void DeviceModel::SerialRecordAnswer(std::uint64_t atUs, DeviceTx& tx) {
  // A fresh challenge with every record.
  challenge_ = (profile_.challengeSeed + serialReads_) * 2654435761u ^ 0x5EC0A11Du;
  ++serialReads_;
  const std::uint32_t n = profile_.serialNumber & 0xFFFFFF;
  const std::uint32_t c = profile_.serialComplement.value_or(~n) & 0xFFFFFF;
  const std::string record = "#+" + HexStr(n, 6) + HexStr(c, 6) + HexStr(challenge_, 8) + "\r";
  Answer(tx, atUs, record);
}

void DeviceModel::SerialWrite(std::string_view text, std::uint64_t atUs, DeviceTx& tx) {
  // "#!", the number and its complement (3 bytes each), the response to
  // the last challenge (4 bytes), carriage return.
  const auto n = Hex(text.substr(2, 6));
  const auto c = Hex(text.substr(8, 6));
  const auto r = Hex(text.substr(14, 8));
  if (!n || !c || !r || *c != (~*n & 0xFFFFFF) || serialReads_ == 0 ||
      *r != codes_.serialResponse(challenge_)) {
    ++serialRefused_;
    Answer(tx, atUs, "#-\r");
    return;
  }
  profile_.serialNumber = *n;
  profile_.serialComplement.reset();
  ++serialWrites_;
  Answer(tx, atUs, "#+\r");
}

bool DeviceModel::ServiceByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) {
  serviceText_.push_back(static_cast<char>(b));
  if (serviceText_.size() > kServiceWindow) serviceText_.erase(serviceText_.begin());
  const std::uint64_t t = atUs + profile_.answerUs;
  const bool serial = SerialDevice(profile_.deviceCode);
  if (serial && EndsWith(serviceText_, kSerialRead)) {
    serviceText_.clear();
    SerialRecordAnswer(t, tx);
    return true;
  }
  if (serial && b == '\r' && serviceText_.size() >= kSerialWriteSize &&
      serviceText_.compare(serviceText_.size() - kSerialWriteSize, kSerialWrite.size(),
                           kSerialWrite) == 0) {
    const std::string text = serviceText_.substr(serviceText_.size() - kSerialWriteSize);
    serviceText_.clear();
    SerialWrite(text, t, tx);
    return true;
  }
  if (profile_.answersDefaults && EndsWith(serviceText_, kDefaultsRequest)) {
    serviceText_.clear();
    Answer(tx, t, kDefaultsRequestAnswer);
    return true;
  }
  if (profile_.answersDefaults && EndsWith(serviceText_, kDefaultsReset)) {
    serviceText_.clear();
    ++defaultsRestored_;
    // Restoring the settings takes the firmware a while.
    Answer(tx, t + 2'000'000, kDefaultsResetAnswer);
    return true;
  }
  return false;
}

void DeviceModel::SecondCommand(const ByteStr& p, std::uint64_t atUs, DeviceTx& tx) {
  if (p.empty()) return;
  const std::uint64_t t = atUs + profile_.answerUs;
  const std::uint8_t erase = NewCommands() ? 0x8B : 'k';
  const std::uint8_t write = NewCommands() ? 0x83 : '#';
  auto address = [&p]() { return (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]; };
  const std::size_t blocks = flash2_.size() / kFlashBlock;
  const std::uint8_t first = p[0];
  if (first == 'Y' && p.size() == 1) {
    ByteStr a = IdentAnswer();
    Answer(tx, t, a.span());
  } else if (first == erase && p.size() == 1) {
    std::fill(flash2_.begin(), flash2_.end(), 0xFF);
    Answer(tx, atUs + profile_.eraseUs, "+");
  } else if (first == 0x95 && p.size() == 1) {
    ByteStr a = BlankCheckOf(flash2_);
    Answer(tx, t, a.span());
  } else if (first == write && p.size() == 4 + kFlashBlock) {
    const std::uint32_t a = address();
    if (a % kFlashBlock != 0 || a / kFlashBlock >= blocks) {
      Answer(tx, atUs + profile_.writeUs, "-");
      return;
    }
    for (std::size_t i = 0; i < kFlashBlock; ++i) flash2_[a + i] &= p[4 + i];
    Answer(tx, atUs + profile_.writeUs, "+");
  } else if ((first == 'L' || first == 'C') && p.size() == 4) {
    const std::uint32_t a = address();
    if (a % kFlashBlock != 0 || a / kFlashBlock >= blocks) return;
    const std::uint32_t v =
        BlockValue(codes_.readback, a, std::span(flash2_).subspan(a, kFlashBlock));
    const std::array<std::uint8_t, 4> b{
        static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
        static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    Answer(tx, t, std::span<const std::uint8_t>(b));
  } else if (first == 0xF4 || first == 0x8A || first == 0x5A) {
    Answer(tx, t, "+");
  }
}

void DeviceModel::Command(const ByteStr& p, std::uint64_t atUs, DeviceTx& tx) {
  if (p.empty()) return;
  if (p[0] == kRelay1 && !flash2_.empty()) {
    // The relay to the second processor: an escaped frame inside.
    for (std::size_t i = 1; i < p.size(); ++i)
      if (receiver2_.Feed(p[i]) == EscapedReceiver::Event::Frame) {
        commands2_.push_back(receiver2_.Payload());
        SecondCommand(receiver2_.Payload(), atUs, tx);
      }
    return;
  }
  if (ignoreCommand_ && p[0] == *ignoreCommand_ && ignoreLeft_ > 0) {
    --ignoreLeft_;
    if (!ignoredAnswer_.empty())
      Answer(tx, atUs + profile_.answerUs, std::span<const std::uint8_t>(ignoredAnswer_));
    return;
  }
  const std::uint64_t t = atUs + profile_.answerUs;
  const std::uint8_t first = p[0];
  const std::uint8_t erase = NewCommands() ? 0x8B : 'k';
  const std::uint8_t write = NewCommands() ? 0x83 : '#';
  const bool bank = TrailingBank(profile_.rawKind);

  if (Stm8Command(p, t, tx)) return;
  if (OptionWordCommand(p, t, tx)) return;
  if (first == 'Y' && p.size() == 1) {
    ByteStr a = IdentAnswer();
    Answer(tx, t, a.span());
  } else if (first == 0xC4 && p.size() == 5) {
    // The new scrambler state, lowest byte first; every later frame is
    // scrambled from it.
    receiver_.Scrambler().SetState(p[1] | (std::uint32_t{p[2]} << 8) | (std::uint32_t{p[3]} << 16) |
                                   (std::uint32_t{p[4]} << 24));
    receiver_.Scrambler().SetOn(true);
    Answer(tx, t, "+");
  } else if ((first == 0x8A && p.size() == 3) || (first == 0x5A && p.size() == 2) ||
             first == 0x1D) {
    Answer(tx, t, "+");
  } else if (first == 0x28 || first == 0x54 || first == 0xCC) {
    UnlockWord(p);
    Answer(tx, t, "+");
  } else if (first == erase && p.size() == (bank ? 2u : 1u)) {
    const std::uint8_t r = Erase() ? kAck : kRefuse;
    Answer(tx, atUs + profile_.eraseUs, std::span(&r, 1));
  } else if (first == 0x95 && p.size() == (bank ? 2u : 1u)) {
    ByteStr a = BlankCheck();
    Answer(tx, t, a.span());
  } else if (first == write) {
    if (powerLossAtBlock_ && WriteTargetBlock(p) == powerLossAtBlock_) {
      // The power goes half-way through programming the block.
      WriteBlock(p, kFlashBlock / 2);
      state_ = State::Off;
      nextPromptUs_.reset();
      selfProgrammedUs_.reset();
      return;
    }
    const std::uint8_t r = WriteBlock(p, kFlashBlock) ? kAck : kRefuse;
    ByteStr a;
    if (r == kAck) a.Append(std::span<const std::uint8_t>(writeAckNoise_));
    a.push_back(r);
    Answer(tx, atUs + profile_.writeUs, a.span());
  } else if (first == 'W' && p.size() == 1) {
    ByteStr a = IdBlockAnswer();
    if (!a.empty()) Answer(tx, t, a.span());
  } else if (std::equal(p.begin(), p.end(), kTailQuery.begin(), kTailQuery.end()) && TailAnswer()) {
    // The tail query reads the last block at the top of the old boot
    // loaders' address space: its checksum pair (the read-back value of
    // that block) and both bytes inverted, so the tool can tell the answer
    // from noise.
    Answer(tx, t, std::span<const std::uint8_t>(*TailAnswer()));
  } else if (first == 'L' || first == 'C') {
    // Block read-back: the block's check value, most significant byte first;
    // an address outside the flash gets no answer.
    if (auto v = CheckValue(p)) Answer(tx, t, std::span<const std::uint8_t>(*v));
  } else if (first == 0xDD && p.size() == 1 + 12 + 4 && p[1] == 'R' && p[2] == 'E' && p[3] == 'G' &&
             p[12] == 0xAA) {
    // A region write: taken when its response answers the challenge the
    // boot loader sent last; the answer is always the next challenge.
    const std::uint32_t response = (std::uint32_t{p[13]} << 24) | (std::uint32_t{p[14]} << 16) |
                                   (std::uint32_t{p[15]} << 8) | p[16];
    if (regionChallenge_ && response == codes_.regionResponse(*regionChallenge_)) {
      std::copy_n(p.begin() + 4, 8, profile_.region.begin());
      ++regionWrites_;
    }
    regionChallenge_ = regionChallenge_.value_or(0x5EED0000u) * 2654435761u + 0x1234567u;
    const std::uint32_t c = *regionChallenge_;
    const std::uint8_t a[4] = {static_cast<std::uint8_t>(c >> 24),
                               static_cast<std::uint8_t>(c >> 16),
                               static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
    Answer(tx, t, std::span<const std::uint8_t>(a));
  } else if (first == 0xDD && p.size() == 1) {
    ByteStr a("REG");
    a.Append(std::span<const std::uint8_t>(profile_.region));
    a.push_back(0xAA);
    Answer(tx, t, a.span());
  } else if (first == 0xA4 && p.size() == 1) {
    Answer(tx, t, profile_.readProtected ? "+" : "-");
  } else if (first == 0xA5) {
    // The published option-byte keys, little-endian.
    static const ByteStr kOptKeys{0xA5, 0x3B, 0x2A, 0x19, 0x08, 0x7F, 0x6E, 0x5D, 0x4C};
    if (p == kOptKeys) {
      profile_.readProtected = true;
      Answer(tx, t, "+");
    } else {
      Answer(tx, t, "-");
    }
  } else if (first == 0x3A && p.size() == 3) {
    // The line speed: acknowledged at the old speed, then the UART switches.
    for (const SpeedSetting& sp : kSpeedSettings) {
      if (sp.b1 != p[1] || sp.b2 != p[2]) continue;
      Answer(tx, t, "+");
      // The UART switches once the answer's stop bit has left.
      lineChange_ = LineChange{
          t + CharacterTimeUs(profile_.line), {sp.baud, platform::SerialParity::None}, false};
      break;
    }
  } else if (first == 0xF4 && p.size() == 1) {
    Answer(tx, t, "+");
    // The firmware starts (and opens its service port) once the answer,
    // sent at the boot loader's speed, has left.
    lineChange_ = LineChange{t + CharacterTimeUs(profile_.line), profile_.line, true};
    ++restarts_;
    // A self-programming device now copies the received image into its
    // flash and reports when it is done.
    if (!profile_.selfProgramming.empty()) selfProgrammedUs_ = atUs + profile_.selfProgrammingUs;
  }
  // Anything else is not a command of this boot loader: no answer.
}

}  // namespace isp::devsim
