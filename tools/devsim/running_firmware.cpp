#include "devsim/running_firmware.hpp"

#include <algorithm>
#include <string>

#include "link/checksums.hpp"
#include "link/link_crypto.hpp"

namespace isp::devsim {

namespace {

using M = EntryKind;
constexpr auto kNone = platform::SerialParity::None;
constexpr auto kEven = platform::SerialParity::Even;

ByteStr Cat(const ByteStr& a, const ByteStr& b) {
  ByteStr out = a;
  out.Append(b);
  return out;
}

DialogueStep Expect(ByteStr bytes) {
  DialogueStep s;
  s.anyOf.push_back(std::move(bytes));
  return s;
}

// The device's own challenge: `n` bytes from a small generator.
ByteStr Challenge(std::size_t n, std::uint32_t seed) {
  ByteStr out;
  std::uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out.push_back(static_cast<std::uint8_t>(x >> 16));
  }
  return out;
}

// The firmware's encrypted answer to the first entry request (the tool
// takes any answer whose CRC holds).
constexpr std::string_view kSealedAnswer = "ENTRY OK";
// The sealed messages' framing.
constexpr std::uint8_t kToolLengthFlag = 0x80;
constexpr std::size_t kSealFiller = 4;
constexpr std::size_t kSealMinBody = 12;
constexpr std::size_t kSealCrc = 4;
constexpr std::size_t kSealMaxText = 247;

std::uint32_t SealCrc(std::uint8_t hi, std::uint8_t lo, std::span<const std::uint8_t> body) {
  return link::Crc32Of(body, link::Crc32Step(link::Crc32Step(link::kCrc32Start, hi), lo));
}

}  // namespace

