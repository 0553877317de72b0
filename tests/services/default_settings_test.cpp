/*
 * Checks the restore of default settings against a scripted device that answers text commands at
 * one line speed. Free tests cover which device codes and firmware versions the restore applies
 * to. The fixture tests queue answers for the input box and letters for the confirmation word,
 * call Run or Restore, and then compare the recorded commands, line speeds and status line. The
 * scripted values must be queued before the call, because they are consumed in order.
 */
#include "update/default_settings.hpp"

#include <gtest/gtest.h>

#include <set>

#include "services_fixture.hpp"

namespace isp::update::test {
namespace {

// Builds an identification string: the device code as one raw byte, a byte 0x03, then the version
// text. The code must fit in eight bits, so the caller narrows it.
std::string FileId(std::uint8_t code, const std::string& readable) {
  return std::string{static_cast<char>(code), '\x03'} + readable;
}

// Neither the code nor the version decides alone: "1.09" applies for code 12 but not for 28, and
// code 13 is refused even with "1.20".
TEST(DefaultSettingsAppliesTest, DeviceGroupAndVersionAfterThePoint) {
  struct Case {
    std::uint16_t code;
    std::string version;
    bool applies;
  };
  const Case cases[] = {
      {12, "1.09 2024-01-01", true},  {61, "2.10 2024-01-01", true},
      {25, "1.08 2024-01-01", false}, {42, "3.99 2024-01-01", true},
      {28, "1.09 2024-01-01", false},  // a serial-number device
      {13, "1.20 2024-01-01", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        DefaultSettings::Applies(c.code, FileId(static_cast<std::uint8_t>(c.code), c.version)),
        c.applies)
        << c.code << " " << c.version;
  // Two characters leave no version text behind the two-byte prefix; the result must be a plain
  // false.
  EXPECT_FALSE(DefaultSettings::Applies(12, "ab"));
}

// A device's running firmware that answers the restore at one line speed.
struct DefaultsDevice {
  std::uint32_t baud = 9600;
  std::string requestAnswer = "$8295\r\n";
  std::string resetAnswer = "$8F00\r\n";
  int resetSilentTimes = 0;

  // The speed is compared first, so a reset sent at another speed stays unanswered without using
  // up resetSilentTimes.
  std::optional<std::string> Answer(const std::string& cmd, std::uint32_t atBaud) {
    if (atBaud != baud) return std::nullopt;
    if (cmd == "$029D\r\n") return requestAnswer;
    if (cmd == "$0FFF009D\r\n") {
      if (resetSilentTimes > 0) {
        --resetSilentTimes;
        return std::nullopt;
      }
      return resetAnswer;
    }
    return std::nullopt;
  }
};

class DefaultSettingsTest : public ServicesFixture {
 protected:
  // The lambda reads the port's speed at each command, so it follows the speed changes made during
  // a restore. The four values are offsets from 'a': 16, 22, 4 and 17 give "qwer".
  DefaultSettingsTest() {
    ctx.deviceCode = 12;
    images.DeviceCode = 12;
    textDevice = [this](const std::string& cmd) { return device.Answer(cmd, port->settings.baud); };
    // The confirmation text the first draw gives.
    random.values = {'q' - 'a', 'w' - 'a', 'e' - 'a', 'r' - 'a'};
  }

  std::string Prompt() const { return std::string(DefaultSettings::kPrompt) + "qwer."; }
  std::vector<std::string> Lines() const { return isp_proto::test::BootFixture::Lines(); }

  DefaultsDevice device;
  ScriptedRandom random;
  DefaultSettings defaults{links, random, state};
};

// The first four values spell "abac" and the whole draw is dropped, so the next four give "defg".
// Skipping just the repeated letter would give "abcd" instead. The 300 further draws come from the
// fallback source with its fixed seed, so they repeat from run to run.
TEST_F(DefaultSettingsTest, ConfirmationLettersAreDistinct) {
  // A draw with a repeated letter is thrown away.
  random.values = {0, 1, 0, 2, 3, 4, 5, 6};
  EXPECT_EQ(defaults.ConfirmationText(), "defg");
  for (int i = 0; i < 300; ++i) {
    const std::string t = defaults.ConfirmationText();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(std::set<char>(t.begin(), t.end()).size(), 4u) << t;
    for (char c : t) EXPECT_TRUE(c >= 'a' && c <= 'z') << t;
  }
}

TEST_F(DefaultSettingsTest, TheRightWordRestoresAtTheSpeedTheDeviceAnswers) {
  ui.QueueInput("qwer");
  EXPECT_TRUE(defaults.Run());
  ASSERT_EQ(ui.inputs().size(), 1u);
  EXPECT_EQ(ui.inputs()[0].caption, "Restoring default settings");
  EXPECT_EQ(ui.inputs()[0].prompt, Prompt());
  // 19200 first, then 9600 where the device answers, then the reset there.
  EXPECT_EQ(textCommands, (std::vector<std::string>{"$029D\r\n", "$029D\r\n", "$0FFF009D\r\n"}));
  EXPECT_EQ(bauds, (std::vector<std::uint32_t>{19200, 9600, 9600}));
  const std::string line(status.Line(status.Cursor()));
  EXPECT_EQ(line.rfind("Restoring default settings", 0), 0u) << line;
  EXPECT_NE(line.find("ok"), std::string::npos) << line;
  EXPECT_FALSE(port->open);
}

// All three prompts show the same word, so a wrong answer doesn't draw a new one. "QWER" fails
// because case counts.
TEST_F(DefaultSettingsTest, AWrongWordAsksAgainAndCancelSkipsTheRestore) {
  ui.QueueInput("qwe");
  ui.QueueInput("QWER");
  ui.QueueInput("qwer");
  EXPECT_TRUE(defaults.Run());
  EXPECT_EQ(ui.inputs().size(), 3u);
  for (const auto& request : ui.inputs()) EXPECT_EQ(request.prompt, Prompt());
  EXPECT_EQ(CountText("$0FFF009D"), 1u);

  textCommands.clear();
  const int lines = status.Cursor();
  // The first run used up the scripted letters, so a new word, "abcd", is set up. After one wrong
  // answer, nullopt stands for Cancel, which must leave neither a command nor a new status line.
  random.values = {0, 1, 2, 3};
  ui.QueueInput("x");
  ui.QueueInput(std::nullopt);
  EXPECT_FALSE(defaults.Run());
  EXPECT_TRUE(textCommands.empty());
  EXPECT_EQ(status.Cursor(), lines);
}

// Run clears AutoDefaults itself, and that makes the second call return false although Unattended
// is still set.
TEST_F(DefaultSettingsTest, AutoDefaultsRestoresUnaskedOnce) {
  state.Unattended = true;
  state.AutoDefaults = true;
  EXPECT_TRUE(defaults.Run());
  EXPECT_TRUE(ui.inputs().empty());
  EXPECT_FALSE(state.AutoDefaults);
  EXPECT_EQ(CountText("$0FFF009D"), 1u);

  // The next update of the unattended run neither asks nor restores.
  textCommands.clear();
  EXPECT_FALSE(defaults.Run());
  EXPECT_TRUE(ui.inputs().empty());
  EXPECT_TRUE(textCommands.empty());
}

// Speed 0 matches none of the three, so each request goes unanswered: 14 rounds of three speeds
// make 42 tries. Run still returns true, so its result doesn't tell whether the restore succeeded;
// the error shows in the status line.
TEST_F(DefaultSettingsTest, ASilentDeviceGetsFortyTwoTriesAtThreeSpeeds) {
  constexpr std::uint32_t kBauds[] = {19200, 9600, 4800};
  device.baud = 0;
  state.AutoDefaults = true;
  const std::uint64_t start = clock.NowMs();
  EXPECT_TRUE(defaults.Run());
  ASSERT_EQ(textCommands.size(), 42u);
  EXPECT_EQ(CountText("$0FFF009D"), 0u);
  for (std::size_t i = 0; i < bauds.size(); ++i) EXPECT_EQ(bauds[i], kBauds[i % 3]) << i;
  // Each try listens for its whole answer time.
  EXPECT_GE(clock.NowMs() - start, 42u * 1200u);
  EXPECT_EQ(StatusAttribute(status.Cursor()), components::attr::kError);
  EXPECT_NE(std::string(status.Line(status.Cursor())).find("ERROR"), std::string::npos);
  EXPECT_FALSE(port->open);
  EXPECT_FALSE(state.AutoDefaults);
}

// The request answer holds a stray byte and a broken-off "$82" before the complete "$8295". The
// reset answer ends in 12 where the default one ends in 00, and is accepted too.
TEST_F(DefaultSettingsTest, AnswersAreCollectedFromTheirLastDollarSign) {
  device.baud = 19200;
  device.requestAnswer = "\x7f$82$8295\r\n";
  device.resetAnswer = "??$8F12\r\n";
  EXPECT_TRUE(defaults.Restore());
  EXPECT_EQ(textCommands.size(), 2u);
}

// With two silent resets the third is answered; with three, Restore gives up and returns false.
// Unlike Run, Restore reports whether the device confirmed.
TEST_F(DefaultSettingsTest, TheResetIsSentThreeTimesAtMost) {
  device.baud = 4800;
  device.resetSilentTimes = 2;
  EXPECT_TRUE(defaults.Restore());
  EXPECT_EQ(CountText("$0FFF009D"), 3u);

  textCommands.clear();
  device.resetSilentTimes = 3;
  EXPECT_FALSE(defaults.Restore());
  EXPECT_EQ(CountText("$0FFF009D"), 3u);

  // The silent counter has run down to 0 by now, so the extra "X" alone causes this failure, and
  // no reset may follow an unconfirmed request.
  textCommands.clear();
  device.requestAnswer = "$8295\r\nX";  // more than the answer: not confirmed
  EXPECT_FALSE(defaults.Restore());
  EXPECT_EQ(CountText("$0FFF009D"), 0u);
}

}  // namespace
}  // namespace isp::update::test
