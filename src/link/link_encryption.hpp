// Encrypted entry messages and the key agreement that switches on link
// scrambling. Both run inside the polling waits of the command exchange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/aes.hpp"
#include "link/command_exchange.hpp"
#include "link/link_data.hpp"
#include "link/scrambler.hpp"
#include "platform/random.hpp"

namespace isp::link {

class LinkEncryption {
 public:
  // The longest text whose sealed message (6-byte header, 4 random bytes,
  // the text, 4 CRC bytes) still fits in one 255-byte frame.
  static constexpr std::size_t kMaxSealedText = 241;
  // Allowed time of ReceiveSealed, and the time of the agreement's answer.
  static constexpr std::uint32_t kSealedAnswerMs = 1200;
  static constexpr std::uint32_t kAgreementAnswerMs = 1200;

  // The scrambler, the exchange and the random source must outlive this
  // object; the link key is taken into the cipher and not kept otherwise.
  LinkEncryption(const LinkProductData& data, Scrambler& scrambler, CommandExchange& exchange,
                 platform::RandomSource& random);

  // Sends one encrypted entry message; false (nothing sent) when the text is
  // longer than kMaxSealedText.
  bool SendSealed(std::string_view text);
  // Receives one encrypted entry message within kSealedAnswerMs; empty on
  // time-out, Stop, or when no message with a correct CRC arrived.
  std::string ReceiveSealed();

  // Agrees a new scrambler state with a boot loader that repeats its
  // readiness prompt. timeoutMs bounds the wait for eight prompts (0: no
  // time-out). false when StopFlag ended the agreement.
  bool AgreeKey(std::uint8_t readyPrompt, std::uint32_t timeoutMs);
  // The device-109 form: after a single prompt and a short pause the fixed
  // message goes out with scrambling off.
  bool AgreeKeyFixed(std::uint8_t readyPrompt, std::uint32_t timeoutMs);

 private:
  // Waits until `count` prompts arrived in a row; false on StopFlag.
  bool WaitForPrompts(std::uint8_t prompt, int count, std::uint32_t timeoutMs);
  // Input discarded for a random 50 to 99 ms.
  void RandomPause();
  std::uint8_t RandomByte() { return static_cast<std::uint8_t>(random_.Next(256)); }

  components::Aes128 cipher_;
  std::uint32_t agreementState_;
  std::vector<std::uint8_t> code109Message_;
  Scrambler& scrambler_;
  CommandExchange& exchange_;
  platform::RandomSource& random_;
};

}  // namespace isp::link
