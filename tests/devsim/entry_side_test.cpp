// The running-firmware side of the entry dialogues: the tool's own IspEntry,
// wired to the real command exchange over the in-process line on a virtual
// clock, brings a simulated device from its running firmware into its boot
// loader and sees the readiness text; a wrong phrase, rule, suffix or speed
// leaves the device in its running firmware.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "../support/link_stack.hpp"
#include "common/product_data.hpp"
#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "devsim/boot_loader.hpp"
#include "devsim/running_firmware.hpp"
#include "devsim/sim_serial.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "isp/entry.hpp"
#include "isp/entry_table.hpp"
#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/link_encryption.hpp"
#include "link/tvtrs_link.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#include "platform/scripted_ui.hpp"

namespace isp::devsim::test {
namespace {

using isp_proto::EntryCodes;
using isp_proto::EntryMethod;
using State = DeviceModel::State;

constexpr const char* kPort = "ttySIM0";
// Every run ends by this virtual time at the latest: the user presses Stop.
constexpr std::uint64_t kStopAtMs = 400'000;

DeviceProfile ProfileOf(std::uint16_t code, std::uint32_t entrySpeed = 0) {
  DeviceProfile p;
  p.deviceCode = code;
  p.entrySpeed = entrySpeed;
  return p;
}

// The tool's entry step and everything it stands on, with a device model
// at the other end of the line. `toolCodes` may differ from the device's
// (a tool with a wrong phrase).
// What the link is made from: the simulated line with the device on it.
struct EntrySideGround {
  explicit EntrySideGround(const DeviceProfile& profile) : device(profile, deviceCodes) {}

  ProductData pd = ProductData::Embedded();
  DeviceAccessCodes deviceCodes = DeviceAccessCodes::Load(pd);
  isp_proto::BootLoaderCodes bootCodes = isp_proto::BootLoaderCodes::Load(pd);
  link::LinkProductData linkData = link::LinkProductData::Load(pd);

  platform::VirtualClock clock;
  SimSerialBackend backend{clock};
  DeviceModel device;

  platform::ScriptedUiPort ui;
};

class EntrySide : public EntrySideGround, public testsupport::LinkStack {
 public:
  explicit EntrySide(const DeviceProfile& profile,
                     const std::function<void(EntryCodes&)>& toolCodes = {})
      : EntrySideGround(profile),
        testsupport::LinkStack(backend, clock, ui, bootCodes.scrambleAddend),
        entry(Links(), ToolCodes(toolCodes)) {
    backend.AddPort(kPort, device);
    rs.SetSelectedPort(kPort);
    ctx.deviceCode = profile.deviceCode;
    ctx.serialChosen = 1;
    images.DeviceCode = profile.deviceCode;
    ui.OnProcessMessages([this] {
      if (clock.NowMs() >= kStopAtMs && !ex.UserStopped()) ex.UserStop();
    });
    ex.PollStep();
  }

  std::string LastWord() const { return status.StatusWord(); }

  platform::SeededRandom random{7};
  link::LinkEncryption crypto{linkData, scrambler, ex, random};
  testsupport::NullFirmwareView view;
  platform::ResourceStore resources;
  firmware::FirmwareImages images{pd, ui, view, resources, firmware::FirmwareConfig{}};
  components::TVTStatus status;
  isp_proto::BootLoader boot{isp_proto::BootLinks{ex, scrambler, ctx, usb}, images, status, ui,
                             bootCodes};
  isp_proto::IspEntry entry;

