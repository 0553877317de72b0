// The version rules: the pure decisions as tables of identification texts,
// then the rules in a running update against the fake boot loader (the
// identification read, the versions shown, conflicts, the older-firmware
// question, the unit identity, the questions before writing).
#include <gtest/gtest.h>

#include "common/ask.hpp"
#include "cycle_fixture.hpp"

namespace isp::update::test {
namespace {

using platform::BoxAnswer;
using platform::BoxButtons;
using platform::BoxType;

// An identification text: code byte, type, readable part.
std::string Id(std::uint8_t code, std::uint8_t type, const std::string& text) {
  // The braces build the first two characters from the bytes themselves, so a code of zero is kept
  // as a real character. The readable part therefore starts at offset 2, where the tests cut it
  // with substr(2).
  return std::string{static_cast<char>(code), static_cast<char>(type)} + text;
}
// Type 3 is the form that carries a device code; the code defaults to 50, the device used when a
// case does not depend on it.
std::string Id3(const std::string& text, std::uint8_t code = 50) {
  return Id(code, 3, text);
}
// Type 2 names no device, so its code byte is zero.
std::string Id2(const std::string& text) {
  return Id(0, 2, text);
}

// --------------------------------------------------------------- pure rules

TEST(LowerLimitTest, MinimumVersionsPerDevice) {
  struct Case {
    std::uint16_t device;
    std::string fileId;
    bool below;
  };
  // The limit itself is allowed: for device 38 with limit 2.03, version 2.02 is below while 2.03
  // and 2.10 are not.
  const Case cases[] = {
      {38, Id3("2.02 2020-01-01"), true},
      {38, Id3("2.03 2020-01-01"), false},
      {38, Id3("2.10 2020-01-01"), false},
      {38, Id2("2.10 24MHz"), true},  // not identified: never allowed
      {103, Id3("1.00 2020-01-01"), true},
      {103, Id3("1.01 2020-01-01"), false},
      {19, Id3("6.14 2020-01-01"), true},
      {104, Id3("6.15 2020-01-01"), false},
      {206, Id3("2.03 2020-01-01"), true},
      {50, Id3("0.01 2020-01-01"), false},  // no limit
      {50, Id2("0.01"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    // The two leading bytes are not printable text, so the trace leaves them out.
    SCOPED_TRACE(c.fileId.substr(2));
    EXPECT_EQ(BelowLowerLimit(c.device, c.fileId), c.below);
  }
  EXPECT_EQ(LowerVersionLimit(38), "2.03");
  EXPECT_EQ(LowerVersionLimit(201), "5.04");
  // No limit is an empty optional and not an empty text, in line with the two cases of device 50
  // above.
  EXPECT_FALSE(LowerVersionLimit(50).has_value());
}

// The hardware code comes first and the order matters: an image for 135 may go onto hardware 140,
// but an image for 140 on hardware 135 is a conflict.
TEST(ConflictTest, PairsOfHardwareAndImage) {
  struct Case {
    std::uint16_t hw, file;
    PairRule rule;
  };
  const Case cases[] = {
      {76, 111, PairRule::Allowed},        {111, 76, PairRule::Allowed},
      {120, 119, PairRule::Allowed},       {119, 120, PairRule::Allowed},
      {44, 110, PairRule::NewIdentity},    {110, 44, PairRule::Allowed},
      {110, 110, PairRule::KeepIdentity},  {15, 14, PairRule::Conflict},
      {14, 15, PairRule::CustomerVariant}, {140, 135, PairRule::Allowed},
      {135, 140, PairRule::Conflict},      {50, 50, PairRule::Same},
      {50, 51, PairRule::Conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hw) + "/" + std::to_string(c.file));
    EXPECT_EQ(PairRuleOf(c.hw, c.file), c.rule);
  }
}

TEST(ConflictTest, TheRulesOfTheIdentifications) {
  struct Case {
    const char* what;
    ConflictInput in;
    // False means that no rule could judge the pair; the conflict flag is then false as well,
    // which must not be read as a match.
    bool applies;
    bool conflict;
  };
  const std::string hw3 = Id3("1.00 2020-01-01");
  const std::string hw2 = Id2("1.00 24MHz");
  const std::string hw2b = Id2("2.00 24MHz");
  const std::string unknown = Id(0, 1, "unknown");
  // These two versions lie on either side of the boundary for a remapped 131: 1.08 of 2017-01-01
  // conflicts and 1.09 of 2017-09-18 does not. Without the remap flag even the old one passes.
  const std::string old131 = Id3("1.08 2017-01-01");
  const std::string new131 = Id3("1.09 2017-09-18");
  // The inputs are filled by position, and members left out at the end take their defaults.
  // Reordering the members of ConflictInput would change the meaning of these cases, possibly
  // without a compile error.
  const Case cases[] = {
      {"same codes", {hw3, hw3, 50, 50, 50}, true, false},
      {"different codes", {hw3, hw3, 50, 50, 51}, true, true},
      {"unknown device: no rule applies", {unknown, hw3, 50, 50, 51}, false, false},
      {"a code the boot loader must report", {unknown, hw3, 150, 0, 150}, true, true},
      {"the boot loader reported it", {unknown, hw3, 150, 0, 150, 150}, false, false},
      {"type 2: same clock", {hw2, hw2, 50, 0, 0, 0, true, true}, true, false},
      {"type 2: other clock", {hw2, hw2, 50, 0, 0, 0, true, false}, true, true},
      {"44, other first digit", {hw2, hw2b, 44, 0, 44}, true, true},
      {"44, same first digit", {hw2, hw2, 44, 0, 44}, true, false},
      {"45 with a type-2 side", {hw2, hw2, 45, 0, 45}, true, true},
      {"131 remapped, old image",
       {hw3, old131, 131, 131, 131, 131, false, false, true},
       true,
       true},
      {"131 remapped, new image",
       {hw3, new131, 131, 131, 131, 131, false, false, true},
       true,
       false},
      {"131 not remapped", {hw3, old131, 131, 131, 131, 131}, true, false},
      {"177 with 266", {hw3, hw3, 177, 177, 266, 177}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ConflictResult r = CheckConflict(c.in);
    EXPECT_EQ(r.applies, c.applies);
    EXPECT_EQ(r.conflict, c.conflict);
  }
}

TEST(OlderTest, WhenTheFileCountsAsOlder) {
  struct Case {
    std::string hw, file, module;
    bool older;
  };
  // A missing build number counts as 000, so 1.23 in the file is older than 1.23.001 in the
  // device, but not the other way round. With equal versions the date decides: 2019-01-02 is older
  // than 2019-01-03.
  const Case cases[] = {
      // Both identified: version and date, build numbers filled in.
      {Id3("2.10 2020-05-05 x"), Id3("2.09 2021-01-01 x"), "200", true},
      {Id3("2.09 2021-01-01 x"), Id3("2.10 2020-05-05 x"), "200", false},
      {Id3("1.23 2019-01-02 x"), Id3("1.23.001 2019-01-02 x"), "200", false},
      {Id3("1.23.001 2019-01-02 x"), Id3("1.23 2019-01-02 x"), "200", true},
      {Id3("1.23 2019-01-03 x"), Id3("1.23 2019-01-02 x"), "200", true},
      {Id3("1.23 2019-01-02 x"), Id3("1.23 2019-01-02 x"), "200", false},
      // Both of type 2: the version only.
      {Id2("2.10 24MHz"), Id2("2.09 24MHz"), "200", true},
      {Id2("2.09 24MHz"), Id2("2.10 12MHz"), "200", false},
      // Identified device, legacy file: always older.
      {Id3("1.00 2019-01-02 x"), Id2("9.99 24MHz"), "200", true},
      // Legacy device, identified file: only with an old ISP module.
      {Id2("2.10 24MHz"), Id3("2.09 2021-01-01 x"), "105", true},
      {Id2("2.10 24MHz"), Id3("2.09 2021-01-01 x"), "106", false},
      // The device's version is unknown.
      {PlaceholderId(160), Id3("1.00 2019-01-02 x", 160), "200", false},
      {Id(0, 1, "unknown"), Id3("1.00 2019-01-02 x"), "200", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hw.substr(2) + " / " + c.file.substr(2) + " / " + c.module);
    EXPECT_EQ(OlderInFile(c.hw, c.file, c.module), c.older);
  }
  // Filling in the build number puts version and date at the same columns in both texts, and
  // cutting off the description keeps it out of the comparison.
  EXPECT_EQ(ComparableVersion(Id3("1.23 2019-01-02 description")), "1.23.000 2019-01-02");
  EXPECT_EQ(ComparableVersion(Id3("1.23.004 2019-01-02 description")), "1.23.004 2019-01-02");
}

TEST(CompareDecisionTest, WhenTheMemoryIsComparedFirst) {
  struct Case {
    std::string hw, file, module;
    bool compare;
  };
  // An unknown device version leads to a comparison, although the same pair does not count as
  // older. For a type-2 device with a type-3 file the module version decides, with the same
  // boundary between 105 and 106 as in OlderInFile.
  const Case cases[] = {
      {Id3("1.00 2019-01-02 x"), Id3("1.00 2019-01-02 x"), "200", true},
      {Id3("1.00 2019-01-02 x"), Id3("1.00 2019-01-03 x"), "200", false},
      {Id3("1.00 2019-01-02 x"), Id3("1.00 2019-01-02 y"), "200", false},  // the whole text
      {Id2("1.00 24MHz"), Id2("1.00 12MHz"), "200", true},                 // the version only
      {Id2("1.00 24MHz"), Id2("1.01 24MHz"), "200", false},
      {Id3("1.00 2019-01-02 x"), Id2("1.00 24MHz"), "200", false},
      {Id2("1.00 24MHz"), Id3("1.00 2019-01-02 x"), "105", true},
      {Id2("1.00 24MHz"), Id3("1.00 2019-01-02 x"), "106", false},
      {Id(0, 1, "unknown"), Id3("1.00 2019-01-02 x"), "200", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hw.substr(2) + " / " + c.file.substr(2) + " / " + c.module);
    EXPECT_EQ(ShouldCompare(c.hw, c.file, c.module), c.compare);
  }
}

TEST(PlaceholderTest, CodeTypeUnknownVersionAndBlanks) {
  // 0x1A3 does not fit into the one code byte, so only its low byte 0xA3 is kept.
  const std::string p = PlaceholderId(0x1A3);
  ASSERT_EQ(p.size(), 50u);
  // Plain char may be signed, so without the cast 0xA3 would compare as a negative number.
  EXPECT_EQ(static_cast<std::uint8_t>(p[0]), 0xA3);
  EXPECT_EQ(p[1], 3);
  // The expected text is a version of four characters, a blank and a date of ten. It is joined
  // from pieces because two question marks followed by a dash in one literal form a trigraph.
  EXPECT_EQ(p.substr(2, 15), std::string("?.?? ???") + "?-?" + "?-?" + "?");
  EXPECT_EQ(p.find_first_not_of(' ', 17), std::string::npos);
}

// ------------------------------------------------------ rules in an update

// A 64-byte identification record of format 3.
std::string Record(std::uint8_t code, const std::string& version, const std::string& date) {
  // The fields lie at fixed offsets: format at 0, code at 1, version at 2 to 5, date at 7 to 16,
  // description at 18 to 49 and the sum at 50. The version must have exactly four characters and
  // the date ten, since replace would otherwise shift the later fields and change the length of
  // 64.
  std::string r(64, '\0');
  r[0] = 3;
  r[1] = static_cast<char>(code);
  r.replace(2, 4, version);
  r[6] = ' ';
  r.replace(7, 10, date);
  r[17] = ' ';
  r.replace(18, 32, std::string(32, 'D'));
  std::uint8_t sum = 0;
  // The sum runs from the code to the blank after the date. The format byte, the description and
  // the bytes after the sum are not covered, so a test may change those and still have a valid
  // record.
  for (int i = 1; i <= 17; ++i) sum = static_cast<std::uint8_t>(sum + r[i]);
  r[50] = static_cast<char>(sum);
  return r;
}

// The answer to "W": the block and its sum, which starts at 13.
Bytes BlockAnswer(const std::string& block) {
  Bytes a(block.begin(), block.end());
  std::uint8_t sum = 13;
  for (std::uint8_t b : a) sum = static_cast<std::uint8_t>(sum + b);
  // The sum follows the block as one more byte, so a record of 64 bytes is answered with 65.
  a.push_back(sum);
  return a;
}

// Each test starts with a file for device 50 at version 2.09 and ISP module version 200. A test
// then describes its file with SetFile and its device with SetDevice, and only after that calls
// the rules. Their results are read from the return value, the shared state, the images, the boot
// loader object, the status lines and the boxes shown.
class RulesTest : public CycleFixture {
 protected:
  RulesTest() {
    LoadImage(0x63C8, [](std::size_t) { return 0x00; });
    SetFile(Record(50, "2.09", "2021-01-01"));
    boot.ModuleVersion = "200";
  }

  void SetFile(const std::string& record) {
    // The record goes through the real identification code, so the file's text has the same form
    // as in an update.
    const firmware::Identification id = firmware::IdentifyRecord(record);
    images.FileId = id.fileId;
    images.FileDeviceCode = id.deviceCode;
    // DeviceCode is set along with the file's own code but may change later: a conflict replaces
    // it with the code of the device. A test that needs another value must assign it after this
    // call.
    images.DeviceCode = id.deviceCode;
  }
  // A scripted answer comes before the fixture's own handling and is repeated for each W until it
  // is replaced or erased.
  void SetDevice(const std::string& record) { scripted['W'] = BlockAnswer(record); }

  std::size_t Asked(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& m : ui.messages()) n += m.text == text;
    return n;
  }
  // The status word of the line that starts with text.
  std::string WordOf(const std::string& text) const {
    for (std::string l : Lines()) {
      // The first line that starts with the text is used, so a part of the label is enough.
      if (l.rfind(text, 0) != 0) continue;
      while (!l.empty() && l.back() == ' ') l.pop_back();
      // At least two blanks separate the label from the word, so single blanks inside the word
      // stay, as in "Receiver D015". The search starts behind the given text. A line without a
      // word gives an empty result, which differs from the marker for a missing line.
      const auto at = l.find("  ", text.size());
      return at == std::string::npos ? "" : l.substr(l.find_first_not_of(' ', at));
    }
    return "<no line>";
  }

  // A fixed seed makes each run repeatable.
  platform::SeededRandom random{7};
  // Notes the codes for which the rules ask to open an image; it is declared before the rules
  // because their callback writes to it.
  std::vector<DevCode> opened;
  VersionRules rules{
      {boot, ex, ctx},
      images,
      status,
      ui,
      random,
      state,
      firmware::LegacyTable{pd.firmware().legacyTable, pd.firmware().legacyPrototype},
      [this](DevCode c) { opened.push_back(c); }};
};

TEST_F(RulesTest, TheLowerLimitRestartsTheDeviceWhenTheRegionWasRead) {
  images.DeviceCode = 38;
  images.FileId = Id3("2.02 2020-01-01");
  // Without a region text the same forbidden version passes and nothing is sent to the device;
  // with one, the run ends after a single 0xF4 command.
  EXPECT_EQ(rules.CheckLowerLimit(""), RulesResult::Continue);
  EXPECT_TRUE(received.empty());

  EXPECT_EQ(rules.CheckLowerLimit("REG=W"), RulesResult::EndRun);
  EXPECT_EQ(Sent(0xF4).size(), 1u);
  EXPECT_EQ(ex.Countdown(), 0u);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);  // two empty lines, the message at the end of the second
  EXPECT_EQ(lines[0].find_first_not_of(' '), std::string::npos);
  EXPECT_NE(lines[1].find("Firmware for this device can not be downgraded below version 2.03"),
            std::string::npos);
  // The row passed to Attribute is one more than the index into lines, so row 2 belongs to
  // lines[1].
  EXPECT_EQ(status.Attribute(2, static_cast<int>(lines[1].find("2.03"))), components::attr::kError);
}

TEST_F(RulesTest, VersionsOfDeviceAndFileAreShownOnTwoLines) {
  SetDevice(Record(50, "2.09", "2021-01-01"));
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Continue);
  EXPECT_EQ(Sent('W').size(), 1u);
  // The check leaves the keep-alive armed at one tick; the programming cycle sets it back to 0
  // when it runs.
  EXPECT_EQ(ex.KeepAliveTicks(), 1);
  EXPECT_EQ(state.HwDeviceCode, 50);
  EXPECT_EQ(boot.HwIdBlock, Record(50, "2.09", "2021-01-01"));
  // The first 15 characters are the version, a blank and the date; the description follows them.
  EXPECT_EQ(WordOf("Firmware version in hardware").substr(0, 15), "2.09 2021-01-01");
  EXPECT_EQ(WordOf("Firmware version in file").substr(0, 15), "2.09 2021-01-01");
  EXPECT_FALSE(state.OlderInFile);
  EXPECT_TRUE(rules.ShouldCompare());
  EXPECT_TRUE(ui.messages().empty());

