#include <algorithm>
#include <optional>
#include <utility>

#include "../bootloader/boot_fixture.hpp"
#include "../firmware/fixtures.hpp"
#include "entry_fixture.hpp"

namespace isp::isp_proto::test {
namespace {

// A module that takes the speed command at 57600 (divisor 2) from 38400:
// it switches at once, but its "+" is lost on the old speed.
class LineSpeedTest : public EntryFixture {
 protected:
  void SetUp() override {
    SetDevice(2);
    ASSERT_TRUE(rs.RSinit(3, 'N'));
    boot.ModuleVersion = "110";
    port->onWrite = [this](std::span<const std::uint8_t> bytes) {
      heard.insert(heard.end(), bytes.begin(), bytes.end());
      const Bytes cmd{0x3A, 0xF3, 0xFF};
      if (std::search(heard.begin(), heard.end(), cmd.begin(), cmd.end()) == heard.end()) return;
      heard.clear();
      ++speedCommands;
      if (port->settings.baud == 38400 && moduleBaud == 38400) {
        moduleBaud = 57600;  // switched; the "+" goes out at the new speed and is lost
      } else if (port->settings.baud == moduleBaud) {
        port->Feed(Bytes{'+'});
      }
    };
  }
  std::uint32_t moduleBaud = 38400;
  int speedCommands = 0;
};

TEST_F(LineSpeedTest, ModuleWhosePlusWasLostIsReachedOnThirdTryAtNewSpeed) {
  ASSERT_TRUE(speed.IncreaseLineSpeed());
  EXPECT_EQ(speedCommands, 3);
  EXPECT_TRUE(HasLine("Increase RS speed"));
  EXPECT_EQ(status.StatusWord(), "ok");
  EXPECT_EQ(port->settings.baud, 57600u);
  EXPECT_EQ(speed.LineSpeedValue, 0xFFF3);
}

// The first byte after the speed command decides: "+" ends the try, any
// other byte (or none within 1200 ms) leaves the module 750 ms more before
// the next try.
TEST_F(LineSpeedTest, AnswerOtherThanPlusWaits750MsMore) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> reply;  // 100 ms after every speed command
    std::uint64_t gapMs;                // from one try to the next
  };
  const Case cases[] = {
      {"another byte", std::uint8_t{'x'}, 100 + 750},
      {"silence", std::nullopt, 1200 + 750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ex.ClearStop();
    std::vector<std::uint64_t> sentAt;
    port->onWrite = [&](std::span<const std::uint8_t> bytes) {
      heard.insert(heard.end(), bytes.begin(), bytes.end());
      const Bytes cmd{0x3A, 0xF3, 0xFF};
      if (std::search(heard.begin(), heard.end(), cmd.begin(), cmd.end()) == heard.end()) return;
      heard.clear();
      sentAt.push_back(clock.NowMs());
      if (c.reply) pending.push_back({clock.NowMs() + 100, Bytes{*c.reply}, 0});
    };
    EXPECT_FALSE(speed.IncreaseLineSpeed());
    ASSERT_GE(sentAt.size(), 2u);
    EXPECT_GE(sentAt[1] - sentAt[0], c.gapMs);
    EXPECT_LT(sentAt[1] - sentAt[0], c.gapMs + 50);
  }
}

// No entry leaves these modules at the increased speed; once "Increase RS
// speed" has set it, the next part of the same update finds it held and
// asks nothing.
TEST_F(LineSpeedTest, SecondPartFindsTheIncreasedSpeedHeld) {
  ASSERT_TRUE(speed.IncreaseLineSpeed());
  const std::size_t written = port->Written().size();
  status.VTclear();
  ASSERT_TRUE(speed.IncreaseLineSpeed());
  EXPECT_FALSE(HasLine("Increase RS speed"));
  EXPECT_EQ(port->Written().size(), written);
  EXPECT_EQ(port->settings.baud, 57600u);
}

TEST_F(LineSpeedTest, NoIncreaseWhenValueAlreadyHeld) {
  speed.LineSpeedValue = 0xFFF3;
  ASSERT_TRUE(speed.IncreaseLineSpeed());
  EXPECT_FALSE(HasLine("Increase RS speed"));
  EXPECT_TRUE(port->Written().empty());
}

TEST_F(LineSpeedTest, SilentModuleFailsAfterFourTries) {
  moduleBaud = 0;
  EXPECT_FALSE(speed.IncreaseLineSpeed());
  EXPECT_EQ(speedCommands, 4);
  EXPECT_TRUE(ex.StopFlag());
}

TEST_F(LineSpeedTest, OldModuleKeepsItsSpeed) {
  boot.ModuleVersion = "105";
  ASSERT_TRUE(speed.IncreaseLineSpeed());
  EXPECT_FALSE(HasLine("Increase RS speed"));
}

TEST_F(EntryFixture, SlowModeMakesNoSpeedChange) {
  for (std::uint16_t code : {21, 2}) {
    SetDevice(code);
    ASSERT_TRUE(rs.RSinit(1, 'N'));
    boot.ModuleVersion = "120";
    speed.SlowMode = true;
    EXPECT_TRUE(speed.SetupLineSpeed());
    EXPECT_TRUE(speed.IncreaseLineSpeed());
  }
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(port->Written().empty());
}

// An ISP module behind the escaped, scrambled frames of a set-up session:
// it takes the session command, answers the identification query "Y" with
// `ident`, acknowledges the line-speed command at its old speed and then
// listens at the new one, and acknowledges the restart command.
class ModuleTest : public EntryFixture {
 protected:
  void SetUp() override {
    SetDevice(21);
    ASSERT_TRUE(rs.RSinit(24, 'N'));
    reader.onPayload = [this](const Bytes& payload) { Receive(payload); };
    port->onWrite = [this](std::span<const std::uint8_t> bytes) {
      if (port->settings.baud != moduleBaud) return;  // noise at another speed
      for (std::uint8_t b : bytes) reader.Feed(b);
    };
    ASSERT_TRUE(boot.SessionSetup());
    ASSERT_TRUE(reader.scrambler().ScrambleOn());
  }