 private:
  isp_proto::EntryLinks Links() {
    return isp_proto::EntryLinks{ex, rs, ctx, crypto, boot, images, status};
  }
  EntryCodes ToolCodes(const std::function<void(EntryCodes&)>& change) const {
    EntryCodes c = EntryCodes::Load(pd);
    if (change) change(c);
    return c;
  }
};

// ------------------------------------------------------------- reaching it

struct Reach {
  std::uint16_t code;
  EntryMethod method;
  std::uint32_t listenSpeed = 0;  // which of the family's speeds the firmware runs at
  std::uint32_t random = 0;       // the update's random value
  std::uint32_t bootBaud = 0;     // the boot loader's speed afterwards (0: not checked)
};

class EntrySideReachTest : public ::testing::TestWithParam<Reach> {};

TEST_P(EntrySideReachTest, TheToolsEntryBringsTheDeviceToItsBootLoader) {
  const Reach& c = GetParam();
  ASSERT_EQ(isp_proto::EntryRowFor(c.code).method, c.method) << c.code;
  EntrySide s(ProfileOf(c.code, c.listenSpeed));
  ASSERT_TRUE(s.device.Firmware().Dialogue().modelled);
  s.entry.EntryRandom = c.random;
  EXPECT_EQ(s.device.CurrentState(), State::Running);

  EXPECT_TRUE(s.entry.Run()) << c.code;
  EXPECT_FALSE(s.ex.StopFlag());
  EXPECT_EQ(s.device.CurrentState(), State::BootLoader);
  EXPECT_GE(s.device.ReadinessAnswers(), 1u);
  EXPECT_EQ(s.LastWord(), "ok");
  if (c.bootBaud != 0) {
    EXPECT_EQ(s.device.LineSettings().baud, c.bootBaud);
  }
  EXPECT_LT(s.clock.NowMs(), kStopAtMs);
}

INSTANTIATE_TEST_SUITE_P(Families, EntrySideReachTest,
                         ::testing::Values(
                             // Pass phrases and their variants.
                             Reach{5, EntryMethod::PassPhrase, 0, 0, 9600},
                             Reach{13, EntryMethod::PassPhrase, 0, 0, 19200},
                             Reach{17, EntryMethod::PassPhrase, 0, 0, 57600},
                             Reach{1, EntryMethod::TwoPhrases, 0, 0, 4800},
                             Reach{6, EntryMethod::RandomPhrase, 0, 0, 4800},
                             Reach{57, EntryMethod::RandomPhrase, 0, 1, 4800},
                             Reach{3, EntryMethod::SpeedSearch, 2400, 0, 28800},
                             Reach{7, EntryMethod::Challenge, 0, 0, 9600},
                             Reach{10, EntryMethod::FixedNoWake, 0, 0, 19200},
                             Reach{11, EntryMethod::ModemReset, 0, 0, 9600},
                             Reach{19, EntryMethod::ThreeTries, 0, 0, 4800},
                             Reach{34, EntryMethod::ViaSendCommand, 0, 0, 19200},
                             Reach{46, EntryMethod::ByteByByte, 0, 0, 9600},
                             Reach{63, EntryMethod::PassOrKey, 0, 0, 115200},
                             Reach{140, EntryMethod::AlternatingSpeeds, 115200, 0, 115200},
                             // No dialogue: the port is opened and the readiness request is all.
                             Reach{117, EntryMethod::OpenOnly, 0, 0, 115200},
                             Reach{180, EntryMethod::None, 0, 0, 115200},
                             // Multi-attempt entries, the second attempt where there is one.
                             Reach{21, EntryMethod::MultiAttempt, 0, 0, 4800},
                             Reach{35, EntryMethod::MultiAttempt, 0, 0, 115200},
                             Reach{102, EntryMethod::MultiAttempt, 0, 0, 115200},
                             Reach{49, EntryMethod::MultiAttempt, 19200, 0, 19200},
                             Reach{92, EntryMethod::MultiAttempt, 4800, 0, 4800},
                             // Module entries: the attempt at the module's speed.
                             Reach{12, EntryMethod::Module, 19200, 0, 19200},
                             Reach{40, EntryMethod::Module, 4800, 0, 4800},
                             Reach{29, EntryMethod::ModuleSpeedByte, 9600, 0, 19200},
                             // Fixed commands.
                             Reach{116, EntryMethod::FixedCommand, 0, 0, 115200},
                             Reach{240, EntryMethod::FixedCommand, 0, 0, 57600},
                             Reach{50, EntryMethod::FixedThenFf, 0, 0, 115200}),
                         [](const ::testing::TestParamInfo<Reach>& i) {
                           return "Code" + std::to_string(i.param.code);
                         });

TEST(EntrySideTest, AModuleEntryLeavesTheSpeedByteItSent) {
  // The module runs at 9600: attempt 1, the first at 9600, carries speed byte 3.
  EntrySide s(ProfileOf(29, 9600));
  ASSERT_TRUE(s.entry.Run());
  ASSERT_TRUE(s.device.Firmware().SpeedByte().has_value());
  EXPECT_EQ(*s.device.Firmware().SpeedByte(), 3);
  EXPECT_EQ(s.entry.LineSpeedValue, 0x3066);
}

TEST(EntrySideTest, TheServiceEntryWaitsForTheUsersServiceFunction) {
  EntrySide s(ProfileOf(2));
  s.device.UserStartsBootLoader(40'000'000, false);
  EXPECT_TRUE(s.entry.Run());
  EXPECT_EQ(s.device.CurrentState(), State::BootLoader);
  EXPECT_GE(s.clock.NowMs(), 40'000u);
  EXPECT_EQ(s.device.LineSettings().baud, 38400u);
  EXPECT_EQ(s.LastWord(), "ok");
}

TEST(EntrySideTest, TheServiceEntryGivesUpWhenTheUserDoesNothing) {
  EntrySide s(ProfileOf(4));
  EXPECT_FALSE(s.entry.Run());
  EXPECT_TRUE(s.ex.StopFlag());
  EXPECT_EQ(s.device.CurrentState(), State::Running);
  EXPECT_GE(s.clock.NowMs(), isp_proto::IspEntry::kServiceWaitMs);
  EXPECT_LT(s.clock.NowMs(), kStopAtMs);
}

TEST(EntrySideTest, WithRestartModeNothingIsSentUntilTheUserRestartsTheDevice) {
  EntrySide s(ProfileOf(66));
  s.entry.RestartMode = true;
  s.device.UserStartsBootLoader(7'000'000, true);
  EXPECT_TRUE(s.entry.Run());
  EXPECT_EQ(s.device.Firmware().StepsSeen(), 0u);
  EXPECT_GE(s.clock.NowMs(), 7000u);
  // The restart speed of the family, not its entry speed.
  EXPECT_EQ(s.device.LineSettings().baud, 9600u);
  EXPECT_EQ(s.device.CurrentState(), State::BootLoader);
}

TEST(EntrySideTest, TheRestartedBootLoaderSpeaksTheBootLoaderLink) {
  EntrySide s(ProfileOf(5));
  ASSERT_TRUE(s.entry.Run());
  // After the readiness text the prompts stop and the commands are the boot loader's.
  isp_proto::IdentAnswer answer;
  EXPECT_TRUE(s.boot.IspReadyQuery(answer, 0, 1, 1));
  EXPECT_FALSE(s.device.Commands().empty());
}

// ------------------------------------------------------- staying in firmware

struct Wrong {
  const char* name;
  std::uint16_t code;
  std::uint32_t listenSpeed;
  std::function<void(EntryCodes&)> toolCodes;
};

class EntrySideWrongTest : public ::testing::TestWithParam<Wrong> {};

TEST_P(EntrySideWrongTest, TheDeviceStaysInItsRunningFirmware) {
  const Wrong& c = GetParam();
  EntrySide s(ProfileOf(c.code, c.listenSpeed), c.toolCodes);
  EXPECT_FALSE(s.entry.Run());
  EXPECT_TRUE(s.ex.StopFlag());
  EXPECT_EQ(s.device.CurrentState(), State::Running);
  EXPECT_EQ(s.device.ReadinessAnswers(), 0u);
  EXPECT_LT(s.clock.NowMs(), kStopAtMs);
}

void FlipLast(ByteStr& b) {
  b[b.size() - 1] = static_cast<std::uint8_t>(b[b.size() - 1] ^ 0x01);
}

INSTANTIATE_TEST_SUITE_P(
    Mismatches, EntrySideWrongTest,
    ::testing::Values(
        Wrong{"PhraseOfAnotherFamily", 5, 0,
              [](EntryCodes& c) { c.phrases["p5"] = c.phrases["p9"]; }},
        Wrong{"PhraseOneBitOff", 13, 0, [](EntryCodes& c) { FlipLast(c.phrases["p13"]); }},
        Wrong{"SuffixBytesSwapped", 18, 0,
              [](EntryCodes& c) {
                ByteStr& s = c.suffixes["p18"];
                s = ByteStr{s[1], s[0]};
              }},
        Wrong{"ChallengeRuleOfAnotherFamily", 7, 0,
              [](EntryCodes& c) {
                c.code7Rule.xorKey = static_cast<std::uint8_t>(~c.code7Rule.xorKey);
              }},
        Wrong{"ModuleSuffixOfAnotherSpeed", 12, 9600,
              [](EntryCodes& c) { c.suffixes["g_9600"] = c.suffixes["g_4800"]; }},
        Wrong{"FixedCommandOneBitOff", 50, 0, [](EntryCodes& c) { FlipLast(c.commands["fix50"]); }},
        Wrong{"ReadinessRequestOneBitOff", 117, 0,
              [](EntryCodes& c) {
                c.readyRequest.back() = static_cast<char>(c.readyRequest.back() ^ 1);
              }},
        Wrong{"MultiAttemptPhraseOfAnotherFamily", 21, 0,
              [](EntryCodes& c) { c.phrases["m21"] = c.phrases["m22"]; }}),
    [](const ::testing::TestParamInfo<Wrong>& i) { return std::string(i.param.name); });

TEST(EntrySideTest, TheRightPhraseAtTheWrongSpeedIsNotHeard) {
  EntrySide s(ProfileOf(5));
  const EntryCodes codes = EntryCodes::Load(s.pd);
  ByteStr phrase = codes.Phrase("p5");
  phrase.Append(codes.Suffix("p5"));
  const std::uint32_t listen = s.device.Firmware().Dialogue().listen.baud;
  ASSERT_EQ(listen, 19200u);
  for (std::uint32_t speed : {9600u, 38400u, 4800u, 115200u}) {
    ASSERT_TRUE(s.rs.RSinit(isp_proto::Divisor(speed), 'N'));
    s.ex.SendFrame(phrase, 0);
    s.ex.WaitMs(100, true);
    EXPECT_EQ(s.device.CurrentState(), State::Running) << speed;
  }
  // The same bytes at the firmware's own speed hand over.
  ASSERT_TRUE(s.rs.RSinit(isp_proto::Divisor(listen), 'N'));
  s.ex.SendFrame(phrase, 0);
  s.ex.WaitMs(100, true);
  EXPECT_EQ(s.device.CurrentState(), State::BootLoader);
}

TEST(EntrySideTest, EvenParityIsPartOfTheMultiAttemptLine) {
  // The family's first attempt at 19200 with even parity; the same phrase
  // without parity is not heard.
  EntrySide s(ProfileOf(92));
  const EntryCodes codes = EntryCodes::Load(s.pd);
  ByteStr phrase = codes.Phrase("m92");
  phrase.Append(codes.Suffix("m92"));
  ASSERT_TRUE(s.rs.RSinit(isp_proto::Divisor(19200), 'N'));
  s.ex.SendFrame(phrase, 0);
  s.ex.WaitMs(100, true);
  EXPECT_EQ(s.device.CurrentState(), State::Running);
  ASSERT_TRUE(s.rs.RSinit(isp_proto::Divisor(19200), 'E'));
  s.ex.SendFrame(phrase, 0);
  s.ex.WaitMs(100, true);
  EXPECT_EQ(s.device.CurrentState(), State::BootLoader);
}

TEST(EntrySideTest, ARestartReturnsToTheRunningFirmwareAndItsDialogue) {
  EntrySide s(ProfileOf(13));
  ASSERT_TRUE(s.entry.Run());
  s.device.PowerOn();  // not off: nothing changes
  EXPECT_EQ(s.device.CurrentState(), State::BootLoader);
  // The boot loader's restart command: the firmware runs again and listens
  // for its phrase from the start.
  link::Scrambler plain{0};
  s.frames.SendEscaped(ByteStr{0xF4}, plain);
  s.ex.WaitMs(50, true);
  ASSERT_EQ(s.device.CurrentState(), State::Running);
  EXPECT_EQ(s.device.Firmware().StepsSeen(), 0u);
  s.entry.FirstPass = false;
  EXPECT_TRUE(s.entry.Run());
  EXPECT_EQ(s.device.CurrentState(), State::BootLoader);
}

}  // namespace
}  // namespace isp::devsim::test