  // Shown again for the ISP module image, the shorter text padded.
  images.FileId = Id3("1.05");
  rules.ShowVersionsAgain();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  // The 50 characters of the identification less code and type leave 48: 4 + 1 + 10 + 1 + 32.
  EXPECT_EQ(WordOf("Firmware version in hardware").size(), 48u);
  EXPECT_NE(lines[3].find("1.05 "), std::string::npos);
}

TEST_F(RulesTest, ABadBlockIsReadAgain) {
  Bytes bad = BlockAnswer(Record(50, "2.09", "2021-01-01"));
  // Flipping one bit of the sum spoils the check while the record itself stays correct, so only
  // the sum can cause the second read.
  bad.back() ^= 1;
  int reads = 0;
  scripted.erase('W');
  answer = [&](const Bytes& c) -> std::optional<Bytes> {
    // W is answered here, ahead of the fixture's device: the first read gets the spoiled block and
    // later ones the good block. Other commands go on to Device.
    if (c[0] == 'W') return ++reads == 1 ? bad : BlockAnswer(Record(50, "2.09", "2021-01-01"));
    return Device(c);
  };
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Continue);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(state.HwDeviceCode, 50);
}

TEST_F(RulesTest, AnOlderFileIsAskedAboutWithYesAndNo) {
  SetDevice(Record(50, "2.10", "2020-05-05"));
  ui.QueueAnswer(BoxAnswer::No);
  // A No skips this part and is also kept as 'N' in PartAnswer, where later questions about the
  // same part can find it.
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::SkipPart);
  EXPECT_TRUE(state.OlderInFile);
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_EQ(ui.messages()[0].text, VersionRules::kOlderQuestion);
  EXPECT_EQ(ui.messages()[0].type, BoxType::Warning);
  EXPECT_EQ(ui.messages()[0].buttons, BoxButtons::YesNo);
  EXPECT_EQ(state.PartAnswer, 'N');
  EXPECT_FALSE(rules.ShouldCompare());  // the versions differ: written without comparing
}

