#include "isp/line_speed.hpp"

#include "isp/entry_table.hpp"

namespace isp::isp_proto {
namespace {

struct SetupRow {
  const char* codes;
  const char* line;
  ByteStr message;
  std::uint16_t divisor;
};

// Mapped device codes, status line, module command, new speed divisor.
const SetupRow kSetupRows[] = {
    {"21", "Setting up RS 6400 bps", {0x3A, 0x00, 0x4E}, 18},
    {"49, 92", "Setting up RS 19200 bps", {0x3A, 0x00, 0x1A}, 6},
    {"52", "Setting up RS 38400 bps", {0x3A, 0x00, 0x0D}, 3},
    {"34, 90, 99, 112, 143, 149, 231", "Setting up RS 115200 bps", {0x3A, 0x0B, 0x08}, 1},
    {"30199", "Setting up RS 19200 bps", {0x3A, 0x01, 0x34}, 6},
};

struct TargetRow {
  const char* codes;
  SpeedTarget target;
};

const TargetRow kTargetRows[] = {
    {"1, 58", {0xFFF6, 3}},
    {"2, 11, 45", {0xFFF3, 2}},
    {"7", {0xFFD9, 12}},
    {"12, 25, 27, 29, 30, 33, 36, 37, 40, 42, 61", {0xDD0F, 2}},
    {"28, 38, 118, 126, 134, 135, 140, 151, 176, 230, 240", {0x080B, 1}},
};

constexpr const char* kTwoProcessorBootCodes = "241, 243, 245, 247";
// The second processor's identification: three identical answers within
// this many tries.
constexpr int kSecondModuleTries = 48;
// The speed command's answer: the first byte, then more time after a byte
// that is not "+".
constexpr std::uint32_t kSpeedAnswerMs = 1200;
constexpr std::uint32_t kSpeedAnswerMoreMs = 750;
// The devices reached over a panel's bus: the families of the addressed,
// byte-sum and S-tagged frames.
constexpr const char* kPanelBusCodes = "159, 189, 190, 193..207, 217, 225, 226, 294..299";

}  // namespace

std::optional<SpeedTarget> IncreaseTarget(std::uint16_t deviceCode) {
  for (const TargetRow& row : kTargetRows)
    if (CodeListHas(row.codes, deviceCode)) return row.target;
  return std::nullopt;
}

std::string DottedVersion(const std::string& digits) {
  if (digits.size() != 3) return digits;
  return digits.substr(0, 1) + "." + digits.substr(1);
}

LineSpeed::LineSpeed(LineSpeedLinks links)
    : ex_(links.ex),
      rs_(links.rs),
      ctx_(links.ctx),
      boot_(links.boot),
      images_(links.images),
      status_(links.status) {}

bool LineSpeed::Reopen(std::uint16_t divisor) {
  if (rs_.RSinit(divisor, 'N')) return true;
  ex_.SetStopFlag(true);
  return false;
}

bool LineSpeed::SetupLineSpeed() {
  if (SlowMode) return true;
  const std::uint16_t code = ctx_.Mapped();
  for (const SetupRow& row : kSetupRows) {
    if (!CodeListHas(row.codes, code)) continue;
    status_.AddStepLine(row.line);
    boot_.SendAcked(row.message, false, 0);
    if (ex_.StopFlag()) return false;
    if (!Reopen(row.divisor)) return false;
    ex_.WaitMs(200, true);
    if (ex_.StopFlag()) return false;
    status_.VTstatus("ok", 4, 0);
    return true;
  }
  return true;
}

bool LineSpeed::ShowModuleVersion() {
  status_.AddStepLine("ISP module version");
  // Nothing of an earlier identification stands for this one.
  boot_.ModuleVersion = "000";
  IdentAnswer answer;
  if (!boot_.IspReadyQuery(answer, 0, 3, 9)) return false;
  boot_.BootDeviceCode = answer.code;
  VariantByte = answer.extra;
  const bool two = CodeListHas(kTwoProcessorBootCodes, boot_.BootDeviceCode);
  if (two) status_.VTrep("ISP module version 1/2");
  const std::uint16_t code = ctx_.Mapped();
  if ((boot_.BootDeviceCode == 199 && code == link::kRs232Code199) ||
      CodeListHas(kPanelBusCodes, boot_.BootDeviceCode) || CodeListHas("294..299", code)) {
    if (reselectFirmware) reselectFirmware(boot_.BootDeviceCode);
  }
  boot_.ModuleVersion = answer.VersionDigits();
  std::string region;
  const bool unknownModel = boot_.ModuleVersion >= "500" && boot_.BootDeviceCode == 0;
  const bool regionOk = !regionSteps || regionSteps(region);
  // A region step that stopped the update has reported why already.
  if (!regionOk && ex_.StopFlag()) return false;
  if (unknownModel || !regionOk) {
    boot_.Restart(0);
    const bool model =
        ctx_.deviceCode >= 166 && ctx_.deviceCode <= 168 && boot_.BootDeviceCode == 0;
    const std::string word =
        DottedVersion(boot_.ModuleVersion) + (model ? " unknown model" : " incorrect");
    status_.VTstatus(word, static_cast<int>(word.size()), components::attr::kError);
    ex_.SetStopFlag(true);
    return false;
  }
  std::string word = DottedVersion(boot_.ModuleVersion);
  if (!region.empty()) word += " / " + region;
  status_.VTstatus(word, static_cast<int>(word.size()), 0);
  return true;
}

bool LineSpeed::ShowSecondModuleVersion() {
  if (!CodeListHas(kTwoProcessorBootCodes, boot_.BootDeviceCode)) return true;
  status_.AddStepLine("ISP module version 2/2");
  IdentAnswer second;
  if (!boot_.IspReadyQuery(second, 1, 3, kSecondModuleTries)) return false;
  const std::string v2 = DottedVersion(second.VersionDigits());
  status_.VTstatus(v2, static_cast<int>(v2.size()), 0);
  return true;
}

bool LineSpeed::AwaitSpeedAnswer() {
  // The first byte within 1200 ms decides; when it is not "+" (or none
  // came) the module gets 750 ms more, in which a late "+" still counts.
  std::optional<std::uint8_t> first;
  ex_.AwaitAnswer(kSpeedAnswerMs, [&](std::uint8_t b) {
    first = b;
    return true;
  });
  if (first == BootLoader::kAck) return true;
  if (ex_.StopFlag()) return false;
  return ex_.AwaitAnswer(kSpeedAnswerMoreMs, [](std::uint8_t b) { return b == BootLoader::kAck; });
}

bool LineSpeed::IncreaseLineSpeed() {
  const std::uint16_t code = ctx_.Mapped();
  if (SlowMode || code == 79 || boot_.ModuleVersion < "106") return true;
  const auto target = IncreaseTarget(code);
  if (!target || target->value == LineSpeedValue) return true;
  status_.AddStepLine("Increase RS speed");
  const ByteStr message{0x3A, static_cast<std::uint8_t>(target->value & 0xFF),
                        static_cast<std::uint8_t>(target->value >> 8)};
  bool acked = false;
  for (int attempt = 1; attempt <= 4 && !acked; ++attempt) {
    // The module may have switched already without its answer arriving.
    if (attempt == 3 && !Reopen(target->divisor)) return false;
    // A switched module never decoded the try sent at the old speed, so on
    // a scrambled session its key state has fallen behind the tool's: a
    // new session at the new speed brings both together again.
    if (attempt >= 3 && boot_.SessionScrambled()) {
      boot_.SessionSetup();
      if (ex_.StopFlag()) return false;
    }
    ex_.SendCommand(message, 0);
    acked = AwaitSpeedAnswer();
    if (ex_.StopFlag()) return false;
  }
  if (!acked) {
    status_.VTstatus("ERROR", 5, components::attr::kError);
    ex_.SetStopFlag(true);
    return false;
  }
  rs_.RSdone();
  ex_.WaitMs(750, false);
  if (!Reopen(target->divisor)) return false;
  ex_.WaitMs(500, true);
  if (ex_.StopFlag()) return false;
  LineSpeedValue = target->value;
  status_.VTstatus("ok", 4, 0);
  return true;
}

bool LineSpeed::CheckModuleUpdate() {
  if (ctx_.deviceCode != 40 || boot_.ModuleVersion >= "109") return true;
  const std::string hardware = DottedVersion(boot_.ModuleVersion);
  images_.OpenFile(kModuleImage, kModuleImageLength, 0);
  if (images_.LoadError) {
    ex_.SetStopFlag(true);
    return false;
  }
  std::string file = images_.VersionLabelText;
  std::string hw = hardware;
  const std::size_t width = std::max(hw.size(), file.size());
  hw.resize(width, ' ');
  file.resize(width, ' ');
  status_.AddStepLine("Firmware version in hardware");
  status_.VTstatus(hw, static_cast<int>(hw.size()), 0);
  status_.AddStepLine("Firmware version in file");
  status_.VTstatus(file, static_cast<int>(file.size()), 0);
  ModuleUpdatePending = true;
  return true;
}

}  // namespace isp::isp_proto
