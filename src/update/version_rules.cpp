#include "update/version_rules.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "common/ask.hpp"
#include "common/text.hpp"
#include "firmware/catalog.hpp"
#include "firmware/image_layout.hpp"

namespace isp::update {

namespace {

using firmware::kIdentified;
using firmware::kLegacyVersion;

bool OneOf(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

struct Limit {
  std::string_view minimum;
  std::initializer_list<DevCode> devices;
};

// clang-format off
const Limit kLimits[] = {
  {"1.01", {103}},
  {"1.03", {22, 23, 114, 115}},
  {"1.07", {53, 54, 55, 131, 142, 144}},
  {"1.09", {154, 191}},
  {"1.12", {21, 52}},
  {"1.14", {49}},
  {"2.01", {200}},
  {"2.02", {81, 127}},
  {"2.03", {38, 90, 118, 135, 143}},
  {"2.04", {194, 195, 196, 197, 203, 204, 205, 206}},
  {"2.05", {198, 207}},
  {"2.15", {93, 132, 199}},
  {"3.01", {101}},
  {"5.02", {128, 133}},
  {"5.04", {193, 201, 202}},
  {"6.15", {19, 56, 104}},
};
// clang-format on

// Device codes whose flash timer runs at double value once identified.
constexpr std::initializer_list<std::uint32_t> kDoubleTimingDevices = {
    4,  11, 12, 24, 25, 27, 29, 30,  33,  36,  37,  40,
    42, 44, 45, 51, 61, 65, 86, 106, 107, 108, 110, 254};
// Image device codes that keep the single value whatever the device says.
constexpr std::initializer_list<std::uint32_t> kSingleTimingImages = {1, 7, 9, 19, 56, 58, 66, 104};

// "?.?? ????-??-??", split so that no trigraph appears.
constexpr std::string_view kUnknownVersion =
    "?.?? ???"
    "?-?"
    "?-?"
    "?";
constexpr std::size_t kPlaceholderLength = 50;  // the code byte and 49 characters
constexpr std::uint8_t kIdBlockSumStart = 13;
constexpr std::uint32_t kIdWaitMs = 1200;
constexpr std::uint16_t kIdClearMs = 60;
// An attended run repeats the identification read until it succeeds or the
// user stops; nobody can stop an unattended one, which gives up after this
// many attempts (about 30 s) instead of waiting for ever.
constexpr int kUnattendedIdAttempts = 25;
// The attribute of device names on the status display.
constexpr std::uint8_t kNameAttribute = 1;

bool Type(std::string_view id, std::uint8_t t) {
  return IdTypeOf(id) == t;
}

// Companion devices written one after the other in one call.
bool CompanionDevice(DevCode d) {
  return OneOf(d, {39, 41, 100, 105});
}

}  // namespace

// ------------------------------------------------------------------ pure rules

std::optional<std::uint8_t> IdTypeOf(std::string_view id) {
  if (id.size() < 2) return std::nullopt;
  return static_cast<std::uint8_t>(id[1]);
}

std::string IdPart(std::string_view id, std::size_t from, std::size_t n) {
  if (from == 0 || from > id.size()) return {};
  return std::string(id.substr(from - 1, n));
}

std::optional<std::string_view> LowerVersionLimit(DevCode device) {
  for (const Limit& l : kLimits)
    if (std::find(l.devices.begin(), l.devices.end(), device) != l.devices.end()) return l.minimum;
  return std::nullopt;
}

bool BelowLowerLimit(DevCode device, std::string_view fileId) {
  const auto minimum = LowerVersionLimit(device);
  if (!minimum) return false;
  return !Type(fileId, kIdentified) || IdPart(fileId, 3, 4) < *minimum;
}

std::string PlaceholderId(DevCode device) {
  std::string id{static_cast<char>(device & 0xFF), static_cast<char>(kIdentified)};
  id += kUnknownVersion;
  id.resize(kPlaceholderLength, ' ');
  return id;
}

bool NeedsBootCode(DevCode d) {
  if (OneOf(d, {26, 28, 34, 38, 39, 41, 95, 96, 99, 100, 105, 118})) return true;
  if (d >= 124 && d <= 132) return true;
  return d >= 134 && d != 254 && d != 255;
}

PairRule PairRuleOf(DevCode hardware, DevCode image) {
  struct Pair {
    DevCode hw, img;
    PairRule rule;
  };
  static constexpr Pair kPairs[] = {
      {76, 111, PairRule::Allowed},        {111, 76, PairRule::Allowed},
      {120, 119, PairRule::Allowed},       {119, 120, PairRule::Allowed},
      {44, 110, PairRule::NewIdentity},    {110, 44, PairRule::Allowed},
      {110, 110, PairRule::KeepIdentity},  {15, 14, PairRule::Conflict},
      {14, 15, PairRule::CustomerVariant}, {140, 135, PairRule::Allowed},
  };
  for (const Pair& p : kPairs)
    if (p.hw == hardware && p.img == image) return p.rule;
  return hardware == image ? PairRule::Same : PairRule::Conflict;
}

ConflictResult CheckConflict(const ConflictInput& in) {
  ConflictResult r;
  r.conflict = NeedsBootCode(in.deviceCode) && in.bootDeviceCode == 0;
  const auto hw = IdTypeOf(in.hwId);
  const auto file = IdTypeOf(in.fileId);
  r.applies = hw == kLegacyVersion || hw == kIdentified || r.conflict;
  if (!r.applies) return r;
  if (in.hwDeviceCode != 0 && in.fileDeviceCode != 0) {
    r.pair = PairRuleOf(in.hwDeviceCode, in.fileDeviceCode);
    if (r.pair == PairRule::Conflict) r.conflict = true;
  }
  const bool hw2 = hw == kLegacyVersion;
  const bool file2 = file == kLegacyVersion;
  if (hw2 && file2 && in.deviceClock24 != in.imageClock24) r.conflict = true;
  if ((hw2 && in.fileDeviceCode == 44) || (in.hwDeviceCode == 44 && file2)) {
    if (IdPart(in.hwId, 3, 1) != IdPart(in.fileId, 3, 1)) r.conflict = true;
  }
  if ((hw2 && in.fileDeviceCode == 45) || (in.hwDeviceCode == 45 && file2)) r.conflict = true;
  if (in.hwDeviceCode == 131 && in.remapped156 && IdPart(in.fileId, 3, 15) < "1.09 2017-09-18")
    r.conflict = true;
  if (in.hwDeviceCode == 177 && in.fileDeviceCode == 266) r.conflict = false;
  return r;
}

std::string ComparableVersion(std::string_view id) {
  std::string t = IdPart(id, 3, 19);
  if (t.size() >= 5 && t[4] == ' ') {
    t.resize(std::min<std::size_t>(t.size(), 15));
    t.insert(4, ".000");
  }
  return t;
}

bool OlderInFile(std::string_view hwId, std::string_view fileId, std::string_view moduleVersion) {
  const auto hw = IdTypeOf(hwId);
  const auto file = IdTypeOf(fileId);
  bool older = false;
  const bool versionsAbove = IdPart(hwId, 3, 4) > IdPart(fileId, 3, 4);
  if (hw == kLegacyVersion && file == kLegacyVersion) older = versionsAbove;
  if (hw == kIdentified && file == kIdentified)
    older = ComparableVersion(hwId) > ComparableVersion(fileId);
  if (hw == kIdentified && file == kLegacyVersion) older = true;
  if (hw == kLegacyVersion && file == kIdentified && moduleVersion < "106") older = versionsAbove;
  // The device's version is unknown.
  const std::string unknown =
      std::string{static_cast<char>(kIdentified)} + std::string(kUnknownVersion);
  if (IdPart(hwId, 2, 16) == unknown) older = false;
  return older;
}

bool ShouldCompare(std::string_view hwId, std::string_view fileId, std::string_view moduleVersion) {
  const auto hw = IdTypeOf(hwId);
  const auto file = IdTypeOf(fileId);
  if (hw == kLegacyVersion && file == kLegacyVersion && IdPart(hwId, 3, 4) != IdPart(fileId, 3, 4))
    return false;
  if (hw == kIdentified && file == kIdentified && IdPart(hwId, 3) != IdPart(fileId, 3))
    return false;
  if (hw == kIdentified && file == kLegacyVersion) return false;
  if (hw == kLegacyVersion && file == kIdentified && moduleVersion >= "106") return false;
  return true;
}

// ------------------------------------------------------------- VersionRules

VersionRules::VersionRules(Links links, firmware::FirmwareImages& images,
                           components::TVTStatus& status, platform::UiPort& ui,
                           platform::RandomSource& random, UpdateState& state,
                           firmware::LegacyTable legacy, std::function<void(DevCode)> openFile)
    : boot_(links.boot),
      ex_(links.ex),
      ctx_(links.ctx),
      images_(images),
      status_(status),
      ui_(ui),
      random_(random),
      state_(state),
      legacy_(std::move(legacy)),
      openFile_(std::move(openFile)) {}

bool VersionRules::SetFamilyWithImages() const {
  const bool family =
      firmware::InGroup(firmware::Group::SetFamily,
                        link::MappedCode(images_.DeviceCode, ctx_.rs485Group, ctx_.rs485Option));
  return family && images_.SetList.size() >= 2;
}

void VersionRules::UsePartIdentification() {
  if (images_.ImageKind != 2) return;
  const std::size_t at =
      std::size_t{boot_.PartIndex} * firmware::kPartHeaderSize + firmware::kPartRecordOffset;
  const firmware::Identification id =
      firmware::IdentifyRecord(images_.WorkImage.Text(at, firmware::kRecordSize));
  images_.FileId = LimitText(id.fileId);
  images_.FileDeviceCode = id.deviceCode;
  images_.FileLanguage = id.language;
}

RulesResult VersionRules::CheckLowerLimit(const std::string& regionText) {
  UsePartIdentification();
  if (regionText.empty()) return RulesResult::Continue;
  const auto minimum = LowerVersionLimit(images_.DeviceCode);
  if (!minimum || !BelowLowerLimit(images_.DeviceCode, images_.FileId))
    return RulesResult::Continue;
  status_.VTadd("");
  status_.VTadd("");
  status_.VTstatus(std::string(kDowngrade) + std::string(*minimum), 4, components::attr::kError);
  boot_.SendAcked(ByteStr{0xF4}, false, 0);
  ex_.SetCountdown(0);
  return RulesResult::EndRun;
}

bool VersionRules::GiveUpIdRead(int& attempts) {
  if (!state_.Mode.Unattended || ++attempts < kUnattendedIdAttempts) return false;
  status_.VTstatus("ERROR", 4, components::attr::kError);
  return true;
}

bool VersionRules::ReadIdBlock(bool withTiming) {
  for (int attempts = 0;;) {
    ex_.DiscardInput(kIdClearMs);
    if (withTiming) {
      boot_.SetTiming(5);
      if (Stopped()) return false;
    }
    ex_.SendCommand(ByteStr("W"), 0);
    ex_.SetCountdown(kIdWaitMs);
    std::string block;
    std::uint8_t sum = kIdBlockSumStart;
    for (;;) {
      std::uint8_t b;
      while (block.size() <= firmware::kRecordSize && ex_.ReadAnswerByte(b)) {
        if (block.size() < firmware::kRecordSize) sum = static_cast<std::uint8_t>(sum + b);
        block.push_back(static_cast<char>(b));
      }
      if (block.size() > firmware::kRecordSize || ex_.AnswerWaitOver()) break;
      ex_.PollStep();
    }
    if (Stopped()) return false;
    if (block.size() > firmware::kRecordSize &&
        static_cast<std::uint8_t>(block[firmware::kRecordSize]) == sum) {
      block.resize(firmware::kRecordSize);
      boot_.HwIdBlock = block;
      return true;
    }
    if (GiveUpIdRead(attempts)) return false;
  }
}

bool VersionRules::ReadLegacy() {
  for (int attempts = 0;;) {
    boot_.SetTiming(5);
    if (Stopped()) return false;
    ex_.SendCommand(ByteStr{0x4C, 0x80, 0xFF}, 0);
    ex_.SetCountdown(kIdWaitMs);
    ByteStr a;
    for (;;) {
      std::uint8_t b;
      while (a.size() < 4 && ex_.ReadAnswerByte(b)) a.push_back(b);
      if (a.size() == 4 || ex_.AnswerWaitOver()) break;
      ex_.PollStep();
    }
    if (Stopped()) return false;
    const bool valid = a.size() == 4 && !(a[2] != static_cast<std::uint8_t>(~a[0]) &&
                                          a[3] != static_cast<std::uint8_t>(~a[1]));
    if (!valid) {
      if (GiveUpIdRead(attempts)) return false;
      continue;
    }
    const auto tailSum = static_cast<std::uint16_t>(a[0] * 256 + a[1]);
    const firmware::LegacyIdentification l =
        firmware::IdentifyLegacy(boot_.HwIdBlock, tailSum, legacy_);
    state_.HwId = LimitText(l.id.fileId);
    state_.HwLanguage = l.id.language;
    state_.DeviceClock24 = l.clock24;
    state_.HwDeviceCode = l.id.deviceCode;
    boot_.DoubleTiming = state_.DeviceClock24;
    return true;
  }
}

void VersionRules::ShowVersions() {
  std::string device = IdPart(state_.HwId, 3);
  std::string file = IdPart(images_.FileId, 3);
  const std::size_t width = std::max(device.size(), file.size());
  device.resize(width, ' ');
  file.resize(width, ' ');
  status_.VTstatus(device, 4, components::attr::kPlain);
  status_.AddStepLine(kFileLine);
  status_.VTstatus(file, 4, components::attr::kPlain);
}

void VersionRules::ShowVersionsAgain() {
  status_.AddStepLine(kHardwareLine);
  ShowVersions();
}

RulesResult VersionRules::ReadAndCheck() {
  // The device's identification. The keep-alive holds the boot
  // loader while questions are open.
  UsePartIdentification();
  ex_.SetKeepAliveTicks(1);
  boot_.DoubleTiming = false;
  status_.AddStepLine(kHardwareLine);
  state_.HwId.clear();
  state_.HwDeviceCode = 0;
  state_.HwLanguage = firmware::kUnknownLanguage;
  state_.DeviceClock24 = false;
  state_.OlderInFile = false;
  boot_.HwIdBlock.clear();

  const isp_proto::KindRef k = boot_.Kind();
  const std::uint32_t raw = k.rawKind.value_or(0);
  const bool blockRead =
      !k.Plain() || (firmware::HasOwnLayout(raw) && raw != 0x8004 && raw != 0x10004);
  if (blockRead) {
    if (!ReadIdBlock(false)) return RulesResult::Stopped;
    const firmware::Identification id = firmware::IdentifyRecord(boot_.HwIdBlock);
    state_.HwId = LimitText(id.fileId);
    state_.HwDeviceCode = id.deviceCode;
    state_.HwLanguage = id.language;
  } else {
    if (boot_.ModuleVersion >= "106" && !ReadIdBlock(true)) return RulesResult::Stopped;
    if (!boot_.HwIdBlock.empty()) {
      state_.DeviceClock24 = true;
      const firmware::Identification id = firmware::IdentifyRecord(boot_.HwIdBlock);
      state_.HwId = LimitText(id.fileId);
      state_.HwDeviceCode = id.deviceCode;
      state_.HwLanguage = id.language;
    }
    if (!Type(state_.HwId, kIdentified) && !ReadLegacy()) return RulesResult::Stopped;
  }

  if (boot_.BootDeviceCode != 0) {
    boot_.DoubleTiming = false;
    if (Type(state_.HwId, kIdentified))
      state_.HwId[0] = static_cast<char>(boot_.BootDeviceCode & 0xFF);
    else
      state_.HwId = PlaceholderId(boot_.BootDeviceCode);
    state_.HwDeviceCode = boot_.BootDeviceCode;
  }
  if (OneOf(state_.HwDeviceCode, {41, 105}) && OneOf(images_.DeviceCode, {39, 100}))
    state_.HwDeviceCode = images_.DeviceCode;
  // The set holds an image of this very device: use it.
  if (images_.Profile.Present(state_.HwDeviceCode) && state_.HwDeviceCode != images_.DeviceCode) {
    if (openFile_)
      openFile_(state_.HwDeviceCode);
    else
      images_.OpenFile("", 0, state_.HwDeviceCode);
    UsePartIdentification();
  }
  if (Type(state_.HwId, kIdentified) && OneOf(state_.HwDeviceCode, kDoubleTimingDevices))
    boot_.DoubleTiming = true;
  if (Type(images_.FileId, kIdentified) && OneOf(images_.FileDeviceCode, kSingleTimingImages))
    boot_.DoubleTiming = false;
  ShowVersions();

  const RulesResult conflict = CheckConflicts();
  if (conflict != RulesResult::Continue) return conflict;
  const RulesResult older = CheckOlder();
  if (older != RulesResult::Continue) return older;
  ShowUnitIdentity();
  return RulesResult::Continue;
}

RulesResult VersionRules::CheckConflicts() {
  ConflictInput in;
  in.hwId = state_.HwId;
  in.fileId = images_.FileId;
  in.deviceCode = images_.DeviceCode;
  in.hwDeviceCode = state_.HwDeviceCode;
  in.fileDeviceCode = images_.FileDeviceCode;
  in.bootDeviceCode = boot_.BootDeviceCode;
  in.deviceClock24 = state_.DeviceClock24;
  in.imageClock24 = images_.ImageClock24;
  in.remapped156 = boot_.Remapped156;
  const ConflictResult r = CheckConflict(in);
  conflictApplies_ = r.applies;
  if (!r.applies) return RulesResult::Continue;
  switch (r.pair) {
    case PairRule::NewIdentity:
      NewUnitIdentity();
      break;
    case PairRule::KeepIdentity:
      KeepUnitIdentity();
      break;
    case PairRule::CustomerVariant:
      status_.VTadd(kCustomerVariant);
      break;
    default:
      break;
  }
  if (!r.conflict || images_.ForceOverwrite) return RulesResult::Continue;

  auto name = [this](DevCode code) {
    DevCode c = code;
    const firmware::CatalogEntry e = images_.catalog().CatalogName(c);
    if (c == 0) return "??? (" + NumStr(code, 0) + ")";
    return e.name;
  };
  status_.AddStepLine("Hardware");
  status_.VTstatus(name(state_.HwDeviceCode), 4, kNameAttribute);
  status_.AddStepLine("Firmware for");
  status_.VTstatus(name(images_.FileDeviceCode), 4, kNameAttribute);
  status_.VTadd("");
  status_.VTstatus(kConflict, 4, components::attr::kError);
  images_.DeviceCode = state_.HwDeviceCode;
  return RulesResult::Conflict;
}

bool VersionRules::AfterWrittenCompanion() const {
  return CompanionDevice(images_.DeviceCode) && state_.written;
}

bool VersionRules::AskPartAnswer(const char* text, int kind, int& counter) {
  const bool cached = images_.ImageKind == 2 && state_.PartAnswer != 0;
  if (!cached) state_.PartAnswer = AskCounted(ui_, text, kind, counter) ? 'Y' : 'N';
  return state_.PartAnswer == 'Y';
}

RulesResult VersionRules::CheckOlder() {
  state_.OlderInFile = false;
  if (!conflictApplies_) return RulesResult::Continue;
  if (state_.Mode.FullAuto && state_.Mode.AutoDefaults) return RulesResult::Continue;
  state_.OlderInFile = OlderInFile(state_.HwId, images_.FileId, boot_.ModuleVersion);
  if (!state_.OlderInFile || state_.Mode.Unattended) return RulesResult::Continue;
  if (SetFamilyWithImages()) {
    return AskCounted(ui_, kOlderQuestion, 4, state_.Counters.OlderSet) ? RulesResult::Continue
                                                                        : RulesResult::SkipPart;
  }
  // A companion image after a written one is left out without asking.
  if (AfterWrittenCompanion())
    return state_.PartAnswer == 'Y' ? RulesResult::Continue : RulesResult::SkipPart;
  return AskPartAnswer(kOlderQuestion, 2, state_.Counters.Older) ? RulesResult::Continue
                                                                 : RulesResult::SkipPart;
}

bool VersionRules::ImageBigEnoughForIdentity() const {
  return images_.PayloadLength() >= kUnitIdentityOffset + kUnitIdentitySize;
}

void VersionRules::NewUnitIdentity() {
  if (!ImageBigEnoughForIdentity()) return;
  const std::uint32_t tick = ex_.TickCount();
  const auto& nonce = state_.Mode.RunNonce;
  const std::array<std::uint8_t, kUnitIdentitySize> id = {
      static_cast<std::uint8_t>(tick >> 8),
      static_cast<std::uint8_t>(tick),
      nonce[0],
      nonce[7],
      nonce[2],
      static_cast<std::uint8_t>(random_.Next(256)),
      static_cast<std::uint8_t>(random_.Next(256)),
      static_cast<std::uint8_t>(random_.Next(256)),
  };
  std::uint8_t* p = images_.WorkImage.Reserve(images_.PayloadLength());
  std::copy(id.begin(), id.end(), p + kUnitIdentityOffset);
}

void VersionRules::KeepUnitIdentity() {
  if (!ImageBigEnoughForIdentity() || boot_.HwIdBlock.size() < firmware::kRecordSize) return;
  std::uint8_t* p = images_.WorkImage.Reserve(images_.PayloadLength());
  const std::size_t from = firmware::kRecordSize - kUnitIdentitySize;  // bytes 57..64
  for (std::size_t i = 0; i < kUnitIdentitySize; ++i)
    p[kUnitIdentityOffset + i] = static_cast<std::uint8_t>(boot_.HwIdBlock[from + i]);
}

void VersionRules::ShowUnitIdentity() {
  if (images_.FileDeviceCode != 110) return;
  std::string text;
  for (std::size_t i = 0; i < kUnitIdentitySize; ++i) {
    if (i > 0) text += "-";
    text += ByteHex(images_.WorkImage.At(kUnitIdentityOffset + i));
  }
  status_.AddStepLine("SN");
  status_.VTstatus(text, 4, components::attr::kPlain);
}

bool VersionRules::ShouldCompare() const {
  return update::ShouldCompare(state_.HwId, images_.FileId, boot_.ModuleVersion);
}

RulesResult VersionRules::AskBeforeWriting() {
  if (state_.Mode.Unattended || state_.ContinueChain) return RulesResult::Continue;
  auto result = [](bool yes) { return yes ? RulesResult::Continue : RulesResult::SkipPart; };
  QuestionCounters& c = state_.Counters;
  if (state_.ModuleUpdatePending)
    return result(AskCounted(ui_, kModuleQuestion, 1, c.ModuleUpdate));
  const std::string hwVersion = IdPart(state_.HwId, 3, 4);
  if (images_.DeviceCode == 50 && hwVersion == "1.00" && hwVersion != IdPart(images_.FileId, 3, 4))
    return result(AskCounted(ui_, kSettingsQuestion, 1, c.SettingsLoss));
  // An older image was asked about already.
  if (state_.OlderInFile) return RulesResult::Continue;
  if (SetFamilyWithImages()) return result(AskCounted(ui_, kContinueQuestion, 3, c.ContinueSet));
  if (AfterWrittenCompanion()) return RulesResult::Continue;
  return result(AskPartAnswer(kContinueQuestion, 1, c.Continue));
}

}  // namespace isp::update