TEST_F(RulesTest, YesToTheOlderFileAnswersTheNextThreeAskings) {
  SetDevice(Record(50, "2.10", "2020-05-05"));
  ui.QueueAnswer(BoxAnswer::Yes);
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Continue);
  EXPECT_EQ(state.Counters.Older, kAnswersAfterYes);
  // Clearing the remembered answer makes the second run take its Yes from the counter, which is
  // why the counter is one lower afterwards.
  state.PartAnswer = 0;
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Continue);
  EXPECT_EQ(ui.messages().size(), 1u);
  EXPECT_EQ(state.Counters.Older, kAnswersAfterYes - 1);
  // The question before writing is not asked again for an older file.
  EXPECT_EQ(rules.AskBeforeWriting(), RulesResult::Continue);
  EXPECT_EQ(ui.messages().size(), 1u);
}

TEST_F(RulesTest, InAnAutomaticModeTheOlderFileIsWrittenUnasked) {
  SetDevice(Record(50, "2.10", "2020-05-05"));
  state.Mode.Unattended = true;
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Continue);
  EXPECT_EQ(rules.AskBeforeWriting(), RulesResult::Continue);
  // No answer was queued, so a box shown by mistake would not have been answered with Yes.
  EXPECT_TRUE(ui.messages().empty());
}

