// The services after an update, end to end against the simulated device's
// running firmware: the serial number read from its record, written with
// the response to its challenge and read again, and the default settings
// restored after the typed confirmation or in the automatic mode.
#include <gtest/gtest.h>

#include "family_bench.hpp"

namespace isp::simproof {
namespace {

std::string ExePath() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "/simproof_" + info->name() + ".bin";
}

// A serial-number device whose firmware runs its service port at 4800 bit/s.
FamilySetup SerialDevice(std::uint32_t number, std::optional<std::uint32_t> complement,
                         std::vector<std::string> params) {
  FamilySetup s{devsim::DeviceProfile{.deviceCode = 118, .rawKind = 0x8004}, PlainImage(0x8004),
                std::move(params)};
  s.profile.serviceSpeed = 4800;
  s.profile.serialNumber = number;
  s.profile.serialComplement = complement;
  return s;
}

// The device is entered by the user switching it on: its boot loader
// starts a second into the run.
void PowerOnLater(FamilyBench& b) {
  b.model.UserStartsBootLoader(b.backend.NowUs() + 1'000'000, false);
}

// The result word of the last line that starts with `text`.
std::string ResultOf(const FamilyBench& b, const std::string& text) {
  std::string found;
  for (const std::string& l : b.Lines())
    if (l.rfind(text, 0) == 0) found = l;
  const std::size_t gap = found.find("  ", text.size());
  if (gap == std::string::npos) return "";
  const std::size_t start = found.find_first_not_of(' ', gap);
  return start == std::string::npos ? "" : found.substr(start);
}

TEST(SimServicesTest, TheSerialNumberIsReadAndShown) {
  FamilyBench b(ExePath(), SerialDevice(123456, std::nullopt, {bench::kPort, "AUTO"}));
  PowerOnLater(b);

  EXPECT_EQ(b.Run(), app::exit_code::kUpdated) << b.Transcript();

  EXPECT_EQ(ResultOf(b, "Reading serial number"), "SN = 123456") << b.Transcript();
  EXPECT_FALSE(b.HasLine("Writing serial number"));
  // Two identical records in a row were needed.
  EXPECT_GE(b.model.SerialReads(), 2u);
  EXPECT_EQ(b.model.SerialWrites(), 0u);
  EXPECT_TRUE(b.HasLine(update::UpdateSequence::kSuccess));
}

TEST(SimServicesTest, SetSnWritesTheNumberWithTheChallengeResponseAndReadsItAgain) {
  FamilyBench b(ExePath(),
                SerialDevice(123456, std::nullopt, {bench::kPort, "AUTO", "SetSN=1048575"}));
  PowerOnLater(b);

  EXPECT_EQ(b.Run(), app::exit_code::kUpdated) << b.Transcript();

  // The device took the write: the response matched its latest challenge.
  EXPECT_EQ(b.model.SerialWrites(), 1u);
  EXPECT_EQ(b.model.SerialRefused(), 0u);
  EXPECT_EQ(b.model.SerialNumber(), 1048575u);
  EXPECT_EQ(ResultOf(b, "Writing serial number"), "ok") << b.Transcript();
  EXPECT_EQ(ResultOf(b, "Reading serial number"), "SN = 1048575") << b.Transcript();
  EXPECT_TRUE(b.ui->inputs().empty());
}

TEST(SimServicesTest, AnInvalidRecordAsksForANumber) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> complement;  // what the record reports
    std::vector<std::string> params;
    const char* prompt;
  };
  const Case cases[] = {
      {"invalid", 0x000000, {bench::kPort, "AUTO"}, update::SerialNumber::kPromptInvalid},
      {"SetSN", std::nullopt, {bench::kPort, "AUTO", "SetSN"}, update::SerialNumber::kPrompt},
  };
  for (const Case& c : cases) {
    FamilyBench b(ExePath(), SerialDevice(5000, c.complement, c.params));
    PowerOnLater(b);
    // A wrong entry is asked again; then the number.
    b.beforeRun = [](TypingUi& ui) {
      ui.QueueInput("0");
      ui.QueueInput("77");
    };

    EXPECT_EQ(b.Run(), app::exit_code::kUpdated) << c.name << b.Transcript();

    ASSERT_EQ(b.ui->inputs().size(), 2u) << c.name;
    EXPECT_EQ(b.ui->inputs()[0].caption, "Serial number");
    EXPECT_EQ(b.ui->inputs()[0].prompt, c.prompt) << c.name;
    EXPECT_EQ(b.model.SerialNumber(), 77u) << c.name;
    EXPECT_EQ(ResultOf(b, "Reading serial number"), "SN = 77") << c.name << b.Transcript();
  }
}

