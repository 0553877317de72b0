/*
 * Restores a device's defaults in two phases: a request is repeated at changing line speeds until
 * the device answers, then a reset command goes out at the speed that worked. Run decides from the
 * run mode and the typed word whether to start, and shows the result. Both phases gather answers
 * through Collect, whose predicate can end the wait early.
 */
#include "update/default_settings.hpp"

#include "isp/entry_table.hpp"

namespace isp::update {

namespace {

constexpr const char* kDevices = "12, 25, 27, 29, 30, 33, 36, 37, 40, 42, 61";
constexpr const char* kMinimumMinor = "09";
// The line speeds the restore cycles through: 19200, 9600, 4800 bit/s.
constexpr std::uint16_t kDivisors[] = {6, 12, 24};
constexpr std::uint16_t kDrainMs = 100;
constexpr std::uint32_t kPauseMs = 250;
constexpr std::size_t kLetters = 4;

const ByteStr kRequest{'$', '0', '2', '9', 'D', '\r', '\n'};
const ByteStr kReset{'$', '0', 'F', 'F', 'F', '0', '0', '9', 'D', '\r', '\n'};
constexpr std::string_view kRequestAnswer = "$8295\r\n";
constexpr std::string_view kResetPrefix = "$8F";

bool Never(const std::string&) {
  return false;
}
bool ResetAnswered(const std::string& t) {
  return t.size() >= kResetPrefix.size() + 2 &&
         t.compare(0, kResetPrefix.size(), kResetPrefix) == 0 &&
         t.compare(t.size() - 2, 2, "\r\n") == 0;
}

}  // namespace

DefaultSettings::DefaultSettings(ServiceLinks links, platform::RandomSource& random,
                                 app::RunState& state)
    : ex_(links.ex),
      rs_(links.rs),
      status_(links.status),
      ui_(links.ui),
      random_(random),
      state_(state) {}

bool DefaultSettings::Applies(std::uint16_t deviceCode, const std::string& fileId) {
  if (!isp_proto::CodeListHas(kDevices, deviceCode)) return false;
  // The length test comes first because substr throws when its start lies past the end. As text,
  // "10" passes and "08" does not.
  return fileId.size() >= 6 && fileId.substr(4, 2) >= kMinimumMinor;
}

std::string DefaultSettings::ConfirmationText() {
  std::string text;
  for (;;) {
    text.clear();
    for (std::size_t i = 0; i < kLetters; ++i)
      text.push_back(static_cast<char>('a' + random_.Next(26)));
    bool distinct = true;
    for (std::size_t i = 0; i < kLetters; ++i)
      for (std::size_t j = i + 1; j < kLetters; ++j) distinct = distinct && text[i] != text[j];
    if (distinct) return text;
  }
}

// The word is drawn once and kept through repeated prompts; a wrong entry asks again, and only
// cancelling gives false.
bool DefaultSettings::Confirmed() {
  const std::string word = ConfirmationText();
  const platform::InputRequest request{kCaption, std::string(kPrompt) + word + ".", ""};
  for (;;) {
    const std::optional<std::string> entry = ui_.ShowInput(request);
    if (!entry) return false;
    if (*entry == word) return true;
  }
}

bool DefaultSettings::Run() {
  // The automatic mode restores unasked; other unattended runs do not ask
  // and so do not restore.
  if (!state_.AutoDefaults && (state_.Unattended || !Confirmed())) return false;
  status_.AddStepLine(kLine);
  if (Restore())
    status_.VTstatus("ok", 4, components::attr::kPlain);
  else
    status_.VTstatus("ERROR", 4, components::attr::kError);
  ex_.WaitMs(kPauseMs, false);
  // Cleared after a failed restore too, so the automatic mode covers one attempt.
  state_.AutoDefaults = false;
  return true;
}

std::string DefaultSettings::Collect(std::uint32_t ms, bool (*done)(const std::string&)) {
  std::string text;
  ex_.AwaitAnswer(ms, [&](std::uint8_t b) {
    // Noise or a cut-off answer ahead of the real one is dropped: "x$8$8295" becomes "$8295".
    if (b == '$') text.clear();
    if (text.size() < ByteStr::kCapacity) text.push_back(static_cast<char>(b));
    return done(text);
  });
  return text;
}

bool DefaultSettings::Restore() {
  bool answered = false;
  // Try t uses divisor t % 3, so 42 tries give each speed up to 14 turns; a failed RSinit uses up
  // its turn.
  for (int t = 0; t < kTries && !answered && !ex_.StopFlag(); ++t) {
    status_.VTprogress(t, kTries - 1, 1);
    if (!rs_.RSinit(kDivisors[static_cast<std::size_t>(t) % std::size(kDivisors)], 'N')) continue;
    ex_.DiscardInput(kDrainMs);
    ex_.SendFrame(kRequest, 0);
    // Never lets the wait run its full time, so extra bytes after the expected answer also make
    // the comparison fail.
    answered = Collect(kAnswerMs, Never) == kRequestAnswer;
  }
  bool restored = false;
  for (int t = 0; answered && t < kResetTries && !restored && !ex_.StopFlag(); ++t) {
    ex_.SendFrame(kReset, 0);
    // The text is tested again because Collect also returns an incomplete answer when the time
    // runs out.
    restored = ResetAnswered(Collect(kResetAnswerMs, ResetAnswered));
  }
  rs_.RSdone();
  return restored;
}

}  // namespace isp::update