TEST_F(RulesTest, ADeviceOfAMultiImageSetIsAskedWithYesToAll) {
  SetFile(Record(193, "2.09", "2021-01-01"));
  SetDevice(Record(193, "2.10", "2020-05-05"));
  boot.BootDeviceCode = 193;
  // More than one image in the set, together with device 193, brings the box with YesToAll. Its
  // answer is counted in OlderSet, apart from the counter of the plain question.
  images.SetList = {"one", "two"};
  ui.QueueAnswer(BoxAnswer::YesToAll);
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Continue);
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_EQ(ui.messages()[0].buttons, BoxButtons::YesNoYesToAll);
  EXPECT_EQ(state.Counters.OlderSet, kAnswersAfterYesToAll);
}

TEST_F(RulesTest, AConflictNamesBothDevicesAndTakesTheDevicesCode) {
  SetFile(Record(14, "1.00", "2020-01-01"));
  // Hardware 15 with an image for 14 is a conflict; the reverse pair would count as a customer
  // variant.
  SetDevice(Record(15, "1.00", "2020-01-01"));
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Conflict);
  EXPECT_EQ(WordOf("Hardware"), "Receiver D015");
  EXPECT_EQ(WordOf("Firmware for"), "Receiver D014");
  EXPECT_EQ(LinesEnding("Versions conflict !!!"), 1);
  EXPECT_EQ(images.DeviceCode, 15);
  EXPECT_TRUE(ui.messages().empty());
}

