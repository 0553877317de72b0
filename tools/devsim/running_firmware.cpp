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
                          std::uint32_t listenSpeed, std::uint32_t challengeSeed) {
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
    case M::PassOrKey:
    case M::ByteByByte:
      d.steps.push_back(Expect(phrase(f)));
      break;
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
      d.steps.push_back(Expect(phrase(f)));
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
  sealStage_ = SealStage::Sync;
  ffRun_ = 0;
  sealBody_.clear();
  awaitingSpeedByte_ = false;
  speedByte_.reset();
  frames_ = EscapedReceiver(addend_);
}

RunningFirmware::Result RunningFirmware::Matched(ByteStr& reply) {
  const DialogueStep& s = d_.steps[step_];
  window_.clear();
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

RunningFirmware::Result RunningFirmware::Feed(std::uint8_t b, ByteStr& reply) {
  if (!d_.modelled || step_ >= d_.steps.size()) return Result::None;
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
      const Result r = Matched(reply);
      if (!reply.empty()) reply = SealedMessage(reply.view());
      return r;
    }
    return Result::None;
  }
  if (d_.framed) {
    if (frames_.Feed(b) != EscapedReceiver::Event::Frame) return Result::None;
    for (const ByteStr& want : s.anyOf)
      if (frames_.Payload() == want) return Matched(reply);
    return Result::None;
  }
  std::size_t longest = 0;
  for (const ByteStr& want : s.anyOf) longest = std::max(longest, want.size());
  window_.push_back(b);
  if (window_.size() > longest) window_.erase(window_.begin());
  for (const ByteStr& want : s.anyOf) {
    if (want.empty() || window_.size() < want.size()) continue;
    if (std::equal(want.begin(), want.end(),
                   window_.end() - static_cast<std::ptrdiff_t>(want.size())))
      return Matched(reply);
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
