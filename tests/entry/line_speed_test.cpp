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

TEST_F(EntryFixture, DISABLED_SetupLineSpeedSwitchesAfterPlus) {
  SetDevice(21);
  ASSERT_TRUE(rs.RSinit(24, 'N'));
  port->onWrite = [this](std::span<const std::uint8_t> bytes) {
    heard.insert(heard.end(), bytes.begin(), bytes.end());
    const Bytes cmd{0x3A, 0x00, 0x4E};
    if (std::search(heard.begin(), heard.end(), cmd.begin(), cmd.end()) != heard.end()) {
      heard.clear();
      port->Feed(Bytes{'+'});
    }
  };
  ASSERT_TRUE(speed.SetupLineSpeed());
  EXPECT_TRUE(HasLine("Setting up RS 6400 bps"));
  EXPECT_EQ(status.StatusWord(), "ok");
  EXPECT_EQ(port->settings.baud, 6400u);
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