TEST_F(RulesTest, OverwriteIgnoresTheConflict) {
  SetFile(Record(14, "1.00", "2020-01-01"));
  SetDevice(Record(15, "1.00", "2020-01-01"));
  // The pair is the one from the test before; now no conflict is shown, and DeviceCode stays at 14
  // instead of changing to 15.
  images.ForceOverwrite = true;
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Continue);
  EXPECT_EQ(LinesEnding("Versions conflict !!!"), 0);
  EXPECT_EQ(images.DeviceCode, 14);
}

TEST_F(RulesTest, AnUncataloguedHardwareCodeIsShownByNumber) {
  SetFile(Record(76, "1.00", "2020-01-01"));
  // The code reported by the boot loader takes precedence over the 35 in the record, both in the
  // name shown and in the stored identification. 290 is 0x122, so the single code byte holds 0x22.
  boot.BootDeviceCode = 290;
  SetDevice(Record(35, "1.00", "2020-01-01"));
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Conflict);
  EXPECT_EQ(WordOf("Hardware"), "??? (290)");
  EXPECT_EQ(state.HwId[0], static_cast<char>(290 & 0xFF));  // the reported code's low byte
}

TEST_F(RulesTest, ModulesThatBelongTogetherAreNoConflict) {
  SetFile(Record(111, "1.00", "2020-01-01"));
  SetDevice(Record(76, "1.00", "2020-01-01"));
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Continue);
  EXPECT_EQ(LinesEnding("Versions conflict !!!"), 0);
}