  void Receive(const Bytes& payload) {
    commands.push_back(payload);
    if (payload.size() == 5 && payload[0] == 0xC4) {
      std::uint32_t s = 0;
      for (int i = 3; i >= 0; --i) s = (s << 8) | payload[static_cast<std::size_t>(1 + i)];
      reader.scrambler().SetScrambleState(s);
      reader.scrambler().SetScrambleOn(true);
      port->Feed(Bytes{'+'});
    } else if (payload == Bytes{'Y'}) {
      if (!ident.empty()) port->Feed(ident);
    } else if (payload == Bytes{0x3A, 0x00, 0x4E}) {
      if (!answerSpeed) return;
      port->Feed(Bytes{'+'});
      moduleBaud = 6400;
    } else if (payload == Bytes{0xF4}) {
      port->Feed(Bytes{'+'});
    }
  }

  bool Sent(const Bytes& command) const {
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  }

  FrameReader reader{bootCodes.scrambleAddend};
  std::vector<Bytes> commands;
  std::uint32_t moduleBaud = 4800;
  bool answerSpeed = true;
  Bytes ident;
};

using SetupLineSpeedTest = ModuleTest;

TEST_F(SetupLineSpeedTest, SwitchesAfterPlus) {
  ASSERT_TRUE(speed.SetupLineSpeed());
  EXPECT_TRUE(HasLine("Setting up RS 6400 bps"));
  EXPECT_EQ(status.StatusWord(), "ok");
  EXPECT_EQ(port->settings.baud, 6400u);
  EXPECT_EQ(port->settings.parity, platform::SerialParity::None);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1], (Bytes{0x3A, 0x00, 0x4E}));
  EXPECT_EQ(reader.badFrames, 0);
}

TEST_F(SetupLineSpeedTest, ModuleThatNeverAcknowledgesEndsTheAttempt) {
  answerSpeed = false;
  ui.QueueAnswer(platform::BoxAnswer::No);  // to the retry question
  EXPECT_FALSE(speed.SetupLineSpeed());
  EXPECT_TRUE(ex.StopFlag());
  // The speed stays where the module still listens.
  EXPECT_EQ(port->settings.baud, 4800u);
  EXPECT_NE(status.StatusWord(), "ok");
}

TEST_F(ModuleTest, VersionLineShowsTheModuleVersionAndRegion) {
  ident = IdentL("1.08", 21, 0x33);
  speed.regionSteps = [](std::string& region) {
    region = "EU";
    return true;
  };
  ASSERT_TRUE(speed.ShowModuleVersion());
  EXPECT_TRUE(HasLine("ISP module version"));
  EXPECT_EQ(status.StatusWord(), "1.08 / EU");
  EXPECT_EQ(boot.ModuleVersion, "108");
  EXPECT_EQ(boot.BootDeviceCode, 21);
  EXPECT_EQ(speed.VariantByte, 0x33);
  EXPECT_FALSE(Sent(Bytes{0xF4}));
}