EntryDialogue DialogueFor(std::uint16_t code, const EntryAccessCodes& codes,
                          std::uint32_t listenSpeed, std::uint32_t challengeSeed,
                          const BusPlacement& bus) {
  const EntryFacts row = EntryFactsOf(code);
  const std::string f = row.family;
  EntryDialogue d;
  d.method = row.method;
  d.modelled = true;
  const std::uint32_t entry = row.entry != 0 ? row.entry : 115200;
  const std::uint32_t boot = row.boot != 0 ? row.boot : entry;
  d.listen = {entry, row.entryEven ? kEven : kNone};
  d.boot = {boot, kNone};
  d.restart = {row.restart != 0 ? row.restart : boot, kNone};
  const bool listensThere = std::find(row.listenSpeeds.begin(), row.listenSpeeds.end(),
                                      listenSpeed) != row.listenSpeeds.end();
  auto phrase = [&](const std::string& name) { return Cat(codes.Phrase(name), codes.Suffix(f)); };

  switch (row.method) {
    case M::None:
    case M::OpenOnly:
      // The port is opened at 115200 and the readiness request is all there is.
      d.listen = d.boot = {entry, kNone};
      d.steps.push_back(Expect(ByteStr(codes.readyRequest)));
      d.requestIsEntry = true;
      break;
    case M::Phrase:
    case M::ThreeTries:
    case M::TwoPhrases:
    case M::ByteByByte:
      d.steps.push_back(Expect(phrase(f)));
      break;
    case M::KeyAgreement:
      // The phrase starts the boot loader, which agrees the link key first.
      if (listensThere) d.listen.baud = listenSpeed;
      d.steps.push_back(Expect(phrase(f)));
      d.agreesKey = true;
      break;
    case M::PassOrKey:
      // The same firmware; its boot loader agrees the key when the tool
      // asks for it (unattended runs) and goes without it otherwise.
      d.steps.push_back(Expect(phrase(f)));
      d.agreesKey = true;
      d.agreementOptional = true;
      break;
    case M::AddressScan: {
      // The module answers a probe of its own address (with either of the
      // family's codes); the boot loader then runs without parity.
      const ByteStr code1(codes.scanCodes.count(f) ? codes.scanCodes.at(f) : "");
      const ByteStr answer1(codes.scanAnswers.count(f) ? codes.scanAnswers.at(f) : "");
      auto withAddress = [](std::uint8_t a, const ByteStr& text) {
        ByteStr out{a};
        out.Append(text);
        return out;
      };
      DialogueStep probe = Expect(withAddress(bus.address, code1));
      probe.replyFor.push_back(withAddress(bus.address, answer1));
      const auto alt = codes.scanCodes.find(f + "_alt");
      if (alt != codes.scanCodes.end() && codes.scanAnswers.count(f + "_alt")) {
        probe.anyOf.push_back(withAddress(bus.address, ByteStr(alt->second)));
        probe.replyFor.push_back(
            withAddress(bus.address, ByteStr(codes.scanAnswers.at(f + "_alt"))));
      }
      probe.replyAfterUs = bus.answerAfterUs;
      d.steps.push_back(std::move(probe));
      // The neighbours answer any of the family's probes with a module
      // type of their own: the tool acknowledges and moves on.
      for (std::uint8_t n : bus.neighbours) {
        if (n == bus.address) continue;
        Bystander b{withAddress(n, code1), withAddress(n, ByteStr("???")), bus.neighbourAfterUs};
        d.bystanders.push_back(b);
      }
      break;
    }
    case M::RandomPhrase: {
      DialogueStep s = Expect(phrase(f));
      s.anyOf.push_back(phrase(f + "_alt"));
      d.steps.push_back(std::move(s));
      break;
    }
    case M::ViaSendCommand:
      d.steps.push_back(Expect(phrase(f)));
      d.framed = true;
      break;
    case M::SpeedSearch:
    case M::AlternatingSpeeds:
      if (listensThere) d.listen.baud = listenSpeed;
      d.steps.push_back(Expect(phrase(f)));
      break;
    case M::Challenge: {
      const ByteStr& request = codes.Command(f + "_request");
      DialogueStep ask = Expect(request);
      ask.reply = Challenge(request.size(), challengeSeed);
      const ByteStr answer = codes.code7Rule.Apply(ask.reply);
      d.steps.push_back(std::move(ask));
      d.steps.push_back(Expect(answer));
      break;
    }
    case M::FixedNoWake:
      d.steps.push_back(Expect(codes.Command(f)));
      break;
    case M::FixedReappear:
      // The fixed command starts the boot loader; the device's USB-serial
      // port goes away meanwhile and comes back (the tool waits for that
      // instead of a prompt).
      d.steps.push_back(Expect(codes.Command(f)));
      d.portAbsenceUs = 1'000'000;
      break;
    case M::ModemReset:
      // The modem must have been put into command mode first.
      d.steps.push_back(Expect(ByteStr("ate0\r")));
      d.steps.push_back(Expect(phrase(f)));
      break;
    case M::MultiAttempt: {
      // The firmware listens at one of the attempts' settings; its boot
      // loader answers at that attempt's speed without parity.
      LineAttempt a = row.attempts.front();
      for (const LineAttempt& x : row.attempts)
        if (x.baud == listenSpeed) a = x;
      d.listen = {a.baud, a.evenParity ? kEven : kNone};
      d.boot = {a.baud, kNone};
      // Each attempt's phrase ends with its own suffix.
      d.steps.push_back(Expect(Cat(codes.Phrase(f), codes.Suffix(a.suffix))));
      break;
    }
    case M::Module:
    case M::ModuleSpeedByte: {
      const std::uint32_t s = listensThere ? listenSpeed : 19200;
      d.listen = {s, kNone};
      d.restart = {19200, kNone};
      if (row.method == M::Module) {
        d.steps.push_back(Expect(Cat(codes.Phrase(f), codes.Suffix(f + "_" + std::to_string(s)))));
        d.boot = {s, kNone};
      } else {
        // The speed byte follows the phrase; the boot loader then runs at 19200.
        DialogueStep st = Expect(codes.Phrase(f));
        st.speedByte = true;
        d.steps.push_back(std::move(st));
        d.boot = {19200, kNone};
      }
      break;
    }
    case M::Service:
      d.userStarts = true;
      break;
    case M::FixedCommand:
      d.steps.push_back(Expect(codes.Command(f)));
      d.announces = true;
      break;
    case M::FixedThenFf:
      d.steps.push_back(Expect(codes.Command(f)));
      d.steps.push_back(Expect(ByteStr{0xFF}));
      break;
    case M::SealedEntry: {
      // Two encrypted requests at the entry speed, the first one answered;
      // the started boot loader then agrees the link key at its own speed.
      d.sealed = true;
      d.agreesKey = true;
      DialogueStep first = Expect(codes.Phrase(f + "_1"));
      first.reply = ByteStr(kSealedAnswer);
      d.steps.push_back(std::move(first));
      d.steps.push_back(Expect(codes.Phrase(f + "_2")));
      break;
    }
    default:
      // Key agreement, bus scan, combined, USB, panel and query families:
      // not reached through the running firmware here.
      d.modelled = false;
      break;
  }
  return d;
}

