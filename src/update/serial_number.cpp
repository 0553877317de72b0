/*
 * Reads a device's serial record over the serial line, shows its number, and writes a new one when
 * asked or when the record is invalid. SerialNumber::Run loops over rounds: Read yields a record,
 * the first round may go on to WriteNumber, and the next round reads back what the device then
 * holds. The answer to a write is computed from the challenge in the record just read, so a write
 * has to follow a reading. A failed reading, a cancelled box or an unconfirmed write ends Run with
 * false.
 */
#include "update/serial_number.hpp"

#include "common/text.hpp"

namespace isp::update {

namespace {

constexpr std::uint16_t kDivisor = 24;  // 4800 bit/s
constexpr std::uint16_t kDrainMs = 60;
// The part of two answers that must agree: "#+", the number and its complement.
constexpr std::size_t kAgreeing = 14;
constexpr std::string_view kAskWord = "SetSN";
constexpr std::string_view kWritePrefix = "SetSN=";
constexpr std::string_view kWriteConfirmed = "#+\r";
const ByteStr kReadRequest{0xFF, '#', '?', '\r'};

std::optional<std::uint32_t> HexField(std::string_view digits) {
  std::uint32_t v = 0;
  if (!ParseHexLong(digits, v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SerialRecord> SerialRecord::Parse(std::string_view text) {
  // The size is tested first, so the fixed indexes here and the offsets below stay inside the
  // text; an empty or short answer ends here.
  if (text.size() != kSize || text[0] != '#' || text[1] != '+' || text[kSize - 1] != '\r')
    return std::nullopt;
  const auto number = HexField(text.substr(2, 6));
  const auto complement = HexField(text.substr(8, 6));
  const auto challenge = HexField(text.substr(14, 8));
  if (!number || !complement || !challenge) return std::nullopt;
  return SerialRecord{*number, *complement, *challenge};
}

bool SerialRecord::Valid() const {
  // The mask drops the top byte that ~ sets in the 32-bit value: number 1 needs complement
  // 0xFFFFFE. Number 0 with 0xFFFFFF passes this test but fails the range.
  return complement == (~number & 0xFFFFFF) && number >= 1 && number <= kMaxSerialNumber;
}

std::optional<std::uint32_t> ParseSerialNumber(std::string_view text) {
  // Seven digits are enough for every valid number (leading zeros aside).
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  // "000" was stripped to "0", which the range below refuses. With seven digits v reaches
  // 9,999,999 at most, so it cannot overflow.
  if (text.empty() || text.size() > 7) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v < 1 || v > kMaxSerialNumber) return std::nullopt;
  return v;
}

SerialRequest ParseSerialParameter(const std::vector<std::string>& params) {
  SerialRequest r;
  if (params.empty()) return r;
  const std::string_view last = params.back();
  if (last == kAskWord) {
    r.ask = true;
  } else if (last.substr(0, kWritePrefix.size()) == kWritePrefix) {
    // A bad number, as in "SetSN=0", leaves write empty and ask false, the same as no request.
    r.write = ParseSerialNumber(last.substr(kWritePrefix.size()));
  }
  return r;
}

SerialNumber::SerialNumber(ServiceLinks links, ResponseFunction response,
                           std::vector<std::string> params)
    : ex_(links.ex),
      rs_(links.rs),
      status_(links.status),
      ui_(links.ui),
      response_(response),
      params_(std::move(params)) {}

std::optional<SerialRecord> SerialNumber::Read() {
  std::string previous;
  for (int t = 0; t < kReadTries && !ex_.StopFlag(); ++t) {
    // A port that does not open uses up a try but keeps the previous answer.
    if (!rs_.RSinit(kDivisor, 'N')) continue;
    ex_.DiscardInput(kDrainMs);
    ex_.SendFrame(kReadRequest, 0);
    ByteStr answer;
    ex_.ReadAnswer(SerialRecord::kSize, kReadMs, answer);
    const std::string text(answer.view());
    const std::optional<SerialRecord> record = SerialRecord::Parse(text);
    // At least two answers are needed. The challenge digits from position 14 on are not compared,
    // so they may differ; the returned record carries the later challenge.
    const bool agrees =
        !previous.empty() && previous.compare(0, kAgreeing, text, 0, kAgreeing) == 0;
    previous = text;
    if (record && agrees) return record;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> SerialNumber::Ask(const std::string& current) {
  const platform::InputRequest request{kCaption, current == kUnknown ? kPromptInvalid : kPrompt,
                                       current};
  for (;;) {
    const std::optional<std::string> entry = ui_.ShowInput(request);
    if (!entry) return std::nullopt;
    if (auto n = ParseSerialNumber(*entry)) return n;
  }
}

bool SerialNumber::WriteNumber(std::uint32_t number, std::uint32_t challenge) {
  status_.AddStepLine(kWriteLine);
  std::string text = "#!";
  text += HexStr(number, 6);
  text += HexStr(~number & 0xFFFFFF, 6);
  text += HexStr(response_(challenge), 8);
  text += '\r';
  ex_.SendFrame(ByteStr(text), 0);
  std::string got;
  const bool confirmed = ex_.AwaitAnswer(kWriteMs, [&](std::uint8_t b) {
    // A window of the last three characters, so bytes ahead of the confirmation do no harm: "x#+"
    // drops the x before the carriage return completes the match.
    if (got.size() >= kWriteConfirmed.size()) got.erase(0, 1);
    got.push_back(static_cast<char>(b));
    return got == kWriteConfirmed;
  });
  status_.VTstatus(confirmed ? "ok" : "?", 4, components::attr::kPlain);
  return confirmed;
}

bool SerialNumber::Run() {
  // The record's challenge and the guarded write's response stay out of the
  // trace.
  Trace::SecretScope secret(ex_.trace());
  const SerialRequest request = ParseSerialParameter(params_);
  for (bool first = true;; first = false) {
    status_.AddStepLine(kReadLine);
    const std::optional<SerialRecord> record = Read();
    if (!record) {
      status_.VTstatus("?", 4, components::attr::kPlain);
      return false;
    }
    status_.VTstatus("ok", 4, components::attr::kPlain);
    shown_ = record->Valid() ? NumStr(static_cast<std::int32_t>(record->number), 0) : kUnknown;

    std::optional<std::uint32_t> write;
    // Later rounds just show what was read, even when invalid, so one run writes once at most and
    // cannot loop. A number from the command line comes before the box.
    if (first) {
      write = request.write;
      if (!write && (request.ask || !record->Valid())) {
        write = Ask(shown_);
        if (!write) return false;
      }
    }
    if (!write) {
      const std::string word = "SN = " + shown_;
      status_.VTstatus(word, static_cast<int>(word.size()),
                       shown_ == kUnknown ? components::attr::kError : components::attr::kPlain);
      return true;
    }
    if (!WriteNumber(*write, record->challenge)) return false;
  }
}

}  // namespace isp::update