TEST_F(RulesTest, AReportedCodeWithoutVersionGivesThePlaceholderAndNoQuestion) {
  SetFile(Record(160, "1.00", "2020-01-01"));
  // The all-zero block still gets a correct sum, 13, so what is missing is the record and not a
  // good transfer. The device code then comes from the boot loader, and a version that is unknown
  // cannot make the file older.
  SetDevice(std::string(64, '\0'));  // no record
  boot.BootDeviceCode = 160;
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Continue);
  EXPECT_EQ(state.HwId, PlaceholderId(160));
  EXPECT_EQ(state.HwDeviceCode, 160);
  EXPECT_FALSE(state.OlderInFile);
  EXPECT_TRUE(ui.messages().empty());
}

TEST_F(RulesTest, TheImageOfTheReportedDeviceIsLoadedFromTheSet) {
  SetFile(Record(147, "1.00", "2020-01-01"));
  SetDevice(Record(146, "1.00", "2020-01-01"));
  boot.BootDeviceCode = 146;
  // Marking 146 tells the rules that the set has an image for the reported device.
  images.Profile.Mark(146);
  // The callback only notes the code and loads nothing, so the images still describe device 147;
  // the test therefore looks at the request and not at the result.
  rules.ReadAndCheck();
  EXPECT_EQ(opened, std::vector<DevCode>{146});
}

TEST_F(RulesTest, OldDevicesAreIdentifiedByTheirTailChecksum) {
  LoadImage(0x8004, [](std::size_t) { return 0x00; });
  boot.ModuleVersion = "105";  // too old for the block read
  images.FileId = Id2("6.20 24MHz");
  images.FileDeviceCode = 0;
  images.ImageClock24 = true;
  // The built-in legacy table holds 0x8620 for the sum 0x0022, and its last three digits give
  // version 6.20. The second pair is the complement: 0x0022 and 0xFFDD add up to 0xFFFF.
  scripted[0x4C] = Bytes{0x00, 0x22, 0xFF, 0xDD};  // tail sum 0x0022 and its complement
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Continue);
  EXPECT_EQ(Sent('W').size(), 0u);
  EXPECT_EQ(state.HwId, Id2("6.20 24MHz"));
  EXPECT_TRUE(state.DeviceClock24);
  EXPECT_TRUE(boot.DoubleTiming);
  EXPECT_TRUE(rules.ShouldCompare());

  // The same device against an image for the other clock: a conflict.
  images.ImageClock24 = false;
  // Both texts still say 24MHz, so the conflict comes from the clock flags and not from comparing
  // the texts.
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Conflict);
}

