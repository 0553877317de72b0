/*
 * Brings the device's region bytes to those named by a parameter, in a loop of compare, write and
 * read back. RegionParameter checks and normalises the parameter, so later code can rely on 16
 * valid digits. Each write carries a response computed from Challenge, then replaces Challenge
 * with the device's new one. The loop trusts only what ReadAgain reports, not the sending of the
 * write.
 */
#include "update/region_write.hpp"

#include <utility>

#include "common/text.hpp"
#include "update/update_sequence.hpp"

namespace isp::update {

namespace {

constexpr std::size_t kDigits = 16;
constexpr std::string_view kPrefix = "REG=";
constexpr const char* kHexDigits = "0123456789ABCDEF";
// What the region table leaves without a text: eight erased option bytes.
constexpr const char* kErasedRegion = "FFFFFFFFFFFFFFFF";

struct ShortForm {
  std::string_view param;
  const char* digits;
};
constexpr ShortForm kShortForms[] = {
    {"REG=W=", "0100000000000000"},
    {"REG=B=", "FEFF030000000000"},
    {"REG=G=", "0000FCFF07000000"},
    {"REG=Y=", "00000000F8FF7F00"},
};

// Expects an upper-case hexadecimal digit; RegionParameter has already refused other characters.
// 'A' is found at index 10.
std::uint8_t HexValue(char c) {
  const std::string_view hex(kHexDigits);
  return static_cast<std::uint8_t>(hex.find(c));
}

// The option digits of the region the device holds now: the region text
// starts with them; an empty text stands for erased bytes.
std::string CurrentDigits(const std::string& text) {
  return text.empty() ? std::string(kErasedRegion) : text.substr(0, kDigits);
}

}  // namespace

std::optional<std::string> RegionParameter(std::string_view param) {
  // Short forms are matched first because their six characters would fail the length test below.
  for (const ShortForm& s : kShortForms)
    if (param == s.param) return std::string(s.digits);
  if (param.size() != kPrefix.size() + kDigits + 1) return std::nullopt;
  if (param.substr(0, kPrefix.size()) != kPrefix || param.back() != '=') return std::nullopt;
  const std::string_view digits = param.substr(kPrefix.size(), kDigits);
  if (digits.find_first_not_of(kHexDigits) != std::string_view::npos) return std::nullopt;
  return std::string(digits);
}

std::optional<std::string> FindRegionParameter(const std::vector<std::string>& params) {
  // Invalid parameters are passed over, so other command-line options may stand before the region.
  for (const std::string& p : params)
    if (auto digits = RegionParameter(p)) return digits;
  return std::nullopt;
}

RegionWriter::RegionWriter(link::Exchange& ex, isp_proto::BootLoader& boot,
                           components::TVTStatus& status, ResponseFunction response,
                           std::vector<std::string> params)
    : ex_(ex), boot_(boot), status_(status), response_(response), params_(std::move(params)) {}

bool RegionWriter::ReadAgain(std::string& text, std::uint32_t& letter) {
  std::string digits;
  boot_.onOptionRegion = [&digits](const std::string& hex) { digits = hex; };
  const bool read = boot_.ReadOptionRegion();
  // The callback refers to the local digits, so it must be removed before returning, on a failed
  // read too.
  boot_.onOptionRegion = nullptr;
  if (!read) return false;
  const RegionRead region = MatchRegion(digits);
  text = region.text;
  letter = region.letter;
  return true;
}

bool RegionWriter::Write(std::string& text, std::uint32_t& letter) {
  // The guarded write's challenges and responses stay out of the trace.
  Trace::SecretScope secret(ex_.trace());
  writes_ = 0;
  const std::optional<std::string> wanted = FindRegionParameter(params_);
  // Without a region parameter nothing is sent and the update goes on.
  if (!wanted) return true;
  int attempts = 0;
  while (CurrentDigits(text) != *wanted) {
    ++attempts;
    // The fifth pass sends no write: four have gone out and the region still differs.
    if (attempts > kMaxWrites) {
      status_.VTstatus(kErrorText, 0, components::attr::kError);
      boot_.SendAcked(ByteStr{kRestartCommand}, false, 0);
      ex_.SetCountdown(0);
      ex_.SetStopFlag(true);
      return false;
    }
    // 0xDD, the wanted region answer ("REG", eight bytes, 0xAA) and the
    // response to the last challenge, high byte first.
    ByteStr message{kWriteCommand, 'R', 'E', 'G'};
    // Two digits make one byte: "FE" becomes 0xF << 4 | 0xE = 0xFE, so 16 digits give eight bytes.
    for (std::size_t i = 0; i < kDigits; i += 2)
      message.push_back(
          static_cast<std::uint8_t>(HexValue((*wanted)[i]) << 4 | HexValue((*wanted)[i + 1])));
    message.push_back(0xAA);
    const std::uint32_t r = response_(Challenge);
    // A response of 0x12345678 is appended as 12 34 56 78.
    for (int shift = 24; shift >= 0; shift -= 8)
      message.push_back(static_cast<std::uint8_t>(r >> shift));
    ex_.SendCommand(message, 0);
    ++writes_;
    int got = 0;
    ex_.AwaitAnswer(kChallengeWaitMs, [&](std::uint8_t b) {
      // Four shifts of eight bits push the previous 32-bit challenge out completely, with the
      // first byte received ending up highest.
      Challenge = (Challenge << 8) | b;
      return ++got >= 4;
    });
    if (ex_.StopFlag()) return false;
    // Refreshes text, which the loop condition compares next; on failure text and letter keep
    // their former values.
    if (!ReadAgain(text, letter)) return false;
  }
  return true;
}

}  // namespace isp::update