RunningFirmware::RunningFirmware(EntryDialogue dialogue, std::uint32_t scrambleAddend)
    : d_(std::move(dialogue)), addend_(scrambleAddend), frames_(scrambleAddend) {}

void RunningFirmware::Reset() {
  step_ = 0;
  window_.clear();
  busWindow_.clear();
  bystanderDone_.clear();
  sealStage_ = SealStage::Sync;
  ffRun_ = 0;
  sealBody_.clear();
  awaitingSpeedByte_ = false;
  speedByte_.reset();
  frames_ = EscapedReceiver(addend_);
}

RunningFirmware::Result RunningFirmware::Matched(ByteStr& reply, std::size_t which) {
  const DialogueStep& s = d_.steps[step_];
  window_.clear();
  replyAfterUs_ = s.replyAfterUs;
  if (which < s.replyFor.size() && !s.replyFor[which].empty()) {
    ++step_;
    reply = s.replyFor[which];
    return step_ == d_.steps.size() ? Result::HandOver : Result::Reply;
  }
  if (s.speedByte) {
    awaitingSpeedByte_ = true;
    return Result::None;
  }
  ++step_;
  if (!s.reply.empty()) {
    reply = s.reply;
    return step_ == d_.steps.size() ? Result::HandOver : Result::Reply;
  }
  return step_ == d_.steps.size() ? Result::HandOver : Result::None;
}

bool RunningFirmware::BystanderByte(ByteStr& reply) {
  if (d_.bystanders.empty()) return false;
  bystanderDone_.resize(d_.bystanders.size(), false);
  for (std::size_t i = 0; i < d_.bystanders.size(); ++i) {
    const Bystander& by = d_.bystanders[i];
    const std::size_t n = by.probe.size();
    if (bystanderDone_[i] || busWindow_.size() < n) continue;
    // The tool's acknowledgement: the module's first answer byte and "!".
    if (busWindow_.size() >= 2 && busWindow_[busWindow_.size() - 2] == by.answer[0] &&
        busWindow_.back() == '!') {
      bystanderDone_[i] = true;
      continue;
    }
    if (std::equal(by.probe.begin(), by.probe.end(),
                   busWindow_.end() - static_cast<std::ptrdiff_t>(n))) {
      busWindow_.clear();
      reply = by.answer;
      replyAfterUs_ = by.answerAfterUs;
      return true;
    }
  }
  return false;
}