TEST_F(RulesTest, TheFlashTimerDoublesForSomeIdentifiedDevices) {
  SetFile(Record(44, "1.00", "2020-01-01"));
  SetDevice(Record(44, "1.00", "2020-01-01"));
  rules.ReadAndCheck();
  EXPECT_TRUE(boot.DoubleTiming);
  SetFile(Record(19, "6.20", "2020-01-01"));
  // This must follow SetFile, which has just set DeviceCode to 19.
  images.DeviceCode = 44;
  rules.ReadAndCheck();  // a conflict, but the image's code keeps the single value
  // The first run left the flag on, so this also proves that the rules clear it and do not merely
  // set it.
  EXPECT_FALSE(boot.DoubleTiming);
}

TEST_F(RulesTest, ANewUnitIdentityForAnImageOf110OnDevice44) {
  LoadImage(0x1CE44, [](std::size_t) { return 0x00; });
  SetFile(Record(110, "1.00", "2020-01-01"));
  // Hardware 44 with an image for 110 is the pair that calls for a new identity.
  SetDevice(Record(44, "1.00", "2020-01-01"));
  // Each nonce byte gets a value that shows its position, so the checks below can tell which bytes
  // were taken: 0xA0 is the first, 0xA7 the eighth and 0xA2 the third.
  for (std::size_t i = 0; i < state.Mode.RunNonce.size(); ++i)
    state.Mode.RunNonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Continue);
  constexpr std::size_t at = VersionRules::kUnitIdentityOffset;
  // The tick is read after the run, and only its bits 8 to 15 are compared, so the check holds as
  // long as those bits have not changed since the identity was made.
  const std::uint32_t tick = ex.TickCount();
  EXPECT_EQ(images.WorkImage.At(at), static_cast<std::uint8_t>(tick >> 8));
  EXPECT_EQ(images.WorkImage.At(at + 2), 0xA0);  // nonce bytes 1, 8 and 3
  EXPECT_EQ(images.WorkImage.At(at + 3), 0xA7);
  EXPECT_EQ(images.WorkImage.At(at + 4), 0xA2);
  const std::string sn = WordOf("SN");
  // Eight bytes of two digits with seven dashes between them make 23 characters. Each byte takes
  // three places, so byte 2 starts at offset 6.
  ASSERT_EQ(sn.size(), 8u * 3 - 1);
  EXPECT_EQ(sn.substr(6, 8), "A0-A7-A2");
}

TEST_F(RulesTest, TheUnitIdentityOfDevice110IsKept) {
  LoadImage(0x1CE44, [](std::size_t) { return 0x00; });
  SetFile(Record(110, "1.00", "2020-01-01"));
  std::string rec = Record(110, "1.00", "2020-01-01");
  // The identity fills bytes 56 to 63, outside the record's own sum. The block sum does cover
  // them, so SetDevice has to come after this loop.
  for (int i = 0; i < 8; ++i) rec[56 + i] = static_cast<char>(0x31 + i);
  SetDevice(rec);
  EXPECT_EQ(rules.ReadAndCheck(), RulesResult::Continue);
  EXPECT_EQ(WordOf("SN"), "31-32-33-34-35-36-37-38");
}

TEST_F(RulesTest, APartOfAMultiPartImageIsIdentifiedByItsOwnRecord) {
  std::uint8_t* p = images.WorkImage.Reserve(0x400);
  images.ImageLength = 0x404;
  images.ImageKind = 2;
  images.RawKind.reset();
  const std::string rec = Record(77, "3.21", "2022-02-02");
  // Part 1 has its header at offset 128, and the record starts 64 bytes into it. The 64 bytes
  // copied therefore end at 256.
  std::copy(rec.begin(), rec.end(), p + 128 + 64);
  // The part must be chosen before the call, since it decides which record is read.
  boot.PartIndex = 1;
  rules.UsePartIdentification();
  EXPECT_EQ(images.FileDeviceCode, 77);
  // Skipping code and type leaves the version, a blank and the date, 15 characters.
  EXPECT_EQ(images.FileId.substr(2, 15), "3.21 2022-02-02");
}

