/*
 * Exchanges encrypted text messages protected by a CRC, and agrees the scrambler state with a
 * device that repeats a prompt. Sending builds the whole body and encrypts it in place; receiving
 * finds the message start byte by byte, then decrypts and checks the complete body. Every wait
 * drives the shared command exchange through PollStep and uses its one countdown, so these
 * operations must run one after another. The key agreements change the scrambler that the caller
 * also holds.
 */
#include "link/link_encryption.hpp"

#include "link/checksums.hpp"
#include "link/link_crypto.hpp"

namespace isp::link {

namespace {

constexpr std::uint8_t kFF = 0xFF;
constexpr std::size_t kRandomLead = 4;
// Random lead, text and padding together; with the 4 CRC bytes the shortest body is 16 bytes, one
// full cipher block.
constexpr std::size_t kMinBody = 12;
constexpr std::size_t kCrcBytes = 4;
// Longest text length a received message may announce.
constexpr std::uint16_t kMaxReceivedText = 247;
// Answer waits end this far above zero, so that a normal time-out never
// raises StopFlag.
constexpr std::uint32_t kWaitFloor = 200;

void PutCrc(std::vector<std::uint8_t>& out, std::uint32_t crc) {
  // High byte first, the order in which ReceiveSealed reassembles the value.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(crc >> shift));
}

// CRC of a sealed message: the two length bytes, then the body.
std::uint32_t SealCrc(std::uint8_t hi, std::uint8_t lo, std::span<const std::uint8_t> body) {
  std::uint32_t crc = Crc32Step(Crc32Step(kCrc32Start, hi), lo);
  return Crc32Of(body, crc);
}

}  // namespace

LinkEncryption::LinkEncryption(const LinkProductData& data, Scrambler& scrambler,
                               CommandExchange& exchange, platform::RandomSource& random)
    : cipher_(data.key),
      agreementState_(data.agreementState),
      code109Message_(data.code109Message),
      scrambler_(scrambler),
      exchange_(exchange),
      random_(random) {}

bool LinkEncryption::SendSealed(std::string_view text) {
  if (text.size() > kMaxSealedText) return false;
  // The sender's messages carry 0x80 in the high length byte.
  auto hi = static_cast<std::uint8_t>((text.size() >> 8) + 0x80);
  auto lo = static_cast<std::uint8_t>(text.size() & 0xFF);

  std::vector<std::uint8_t> body;
  for (std::size_t i = 0; i < kRandomLead; ++i) body.push_back(RandomByte());
  body.insert(body.end(), text.begin(), text.end());
  while (body.size() < kMinBody) body.push_back(RandomByte());
  // The CRC covers the plaintext including lead and padding, and is computed before its own bytes
  // are appended. It must precede encryption, since the receiver checks it after decrypting.
  PutCrc(body, SealCrc(hi, lo, body));
  EncryptBuffer(body, cipher_);

  ByteStr frame{kFF, kFF, kFF, kFF, hi, lo};
  frame.Append(body);
  exchange_.SendFrame(frame, 0);
  return true;
}

std::string LinkEncryption::ReceiveSealed() {
  enum class Stage { Sync, SkipFf, LengthLow, Body };
  Stage stage = Stage::Sync;
  int ffRun = 0;
  std::uint8_t hi = 0;
  std::uint8_t lo = 0;
  std::uint16_t length = 0;
  std::size_t need = 0;
  std::vector<std::uint8_t> body;
  auto restart = [&] {
    stage = Stage::Sync;
    ffRun = 0;
  };

  // Loads 1400 ms and leaves below 200. The time covers all attempts together; a rejected message
  // does not restart it.
  exchange_.SetCountdown(kSealedAnswerMs + kWaitFloor);
  do {
    exchange_.PollStep();
    std::uint8_t b;
    // In a do-while loop, continue still evaluates the condition, so a silent line cannot skip the
    // time-out check.
    if (!exchange_.ReadAnswerByte(b)) continue;
    switch (stage) {
      case Stage::Sync:
        ffRun = b == kFF ? ffRun + 1 : 0;
        if (ffRun >= 3) stage = Stage::SkipFf;
        break;
      // Absorbs further FF bytes, such as the fourth one SendSealed writes; the high length byte
      // can therefore never be FF.
      case Stage::SkipFf:
        if (b != kFF) {
          hi = b;
          stage = Stage::LengthLow;
        }
        break;
      case Stage::LengthLow:
        lo = b;
        length = static_cast<std::uint16_t>((hi << 8) | lo);
        // Also turns away messages in the sender's own form, whose high byte of 0x80 makes the
        // length at least 32768.
        if (length > kMaxReceivedText) {
          restart();
        } else {
          // Mirrors the layout of SendSealed: 3 characters take 4 + 3 + 5 padding + 4 = 16 bytes,
          // 20 characters take 4 + 20 + 4 = 28.
          need = length < 8 ? 16 : length + 8u;
          body.clear();
          stage = Stage::Body;
        }
        break;
      case Stage::Body: {
        body.push_back(b);
        if (body.size() < need) break;
        DecryptBuffer(body, cipher_);
        std::uint32_t got = 0;
        for (std::size_t i = need - kCrcBytes; i < need; ++i) got = (got << 8) | body[i];
        if (SealCrc(hi, lo, std::span(body).first(need - kCrcBytes)) == got)
          return std::string(body.begin() + kRandomLead, body.begin() + kRandomLead + length);
        restart();
        break;
      }
    }
  } while (!exchange_.StopFlag() && exchange_.Countdown() >= kWaitFloor);
  return {};
}

bool LinkEncryption::WaitForPrompts(std::uint8_t prompt, int count, std::uint32_t timeoutMs) {
  // The loop watches StopFlag only: a time-out ends it when the countdown
  // runs out.
  exchange_.SetCountdown(timeoutMs);
  int run = 0;
  while (run < count) {
    if (exchange_.StopFlag()) return false;
    exchange_.PollStep();
    std::uint8_t b;
    // Any other byte starts the count again, while a poll without a byte leaves it unchanged.
    if (exchange_.ReadAnswerByte(b)) run = b == prompt ? run + 1 : 0;
  }
  return true;
}

void LinkEncryption::RandomPause() {
  exchange_.DiscardInput(static_cast<std::uint16_t>(50 + random_.Next(50)));
}

bool LinkEncryption::AgreeKey(std::uint8_t readyPrompt, std::uint32_t timeoutMs) {
  if (!WaitForPrompts(readyPrompt, 8, timeoutMs)) return false;
  RandomPause();

  // Read before the state is replaced below, because the message carries its low three bytes.
  std::uint32_t state = scrambler_.ScrambleState();
  ByteStr message{static_cast<std::uint8_t>(exchange_.TickCount() & 0xFF),
                  static_cast<std::uint8_t>(state & 0xFF),
                  static_cast<std::uint8_t>((state >> 8) & 0xFF),
                  static_cast<std::uint8_t>((state >> 16) & 0xFF),
                  readyPrompt,
                  readyPrompt,
                  readyPrompt,
                  readyPrompt};
  scrambler_.SetScrambleState(agreementState_);
  scrambler_.SetScrambleOn(true);
  exchange_.SendCommand(message, 0);

  exchange_.SetCountdown(kAgreementAnswerMs);
  std::uint8_t answer[8];
  std::size_t got = 0;
  while (got < sizeof answer) {
    if (exchange_.StopFlag()) return false;
    exchange_.PollStep();
    if (exchange_.ReadAnswerByte(answer[got])) ++got;
  }
  // Only the second half of the answer forms the new state, lowest byte first: 01 02 03 04 in
  // answer[4] to answer[7] gives 0x04030201. It is set before the closing prompts are sent.
  scrambler_.SetScrambleState((std::uint32_t{answer[7]} << 24) | (std::uint32_t{answer[6]} << 16) |
                              (std::uint32_t{answer[5]} << 8) | answer[4]);

  ByteStr prompts;
  for (int i = 0; i < 8; ++i) prompts.push_back(readyPrompt);
  exchange_.SendCommand(prompts, 0);
  return true;
}

bool LinkEncryption::AgreeKeyFixed(std::uint8_t readyPrompt, std::uint32_t timeoutMs) {
  if (!WaitForPrompts(readyPrompt, 1, timeoutMs)) return false;
  RandomPause();
  scrambler_.SetScrambleOn(false);
  ByteStr message;
  message.Append(code109Message_);
  // No answer is awaited here, so true means only that the prompt came and the message was passed
  // on.
  exchange_.SendCommand(message, 0);
  return true;
}

}  // namespace isp::link
