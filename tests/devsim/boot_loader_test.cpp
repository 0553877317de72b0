/*
 * Checks a simulated boot-loader device against the tool's own link layer on a virtual clock, so
 * time-outs and wire times can be asserted without real waiting. A test usually builds a profile,
 * makes a link from it, sends a command through the frame layer, and compares the collected
 * characters with what the device model then holds. Tool and device each keep a scrambler state
 * that must advance in step. Session set-up brings the two together, and a damaged frame drives
 * them apart. The last groups cover restart behaviour, the product data behind the access codes,
 * and the idle prompts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link_data.hpp"
#include "sim_harness.hpp"

namespace isp::devsim::test {
namespace {

// The iterator constructor keeps zero bytes, which a C string literal would end at; many expected
// answers contain them.
std::string Str(std::initializer_list<std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The sum runs over the whole text, its leading letter included, and wraps at 256. "Y2.10"
// followed by 01 34 adds up to 0x14F, so 0x4F is appended.
std::string WithSum(std::string s) {
  std::uint8_t sum = 0;
  for (char c : s) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  s.push_back(static_cast<char>(sum));
  return s;
}

// The version is left at the profile's default, which the identification tests see as "2.10".
DeviceProfile Profile(std::uint16_t code = 40, std::uint32_t rawKind = 0x8004) {
  DeviceProfile p;
  p.deviceCode = code;
  p.rawKind = rawKind;
  return p;
}

TEST(DevsimLinkTest, IdentificationRoundTripsOnTheVirtualClock) {
  SimLink sim(Profile(0x0134));
  // The 9-character frame in the timing below holds for the escaped form, so that form is made
  // certain first.
  ASSERT_EQ(sim.frames.CurrentSendKind(), link::FrameKind::Escaped);
  const std::uint64_t start = sim.clock.NowMs();
  sim.Send(ByteStr("Y"));
  const std::string answer = sim.Collect(600, 8);
  // The device code travels high byte first: 0x0134 becomes 01 34.
  EXPECT_EQ(answer, WithSum(std::string("Y2.10") + Str({0x01, 0x34})));
  // The frame (9 characters), the answer (8) at 87 us each and the device's
  // turn-around: about 1.7 ms, never less than the wire time.
  const std::uint64_t took = sim.clock.NowMs() - start;
  // 17 characters of 87 us are already 1479 us, so a reading of 1 ms would beat the wire.
  EXPECT_GE(took, 2u);
  EXPECT_LE(took, 3u);
  ASSERT_EQ(sim.device.Commands().size(), 1u);
  EXPECT_EQ(sim.device.Commands()[0], ByteStr("Y"));
}

TEST(DevsimLinkTest, TheSlowerLineTakesLonger) {
  // The divisor sets the tool's end to 115200 / 12 = 9600. The device keeps its own settings, so
  // it has to be changed separately or it would hear nothing.
  SimLink sim(Profile(), 12);  // both ends at 9600 bit/s
  sim.device.SetLineSettings({9600, platform::SerialParity::None});
  sim.Send(ByteStr("Y"));
  // Read after the send on purpose: the answer alone takes about 8.3 ms, so the bound of 17 holds
  // only if the frame's own wire time also falls after this point.
  const std::uint64_t start = sim.clock.NowMs();
  const std::string answer = sim.Collect(600, 8);
  EXPECT_EQ(answer.size(), 8u);
  // 17 characters of 1042 us: at least 17 ms from the write.
  EXPECT_GE(sim.clock.NowMs() - start, 17u);
}

TEST(DevsimLinkTest, IdentificationAnswerForms) {
  const auto codes = Codes();
  struct Case {
    IdentForm form;
    std::string expected;  // without the sum for the summed forms
    bool summed;
  };
  // Code 155 is 0x9B. The W form carries it in one byte, Y and L in two with the high byte first,
  // and L adds the profile's extra byte.
  const Case cases[] = {
      {IdentForm::v, "v3.07", true},
      {IdentForm::W, "W3.07" + Str({0x9B}), true},
      {IdentForm::Y, "Y3.07" + Str({0x00, 0x9B}), true},
      {IdentForm::L, "L3.07" + Str({0x00, 0x9B, 0x5E}), true},
  };
  for (const Case& c : cases) {
    DeviceProfile p = Profile(155);
    p.version = "3.07";
    p.identForm = c.form;
    p.extra = 0x5E;
    SimLink sim(p);
    sim.Send(ByteStr("Y"));
    // Without a character count the collection runs for its full time, so surplus characters after
    // the answer would fail the comparison too.
    EXPECT_EQ(sim.Collect(600), c.summed ? WithSum(c.expected) : c.expected)
        << static_cast<int>(c.form);
  }
  {
    DeviceProfile p = Profile();
    p.identForm = IdentForm::Old;
    SimLink sim(p);
    sim.Send(ByteStr("Y"));
    EXPECT_EQ(sim.Collect(600),
              std::string(codes.oldIdentAnswer.begin(), codes.oldIdentAnswer.end()));
    // A zero wait shows that nothing is left over behind the four characters of the old form.
    EXPECT_EQ(sim.Collect(0).size(), 0u);
  }
  {
    DeviceProfile p = Profile(0x0102);
    p.identForm = IdentForm::V;
    SimLink sim(p);
    // Asked twice because the four characters after the code are not fixed here; only their
    // relation to each other is checked, and it must hold for each answer.
    for (int i = 0; i < 2; ++i) {
      sim.Send(ByteStr("Y"));
      const std::string a = sim.Collect(600);
      ASSERT_EQ(a.size(), 11u);
      EXPECT_EQ(a.substr(0, 7), "V2.10" + Str({0x01, 0x02}));
      // Characters 7 and 8 are followed by their complements, for example 0x3C by 0xC3. Where char
      // is signed the XOR gives -1 as an int, so the cast is needed to get 0xFF.
      EXPECT_EQ(static_cast<std::uint8_t>(a[7] ^ a[9]), 0xFF);
      EXPECT_EQ(static_cast<std::uint8_t>(a[8] ^ a[10]), 0xFF);
    }
  }
}

TEST(DevsimLinkTest, AFrameWithABadChecksumIsDroppedAndTheLinkRecovers) {
  SimLink sim(Profile());
  // A scrambler that was never started leaves the bytes in clear, matching a device that has had
  // no session set-up.
  link::Scrambler clear(sim.codes.scrambleAddend);
  auto bad = link::FrameLayer::EscapedFrameBytes(ByteStr("Y"), clear);
  bad[bad.size() - 3] ^= 0x01;  // c2
  sim.SendRaw(bad);
  EXPECT_EQ(sim.Collect(1200), "");
  EXPECT_EQ(sim.device.Receiver().Stats().checksumErrors, 1u);
  EXPECT_TRUE(sim.device.Commands().empty());
  // A good frame straight afterwards shows that the receiver went back to looking for a frame
  // start.
  sim.Send(ByteStr{0x8A, 0x80, 0xC1});
  EXPECT_EQ(sim.Collect(1200), "+");
}

TEST(DevsimLinkTest, GarbageBeforeAFrameIsSkipped) {
  SimLink sim(Profile());
  const std::uint8_t garbage[] = {'?', 0x00, 0x00, 'i', 0x00, 0x07, 0xA5, 0x00};
  sim.SendRaw(garbage);
  sim.Send(ByteStr{0x8A, 0x80, 0xC1});
  EXPECT_EQ(sim.Collect(1200), "+");
  // Exactly one command means that no part of the garbage was taken for one.
  EXPECT_EQ(sim.device.Commands().size(), 1u);
}

TEST(DevsimLinkTest, AMismatchedSpeedOrParityMakesTheDeviceDeaf) {
  struct Case {
    std::uint16_t divisor;
    char parity;
  };
  // The device listens at 115200 without parity. The cases differ from that in speed alone, in
  // parity alone, and in both.
  for (const Case& c : {Case{2, 'N'}, Case{12, 'N'}, Case{1, 'E'}, Case{3, 'O'}}) {
    SimLink sim(Profile(), c.divisor, c.parity);
    sim.Send(ByteStr("Y"));
    EXPECT_EQ(sim.Collect(1200), "") << c.divisor << c.parity;
    EXPECT_TRUE(sim.device.Commands().empty());
    EXPECT_GE(sim.clock.NowMs(), 1200u);
    // Confirms that the tool's port really took the setting, so the silence comes from the
    // mismatch.
    EXPECT_EQ(sim.backend.Tool(kPort)->settings.baud, 115200u / c.divisor);
  }
  // Matching settings other than the default work.
  DeviceProfile p = Profile();
  p.line = {38400, platform::SerialParity::Even};
  // Divisor 3 gives 115200 / 3 = 38400, the speed just set in the profile.
  SimLink sim(p, 3, 'E');
  sim.Send(ByteStr{0x5A, 0x08});
  EXPECT_EQ(sim.Collect(1200), "+");
}

TEST(DevsimLinkTest, ScrambledSessionCommandsAreAcknowledged) {
  SimLink sim(Profile());
  sim.scrambler.StartUpdate(0x4321, 0x8765);
  ASSERT_TRUE(sim.SessionSetup());
  EXPECT_TRUE(sim.scrambler.ScrambleOn());
  const ByteStr commands[] = {ByteStr{0x8A, 0x80, 0xC1}, ByteStr{0x5A, 0x08}, ByteStr{0x1D, 0x12},
                              ByteStr{0x8A, 0xFB, 0xFF}};
  for (const ByteStr& c : commands) {
    sim.Send(c);
    EXPECT_EQ(sim.Collect(1200, 1), "+");
    // The device must have recovered the clear command, not merely answered something.
    EXPECT_EQ(sim.device.Commands().back(), c);
    // Each frame moves the state on at both ends. Any difference here would make the next frame
    // unreadable.
    EXPECT_EQ(sim.device.Receiver().Scrambler().State(), sim.scrambler.ScrambleState());
  }
  // The same frame in clear now fails its check at the device.
  link::Scrambler clear(sim.codes.scrambleAddend);
  sim.SendRaw(link::FrameLayer::EscapedFrameBytes(ByteStr{0x5A, 0x08}, clear));
  EXPECT_EQ(sim.Collect(1200), "");
}

TEST(DevsimLinkTest, ALostScrambledFrameDesynchronisesUntilTheNextSetUp) {
  SimLink sim(Profile());
  ASSERT_TRUE(sim.SessionSetup());
  // Building the frame already advances the tool's scrambler, although the device will never see a
  // complete frame.
  auto frame = link::FrameLayer::EscapedFrameBytes(ByteStr{0x5A, 0x08}, sim.scrambler);
  frame.resize(frame.size() - 4);  // cut short on the wire
  sim.SendRaw(frame);
  EXPECT_EQ(sim.Collect(1200), "");
  // This frame is whole, yet it goes unanswered because the two scrambler states no longer agree.
  sim.Send(ByteStr{0x5A, 0x08});
  EXPECT_EQ(sim.Collect(1200), "");
  // Set-up has to succeed while the states are apart; otherwise a lost frame could not be
  // recovered from.
  ASSERT_TRUE(sim.SessionSetup());
  sim.Send(ByteStr{0x5A, 0x08});
  EXPECT_EQ(sim.Collect(1200), "+");
}

TEST(DevsimBootLoaderTest, EraseBlankCheckWriteAndRestart) {
  SimLink sim(Profile());
  // A fill other than 0xFF makes the first blank check fail and lets the erase be seen.
  std::vector<std::uint8_t> old(0x8004, 0x5A);
  sim.device.LoadFlash(old);
  ASSERT_TRUE(sim.SessionSetup());

  sim.Send(ByteStr{0x95});  // not blank yet
  EXPECT_EQ(sim.Collect(2200), "-");

  sim.Send(ByteStr("k"));
  EXPECT_EQ(sim.Collect(1200, 1), "+");
  EXPECT_TRUE(std::all_of(sim.device.Flash().begin(), sim.device.Flash().end(),
                          [](std::uint8_t b) { return b == 0xFF; }));

  sim.Send(ByteStr{0x95});
  const std::string blank = sim.Collect(2200);
  // Guards the call to back() below, which is undefined on an empty string.
  ASSERT_FALSE(blank.empty());
  EXPECT_EQ(blank.back(), '+');
  // Raw kind 0x8004 counts 64 per "." towards 8192.
  EXPECT_EQ(blank.size(), 8192u / 64 + 1);
  // 8192 / 64 gives 128 dots, so the first other character must be the final "+" at index 128.
  EXPECT_EQ(blank.find_first_not_of('.'), blank.size() - 1);

  // Block 5 at address 0x0280, two bytes low first.
  sim.Send(Block('#', std::vector<std::uint8_t>{0x80, 0x02}, 0x10));
  EXPECT_EQ(sim.Collect(1200, 1), "+");
  // 5 * 128 = 640 = 0x0280. The block's data rises by one per byte, so its last byte is 0x10 + 127
  // = 0x8F.
  EXPECT_EQ(sim.device.Flash()[5 * 128], 0x10);
  EXPECT_EQ(sim.device.Flash()[5 * 128 + 127], static_cast<std::uint8_t>(0x10 + 127));
  // The last byte of block 4 is still erased, so the write did not start too early.
  EXPECT_EQ(sim.device.Flash()[4 * 128 + 127], 0xFF);

  // An address outside the flash is refused.
  sim.Send(Block('#', std::vector<std::uint8_t>{0x00, 0x80}, 0x10));
  EXPECT_EQ(sim.Collect(1200, 1), "-");

  sim.Send(ByteStr{0xF4});
  // The acknowledgement comes before the device leaves the boot loader; from then on its commands
  // go unanswered.
  EXPECT_EQ(sim.Collect(1200, 1), "+");
  EXPECT_EQ(sim.device.CurrentState(), DeviceModel::State::Running);
  EXPECT_EQ(sim.device.Restarts(), 1u);
  sim.Send(ByteStr("Y"));
  EXPECT_EQ(sim.Collect(1200), "");
}

TEST(DevsimBootLoaderTest, BlockAddressesFollowTheKindsAddressForm) {
  struct Case {
    std::uint32_t rawKind;
    std::vector<std::uint8_t> address;
    std::uint32_t block;
  };
  // The block is the offset from the kind's base divided by 128. For 0x7004, 80 81 is 0x8180, less
  // 0x8000 is 0x180, block 3. In the STM8 second range 0x4080 lies 0x80 past 0x4000, which gives
  // 1024 + 1 = 1025.
  const Case cases[] = {
      {0x8004, {0x80, 0x02}, 5},            // 2-byte low first
      {0x7004, {0x80, 0x81}, 3},            // 2-byte with base 0x8000
      {0xE004, {0x00, 0x11}, 2},            // 2-byte with base 0x1000
      {0x1E004, {0x00, 0x01, 0x00}, 2},     // 3-byte low first
      {0x63C8, {0x00, 0x01, 0x80}, 3},      // 3-byte high first
      {0x2188B, {0x00, 0x87, 0x00}, 14},    // STM8, E = 0x8000 + A
      {0x2188B, {0x00, 0x40, 0x80}, 1025},  // STM8, second range from block 1024
      {0x194B, {0x00, 0x87, 0x80}, 1},      // STM8, E = 0x8700 + A
  };
  for (const Case& c : cases) {
    SimLink sim(Profile(40, c.rawKind));
    sim.Send(Block('#', c.address, 0x20));
    EXPECT_EQ(sim.Collect(1200, 1), "+") << std::hex << c.rawKind;
    // Flash size depends on the kind, and block 1025 reaches index 131327, so the size is checked
    // before indexing.
    ASSERT_GT(sim.device.Flash().size(), c.block * 128 + 127);
    EXPECT_EQ(sim.device.Flash()[c.block * 128], 0x20) << std::hex << c.rawKind;
    EXPECT_EQ(sim.device.Flash()[c.block * 128 + 1], 0x21) << std::hex << c.rawKind;
  }
}

TEST(DevsimBootLoaderTest, ProgrammingClearsBitsOnly) {
  SimLink sim(Profile());
  sim.Send(Block('#', std::vector<std::uint8_t>{0x00, 0x00}, 0xF0));
  EXPECT_EQ(sim.Collect(1200, 1), "+");
  sim.Send(Block('#', std::vector<std::uint8_t>{0x00, 0x00}, 0x0F));
  EXPECT_EQ(sim.Collect(1200, 1), "+");
  // The second write is acknowledged although the result is neither value: 0xF0 and 0x0F have no
  // bits in common, so 0x00 remains. Getting ones back takes an erase.
  EXPECT_EQ(sim.device.Flash()[0], 0xF0 & 0x0F);
}

TEST(DevsimBootLoaderTest, EraseNeedsTheKindsUnlockWords) {
  SimLink sim(Profile(40, 0xF7C4));
  ASSERT_TRUE(sim.SessionSetup());
  sim.Send(ByteStr("k"));
  EXPECT_EQ(sim.Collect(1200, 1), "-");
  // A wrong key word starts over.
  sim.Send(ByteStr{0x28, 0xBF, 0xAE, 0x9D, 0x8C});
  EXPECT_EQ(sim.Collect(1200, 1), "+");
  // The right four bytes in the wrong order. The device still answers "+", so only its unlocked
  // state tells the two cases apart.
  sim.Send(ByteStr{0x54, 0x13, 0x14, 0x15, 0x16});
  EXPECT_EQ(sim.Collect(1200, 1), "+");
  EXPECT_FALSE(sim.device.FlashUnlocked());
  // The first word has to be repeated, since the failed second word threw away the progress made.
  sim.Send(ByteStr{0x28, 0xBF, 0xAE, 0x9D, 0x8C});
  EXPECT_EQ(sim.Collect(1200, 1), "+");
  sim.Send(ByteStr{0x54, 0x16, 0x15, 0x14, 0x13});
  EXPECT_EQ(sim.Collect(1200, 1), "+");
  EXPECT_TRUE(sim.device.FlashUnlocked());
  sim.Send(ByteStr("k"));
  EXPECT_EQ(sim.Collect(1200, 1), "+");
}

TEST(DevsimBootLoaderTest, UnlockWordsOfTheFlashFamilies) {
  EXPECT_EQ(UnlockSequence(205, 0x8004).size(), 2u);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(UnlockSequence(205, 0x8004)[0], (ByteStr{0x28, 0x45, 0x67, 0x01, 0x23}));
  EXPECT_TRUE(UnlockSequence(39, 0x73C4).empty());  // one of the exempt codes
  EXPECT_EQ(UnlockSequence(40, 0x3FF44)[1], (ByteStr{0xCC, 0xAB, 0x89, 0xEF, 0xCD}));
  // The device code matters as well as the kind: code 40 with this same kind needs no words at
  // all.
  EXPECT_EQ(UnlockSequence(262, 0x8004)[0], (ByteStr{0x28, 0x8C, 0x9D, 0xAE, 0xBF}));
  EXPECT_EQ(UnlockSequence(40, 0x80004)[1], (ByteStr{0x54, 0xD0}));
  EXPECT_TRUE(UnlockSequence(40, 0x8004).empty());
}

TEST(DevsimBootLoaderTest, VersionFiveHundredUsesTheNewCommandLetters) {
  struct Case {
    const char* version;
    std::uint8_t erase;
    std::uint8_t write;
  };
  // The two versions sit on either side of the change, so an off-by-one in the version comparison
  // would show.
  for (const Case& c : {Case{"4.99", 'k', '#'}, Case{"5.00", 0x8B, 0x83}}) {
    DeviceProfile p = Profile();
    p.version = c.version;
    SimLink sim(p);
    const std::uint8_t other = c.erase == 'k' ? 0x8B : 'k';
    sim.Send(ByteStr{other});
    // The other generation's erase letter is met with silence, not with "-".
    EXPECT_EQ(sim.Collect(1200), "") << c.version;
    sim.Send(ByteStr{c.erase});
    EXPECT_EQ(sim.Collect(1200, 1), "+") << c.version;
    sim.Send(Block(c.write, std::vector<std::uint8_t>{0x00, 0x01}, 0x33));
    EXPECT_EQ(sim.Collect(1200, 1), "+") << c.version;
    // Address bytes 00 01 are low first, so 0x0100 = 256.
    EXPECT_EQ(sim.device.Flash()[256], 0x33);
  }
}

TEST(DevsimBootLoaderTest, OptionRegionAndProtection) {
  DeviceProfile p = Profile(40, 0x100C44);
  p.region = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0x10};
  SimLink sim(p);
  ASSERT_TRUE(sim.SessionSetup());
  sim.Send(ByteStr{0xDD});
  // Three letters, the eight region bytes and a closing 0xAA make the 12 characters waited for.
  EXPECT_EQ(sim.Collect(800, 12),
            "REG" + Str({0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0x10, 0xAA}));
  sim.Send(ByteStr{0xA4});
  // Refused until the key command below has been accepted; the same command succeeds at the end.
  EXPECT_EQ(sim.Collect(1200, 1), "-");
  // Differs from the accepted key in its last byte only, so a comparison that stopped early would
  // be caught. The refusal does not block another try.
  sim.Send(ByteStr{0xA5, 0x3B, 0x2A, 0x19, 0x08, 0x7F, 0x6E, 0x5D, 0x00});
  EXPECT_EQ(sim.Collect(1200, 1), "-");
  sim.Send(ByteStr{0xA5, 0x3B, 0x2A, 0x19, 0x08, 0x7F, 0x6E, 0x5D, 0x4C});
  EXPECT_EQ(sim.Collect(1200, 1), "+");
  sim.Send(ByteStr{0xA4});
  EXPECT_EQ(sim.Collect(1200, 1), "+");
}

TEST(DevsimBootLoaderTest, TheBootLoaderCanBeEnteredAgainAfterRestart) {
  SimLink sim(Profile());
  sim.Send(ByteStr{0xF4});
  EXPECT_EQ(sim.Collect(1200, 1), "+");
  sim.device.EnterBootLoader(sim.backend.NowUs());
  sim.Send(ByteStr("Y"));
  EXPECT_EQ(sim.Collect(600).size(), 8u);
}

// A device that copies the received image into its flash itself reports
// the end at its running firmware's line, its delay after the restart; one
// that does not program itself stays quiet after the restart.
TEST(DevsimBootLoaderTest, ARestartedSelfProgrammingDeviceReportsWhenItIsDone) {
  struct Case {
    const char* text;
    std::uint32_t afterUs;
  };
  for (const Case& c :
       {Case{"run", 1'500'000}, Case{"rdy", 3'000'000}, Case{"?", 500'000}, Case{"", 1'000'000}}) {
    DeviceProfile p = Profile(102);
    p.selfProgramming = c.text;
    p.selfProgrammingUs = c.afterUs;
    SimLink sim(p);
    // Nothing is reported before the boot loader restarts the device.
    EXPECT_EQ(sim.Collect(c.afterUs / 1000 + 500), "") << c.text;

    // Taken before the command is sent, so the real restart is slightly later and the quiet period
    // computed from it errs on the early side.
    const std::uint64_t restartMs = sim.clock.NowMs();
    sim.Send(ByteStr{0xF4});
    // The count of 1 matters: waiting out 1200 ms would pass the 450 ms quiet limit of the "?"
    // case, and the unsigned subtraction below would wrap.
    ASSERT_EQ(sim.Collect(1200, 1), "+") << c.text;
    EXPECT_EQ(sim.device.CurrentState(), DeviceModel::State::Running);
    // Still copying shortly before its delay has passed ...
    const std::uint64_t quietUntil = restartMs + c.afterUs / 1000 - 50;
    EXPECT_EQ(sim.Collect(static_cast<std::uint32_t>(quietUntil - sim.clock.NowMs())), "")
        << c.text;
    // ... then the report, once.
    EXPECT_EQ(sim.Collect(200), c.text);
    // Waits for another full delay, so a report that repeated itself would be noticed. With an
    // empty text all these collections stay empty.
    EXPECT_EQ(sim.Collect(c.afterUs / 1000 + 500), "") << c.text;
  }
}

// Self-programming can be switched on after the model is built (as test
// wrappers do) and off again with an empty text.
TEST(DevsimBootLoaderTest, SelfProgrammingCanBeSetOnABuiltModel) {
  SimLink sim(Profile(102));
  sim.device.SetSelfProgramming("..run", 800'000);
  sim.Send(ByteStr{0xF4});
  ASSERT_EQ(sim.Collect(1200, 1), "+");
  EXPECT_EQ(sim.Collect(1000), "..run");
  // Clearing the text makes it an ordinary device again.
  sim.device.EnterBootLoader(sim.backend.NowUs());
  // The delay is still set, so it is the empty text alone that turns the report off. The 2000 ms
  // wait below is well past those 800 ms.
  sim.device.SetSelfProgramming("", 800'000);
  sim.Send(ByteStr{0xF4});
  ASSERT_EQ(sim.Collect(1200, 1), "+");
  EXPECT_EQ(sim.Collect(2000), "");
}

TEST(DevsimDataTest, AccessCodesComeFromProductData) {
  const auto codes = Codes();
  // Three ASCII digits and their sum.
  std::uint8_t sum = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(codes.oldIdentAnswer[i] >= '0' && codes.oldIdentAnswer[i] <= '9');
    sum = static_cast<std::uint8_t>(sum + codes.oldIdentAnswer[i]);
  }
  // For the digits 417 this is 0x34 + 0x31 + 0x37 = 0x9C.
  EXPECT_EQ(codes.oldIdentAnswer[3], sum);
  // The simulator and the tool must load the same addend, or their scrambled frames would not
  // match.
  EXPECT_EQ(codes.scrambleAddend,
            link::LinkProductData::Load(ProductData::Embedded()).scrambleAddend);
}

TEST(DevsimDataTest, MalformedAccessCodesAreRejectedByKey) {
  struct Case {
    const char* from;
    const char* to;
    const char* key;
  };
  // Each entry breaks one rule: the digits must be three decimal digits, and the prompt exactly
  // one character that is not a space.
  const Case cases[] = {
      {"\"old_ident_digits\": \"417\"", "\"old_ident_digits\": \"41A\"",
       "devices.old_ident_digits"},
      {"\"old_ident_digits\": \"417\"", "\"old_ident_digits\": \"4170\"",
       "devices.old_ident_digits"},
      {"\"ready_prompt\": \"%\"", "\"ready_prompt\": \"\"", "devices.ready_prompt"},
      {"\"ready_prompt\": \"%\"", "\"ready_prompt\": \"%%\"", "devices.ready_prompt"},
      {"\"ready_prompt\": \"%\"", "\"ready_prompt\": \" \"", "devices.ready_prompt"},
  };
  for (const Case& c : cases) {
    std::string text = ProductData::Embedded().text();
    const auto at = text.find(c.from);
    // If the data were spelled differently, the replacement below would have no valid position, so
    // the test stops here with the text it looked for.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, std::string_view(c.from).size(), c.to);
    const ProductData pd = ProductData::FromText(text, "test.json");
    try {
      DeviceAccessCodes::Load(pd);
      // Reached only when loading did not throw. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted " << c.to;
    } catch (const ProductDataError& e) {
      // The message must name the offending key, so that whoever edits the data can find the
      // entry.
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace isp::devsim::test

namespace isp::devsim::test {
namespace {

TEST(DevsimBootLoaderTest, AStartedBootLoaderPromptsUntilTheFirstCommand) {
  DeviceProfile p = Profile();
  p.promptEveryUs = 20'000;
  SimLink sim(p);
  const std::string prompts = sim.Collect(170);
  // The first prompt comes one interval after the start, not at once: 20 to 160 ms gives 8 within
  // 170 ms, where an immediate one would make 9.
  const std::string expected(8, static_cast<char>(sim.codes.readyPrompt));
  EXPECT_EQ(prompts, expected);
  sim.Send(ByteStr{0x5A, 0x08});
  const std::string after = sim.Collect(600);
  // Prompts already on their way may still come before the "+".
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), '+');
  // The first command ends the prompting for good; 600 ms would otherwise hold 30 more.
  EXPECT_EQ(sim.Collect(600), "");
  // A restart into the boot loader prompts again.
  sim.device.EnterBootLoader(sim.backend.NowUs());
  // The interval counts from the new entry, so prompts at 20 and 40 ms fall within the 45 ms.
  EXPECT_EQ(sim.Collect(45), std::string(2, static_cast<char>(sim.codes.readyPrompt)));
}

}  // namespace
}  // namespace isp::devsim::test