// A module that answers with a version but no model, or whose region read
// fails, is restarted and the line ends the update in the error colour.
struct RejectCase {
  const char* name;
  std::uint16_t device;
  std::string version;
  std::uint16_t bootCode;
  bool regionOk;
  std::string word;
};

TEST_F(ModuleTest, RejectedModuleIsRestartedAndNamed) {
  const RejectCase cases[] = {
      {"no model", 21, "5.02", 0, true, "5.02 incorrect"},
      {"failed region read", 21, "1.08", 21, false, "1.08 incorrect"},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetDevice(c.device);
    commands.clear();
    ex.ClearStop();
    ident = IdentL(c.version, c.bootCode, 0x00);
    speed.regionSteps = [&c](std::string&) { return c.regionOk; };
    EXPECT_FALSE(speed.ShowModuleVersion());
    EXPECT_TRUE(ex.StopFlag());
    EXPECT_TRUE(Sent(Bytes{0xF4})) << "restart command";
    EXPECT_EQ(status.StatusWord(), c.word);
  }
}

TEST_F(ModuleTest, DevicesBehindAPanelBusReselectTheirFirmware) {
  const std::pair<std::uint16_t, bool> cases[] = {
      {21, false}, {200, true}, {159, true}, {190, true}, {296, true}};
  for (const auto& [bootCode, reselected] : cases) {
    SCOPED_TRACE(bootCode);
    ident = IdentL("1.08", bootCode, 0x00);
    std::optional<std::uint16_t> chosen;
    speed.reselectFirmware = [&chosen](std::uint16_t c) { chosen = c; };
    ex.ClearStop();
    EXPECT_TRUE(speed.ShowModuleVersion());
    EXPECT_EQ(chosen.has_value(), reselected);
    if (reselected) {
      EXPECT_EQ(chosen, bootCode);
    }
  }
}

// A two-processor device (boot code 241, no link scrambling): the second
// processor's module answers through the relay command of route 1, which
// carries the inner escaped frame after 0xE1.
TEST_F(ModuleTest, TwoProcessorDeviceShowsBothModuleVersions) {
  SetDevice(241);
  scrambler.SetScrambleOn(false);
  reader.scrambler().SetScrambleOn(false);
  ident = IdentL("1.08", 241, 0x00);
  FrameReader inner{bootCodes.scrambleAddend};
  int relayed = 0;
  inner.onPayload = [&](const Bytes& payload) {
    if (payload == Bytes{'Y'}) {
      ++relayed;
      port->Feed(IdentL("1.03", 242, 0x00));
    }
  };
  reader.onPayload = [&](const Bytes& payload) {
    if (!payload.empty() && payload[0] == 0xE1) {
      for (std::size_t i = 1; i < payload.size(); ++i) inner.Feed(payload[i]);
      return;
    }
    Receive(payload);
  };
  ASSERT_TRUE(speed.ShowModuleVersion());
  // The second processor waits until the limits of the update let it go on.
  EXPECT_EQ(relayed, 0);
  ASSERT_EQ(Lines().size(), 1u);
  ASSERT_TRUE(speed.ShowSecondModuleVersion());
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ISP module version 1/2"), std::string::npos);
  EXPECT_NE(lines[0].find("1.08"), std::string::npos);
  EXPECT_NE(lines[1].find("ISP module version 2/2"), std::string::npos);
  EXPECT_EQ(status.StatusWord(), "1.03");
  EXPECT_GE(relayed, 3) << "three identical answers from the second processor";
  EXPECT_EQ(boot.BootDeviceCode, 241);
}

TEST_F(ModuleTest, SilentModuleFailsTheVersionStep) {
  // An earlier identification's version does not stand for this one.
  boot.ModuleVersion = "120";
  EXPECT_FALSE(speed.ShowModuleVersion());
  EXPECT_EQ(boot.ModuleVersion, "000");
  EXPECT_NE(status.StatusWord().substr(0, 2), "ok");
}

// The tool carries the module image as the resource RXBOOT (raw kind
// 0x8004); an old module of device 40 is replaced by it.
class ModuleUpdateTest : public EntryFixture {
 protected:
  void SetUp() override {
    SetDevice(40);
    const std::vector<std::uint8_t> module = firmware::test::Payload(
        0x8000, firmware::test::Format3(40, "1.10", "2010-10-10", "MODULE"), 0x8000 - 64);
    moduleResource = firmware::BuildResource(module, firmware::test::Seeds());
    resources.Add("RXBOOT", moduleResource);
  }
  std::vector<std::uint8_t> moduleResource;
};

