#include "isp/entry.hpp"

#include <algorithm>
#include <optional>

#include "common/text.hpp"
#include "firmware/catalog.hpp"
#include "link/device_sets.hpp"

namespace isp::isp_proto {
namespace {

using M = EntryMethod;

constexpr std::uint8_t kFF = 0xFF;
// Bounded waits the dialogues leave open: the key agreement of families
// whose timing no row names, and the re-listens after non-matching
// answers of one bus address.
constexpr std::uint32_t kAgreeMs = 3000;
constexpr int kMaxRelistens = 8;
// The combined family: the hand-over's limit when running fully
// automatically, and the challenge wait of the relay modules 95 and 129.
constexpr std::uint32_t kCombinedAutoMs = 6000;
constexpr std::uint32_t kModuleChallengeMs = 25000;
// The pauses of the three-try pass phrase (codes 19, 56, 104).
constexpr std::uint16_t kTryPauseMs = 50;
// The address scan listens until this long after the last received byte,
// or this long after the probe.
constexpr std::uint32_t kScanQuietMs = 150;
constexpr std::uint32_t kScanListenMs = 600;
// The module's line-speed setting once the challenge entry has brought it
// to 9600.
constexpr std::uint16_t kChallengeLineSpeed = 0xFFD9;

// Devices whose readiness text is not asked for (framed boot loaders), and
// the further ones with RestartMode.
constexpr const char* kNoReadiness = "166..168, 179, 208, 210..214, 228, 233..238, 249..253, 300";
constexpr const char* kNoReadinessRestart =
    "43, 87, 96, 98, 130, 159, 190, 193..207, 217, 225, 226, 294..299";
// Their boot loaders announce themselves; no request is sent.
constexpr const char* kNoRequest = "43, 87, 96, 98, 116, 130";

ByteStr Cat(const ByteStr& a, const ByteStr& b) {
  ByteStr out = a;
  out.Append(b);
  return out;
}

}  // namespace

IspEntry::IspEntry(EntryLinks links, EntryCodes codes)
    : ex_(links.ex),
      rs_(links.rs),
      ctx_(links.ctx),
      crypto_(links.crypto),
      boot_(links.boot),
      images_(links.images),
      status_(links.status),
      codes_(std::move(codes)) {}

// ------------------------------------------------------------------ the step

bool IspEntry::Run() {
  const std::uint16_t code = ctx_.Mapped();
  if (!ctx_.Usb() && !rs_.RSinit(1, 'N')) {
    ExitCode = 2;
    Stop();
    return false;
  }
  ShowInstructions();
  ExitCode = kEntryExitCode;
  LineSpeedValue = 0;
  portGone_ = false;
  const EntryRow& row = EntryRowFor(code);
  for (code199Try_ = 0;; ++code199Try_) {
    {
      // The dialogues' phrases, suffixes, challenges and answers stay out
      // of the trace; the panel route's expander update is traced openly.
      Trace::SecretScope secret(row.method == M::PanelRoute ? nullptr : rs_.trace());
      RunMethod(row);
    }
    if (!ex_.StopFlag()) break;
    // The escaped-frame variant of 199 is tried three times.
    if (code == link::kRs232Code199 && !ex_.UserStopped() && code199Try_ < 2) {
      ex_.SetStopFlag(false);
      continue;
    }
    return false;
  }
  if (ctx_.Usb()) return true;
  Trace::SecretScope secret(rs_.trace());
  return ReadinessCheck();
}

void IspEntry::ShowInstructions() {
  for (const std::string& line :
       EntryInstructions(ctx_.deviceCode, RestartMode, FirstPass, CommunicatorName))
    status_.AddStepLine(line);
}

void IspEntry::RunMethod(const EntryRow& row) {
  const std::uint16_t code = ctx_.Mapped();
  const std::string f = row.family;
  switch (row.method) {
    case M::None:
      return;
    case M::OpenOnly:
      Open(row.entrySpeed);
      return;
    case M::PassPhrase:
    case M::ThreeTries:
      if (row.method == M::ThreeTries && !RestartMode) {
        for (int t = 0; t < 3; ++t) {
          if (t > 0) {
            if (ex_.UserStopped() || portGone_) return;
            ex_.SetStopFlag(false);
            ex_.DiscardInput(kTryPauseMs);
          }
          PassPhrase(row, PhraseWithSuffix(f, f), true, kTryPauseMs);
          if (!ex_.StopFlag()) return;
        }
        return;
      }
      PassPhrase(row, PhraseWithSuffix(f, f), true);
      return;
    case M::TwoPhrases:
      if (RestartMode) {
        // The second variant, at the restart speed, to a device that restarts.
        Open(row.restartSpeed);
        ex_.DiscardInput(100);
        Send(PhraseWithSuffix(f + "_alt", f), 200);
        PromptWait(0);
        return;
      }
      PassPhrase(row, PhraseWithSuffix(f, f), true);
      return;
    case M::RandomPhrase:
      PassPhrase(row, PhraseWithSuffix((EntryRandom & 1) != 0 ? f + "_alt" : f, f), true);
      return;
    case M::SpeedSearch:
      SpeedSearch(row);
      return;
    case M::Challenge:
      ChallengeEntry(row);
      return;
    case M::FixedNoWake:
      PassPhrase(row, codes_.Command(f), false);
      return;
    case M::ModemReset:
      if (RestartMode) return RestartWait(row);
      Open(row.entrySpeed);
      ex_.DiscardInput(100);
      for (const char* text : {"a", "ate0\r", "ate0\r"}) {
        Send(ByteStr(text), 0);
        ex_.WaitMs(125, true);
      }
      PassPhrase(row, PhraseWithSuffix(f, f), true);
      return;
    case M::ViaSendCommand:
      if (RestartMode) return RestartWait(row);
      Open(row.entrySpeed);
      ex_.DiscardInput(100);
      WakeUp();
      ex_.SendCommand(PhraseWithSuffix(f, f), 0);
      PromptWait(kPromptWaitMs);
      return;
    case M::ByteByByte: {
      if (RestartMode) return RestartWait(row);
      Open(row.entrySpeed);
      ex_.DiscardInput(100);
      WakeUp();
      const ByteStr entry = PhraseWithSuffix(f, f);
      for (std::uint8_t b : entry) {
        Send(ByteStr{b}, 0);
        ex_.WaitMs(10, false);
      }
      Open(row.bootSpeed);
      PromptWait(kPromptWaitMs);
      return;
    }
    case M::PassOrKey:
      if (FullAuto)
        KeyEntry(row);
      else
        PassPhrase(row, PhraseWithSuffix(f, f), true);
      return;
    case M::Service:
      Open(RestartMode ? RestartSpeed(row) : row.bootSpeed);
      PromptWait(RestartMode ? 0 : kServiceWaitMs);
      return;
    case M::MultiAttempt:
      MultiAttempt(row);
      return;
    case M::Module:
    case M::ModuleSpeedByte:
      ModuleEntry(row, row.method == M::ModuleSpeedByte);
      return;
    case M::AddressScan:
      AddressScan(row);
      return;
    case M::KeyAgreement:
      KeyEntry(row);
      return;
    case M::SealedEntry:
      SealedEntry(row);
      return;
    case M::Combined:
      Combined(code);
      return;
    case M::HexText: {
      Open(row.entrySpeed);
      Send(codes_.Command(f), 0);
      status_.VTstatus("sent", 4, 0);
      ByteStr answer;
      ex_.ReadAnswer(8, 400, answer);
      std::string shown = "recd = ";
      for (std::uint8_t b : answer) shown += ByteHex(b) + " ";
      status_.AddStepLine(shown + "=");
      return;
    }
    case M::FixedCommand:
    case M::FixedReappear:
    case M::FixedThenFf:
      Open(row.entrySpeed);
      if (RestartMode && row.method == M::FixedReappear) return;
      Send(codes_.Command(f), 0);
      if (row.method == M::FixedThenFf) {
        ex_.WaitMs(50, true);
        Send(ByteStr{kFF}, 0);
      }
      if (row.method == M::FixedReappear) PortReappear(code);
      return;
    case M::AlternatingSpeeds: {
      if (RestartMode) return RestartWait(row);
      const ByteStr entry = PhraseWithSuffix(f, f);
      for (int t = 0; t < 8; ++t) {
        if (t > 0) {
          if (ex_.UserStopped()) return;
          ex_.SetStopFlag(false);
        }
        Open(t % 2 == 0 ? row.entrySpeed : row.bootSpeed);
        Send(entry, 50);
        Open(row.bootSpeed);
        if (PromptWait(kPromptWaitMs)) return;
      }
      return;
    }
    case M::PanelRoute:
      Open(row.entrySpeed);
      if (panelRoute)
        panelRoute();
      else
        Stop();
      return;
    case M::Usb:
      if (usbEntry)
        usbEntry();
      else
        Stop();
      return;
    case M::QueryReset:
      QueryEntry(row, true);
      return;
    case M::Query:
      QueryEntry(row, false);
      return;
  }
}

// ---------------------------------------------------------------- primitives

bool IspEntry::Open(std::uint32_t speed, char parity) {
  if (rs_.RSinit(Divisor(speed), parity)) return true;
  Stop();
  return false;
}

void IspEntry::Send(const ByteStr& bytes, std::uint16_t lastByteDelay) {
  ex_.SendFrame(bytes, lastByteDelay);
}

ByteStr IspEntry::PhraseWithSuffix(const std::string& phrase, const std::string& suffix) const {
  return Cat(codes_.Phrase(phrase), codes_.Suffix(suffix));
}

void IspEntry::WakeUp() {
  ByteStr ff;
  for (int i = 0; i < 8; ++i) ff.push_back(kFF);
  Send(ff, 200);
}

bool IspEntry::PortGone(std::uint32_t& lastCheck, int& missing) {
  // Only an open serial port can go away; the USB link has its own handlers.
  if (ctx_.Usb() || !rs_.PortOpen()) return false;
  const std::uint32_t now = ex_.TickCount();
  if (now - lastCheck < kGoneCheckMs) return false;
  lastCheck = now;
  missing = rs_.PortExists(rs_.OpenPortName()) ? 0 : missing + 1;
  if (missing <= kGoneChecks) return false;
  // Nothing can answer on a port that is gone: end the wait instead of
  // waiting for the user's Stop.
  portGone_ = true;
  status_.VTstatus("port gone", 4, components::attr::kError);
  Stop();
  return true;
}

bool IspEntry::PromptWait(std::uint32_t allowedMs) {
  ex_.SetCountdown(allowedMs);
  std::uint32_t lastCheck = ex_.TickCount();
  int missing = 0;
  for (;;) {
    ex_.PollStep();
    std::uint8_t b;
    while (ex_.ReadAnswerByte(b))
      if (b == codes_.readyPrompt) return true;
    if (ex_.StopFlag() || PortGone(lastCheck, missing)) return false;
  }
}

void IspEntry::RestartWait(const EntryRow& row, std::uint32_t timeoutMs) {
  if (row.otherSpeed == 0) {
    if (!Open(RestartSpeed(row))) return;
    std::uint8_t b;
    while (ex_.ReadAnswerByte(b)) {
    }
    PromptWait(timeoutMs);
    return;
  }
  // The restarted boot loader talks at one of two speeds: listen at each
  // in turn until the prompt comes, without a time-out as every restart
  // wait of these families.
  for (int t = 0;; ++t) {
    if (t > 0) {
      if (ex_.UserStopped() || portGone_) return;
      ex_.SetStopFlag(false);
    }
    if (!Open(t % 2 == 0 ? RestartSpeed(row) : row.otherSpeed)) return;
    std::uint8_t b;
    while (ex_.ReadAnswerByte(b)) {
    }
    if (PromptWait(kPromptWaitMs)) return;
  }
}

bool IspEntry::ReadinessCheck() {
  const std::uint16_t code = ctx_.Mapped();
  if (CodeListHas(kNoReadiness, code)) return true;
  if (RestartMode && CodeListHas(kNoReadinessRestart, code)) return true;
  if (!CodeListHas(kNoRequest, code)) Send(ByteStr(codes_.readyRequest), 0);

  const int variant = codes_.ReadyVariant(images_.ImageKind, link::Crc32Family(code));
  const std::string& text = codes_.readyTexts[static_cast<std::size_t>(variant)];
  const bool substring = variant == codes_.readySubstringVariant;
  std::string last;
  ex_.SetCountdown(kReadyWaitMs);
  for (;;) {
    ex_.PollStep();
    std::uint8_t b;
    bool accepted = false;
    while (!accepted && ex_.ReadAnswerByte(b)) {
      last.push_back(static_cast<char>(b));
      if (last.size() > 9) last.erase(0, last.size() - 9);
      accepted = substring ? last.find(text.substr(0, 8)) != std::string::npos : last == text;
    }
    if (accepted) break;
    if (ex_.StopFlag() || ex_.Countdown() < link::Exchange::kAnswerFloorMs) {
      Stop();
      return false;
    }
  }
  if (!RestartMode && CodeListHas("14, 15, 16, 20", code)) {
    const std::string word = "ok #" + NumStr(ex_.Frames().TargetAddress(), 0);
    status_.VTstatus(word, static_cast<int>(word.size()), 0);
  } else {
    status_.VTstatus("ok", 4, 0);
  }
  return true;
}

// ------------------------------------------------------------------ methods

void IspEntry::PassPhrase(const EntryRow& row, const ByteStr& entry, bool wake,
                          std::uint32_t pauseMs) {
  if (RestartMode) return RestartWait(row);
  if (!Open(row.entrySpeed)) return;
  ex_.DiscardInput(100);
  if (wake) WakeUp();
  if (pauseMs != 0) ex_.DiscardInput(static_cast<std::uint16_t>(pauseMs));
  Send(entry, 200);
  if (row.bootSpeed != row.entrySpeed && !Open(row.bootSpeed)) return;
  std::uint8_t b;
  while (ex_.ReadAnswerByte(b)) {
  }
  PromptWait(kPromptWaitMs);
}

void IspEntry::SpeedSearch(const EntryRow& row) {
  if (RestartMode) return RestartWait(row);
  const ByteStr entry = PhraseWithSuffix(row.family, row.family);
  for (std::uint32_t speed : {19200u, 9600u, 4800u, 2400u, 1200u}) {
    if (!Open(speed)) return;
    ex_.DiscardInput(100);
    WakeUp();
    Send(entry, 200);
    if (!Open(row.bootSpeed)) return;
    if (PromptWait(kPromptWaitMs)) return;
    if (ex_.UserStopped()) return;
    ex_.SetStopFlag(false);
    rs_.RSdone();
  }
  Stop();
}

void IspEntry::ChallengeEntry(const EntryRow& row) {
  if (RestartMode) return RestartWait(row);
  if (!Open(row.entrySpeed)) return;
  ex_.DiscardInput(100);
  const ByteStr& request = codes_.Command(std::string(row.family) + "_request");
  Send(request, 0);
  ByteStr answer;
  if (!ex_.ReadAnswer(request.size(), kPromptWaitMs, answer)) {
    Stop();
    return;
  }
  Send(codes_.code7Rule.Apply(answer), 200);
  if (!Open(row.bootSpeed)) return;
  // The module now runs at 9600, the setting the speed increase would make.
  if (PromptWait(kPromptWaitMs)) LineSpeedValue = kChallengeLineSpeed;
}

void IspEntry::MultiAttempt(const EntryRow& row) {
  if (RestartMode) {
    if (Open(RestartSpeed(row))) PromptWait(FullAuto ? 5000 : 0);
    return;
  }
  const std::uint16_t code = ctx_.Mapped();
  for (const EntryAttempt& a : row.attempts) {
    // Each attempt carries its own suffix.
    const ByteStr entry = PhraseWithSuffix(row.family, a.suffix);
    if (!Open(a.speed, a.parity)) return;
    ex_.DiscardInput(100);
    WakeUp();
    if (code == 94 || code == 95 || code == 129) ex_.WaitMs(125, true);
    Send(entry, 200);
    if (a.parity == 'E') {
      ex_.DiscardInput(60);
      rs_.RSdone();
      ex_.DiscardInput(60);
      if (!Open(a.speed, 'N')) return;
    }
    ex_.SetCountdown(1800);
    for (;;) {
      ex_.PollStep();
      std::uint8_t b;
      while (ex_.ReadAnswerByte(b))
        if (b == codes_.readyPrompt) return;
      if (ex_.StopFlag() || ex_.Countdown() < link::Exchange::kAnswerFloorMs) break;
    }
    if (ex_.StopFlag()) return;
  }
  Stop();
}

void IspEntry::ModuleEntry(const EntryRow& row, bool speedByte) {
  if (RestartMode) {
    if (Open(19200)) PromptWait(0);
    return;
  }
  static constexpr std::uint32_t kSpeeds[3] = {19200, 9600, 4800};
  const ByteStr& phrase = codes_.Phrase(row.family);
  for (int attempt = 0; attempt < 6; ++attempt) {
    const std::uint32_t speed = kSpeeds[attempt % 3];
    if (!Open(speed)) return;
    ex_.DiscardInput(60);
    WakeUp();
    std::uint32_t waitMs = kPromptWaitMs;
    std::uint8_t n = 0;
    if (speedByte) {
      n = attempt == 1 || attempt == 2 ? 3 : attempt == 4 || attempt == 5 ? 12 : 0;
      ByteStr entry = phrase;
      entry.push_back(n);
      Send(entry, static_cast<std::uint16_t>(20 * n));
      if (n != 0) {
        ex_.DiscardInput(60);
        if (!Open(19200)) return;
      }
      waitMs = 500 + 150u * n;
    } else {
      Send(Cat(phrase, codes_.Suffix(std::string(row.family) + "_" + std::to_string(speed))), 0);
    }
    ex_.SetCountdown(waitMs + 100);
    for (;;) {
      ex_.PollStep();
      std::uint8_t b;
      while (ex_.ReadAnswerByte(b)) {
        if (b != codes_.readyPrompt) continue;
        // The speed byte fixed the module's line speed.
        if (n == 3) LineSpeedValue = 0x3066;
        if (n == 12) LineSpeedValue = 0x9832;
        return;
      }
      if (ex_.StopFlag() || ex_.Countdown() < 100) break;
    }
    if (ex_.StopFlag()) return;
  }
  Stop();
}

bool IspEntry::AddressScan(const EntryRow& row) {
  const std::string f = row.family;
  link::FrameLayer& frames = ex_.Frames();
  if (!Open(4800, 'E')) return false;
  ex_.DiscardInput(100);
  if (!RestartMode) {
    const bool automatic = frames.TargetAddress() == 255;
    const std::string& code1 = codes_.scanCodes.at(f);
    const std::string& answer1 = codes_.scanAnswers.at(f);
    const bool two =
        codes_.scanCodes.count(f + "_alt") != 0 && codes_.scanAnswers.count(f + "_alt");
    std::uint16_t address = automatic ? 0 : (frames.TargetAddress() & 0x0F);
    int probe = 0;
    bool found = false;
    for (; address <= 15 && !found; ++address) {
      if (automatic) {
        const std::string shown = "#" + NumStr(address, 0);
        status_.VTstatus(shown, static_cast<int>(shown.size()), 0);
      }
      const bool second = two && (probe++ % 2) == 1;
      ByteStr probeBytes{static_cast<std::uint8_t>(address)};
      probeBytes.Append(second ? codes_.scanCodes.at(f + "_alt") : code1);
      // The probe and its answers are plain bytes on the bus, outside any frame.
      rs_.RSwrite(probeBytes);
      std::string want1(1, static_cast<char>(address));
      std::string want2 = want1;
      want1 += answer1;
      if (two) want2 += codes_.scanAnswers.at(f + "_alt");
      for (int listen = 0; listen <= kMaxRelistens && !found; ++listen) {
        std::string got;
        const std::uint32_t probeAt = ex_.TickCount();
        // The quiet time counts from a received byte only: a module may
        // take most of the listening time before it starts to answer.
        std::optional<std::uint32_t> lastAt;
        ex_.SetCountdown(0);
        for (;;) {
          ex_.PollStep();
          std::uint8_t b;
          while (rs_.RSread(b)) {
            lastAt = ex_.TickCount();
            if (got.empty() && b > 15) continue;
            got.push_back(static_cast<char>(b));
          }
          if (got == want1 || (two && got == want2)) {
            found = true;
            break;
          }
          const std::uint32_t now = ex_.TickCount();
          if (ex_.StopFlag() || (lastAt && now - *lastAt >= kScanQuietMs) ||
              now - probeAt >= kScanListenMs)
            break;
        }
        if (ex_.StopFlag()) return false;
        if (found || got.empty()) break;
        // Someone else answered: acknowledge and listen again.
        rs_.RSwrite(ByteStr{static_cast<std::uint8_t>(got[0]), '!'});
      }
      if (found) break;
    }
    if (!found) {
      // No address answered: the update stops.
      Stop();
      return false;
    }
    frames.SetTargetAddress(address & 0x0F);
  }
  if (!Open(RestartMode ? RestartSpeed(row) : row.bootSpeed)) return false;
  std::uint8_t b;
  while (ex_.ReadAnswerByte(b)) {
  }
  PromptWait(RestartMode ? 0 : kPromptWaitMs);
  // A missed prompt is not final: the readiness confirmation decides. The
  // user's Stop is final: it ends the update.
  if (ex_.UserStopped()) return false;
  ex_.SetStopFlag(false);
  return true;
}

bool IspEntry::Agree(std::uint32_t speed, std::uint32_t timeoutMs) {
  if (!Open(speed)) return false;
  if (!crypto_.AgreeKey(codes_.readyPrompt, timeoutMs)) {
    Stop();
    return false;
  }
  return PromptWait(kPromptWaitMs);
}

void IspEntry::KeyEntry(const EntryRow& row) {
  const bool two = row.otherSpeed != 0;
  // With a second speed (code 51) the entry is tried at the row's speeds
  // first and then entirely at the other one; a restarted device is
  // listened to at each in turn until it answers (no time-out, as every
  // restart wait of the family).
  for (int t = 0;; ++t) {
    if (t > 0) {
      if (!two || ex_.UserStopped() || portGone_) return;
      if (!RestartMode && t >= 2) return;
      ex_.SetStopFlag(false);
    }
    const bool other = two && t % 2 == 1;
    if (!RestartMode) {
      if (!Open(other ? row.otherSpeed : row.entrySpeed)) return;
      ex_.DiscardInput(100);
      WakeUp();
      Send(PhraseWithSuffix(row.family, row.family), 200);
    }
    Agree(other ? row.otherSpeed : row.bootSpeed, RestartMode && !two ? 0 : kAgreeMs);
    if (!ex_.StopFlag()) return;
  }
}

void IspEntry::SealedEntry(const EntryRow& row) {
  const std::string f = row.family;
  if (!RestartMode) {
    if (!Open(row.entrySpeed)) return;
    ex_.DiscardInput(100);
    WakeUp();
    ex_.WaitMs(125, true);
    crypto_.SendSealed(std::string(codes_.Phrase(f + "_1").view()));
    if (crypto_.ReceiveSealed().empty()) {
      Stop();
      return;
    }
    ex_.WaitMs(125, true);
    crypto_.SendSealed(std::string(codes_.Phrase(f + "_2").view()));
    ex_.WaitMs(125, true);
  }
  Agree(row.bootSpeed, RestartMode ? 0 : kAgreeMs);
}

void IspEntry::Combined(std::uint16_t code) {
  const bool interleaved =
      firmware::InGroup(firmware::Group::InterleavedGroup, code) || code == link::kRs232Code199;
  // Steps 1 to 5 talk to the running firmware; a device that is restarted
  // instead starts its boot loader by itself, which then takes the same
  // hand-over (step 6) at its own speed.
  if (!RestartMode) CombinedFirmwareSteps(code, interleaved);
  if (ex_.StopFlag()) return;
  CombinedHandOver(code, interleaved);
}

void IspEntry::CombinedFirmwareSteps(std::uint16_t code, bool interleaved) {
  using firmware::Group;
  using firmware::InGroup;
  // 1. Relay module, without any envelope.
  if (code == 94 || code == 95 || code == 129) {
    if (!Open(115200)) return;
    rs_.RSwrite(codes_.Command(code == 94 ? "relay94" : "relay95"));
    ex_.WaitMs(125, true);
  }
  // 2. Flood.
  if (InGroup(Group::FloodGroup, code)) {
    if (!Open(code == 79 ? 115200 : 9600)) return;
    for (int i = 0; i < 256 && !ex_.StopFlag(); ++i) {
      Send(ByteStr{kFF}, 0);
      if (i >= 254)
        ex_.DiscardInput(200);
      else if (i >= 241)
        ex_.DiscardInput(50);
    }
    Send(codes_.Command("flood"), 50);
    ex_.DiscardInput(2);
    ex_.DiscardInput(2);
  }
  // 3. Short flood.
  if (CodeListHas("91, 94, 113, 128, 133", code)) {
    if (!Open(code == 91 ? 9600 : 115200)) return;
    for (int i = 0; i < 2; ++i) {
      Send(ByteStr{kFF}, 0);
      ex_.DiscardInput(60);
    }
    Send(codes_.Command("short_flood"), 200);
    ex_.DiscardInput(60);
  }
  // 4. Slow entry.
  if (code == 67 || code == 89) {
    if (!Open(1200)) return;
    for (int i = 0; i < 2; ++i) {
      Send(ByteStr{kFF}, 0);
      ex_.DiscardInput(60);
    }
    Send(codes_.Phrase("slow"), 200);
    ex_.DiscardInput(60);
  }
  // 5. Interleaved phrase.
  if (interleaved) {
    if (code == link::kRs232Code199 && code199Try_ == 2) {
      if (!Open(115200)) return;
      ex_.DiscardInput(520);
      Send(codes_.Command("c199_third"), 0);
    } else {
      if (!Open(code == link::kRs232Code199 && code199Try_ == 0 ? 19200 : 4800)) return;
      WakeUp();
      const ByteStr& phrase = codes_.Phrase("interleaved");
      ByteStr mixed;
      for (std::size_t i = 0; i < phrase.size(); ++i) {
        mixed.push_back(phrase[i]);
        mixed.push_back(codes_.separators[i]);
      }
      Send(mixed, 200);
      ex_.DiscardInput(40);
    }
  }
}

void IspEntry::CombinedHandOver(std::uint16_t code, bool interleaved) {
  using firmware::Group;
  using firmware::InGroup;
  // 6. Hand-over to the boot loader. Codes 81, 82 and 97 wait without a
  // time-out (6 s when running fully automatically); the others bound
  // their agreement, except a restarted device, which is waited for as
  // every restart is (6 s when nobody attends the run). A restarted device
  // of the challenge codes agrees at 115200 directly.
  const std::uint32_t autoLimit = FullAuto ? kCombinedAutoMs : 0;
  const std::uint32_t agreeLimit = RestartMode ? autoLimit : kAgreeMs;
  if (code == 81 || code == 82 || code == 97) {
    Agree(4800, autoLimit);
  } else if (code == 109) {
    if (Open(4800) && !crypto_.AgreeKeyFixed(codes_.readyPrompt, autoLimit)) Stop();
  } else if (code == 101) {
    Agree(9600, agreeLimit);
  } else if (CodeListHas("91, 94, 113, 128, 133", code)) {
    Agree(code == 91 ? 9600 : 115200, agreeLimit);
  } else if (!RestartMode && !InGroup(Group::ChallengeExempt, code) &&
             code != link::kRs232Code199) {
    // The running firmware's challenge; a restarted device has none to send.
    // The device's challenge: marker, eight bytes, carriage return.
    const bool module = code == 95 || code == 129;
    ex_.SetCountdown(module ? kModuleChallengeMs : autoLimit);
    std::string window;
    for (;;) {
      ex_.PollStep();
      std::uint8_t b;
      bool complete = false;
      while (!complete && ex_.ReadAnswerByte(b)) {
        window.push_back(static_cast<char>(b));
        if (window.size() > 12) window.erase(0, window.size() - 12);
        complete = window.size() == 12 && window.back() == '\r' &&
                   window.compare(0, 3, codes_.challengeMarker) == 0;
      }
      if (complete) break;
      if (ex_.StopFlag()) return;
    }
    ByteStr middle(std::string_view(window).substr(3, 8));
    ByteStr reply(codes_.challengeMarker);
    reply.Append(codes_.combinedRule.Apply(middle));
    reply.push_back('\r');
    ex_.WaitMs(125, true);
    if (module) {
      for (std::uint8_t b : reply) {
        Send(ByteStr{b}, 0);
        ex_.WaitMs(60, true);
      }
    } else {
      Send(reply, 0);
    }
    Agree(115200, agreeLimit);
  } else {
    Agree(interleaved ? 4800 : 115200, agreeLimit);
  }
}

void IspEntry::QueryEntry(const EntryRow& row, bool reset) {
  if (!Open(row.entrySpeed)) return;
  if (!reset)
    status_.AddStepLine(RestartMode ? "Power off and next power on the device"
                                    : "Waiting for end of programming");
  IdentAnswer answer;
  std::uint32_t lastCheck = ex_.TickCount();
  int missing = 0;
  while (!boot_.IspReadyQuery(answer, 0, 1, 1)) {
    if (ex_.StopFlag() || PortGone(lastCheck, missing)) return;
  }
  if (reset) ex_.SendCommand(codes_.Command(row.family), 0);
  status_.VTstatus("ok", 4, 0);
}

bool IspEntry::PollPause(std::uint32_t ms) {
  // Plain polling steps: the running countdown keeps counting down (WaitMs
  // would hold it above the pause) and raises StopFlag when it runs out.
  const std::uint32_t start = ex_.TickCount();
  while (!ex_.StopFlag() && ex_.TickCount() - start < ms) ex_.PollStep();
  return !ex_.StopFlag();
}

void IspEntry::PortReappear(std::uint16_t code) {
  for (int i = 0; i < 3; ++i) rs_.RSdone();
  ex_.SetCountdown(kReappearLimitMs);
  const bool told = code == 87;
  if (told) status_.AddStepLine("Unplug the USB cable");
  const std::string port = rs_.SelectedPort();
  for (int gone = 0; gone <= 3;) {
    if (!PollPause(kReappearPollMs)) return;
    gone = rs_.PortExists(port) ? 0 : gone + 1;
  }
  if (told) {
    status_.VTstatus("ok", 4, 0);
    status_.AddStepLine("Plug the USB cable");
  }
  for (int back = 0; back <= 5;) {
    if (!PollPause(kReappearPollMs)) return;
    back = rs_.PortExists(port) && rs_.RSinit(1, 'N') ? back + 1 : 0;
  }
  if (told) status_.VTstatus("ok", 4, 0);
}

}  // namespace isp::isp_proto
