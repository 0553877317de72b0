/*
 * Runs the boot-loader session for one device: key agreement, identification, erasing, blank
 * check, block writing and the closing commands. Most commands go through SendAcked, which retries
 * and asks the user; it returns nothing, so callers test Stopped() after it before they go on.
 * Kind() takes a fresh snapshot of the loaded image and the current part, and the tables in
 * boot_kinds turn it into waits, keys and commands. Route 0 and route 1 select the processor on
 * two-bank devices. Queries that need no acknowledge repeat until several equal answers agree.
 */
#include "isp/boot_loader.hpp"

#include <algorithm>

#include "common/ask.hpp"
#include "common/text.hpp"
#include "link/checksums.hpp"
#include "link/device_sets.hpp"

namespace isp::isp_proto {

namespace {

constexpr std::uint32_t kBlock = firmware::kBlockSize;
// Answer bytes discarded after the retry question.
constexpr int kDiscardAfterQuestion = 65536;
// The session reset the boot loader knows in any state.
const ByteStr kSessionReset{0x00, 0x00, 0x01, 0x00, 0xBA};
constexpr std::uint8_t kSessionCommand = 0xC4;
constexpr std::uint8_t kExpanderReset = 0xA4;
constexpr std::uint32_t kIdentWaitMs = 600;
constexpr std::uint16_t kIdentDrainMs = 60;
constexpr std::uint16_t kIdentResetDrainMs = 120;
constexpr std::uint32_t kSilenceMs = 1000;
constexpr std::int32_t kBlankTotal = 8192;
constexpr std::uint8_t kRestart = 0xF4;

bool IsDigit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

bool OneOf(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The sum wraps modulo 256: 0xF0 + 0x20 gives 0x10.
std::uint8_t Sum8(std::span<const std::uint8_t> bytes) {
  std::uint8_t s = 0;
  for (std::uint8_t b : bytes) s = static_cast<std::uint8_t>(s + b);
  return s;
}

// Length of each identification form, by its first byte.
std::size_t FormLength(std::uint8_t first) {
  switch (first) {
    case 'v':
      return 6;
    case 'W':
      return 7;
    case 'Y':
      return 8;
    case 'L':
      return 9;
    case 'V':
      return 11;
    default:
      return 0;
  }
}

// Parses the identification answer collected so far. true once it is
// decided (valid: `out` set; invalid: `out` empty).
bool ParseIdent(ByteStr& text, const std::array<std::uint8_t, 4>& oldForm,
                std::optional<IdentAnswer>& out) {
  if (text.empty()) return false;
  // The old answer has no form letter, so it is recognised by its exact four bytes, before the
  // first byte is looked up as a form.
  if (text.size() == oldForm.size() && std::equal(oldForm.begin(), oldForm.end(), text.begin())) {
    out = IdentAnswer{text, '-', 0, 0xFF};
    return true;
  }
  const std::size_t len = FormLength(text[0]);
  // With an unknown first byte the old answer is still possible until four bytes are in; from then
  // on the answer is decided as invalid.
  if (len == 0) return text.size() >= oldForm.size();  // neither a form nor the old answer
  if (text.size() < len) return false;
  const bool version = IsDigit(text[1]) && text[2] == '.' && IsDigit(text[3]) && IsDigit(text[4]);
  // Returning true with `out` empty ends the wait early: the answer is complete but not usable.
  if (!version) return true;
  IdentAnswer a;
  a.form = static_cast<char>(text[0]);
  if (a.form == 'V') {
    // The V form carries no sum. Bytes 7 and 9, and 8 and 10, must be complements instead, such as
    // 0x12 with 0xED.
    if ((text[7] ^ text[9]) != 0xFF || (text[8] ^ text[10]) != 0xFF) return true;
    // The pairs change from answer to answer; equal answers compare equal.
    text[7] = 0x00;
    text[8] = 0x00;
    text[9] = 0xFF;
    text[10] = 0xFF;
  } else if (Sum8(text.span().first(len - 1)) != text[len - 1]) {
    // In the other forms the last byte is the sum of all bytes before it.
    return true;
  }
  // W has a one-byte code, the longer forms two bytes with the high one first: 0x01 0x06 gives
  // 262. Form v leaves the code at its default.
  if (a.form == 'W') a.code = text[5];
  if (a.form == 'Y' || a.form == 'L' || a.form == 'V')
    a.code = static_cast<std::uint16_t>((text[5] << 8) | text[6]);
  if (a.form == 'L') a.extra = text[7];
  a.text = text;
  out = a;
  return true;
}

ByteStr Bytes(std::initializer_list<std::uint8_t> b) {
  return ByteStr(b);
}

}  // namespace

// ------------------------------------------------------------------ codes

BootLoaderCodes BootLoaderCodes::Load(const ProductData& pd) {
  BootLoaderCodes c;
  const std::string digits = pd.String("devices.old_ident_digits");
  // The length is checked before the digits are copied, since the loop below reads exactly three
  // of them.
  bool ok = digits.size() == 3;
  for (char ch : digits) ok = ok && IsDigit(static_cast<std::uint8_t>(ch));
  if (!ok)
    throw ProductDataError(pd.source() +
                           ": key 'devices.old_ident_digits': expected three decimal digits");
  for (std::size_t i = 0; i < 3; ++i) c.oldIdentAnswer[i] = static_cast<std::uint8_t>(digits[i]);
  // The fourth byte is the sum of the three ASCII digits: "123" gives 0x31 + 0x32 + 0x33 = 0x96.
  c.oldIdentAnswer[3] = Sum8(std::span(c.oldIdentAnswer).first(3));
  c.scrambleAddend = pd.Hex32("link.scramble_addend");
  const std::uint32_t sig = pd.Hex32("bootloader.expander_signature");
  // The signature is stored with its high byte first, in the order in which the answer is compared
  // with it.
  for (int i = 0; i < 4; ++i)
    c.expanderSignature[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(sig >> (24 - 8 * i));
  c.readback = firmware::ReadbackParams::Load(pd);
  return c;
}

std::string IdentAnswer::VersionDigits() const {
  // The text is laid out as form letter, digit, dot, two digits, so "Y1.23" becomes "123". The old
  // answer has no version and yields "000".
  if (form == '-' || text.size() < 5) return "000";
  return std::string{static_cast<char>(text[1]), static_cast<char>(text[3]),
                     static_cast<char>(text[4])};
}

// ------------------------------------------------------------------ state

BootLoader::BootLoader(BootLinks links, firmware::FirmwareImages& images,
                       components::TVTStatus& status, platform::UiPort& ui, BootLoaderCodes codes)
    : ex_(links.ex),
      scrambler_(links.scrambler),
      ctx_(links.ctx),
      usb_(links.usb),
      images_(images),
      status_(status),
      ui_(ui),
      codes_(codes) {}

// Uses BootDeviceCode, not the device code of the loaded image. Erase and BlankCheck run a second
// time on route 1 when this is true.
bool BootLoader::TwoBank() const {
  return OneOf(BootDeviceCode, {241, 243, 245, 247});
}

KindRef BootLoader::Kind() const {
  KindRef k;
  k.imageKind = images_.ImageKind;
  // Without a raw kind from the loader the image length serves as one. Kinds 1 and 2 leave it
  // unset, which the table lookups rely on.
  if (k.imageKind == 0)
    k.rawKind = images_.RawKind.value_or(static_cast<std::uint32_t>(images_.ImageLength));
  k.device = images_.DeviceCode;
  k.partIndex = PartIndex;
  return k;
}

void BootLoader::ShowProgress(std::int32_t pos, std::int32_t total) {
  status_.VTprogress(pos, total, 1);
}

// ---------------------------------------------------------- acknowledged send

BootLoader::AckOutcome BootLoader::OneAckedAttempt(const ByteStr& message, bool longWait,
                                                   std::uint8_t route) {
  // Makes one attempt: sends the message, then waits for "+" or, for the later parts of some
  // devices, for an identification answer. It does not retry; that is left to SendAcked.
  ex_.SendCommand(message, route);
  const KindRef k = Kind();
  if (AckByIdentification(k, longWait)) {
    // The boot loader acknowledges a part of this size by answering the
    // identification query once it is done.
    constexpr int kQueries = 6;
    for (int n = 1; n <= kQueries; ++n) {
      ShowProgress(n, kQueries);
      IdentAnswer a;
      if (IspReadyQuery(a, 0, 1, 1)) return AckOutcome::Acked;
      if (Stopped()) return AckOutcome::Stopped;
    }
    return AckOutcome::Missing;
  }
  const std::uint32_t wait = AckWaitMs(k, longWait);
  ex_.BeginAnswerWait(wait);
  // The countdown starts above the plain wait by this floor, so elapsed time is measured from the
  // sum. The std::min below keeps the unsigned subtraction from wrapping.
  const std::uint32_t full = wait + link::Exchange::kAnswerFloorMs;
  for (;;) {
    ex_.PollStep();
    if (longWait)
      ShowProgress(static_cast<std::int32_t>(full - std::min(full, ex_.Countdown())),
                   static_cast<std::int32_t>(wait));
    std::uint8_t b;
    // Bytes other than "+" do not end the attempt. They are collected for the retry question, and
    // a "+" after them still counts.
    while (ex_.ReadAnswerByte(b)) {
      if (b == kAck) return AckOutcome::Acked;
      errorText_ += " 0x" + ByteHex(b);
    }
    if (Stopped()) return AckOutcome::Stopped;
    if (ex_.AnswerWaitOver()) return AckOutcome::Missing;
  }
}

// Gives a message four attempts, then asks the user whether to make four more, without a limit on
// rounds. It returns on an acknowledge or a stop, and the caller can tell these apart only through
// Stopped().
void BootLoader::SendAcked(const ByteStr& message, bool longWait, std::uint8_t route) {
  for (;;) {
    errorText_ = "Errors:";
    for (int attempt = 1; attempt <= 4; ++attempt) {
      // A failed attempt may leave the device's key state apart from ours.
      if (attempt > 1) SessionSetup();
      // SessionSetup waits for answers itself, so a stop may have come in during it; the message
      // must not go out then.
      if (Stopped()) return;
      switch (OneAckedAttempt(message, longWait, route)) {
        case AckOutcome::Acked:
        case AckOutcome::Stopped:
          return;
        case AckOutcome::Missing:
          if (Trace* t = ex_.trace())
            t->Event("retry", "command " +
                                  Trace::Hex(message.span().first(message.empty() ? 0 : 1)) +
                                  " not acknowledged, attempt " + std::to_string(attempt) +
                                  " of 4 (" + errorText_ + ")");
          break;
      }
    }
    std::string question = kRetryQuestion;
    if (Kind().Stm8()) question += "\r\n\r\n" + errorText_;
    bool again = false;
    // A user who has already stopped is not asked again.
    if (!ex_.UserStopped()) {
      again = AskCounted(ui_, question, 1, RetryCounter);
      if (!again) {
        // A refusal is turned into a user stop, which is how the callers' Stopped() tests learn
        // that the command failed.
        ex_.SetCountdown(0);
        ex_.UserStop();
      }
    }
    if (Trace* t = ex_.trace())
      t->Event("retry",
               again ? "\"" + std::string(kRetryQuestion) + "\" answered Yes: four more attempts"
                     : "\"" + std::string(kRetryQuestion) + "\" answered No or stopped");
    std::uint8_t discarded;
    // Late answers to the failed attempts are thrown away, so that they are not taken for the
    // answer to the next command. The loop is bounded, so a chattering device cannot hold it.
    for (int i = 0; i < kDiscardAfterQuestion; ++i) ex_.ReadAnswerByte(discarded);
    if (!again) return;
  }
}

// Agrees on a new scramble state with the device, in up to four attempts. The resets and the 0xC4
// command go out unscrambled, because the two sides may hold different states at that point.
bool BootLoader::SessionSetup() {
  // These devices' sessions run without link scrambling, also after a key
  // agreement in their entry (a scrambled frame inside a scrambled relay
  // command could not be taken apart by the device).
  if (link::NoScramble(ctx_.deviceCode, ctx_.serialChosen)) {
    scrambler_.SetScrambleOn(false);
    return true;
  }
  bool ok = false;
  const bool slowDevice = OneOf(ctx_.deviceCode, {94, 95, 129});
  for (int attempt = 0; attempt < 4 && !ok && !Stopped(); ++attempt) {
    scrambler_.SetScrambleOn(false);
    for (int i = 0; i < 3; ++i) {
      ex_.SendFrame(kSessionReset, 0);
      // Three resets with this pause add 375 ms to each attempt for the slow devices.
      if (slowDevice) ex_.WaitMs(125, false);
    }
    // Each attempt moves the state on by the addend, modulo 2^32, so a retry never repeats the
    // state of the attempt before it unless the addend is 0.
    const std::uint32_t state = scrambler_.ScrambleState() + codes_.scrambleAddend;
    scrambler_.SetScrambleState(state);
    ByteStr cmd{kSessionCommand};
    // The state travels low byte first: 0x12345678 is sent as C4 78 56 34 12.
    for (int i = 0; i < 4; ++i) cmd.push_back(static_cast<std::uint8_t>(state >> (8 * i)));
    ex_.SendCommand(cmd, 0);
    ByteStr answer;
    ex_.ReadAnswer(1, kAckWaitMs, answer);
    ok = answer.size() == 1 && answer[0] == kAck;
  }
  // Scrambling is switched on even when no attempt was acknowledged; the result tells the caller
  // whether the agreement held.
  scrambler_.SetScrambleOn(true);
  return ok;
}

// ---------------------------------------------------------- identification

std::optional<IdentAnswer> BootLoader::IdentTry(std::uint8_t route) {
  // Old bytes must be gone before the query, since ParseIdent judges the answer from its very
  // first byte.
  Drain(kIdentDrainMs);
  ex_.SendCommand(ByteStr("Y"), route);
  ByteStr text;
  std::optional<IdentAnswer> result;
  ex_.AwaitAnswer(kIdentWaitMs, [&](std::uint8_t b) {
    // A buffer that takes no more bytes ends the wait with no result, which counts as a failed
    // try.
    if (!text.push_back(b)) return true;
    return ParseIdent(text, codes_.oldIdentAnswer, result);
  });
  if (!result && !Stopped() && ResetAfterFailedIdent(ctx_.deviceCode, ctx_.Mapped())) {
    ex_.SendFrame(ByteStr{kExpanderReset}, 0);
    Drain(kIdentResetDrainMs);
  }
  return result;
}

// Succeeds once `needed` equal answers have been collected within `maxTries`; `answer` is written
// only then. Counts of zero or less select three out of nine.
bool BootLoader::IspReadyQuery(IdentAnswer& answer, std::uint8_t route, int needed, int maxTries) {
  Remapped156 = false;
  if (needed <= 0 || maxTries <= 0) {
    needed = 3;
    maxTries = 9;
  }
  std::optional<IdentAnswer> last;
  int inRow = 0;
  for (int t = 0; t < maxTries && !Stopped(); ++t) {
    std::optional<IdentAnswer> a = IdentTry(route);
    // A failed try uses up one of the tries but keeps the run: A, nothing, A, A still makes three.
    // A different valid answer starts the run again at 1.
    if (!a) continue;
    if (last && last->text == a->text) {
      ++inRow;
    } else {
      last = a;
      inRow = 1;
    }
    if (inRow >= needed) {
      answer = *last;
      // Code 156 is handed on as 131, and the flag keeps the difference. The flag is cleared at
      // the start of each query, including those OneAckedAttempt makes.
      if (answer.code == 156) {
        answer.code = 131;
        Remapped156 = true;
      }
      return true;
    }
  }
  return false;
}

// Wants three identical answers in a row within eight tries, then checks length and signature.
// Silence also counts as an answer here: three empty ones end the loop early and fail the length
// test.
bool BootLoader::CheckExpanderIsp() {
  ByteStr last;
  int inRow = 0;
  for (int t = 0; t < 8 && inRow < 3; ++t) {
    Drain(kIdentDrainMs);
    // Set again before each query, so that every try goes out with the same body.
    ex_.Frames().SetPendingSBody(ByteStr{'a', 0x00});
    ex_.SendCommand(ByteStr("Y"), 0);
    ByteStr a;
    // Bytes are collected until the time-out or a full buffer, because only the exact length of 13
    // tells this answer from others.
    ex_.AwaitAnswer(kIdentWaitMs, [&](std::uint8_t b) { return !a.push_back(b); });
    if (Stopped()) return false;
    if (inRow > 0 && a == last) {
      ++inRow;
    } else {
      last = a;
      inRow = 1;
    }
  }
  const auto& sig = codes_.expanderSignature;
  return inRow >= 3 && last.size() == 13 && std::equal(sig.begin(), sig.end(), last.begin());
}

ByteStr BootLoader::QueryAnswer(const ByteStr& message, bool viaBootSend, std::size_t length,
                                std::uint32_t waitMs, bool repeat) {
  ByteStr msg;
  if (InRange(ctx_.deviceCode, 166, 168) && ex_.Frames().ExpectFfMarker()) msg.push_back(0xFF);
  // The marker byte takes up room, so the message is cut to what is left of the capacity.
  msg.Append(message.span().first(std::min(message.size(), ByteStr::kCapacity - msg.size())));
  for (;;) {
    if (viaBootSend)
      ex_.SendCommand(msg, 0);
    else
      ex_.SendFrame(msg, 0);
    ByteStr out;
    const bool whole = ex_.ReadAnswer(length, waitMs, out);
    // With `repeat` there is no limit on tries; only a whole answer or a stop ends the loop.
    // Otherwise a short answer is returned as it is, so callers must check its size.
    if (whole || Stopped() || !repeat) return out;
  }
}

// Does nothing for raw kinds other than the four listed, so callers need not test the kind first.
void BootLoader::SetTiming(std::uint32_t value) {
  const KindRef k = Kind();
  if (!k.Plain() || !k.rawKind || !OneOf(*k.rawKind, {0x8004, 0x10004, 0xE004, 0x7004})) return;
  if (DoubleTiming) value *= 2;
  // These two kinds get a fixed command; the value plays no part.
  if (OneOf(*k.rawKind, {0xE004, 0x7004})) {
    SendAcked(Bytes({0x5A, 0x08}), false, 0);
    return;
  }
  // The device gets the negated value as 16 bits, low byte first: 65 becomes 0xFFBF and goes out
  // as 8A BF FF. Doubled, 16000 becomes 32000 and still fits.
  const auto t = static_cast<std::uint16_t>(0u - value);
  SendAcked(Bytes({0x8A, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8)}), false,
            0);
}

// Reads until the line has been silent for the whole window, each byte starting the window anew.
// The frame and USB buffers are then emptied too, so that half a frame cannot run into the next
// answer.
void BootLoader::DrainAnswers() {
  ex_.BeginAnswerWait(kSilenceMs);
  while (!ex_.AnswerWaitOver()) {
    ex_.PollStep();
    std::uint8_t b;
    while (ex_.ReadAnswerByte(b)) ex_.BeginAnswerWait(kSilenceMs);
  }
  link::FrameLayer& f = ex_.Frames();
  f.SetRxByteCount(0);
  f.ClearRxFrame();
  usb_.count = 0;
  usb_.readIndex = 0;
}

// ------------------------------------------------------------------- erase

bool BootLoader::UnlockFlash() {
  const KindRef k = Kind();
  if (NeverErased(k.device)) return true;
  const UnlockSet set = UnlockMessagesFor(k);
  // Only the 0xCC form is remembered as done; other unlock messages are sent on each call. The
  // flag is set after the last key, so a stop halfway leaves it clear.
  if (!(set.setsFlashUnlocked && FlashUnlocked)) {
    for (const ByteStr& m : set.messages) {
      SendAcked(m, false, 0);
      if (Stopped()) return false;
    }
    if (set.setsFlashUnlocked) FlashUnlocked = true;
  }
  if (NeedsPreparation(k.device)) {
    SendAcked(Bytes({0x1D, 0x12}), false, 0);
    if (Stopped()) return false;
    // The device gets this pause after the preparation command before erasing starts. AfterWriting
    // sends the counterpart 0x1D 0x00.
    ex_.WaitMs(175, false);
  }
  return !Stopped();
}

bool BootLoader::EraseCommand(std::uint8_t route) {
  const KindRef k = Kind();
  ByteStr cmd{static_cast<std::uint8_t>(ModuleBelow("500") ? 'k' : 0x8B)};
  if (k.Raw(0x107A88)) cmd.push_back(0x12);
  // Multi-part images with layout 0 name what to erase in their part header. If the header cannot
  // be read, the command goes out without a list.
  if (k.imageKind == 2 && ImageByte(firmware::kPartLayoutByte) == 0) {
    std::span<const std::uint8_t> image = images_.payload();
    if (auto h = firmware::ReadPartHeader(image, PartIndex)) cmd.Append(h->eraseList);
  }
  for (int pass = 0; pass < ErasePasses(k); ++pass) {
    // The erase timing is set before each pass, not just once, and the long wait is used because
    // erasing takes far longer than other commands.
    SetTiming(16000);
    if (Stopped()) return false;
    SendAcked(cmd, true, route);
    if (Stopped()) return false;
  }
  return true;
}

bool BootLoader::Erase() {
  if (NeverErased(images_.DeviceCode)) return true;
  const bool two = TwoBank();
  status_.AddStepLine(two ? "Erasing 1/2" : "Erasing");
  // The unlock is done once, before the first bank; the second bank gets only the erase command.
  if (!UnlockFlash() || !EraseCommand(0)) return false;
  status_.VTstatus("ok", 4, 0);
  if (two) {
    status_.AddStepLine("Erasing 2/2");
    if (!EraseCommand(1)) return false;
    status_.VTstatus("ok", 4, 0);
  }
  return true;
}

// Sends the blank check and follows its stream of answers: "." is progress, "-" means not blank,
// "+" means blank.
BlankResult BootLoader::BlankCheckRoute(std::uint8_t route) {
  const KindRef k = Kind();
  SetTiming(5);
  if (Stopped()) return BlankResult::Stopped;
  std::int32_t step = static_cast<std::int32_t>(k.Layout().blankStep);
  if (TwoBank()) {
    // The kinds after the 0x3FFC8 row of the layout table, and kinds 1 and
    // 2, step by the processor instead of by the kind.
    auto rows = firmware::ImageLayouts();
    const auto* row = &k.Layout();
    const auto* split = &firmware::LayoutOf(0x3FFC8);
    // Compares row addresses within the layout table: rows up to and including 0x3FFC8 keep their
    // own step. Otherwise route 0 counts 128 per dot, 64 dots to the full 8192, and route 1 counts
    // 2.
    const bool ownStep = k.Plain() && row >= rows.data() && row <= split;
    if (!ownStep) step = route == 0 ? 128 : 2;
  }
  ShowProgress(0, kBlankTotal);
  ByteStr cmd{0x95};
  if (k.Raw(0x107A88)) cmd.push_back(0x12);
  ex_.SendCommand(cmd, route);
  const std::uint32_t wait = BlankByteWaitMs(k.device);
  const bool showTime = BlankShowsTime(k.device);
  const std::uint32_t full = wait + link::Exchange::kAnswerFloorMs;
  std::int32_t counter = 0;
  bool dotSeen = false;
  ex_.BeginAnswerWait(wait);
  for (;;) {
    ex_.PollStep();
    if (showTime)
      ShowProgress(static_cast<std::int32_t>(full - std::min(full, ex_.Countdown())),
                   static_cast<std::int32_t>(wait));
    std::uint8_t b;
    while (ex_.ReadAnswerByte(b)) {
      // The time-out applies to the gap between bytes, not to the whole check, so a long check
      // passes as long as dots keep coming.
      ex_.BeginAnswerWait(wait);
      if (b == '.') {
        dotSeen = true;
        counter += step;
        if (!showTime) ShowProgress(counter, kBlankTotal);
        continue;
      }
      if (b == '-') {
        // More answers may follow the "-"; they are drained so that the next command does not read
        // them.
        DrainAnswers();
        return Stopped() ? BlankResult::Stopped : BlankResult::NotBlank;
      }
      // Before the first dot, any byte other than "." or "-" also counts as blank. After a dot
      // such bytes are ignored and only "+" ends the check well.
      if (b == '+' || !dotSeen) return BlankResult::Blank;
    }
    if (Stopped()) return BlankResult::Stopped;
    // Silence is reported as not blank, the careful choice, since the caller then has no proof
    // that the memory is empty.
    if (ex_.AnswerWaitOver()) {
      DrainAnswers();
      return Stopped() ? BlankResult::Stopped : BlankResult::NotBlank;
    }
  }
}

BlankResult BootLoader::BlankCheck() {
  // Devices that are never erased report blank without being asked.
  if (NeverErased(images_.DeviceCode)) return BlankResult::Blank;
  const bool two = TwoBank();
  for (std::uint8_t route = 0; route < (two ? 2 : 1); ++route) {
    status_.AddStepLine(!two         ? "Blank checking"
                        : route == 0 ? "Blank checking 1/2"
                                     : "Blank checking 2/2");
    const BlankResult r = BlankCheckRoute(route);
    if (r != BlankResult::Blank) return r;
    status_.VTstatus("ok", 4, 0);
  }
  return BlankResult::Blank;
}

// ------------------------------------------------------------------- write

namespace {

// Reads a 32-bit value stored low byte first.
std::uint32_t Le32At(const firmware::ImageMemory& m, std::size_t off) {
  return static_cast<std::uint32_t>(m.At(off)) | (static_cast<std::uint32_t>(m.At(off + 1)) << 8) |
         (static_cast<std::uint32_t>(m.At(off + 2)) << 16) |
         (static_cast<std::uint32_t>(m.At(off + 3)) << 24);
}

}  // namespace

std::uint32_t BootLoader::WriteFirstBlock() const {
  const KindRef k = Kind();
  // The late start depends on the device alone and overrides the layout row, also for kinds 1 and
  // 2.
  if (firmware::StartsLate(k.device)) return firmware::kLateStartBlock;
  return k.Plain() ? k.Layout().firstBlock : 0;
}

// The result is exclusive: WriteBlocks stops before this block.
std::uint32_t BootLoader::WriteEndBlock() const {
  const KindRef k = Kind();
  const auto& m = images_.WorkImage;
  if (k.Plain()) return k.Layout().endBlock;
  if (k.imageKind == 1)
    return firmware::Kind1EndBlock(static_cast<std::uint32_t>(images_.ImageLength));
  const std::size_t header = std::size_t{PartIndex} * kBlock;
  switch (ImageByte(firmware::kPartLayoutByte)) {
    case 0:
      return Le32At(m, header + 4);
    case 1: {
      const std::uint32_t v0 = Le32At(m, 0);
      // The first word of the image gives the position of the last header: 5 * kBlock yields n =
      // 3. Values below 2 * kBlock are caught first, as the unsigned subtraction would wrap.
      const std::uint32_t n = v0 >= 2 * kBlock ? (v0 - kBlock) / kBlock - 1 : 0;
      const std::size_t at = std::size_t{n} * kBlock;
      // The end is the last part's start plus its block count: a start of 2 * kBlock with 10
      // blocks ends at 12. The sum is formed in 64 bits so that the product cannot overflow.
      return static_cast<std::uint32_t>(
          (std::uint64_t{Le32At(m, at)} + std::uint64_t{kBlock} * Le32At(m, at + 4)) / kBlock);
    }
    case 2:
      // Header blocks are sent along with the data in this layout, so they add to the count.
      // BlockWriteMessage must use the same 3 or 1.
      return Le32At(m, header + 4) + (images_.DeviceCode == 266 && PartIndex == 0 ? 3 : 1);
    default:
      return 256;
  }
}

// Builds the write command for one block, or returns nothing when the block may be skipped.
// `block` counts within the part for layouts 0 and 2 and within the whole image otherwise.
std::optional<BootLoader::BlockMessage> BootLoader::BlockWriteMessage(std::uint32_t block) const {
  const KindRef k = Kind();
  const auto& m = images_.WorkImage;
  std::size_t offset = std::size_t{block} * kBlock;
  if (k.imageKind == 2) {
    const std::size_t header = std::size_t{PartIndex} * kBlock;
    const std::uint8_t layout = ImageByte(firmware::kPartLayoutByte);
    if (layout == 0) {
      offset = Le32At(m, header) + std::size_t{block} * kBlock;
    } else if (layout == 2) {
      const std::uint32_t headers = images_.DeviceCode == 266 && PartIndex == 0 ? 3 : 1;
      // The header blocks go first. With one header, block 0 of part 2 is read from 2 * kBlock and
      // block 1 from the start of that part's data.
      if (block < headers)
        offset = (headers == 3 ? std::size_t{block} : PartIndex) * kBlock;
      else
        offset = Le32At(m, header) + std::size_t{block - headers} * kBlock;
    }
  }
  std::array<std::uint8_t, kBlock> data{};
  bool allFF = true;
  for (std::size_t i = 0; i < kBlock; ++i) {
    data[i] = m.At(offset + i);
    allFF = allFF && data[i] == 0xFF;
  }
  if (allFF && !SendsEveryBlock(k)) return std::nullopt;
  BlockMessage out;
  out.message.push_back(static_cast<std::uint8_t>(ModuleBelow("500") ? '#' : 0x83));
  // Kinds 1 and 2 have no layout row, so they keep this default: route 0 and the plain block
  // address.
  firmware::BlockTarget target{0, block * kBlock};
  firmware::AddressForm form = firmware::AddressForm::High3;
  if (k.Plain()) {
    target = firmware::WriteTarget(k.Layout(), block);
    form = k.Layout().form;
  }
  out.message.Append(firmware::AddressField(form, target.address));
  out.message.Append(data);
  // The route comes with the message because one plain image can hold blocks for both processors.
  out.route = target.route;
  return out;
}

bool BootLoader::WriteBlocks() {
  status_.AddStepLine(firmware::InGroup(firmware::Group::SelfProgramming, images_.DeviceCode)
                          ? "Writing to memory"
                          : "Programming");
  // Replaces the longer timing that erasing has set.
  SetTiming(65);
  if (Stopped()) return false;
  const std::uint32_t end = WriteEndBlock();
  for (std::uint32_t n = WriteFirstBlock(); n < end; ++n) {
    if (auto msg = BlockWriteMessage(n)) {
      SendAcked(msg->message, false, msg->route);
      if (Stopped()) return false;
    }
    // Skipped blocks move the progress too, so it reaches its total of end - 1 even if the last
    // block is all 0xFF.
    ShowProgress(static_cast<std::int32_t>(n), static_cast<std::int32_t>(end) - 1);
  }
  return true;
}

bool BootLoader::AfterWriting() {
  if (NeedsPreparation(images_.DeviceCode)) {
    SendAcked(Bytes({0x1D, 0x00}), false, 0);
    if (Stopped()) return false;
    ex_.WaitMs(800, false);
  }
  if (Stopped()) return false;
  status_.VTstatus("ok", 4, 0);
  return true;
}

bool BootLoader::AfterVerification() {
  const KindRef k = Kind();
  // Must come before the status line, so that "ok" is shown only after the finish command was
  // acknowledged.
  if (GetsStm8Finish(k)) {
    SendAcked(ByteStr("2"), false, 0);
    if (Stopped()) return false;
  }
  status_.VTstatus("ok", 4, 0);
  if (auto closing = ClosingCommand(k)) SendAcked(*closing, false, 0);
  return !Stopped();
}

void BootLoader::Restart(std::uint8_t route) {
  // This device gets the restart without an acknowledge being awaited, so no retry question can
  // appear; whatever it sends is drained.
  if (images_.DeviceCode == 43) {
    ex_.SendCommand(ByteStr{kRestart}, route);
    Drain(250);
    return;
  }
  SendAcked(ByteStr{kRestart}, false, route);
}

// ----------------------------------------------------------- option region

bool BootLoader::ReadOptionRegion() {
  ByteStr last;
  int inRow = 0;
  for (int t = 0; t < 8; ++t) {
    Drain(kIdentDrainMs);
    ex_.SendCommand(ByteStr{0xDD}, 0);
    ByteStr a;
    ex_.ReadAnswer(12, 800, a);
    if (Stopped()) return false;
    // Unlike in IspReadyQuery, a short answer breaks the run here, so the three equal answers must
    // directly follow one another.
    if (a.size() != 12) {
      inRow = 0;
      continue;
    }
    if (inRow > 0 && a == last) {
      ++inRow;
    } else {
      last = a;
      inRow = 1;
    }
    if (inRow < 3) continue;
    // A valid answer is "REG", eight data bytes and 0xAA, twelve bytes in all.
    const bool framed = last.view().substr(0, 3) == "REG" && last[11] == 0xAA;
    const bool blank =
        std::all_of(last.begin() + 3, last.begin() + 11, [](std::uint8_t b) { return b == 0xFF; });
    if (framed && !blank && onOptionRegion) {
      std::string hex;
      for (std::size_t i = 3; i < 11; ++i) hex += ByteHex(last[i]);
      onOptionRegion(hex);
    }
    // True means that a stable answer was read, even if it was unframed or blank and the hook was
    // not called.
    return true;
  }
  return false;
}

}  // namespace isp::isp_proto