// The questions before writing, in their order.
TEST_F(RulesTest, QuestionsBeforeWriting) {
  struct Case {
    const char* what;
    // Runs after the common starting values are set, so a case states only what differs from them.
    std::function<void()> setup;
    const char* question;  // nullptr: none asked
    BoxButtons buttons;
    BoxAnswer reply;
    RulesResult result;
  };
  // Where no question is expected the reply is never queued, so its value has no effect on the
  // result.
  const Case cases[] = {
      {"plain question, Yes", [] {}, VersionRules::kContinueQuestion, BoxButtons::YesNo,
       BoxAnswer::Yes, RulesResult::Continue},
      {"plain question, No", [] {}, VersionRules::kContinueQuestion, BoxButtons::YesNo,
       BoxAnswer::No, RulesResult::SkipPart},
      {"unattended", [this] { state.Mode.Unattended = true; }, nullptr, BoxButtons::Ok,
       BoxAnswer::No, RulesResult::Continue},
      {"a chain", [this] { state.ContinueChain = true; }, nullptr, BoxButtons::Ok, BoxAnswer::No,
       RulesResult::Continue},
      {"ISP module first", [this] { state.ModuleUpdatePending = true; },
       VersionRules::kModuleQuestion, BoxButtons::YesNo, BoxAnswer::No, RulesResult::SkipPart},
      {"device 50 at 1.00",
       [this] {
         // Going from 1.00 to 1.02 on device 50 replaces the plain question with the one about
         // settings; it is still a single box.
         state.HwId = Id3("1.00 2019-01-01", 50);
         images.FileId = Id3("1.02 2020-01-01", 50);
       },
       VersionRules::kSettingsQuestion, BoxButtons::YesNo, BoxAnswer::Yes, RulesResult::Continue},
      {"older file asked already", [this] { state.OlderInFile = true; }, nullptr, BoxButtons::Ok,
       BoxAnswer::No, RulesResult::Continue},
      {"a set device",
       [this] {
         // The code and a set of two names together change the buttons to include YesToAll, while
         // the question stays the plain one.
         images.DeviceCode = 193;
         images.SetList = {"a", "b"};
       },
       VersionRules::kContinueQuestion, BoxButtons::YesNoYesToAll, BoxAnswer::No,
       RulesResult::SkipPart},
      {"a companion after a written part",
       [this] {
         images.DeviceCode = 100;
         // With a part already written, the image for 100 follows without another question.
         state.written = true;
       },
       nullptr, BoxButtons::Ok, BoxAnswer::No, RulesResult::Continue},
      {"a multi-part image answered before",
       [this] {
         images.ImageKind = 2;
         // The answer kept from an earlier question decides alone: the part is skipped without a
         // box.
         state.PartAnswer = 'N';
       },
       nullptr, BoxButtons::Ok, BoxAnswer::Yes, RulesResult::SkipPart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigning to the existing object resets the state that the rules already work with. The
    // images are not part of it, so their fields are put back one by one below; otherwise the set
    // list or the image kind of one case would reach the next.
    state = UpdateState{};
    images.DeviceCode = 50;
    images.ImageKind = 0;
    images.SetList.clear();
    state.HwId = Id3("2.00 2019-01-01");
    images.FileId = Id3("2.01 2020-01-01");
    c.setup();
    // The boxes of all cases gather in the same list, so each case counts from the number shown
    // before it.
    const std::size_t before = ui.messages().size();
    // An answer queued for a case that asks nothing would stay behind and be taken by a later
    // question.
    if (c.question) ui.QueueAnswer(c.reply);
    EXPECT_EQ(rules.AskBeforeWriting(), c.result);
    if (c.question) {
      ASSERT_EQ(ui.messages().size(), before + 1);
      EXPECT_EQ(ui.messages().back().text, c.question);
      EXPECT_EQ(ui.messages().back().buttons, c.buttons);
    } else {
      EXPECT_EQ(ui.messages().size(), before);
    }
  }
}

}  // namespace
}  // namespace isp::update::test