TEST(SimServicesTest, ARecordThatStaysInvalidShowsQuestionMarks) {
  // Without a number asked (Cancel), the run ends at the box; with the
  // record shown and no write, "???" is the number.
  FamilyBench b(ExePath(), SerialDevice(5000, 0x000000, {bench::kPort, "AUTO"}));
  PowerOnLater(b);
  b.beforeRun = [](TypingUi& ui) { ui.QueueInput(std::nullopt); };

  const std::int32_t code = b.Run();

  EXPECT_EQ(b.model.SerialWrites(), 0u);
  EXPECT_FALSE(b.HasLine("SN = "));
  EXPECT_NE(code & 0xFF, app::exit_code::kAlreadyEqual);
  EXPECT_EQ(b.ui->inputs().size(), 1u);
}

// A default-settings device (code 40) whose firmware serves at 9600 bit/s.
FamilySetup DefaultsDevice(std::vector<std::string> params) {
  FamilySetup s{devsim::DeviceProfile{.deviceCode = 40, .rawKind = 0x8004}, PlainImage(0x8004),
                std::move(params)};
  s.profile.serviceSpeed = 9600;
  s.profile.answersDefaults = true;
  return s;
}

TEST(SimServicesTest, AutoDefaultsRestoresWithoutAQuestion) {
  FamilyBench b(ExePath(), DefaultsDevice({bench::kPort, "AUTODEFAULT"}));

  EXPECT_EQ(b.Run(), app::exit_code::kUpdated) << b.Transcript();

  EXPECT_EQ(b.model.DefaultsRestored(), 1u);
  EXPECT_EQ(ResultOf(b, "Restoring default settings"), "ok") << b.Transcript();
  EXPECT_TRUE(b.ui->inputs().empty());
  EXPECT_FALSE(b.app->state().AutoDefaults);
}

TEST(SimServicesTest, APlainAutomaticRunDoesNotRestore) {
  FamilyBench b(ExePath(), DefaultsDevice({bench::kPort, "AUTO"}));

  EXPECT_EQ(b.Run(), app::exit_code::kUpdated) << b.Transcript();

  EXPECT_EQ(b.model.DefaultsRestored(), 0u);
  EXPECT_FALSE(b.HasLine("Restoring default settings"));
}

TEST(SimServicesTest, AnInteractiveRestoreNeedsTheTypedLetters) {
  FamilyBench b(ExePath(), DefaultsDevice({bench::kPort}));
  int asked = 0;
  b.beforeRun = [&](TypingUi& ui) {
    // "Yes" to the question before writing.
    ui.QueueAnswer(platform::BoxAnswer::Yes);
    ui.onInput = [&](const platform::InputRequest& r) -> std::optional<std::optional<std::string>> {
      if (r.caption != "Restoring default settings") return std::nullopt;
      ++asked;
      if (asked == 1) return std::optional<std::string>("abcd?");  // mistyped: asked again
      // The letters stand between the prompt and the final ".".
      const std::string prompt = update::DefaultSettings::kPrompt;
      return std::optional<std::string>(r.prompt.substr(prompt.size(), 4));
    };
  };

  const std::int32_t code = b.Run();

  EXPECT_EQ(code, app::exit_code::kUpdated) << b.Transcript();
  EXPECT_EQ(asked, 2);
  ASSERT_FALSE(b.ui->messages().empty());
  EXPECT_EQ(b.ui->messages()[0].text, "Continue ?");
  EXPECT_EQ(b.model.DefaultsRestored(), 1u);
  EXPECT_EQ(ResultOf(b, "Restoring default settings"), "ok") << b.Transcript();
}

}  // namespace
}  // namespace isp::simproof