TEST_F(ModuleUpdateTest, OldModuleLoadsTheEmbeddedImage) {
  boot.ModuleVersion = "105";
  ASSERT_TRUE(speed.CheckModuleUpdate());
  EXPECT_TRUE(speed.ModuleUpdatePending);
  EXPECT_EQ(images.RawKind, 0x8004u);
  EXPECT_EQ(images.payload().size(), 0x8000u);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Firmware version in hardware"), std::string::npos);
  EXPECT_NE(lines[1].find("Firmware version in file"), std::string::npos);
  // The two version texts are padded to one width, so they start in one column.
  ASSERT_FALSE(images.VersionLabelText.empty());
  const std::size_t hardwareAt = lines[0].find("1.05");
  const std::size_t fileAt = lines[1].find(images.VersionLabelText);
  ASSERT_NE(hardwareAt, std::string::npos) << lines[0];
  ASSERT_NE(fileAt, std::string::npos) << lines[1];
  EXPECT_EQ(hardwareAt, fileAt) << lines[0] << "\n" << lines[1];
}

TEST_F(ModuleUpdateTest, CurrentModuleOrOtherDeviceKeepsTheChosenFirmware) {
  boot.ModuleVersion = "109";
  EXPECT_TRUE(speed.CheckModuleUpdate());
  SetDevice(41);
  boot.ModuleVersion = "100";
  EXPECT_TRUE(speed.CheckModuleUpdate());
  EXPECT_FALSE(speed.ModuleUpdatePending);
  EXPECT_TRUE(Lines().empty());
  EXPECT_FALSE(images.RawKind.has_value());
}

TEST_F(ModuleUpdateTest, MissingModuleImageFailsTheAttempt) {
  resources = platform::ResourceStore{};
  boot.ModuleVersion = "105";
  EXPECT_FALSE(speed.CheckModuleUpdate());
  EXPECT_FALSE(speed.ModuleUpdatePending);
  EXPECT_TRUE(ex.StopFlag());
}

TEST_F(ModuleTest, OneProcessorDeviceHasNoSecondModule) {
  ident = IdentL("1.08", 21, 0x00);
  ASSERT_TRUE(speed.ShowModuleVersion());
  commands.clear();
  EXPECT_TRUE(speed.ShowSecondModuleVersion());
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(Lines().size(), 1u);
}

// The speed increase of device 2 (to 57600 from 38400) on a scrambled
// session: the module switches at once, its "+" is lost, and the second
// try, sent at the old speed, never reaches it. The third try must still
// decode on the module's side.
class ScrambledSpeedTest : public ModuleTest {
 protected:
  void SetUp() override {
    SetDevice(2);
    moduleBaud = 38400;
    ASSERT_TRUE(rs.RSinit(3, 'N'));
    boot.ModuleVersion = "110";
    reader.onPayload = [this](const Bytes& payload) {
      if (payload == Bytes{0x3A, 0xF3, 0xFF}) {
        ++speedCommands;
        // At the old speed: switch, the "+" is lost; at the new: "+".
        if (moduleBaud == 38400)
          moduleBaud = 57600;
        else
          port->Feed(Bytes{'+'});
        return;
      }
      Receive(payload);
    };
    port->onWrite = [this](std::span<const std::uint8_t> bytes) {
      if (port->settings.baud != moduleBaud) return;  // noise at another speed
      for (std::uint8_t b : bytes) reader.Feed(b);
    };
    ASSERT_TRUE(boot.SessionSetup());
    ASSERT_TRUE(reader.scrambler().ScrambleOn());
    commands.clear();
  }
  int speedCommands = 0;
};

TEST_F(ScrambledSpeedTest, LostPlusIsRecoveredOnTheThirdTryAtTheNewSpeed) {
  ASSERT_TRUE(speed.IncreaseLineSpeed());
  EXPECT_EQ(speedCommands, 2) << "the first and the third try reached the module";
  EXPECT_EQ(reader.badFrames, 0) << "both sides' key states agree";
  EXPECT_EQ(status.StatusWord(), "ok");
  EXPECT_EQ(port->settings.baud, 57600u);
  EXPECT_EQ(speed.LineSpeedValue, 0xFFF3);
  EXPECT_TRUE(scrambler.ScrambleOn());
}

TEST(IncreaseTargets, ByDeviceCode) {
  EXPECT_EQ(IncreaseTarget(58)->value, 0xFFF6);
  EXPECT_EQ(IncreaseTarget(7)->divisor, 12);
  EXPECT_EQ(IncreaseTarget(42)->value, 0xDD0F);
  EXPECT_EQ(IncreaseTarget(240)->divisor, 1);
  EXPECT_FALSE(IncreaseTarget(5).has_value());
}

}  // namespace
}  // namespace isp::isp_proto::test