RunningFirmware::Result RunningFirmware::Feed(std::uint8_t b, ByteStr& reply) {
  if (!d_.modelled || step_ >= d_.steps.size()) return Result::None;
  replyAfterUs_ = 0;
  if (!d_.bystanders.empty()) {
    busWindow_.push_back(b);
    if (busWindow_.size() > 8) busWindow_.erase(busWindow_.begin());
    if (BystanderByte(reply)) return Result::Reply;
  }
  if (awaitingSpeedByte_) {
    awaitingSpeedByte_ = false;
    speedByte_ = b;
    ++step_;
    return step_ == d_.steps.size() ? Result::HandOver : Result::None;
  }
  const DialogueStep& s = d_.steps[step_];
  if (d_.sealed) {
    const std::optional<std::string> text = SealedByte(b);
    if (!text) return Result::None;
    for (const ByteStr& want : s.anyOf) {
      if (want.view() != *text) continue;
      const Result r = Matched(reply, 0);
      if (!reply.empty()) reply = SealedMessage(reply.view());
      return r;
    }
    return Result::None;
  }
  if (d_.framed) {
    if (frames_.Feed(b) != EscapedReceiver::Event::Frame) return Result::None;
    for (std::size_t i = 0; i < s.anyOf.size(); ++i)
      if (frames_.Payload() == s.anyOf[i]) return Matched(reply, i);
    return Result::None;
  }
  std::size_t longest = 0;
  for (const ByteStr& want : s.anyOf) longest = std::max(longest, want.size());
  window_.push_back(b);
  if (window_.size() > longest) window_.erase(window_.begin());
  for (std::size_t i = 0; i < s.anyOf.size(); ++i) {
    const ByteStr& want = s.anyOf[i];
    if (want.empty() || window_.size() < want.size()) continue;
    if (std::equal(want.begin(), want.end(),
                   window_.end() - static_cast<std::ptrdiff_t>(want.size())))
      return Matched(reply, i);
  }
  return Result::None;
}

std::optional<std::string> RunningFirmware::SealedByte(std::uint8_t b) {
  switch (sealStage_) {
    case SealStage::Sync:
      ffRun_ = b == 0xFF ? ffRun_ + 1 : 0;
      if (ffRun_ >= 3) sealStage_ = SealStage::SkipFf;
      return std::nullopt;
    case SealStage::SkipFf:
      if (b != 0xFF) {
        sealHi_ = b;
        sealStage_ = SealStage::LengthLow;
      }
      return std::nullopt;
    case SealStage::LengthLow: {
      sealLo_ = b;
      // The tool's messages carry 0x80 in the high length byte.
      const std::size_t length = (std::size_t{sealHi_ & 0x7Fu} << 8) | sealLo_;
      if ((sealHi_ & kToolLengthFlag) == 0 || length > kSealMaxText) {
        sealStage_ = SealStage::Sync;
        ffRun_ = 0;
        return std::nullopt;
      }
      sealNeed_ = std::max(length + kSealFiller, kSealMinBody) + kSealCrc;
      sealBody_.clear();
      sealStage_ = SealStage::Body;
      return std::nullopt;
    }
    case SealStage::Body:
      break;
  }
  sealBody_.push_back(b);
  if (sealBody_.size() < sealNeed_) return std::nullopt;
  sealStage_ = SealStage::Sync;
  ffRun_ = 0;
  std::vector<std::uint8_t> body = std::move(sealBody_);
  sealBody_.clear();
  link::DecryptBuffer(body, linkKey_);
  std::uint32_t got = 0;
  for (std::size_t i = body.size() - kSealCrc; i < body.size(); ++i) got = (got << 8) | body[i];
  if (SealCrc(sealHi_, sealLo_, std::span(body).first(body.size() - kSealCrc)) != got)
    return std::nullopt;
  const std::size_t length = (std::size_t{sealHi_ & 0x7Fu} << 8) | sealLo_;
  const auto text = body.begin() + static_cast<std::ptrdiff_t>(kSealFiller);
  return std::string(text, text + static_cast<std::ptrdiff_t>(length));
}

ByteStr RunningFirmware::SealedMessage(std::string_view text) const {
  const auto hi = static_cast<std::uint8_t>((text.size() >> 8) & 0x7F);
  const auto lo = static_cast<std::uint8_t>(text.size());
  std::vector<std::uint8_t> body{0x3C, 0x5A, 0x96, 0xA5};
  body.insert(body.end(), text.begin(), text.end());
  while (body.size() < kSealMinBody) body.push_back(static_cast<std::uint8_t>(0x11 * body.size()));
  const std::uint32_t crc = SealCrc(hi, lo, body);
  for (int shift = 24; shift >= 0; shift -= 8)
    body.push_back(static_cast<std::uint8_t>(crc >> shift));
  link::EncryptBuffer(body, linkKey_);
  ByteStr out{0xFF, 0xFF, 0xFF, 0xFF, hi, lo};
  out.Append(body);
  return out;
}

}  // namespace isp::devsim
