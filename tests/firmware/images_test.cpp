#include <gtest/gtest.h>

#include <fstream>

#include "firmware/images.hpp"
#include "fixtures.hpp"
#include "platform/scripted_ui.hpp"

namespace isp::firmware {
namespace {

using platform::BoxType;
using test::Format3;
using test::Image7004;
using test::Payload;
using test::Seeds;

class RecordingView : public FirmwareView {
 public:
  void VersionLineChanged(const std::string& text) override { lines.push_back(text); }
  void ShowInfoButton() override { info = true; }
  std::vector<std::string> lines;
  bool info = false;
};

class ImagesTest : public ::testing::Test {
 protected:
  ProductData pd = ProductData::Embedded();
  platform::ScriptedUiPort ui;
  RecordingView view;
  platform::ResourceStore resources;
  std::string exe = test::TempPath("images");
  std::vector<std::vector<std::uint8_t>> blocks;
  std::unique_ptr<FirmwareImages> fw;

  void AddKind0(const std::vector<std::uint8_t>& payload) {
    blocks.push_back(BuildBlock(0, payload, Seeds()));
  }
  void AddCode(std::uint8_t code) { AddKind0(Image7004(code)); }

  FirmwareImages& Start(const std::string& param1 = "") {
    test::WriteExe(exe, blocks);
    fw = std::make_unique<FirmwareImages>(pd, ui, view, resources, FirmwareConfig{exe, 0, param1});
    fw->ReadFiles();
    return *fw;
  }
  std::vector<std::string> MessageTexts() const {
    std::vector<std::string> out;
    for (const auto& m : ui.messages()) out.push_back(m.text);
    return out;
  }
  std::string NameOf(DevCode c) const { return pd.firmware().deviceNames.at(c); }
};

TEST_F(ImagesTest, NoAppendedBlock) {
  FirmwareImages& f = Start();
  EXPECT_TRUE(f.SetList.empty());
  EXPECT_EQ(f.FirmwareIndex, 0);
  f.FirmwareIndex = 1;
  f.OpenFile("", 0, 0);
  EXPECT_EQ(f.FirmwareIndex, 0);
  EXPECT_TRUE(f.LoadedImagePath.empty());
  EXPECT_EQ(f.DeviceCode, 0);
  EXPECT_TRUE(ui.messages().empty());
}

TEST_F(ImagesTest, OneImage) {
  AddCode(20);
  FirmwareImages& f = Start();
  ASSERT_EQ(f.SetList.size(), 1u);
  EXPECT_EQ(f.SetList[0], " 1: " + NameOf(20) + " v1.00 2024-01-15 TEST IMAGE");
  EXPECT_FALSE(f.MultiSelect);
  EXPECT_TRUE(ui.messages().empty());
  ASSERT_EQ(f.SetDescriptions.size(), 1u);
  EXPECT_EQ(f.SetDescriptions[0].description, NameOf(20) + " v1.00 2024-01-15 TEST IMAGE");
  EXPECT_EQ(f.DeviceCode, 20);
  EXPECT_EQ(f.LoadedImagePath, exe);
  EXPECT_EQ(f.SlotCount(), 0);  // code 20 is not slot-stored
  // The working image holds the plain payload; memory grows only as needed.
  EXPECT_EQ(f.payload()[0], 3);
  EXPECT_LE(f.WorkImage.allocated(), 0x7000u);
}

TEST_F(ImagesTest, ThreeUnrelatedImagesOfferAManualChoice) {
  AddCode(20);
  AddCode(99);  // GsmModules: the default device
  AddCode(5);
  FirmwareImages& f = Start();
  // 99 triggers GsmModules, which wants 34 as well.
  EXPECT_FALSE(f.MultiSelect);
  // The warning names what the family lacks.
  EXPECT_EQ(MessageTexts(), std::vector<std::string>{std::string(FirmwareImages::kIncomplete) +
                                                     "\r\nMissing:\r\n  34 " + NameOf(34)});
  EXPECT_EQ(f.DefaultDevice(), 99);
}

TEST_F(ImagesTest, UnrelatedImagesWithoutFamily) {
  AddCode(20);
  AddCode(5);
  AddCode(2);
  FirmwareImages& f = Start();
  EXPECT_TRUE(f.MultiSelect);
  EXPECT_TRUE(ui.messages().empty());
  EXPECT_EQ(f.DefaultDevice(), 0);
  // Descriptions sorted byte-wise.
  ASSERT_EQ(f.SetDescriptions.size(), 3u);
  EXPECT_LT(f.SetDescriptions[0].description, f.SetDescriptions[1].description);
  EXPECT_LT(f.SetDescriptions[1].description, f.SetDescriptions[2].description);
  // The list keeps block order.
  EXPECT_EQ(f.SetList[1].substr(0, 4), " 2: ");
  EXPECT_NE(f.SetList[1].find(NameOf(5)), std::string::npos);
}

TEST_F(ImagesTest, CompletenessByFamily) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> codes;
    std::vector<DevCode> missing;  // empty: complete
  } cases[] = {
      {"gsm 99 and 34", {99, 34}, {}},
      {"gsm 34 only", {34}, {99}},
      {"gprs 26 and 232", {26, 232}, {}},
      {"communicator all", {105, 41, 100, 39}, {}},
      {"communicator one short", {105, 41, 100}, {39}},
      {"orbitex 2 all", {166, 167, 168}, {}},
      {"koral plus short", {131, 154}, {191}},
      {"only 199 among expanders", {199}, {}},
      {"expanders without 199",
       {193, 194, 195, 196, 197, 198, 200, 201, 202, 203, 204, 205, 206, 207},
       {199}},
      {"all expanders",
       {193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207},
       {}},
      {"one wireless keypad", {28}, {176}},
      {"both wireless keypads", {28, 176}, {}},
  };
  for (const auto& c : cases) {
    platform::ScriptedUiPort caseUi;
    RecordingView caseView;
    std::vector<std::vector<std::uint8_t>> caseBlocks;
    for (auto code : c.codes) caseBlocks.push_back(BuildBlock(0, Image7004(code), Seeds()));
    test::WriteExe(exe, caseBlocks);
    FirmwareImages f(pd, caseUi, caseView, resources, FirmwareConfig{exe, 0, ""});
    f.ReadFiles();
    const bool incomplete = !c.missing.empty();
    EXPECT_EQ(f.IncompleteSet, incomplete) << c.name;
    EXPECT_EQ(f.MissingCodes, c.missing) << c.name;
    EXPECT_EQ(caseUi.messages().size(), incomplete ? 1u : 0u) << c.name;
    if (incomplete && !caseUi.messages().empty()) {
      std::string expected = std::string(FirmwareImages::kIncomplete) + "\r\nMissing:";
      for (DevCode m : c.missing) expected += "\r\n  " + std::to_string(m) + " " + NameOf(m);
      EXPECT_EQ(caseUi.messages()[0].text, expected) << c.name;
      EXPECT_EQ(caseUi.messages()[0].type, BoxType::Warning);
    }
    EXPECT_FALSE(caseUi.TerminationRequested()) << c.name;
  }
}

const std::vector<std::uint8_t> kTavernix = {146, 147, 152, 148, 169, 171, 170, 172, 174, 175,
                                             173, 153, 241, 243, 242, 244, 246, 248, 245, 247};

TEST_F(ImagesTest, TavernixWithoutBothOptionalPanelsIsComplete) {
  for (auto c : kTavernix)
    if (c != 174 && c != 175) AddCode(c);
  FirmwareImages& f = Start();
  EXPECT_FALSE(f.IncompleteSet);
  EXPECT_EQ(f.SlotCount(), 18);
  EXPECT_EQ(f.DefaultDevice(), 247);
  // Loads for a code come from its slot afterwards.
  f.FirmwareIndex = 1;
  f.OpenFile("", 0, 152);
  EXPECT_EQ(f.DeviceCode, 152);
  EXPECT_EQ(f.ImageDeviceCode, 152);
  EXPECT_EQ(f.payload()[0], 3);
  // The family caption names the family; 148 present locks it.
  EXPECT_TRUE(f.VersionLineLocked);
  EXPECT_EQ(f.versionLine().substr(0, 10), "TAVERNIX\r\n");
}

TEST_F(ImagesTest, TavernixWith174Without175IsReducedToOnePanel) {
  for (auto c : kTavernix)
    if (c != 175) AddCode(c);
  FirmwareImages& f = Start();
  EXPECT_TRUE(f.IncompleteSet);
  // 174 without its partner 175: the partner is what is missing.
  EXPECT_EQ(MessageTexts(), std::vector<std::string>{std::string(FirmwareImages::kIncomplete) +
                                                     "\r\nMissing:\r\n  175 " + NameOf(175)});
  // Only the last present member in family order is left.
  for (auto c : kTavernix) EXPECT_EQ(f.Profile.Present(c), c == 247) << int(c);
  EXPECT_EQ(f.DeviceCode, 247);
  EXPECT_EQ(f.DefaultDevice(), 247);
}

TEST_F(ImagesTest, FlippedPayloadByteEndsTheEnumeration) {
  AddCode(20);
  AddCode(5);
  AddCode(2);
  blocks[1][20 + 100] ^= 0x40;  // inside the second block's payload
  FirmwareImages& f = Start();
  ASSERT_EQ(f.SetList.size(), 1u);
  EXPECT_EQ(f.versionLine(), FirmwareImages::kReadError);
  EXPECT_TRUE(f.LoadError);
  EXPECT_EQ(f.DeviceCode, 0);
  EXPECT_EQ(f.SetDescriptions.size(), 1u);
}

TEST_F(ImagesTest, ABlockLoadedAgainIsNotReadAgainUntilTheWorkImageIsWritten) {
  AddCode(20);
  FirmwareImages& f = Start();
  ASSERT_FALSE(f.LoadError);
  const std::uint8_t plain = f.payload()[200];
  // Change the block in the file behind the loader's back: a load that read
  // it again would fail its checksum.
  {
    std::fstream file(exe, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100 + 20 + 200);
    file.put(static_cast<char>(blocks[0][20 + 200] ^ 0x40));
  }
  f.FirmwareIndex = 1;
  f.OpenFile("", 0, 0);
  EXPECT_FALSE(f.LoadError);  // still in the work image: not read, not unscrambled
  EXPECT_EQ(f.payload()[200], plain);
  EXPECT_EQ(f.DeviceCode, 20);
  // Once something wrote to the work image (the update patches it), the
  // block is read again.
  f.WorkImage.Reserve(f.PayloadLength())[200] ^= 1;
  f.FirmwareIndex = 1;
  f.OpenFile("", 0, 0);
  EXPECT_TRUE(f.LoadError);
}

TEST_F(ImagesTest, UnknownRawKindAndTruncatedFile) {
  AddKind0(std::vector<std::uint8_t>(1000, 1));  // L = 1004 is no raw kind
  FirmwareImages& f = Start();
  EXPECT_TRUE(f.SetList.empty());
  EXPECT_EQ(f.versionLine(), FirmwareImages::kReadError);

  blocks.clear();
  AddCode(20);
  blocks[0].resize(blocks[0].size() - 10);  // checksum and payload tail cut off
  FirmwareImages& g = Start();
  EXPECT_TRUE(g.SetList.empty());
  EXPECT_EQ(g.versionLine(), FirmwareImages::kReadError);
}

TEST_F(ImagesTest, OversizedLengthIsAReadError) {
  // A kind-1 block whose length field claims more than the image memory.
  std::vector<std::uint8_t> b(kMarkers[1].begin(), kMarkers[1].end());
  const std::uint32_t l = kMaxPayload + 5;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(l >> (8 * i)));
  b.resize(b.size() + 100, 0);
  blocks.push_back(b);
  FirmwareImages& f = Start();
  EXPECT_TRUE(f.SetList.empty());
  EXPECT_EQ(f.versionLine(), FirmwareImages::kReadError);
  EXPECT_LT(f.WorkImage.allocated(), 1000u);
}

TEST_F(ImagesTest, TwentyOneSlotImagesHaveNoSpace) {
  // 20 Tavernix panels and one Orbitex 2 panel: all slot-stored.
  for (auto c : kTavernix) AddCode(c);
  AddCode(166);
  FirmwareImages& f = Start();
  EXPECT_EQ(f.SlotCount(), 20);
  std::vector<std::string> texts = MessageTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], FirmwareImages::kNoSpace);  // slot full
  EXPECT_EQ(texts[1], FirmwareImages::kNoSpace);  // description list full
  EXPECT_EQ(ui.messages()[0].type, BoxType::Error);
  EXPECT_TRUE(ui.TerminationRequested());
  EXPECT_EQ(f.SetList.size(), 21u);  // the enumeration runs to its end first
}

TEST_F(ImagesTest, TwoImagesForOneCodeAreDoublyDefined) {
  AddCode(20);
  AddCode(99);
  AddCode(99);
  AddCode(34);
  FirmwareImages& f = Start();
  EXPECT_EQ(MessageTexts(), std::vector<std::string>{FirmwareImages::kDoubly});
  EXPECT_TRUE(ui.TerminationRequested());
  EXPECT_EQ(f.SetList.size(), 4u);
}

TEST_F(ImagesTest, UnidentifiedImageAsksForTheDevice) {
  AddKind0(Payload(0x7000, "", 0));  // no record
  AddCode(20);
  // First block: the user picks the entry of code 5; check the dialog.
  FirmwareImages* f = nullptr;
  {
    test::WriteExe(exe, blocks);
    fw = std::make_unique<FirmwareImages>(pd, ui, view, resources, FirmwareConfig{exe, 0, ""});
    f = fw.get();
  }
  // Find the index of code 5 in the sorted list the dialog will show.
  std::vector<std::pair<std::string, int>> entries;
  for (const auto& [code, name] : pd.firmware().deviceNames)
    entries.push_back({name + Catalog::ChipSuffix(code), code});
  std::stable_sort(entries.begin(), entries.end());
  std::size_t index5 = 0;
  while (entries[index5].second != 5) ++index5;
  ui.QueueChoice({true, std::nullopt});  // OK with nothing selected: shown again
  ui.QueueChoice({true, index5});
  f->ReadFiles();
  ASSERT_EQ(ui.choices().size(), 2u);
  const auto& req = ui.choices()[0];
  EXPECT_EQ(req.caption, "Choose device");
  EXPECT_EQ(req.text, "Unknown firmware in file. Please choose device to continue.");
  EXPECT_EQ(req.entries.size(), 256u);
  EXPECT_EQ(req.entries[index5].number, 5);
  EXPECT_EQ(f->UserDevice, 5);
  ASSERT_EQ(f->SetDescriptions.size(), 2u);
  EXPECT_EQ(f->SetList.size(), 2u);
  EXPECT_NE(f->SetList[0].find(" ???"), std::string::npos);
}

TEST_F(ImagesTest, CancelledDeviceChoiceKeepsTheListLine) {
  AddKind0(Payload(0x7000, "", 0));
  AddCode(20);
  FirmwareImages& f = Start();  // the scripted dialog cancels
  EXPECT_EQ(ui.choices().size(), 1u);
  EXPECT_EQ(f.SetList.size(), 2u);
  ASSERT_EQ(f.SetDescriptions.size(), 1u);
  EXPECT_NE(f.SetDescriptions[0].description.find(NameOf(20)), std::string::npos);
}

TEST_F(ImagesTest, OverwriteModeUsesTheUsersChoiceForEveryImage) {
  AddCode(20);
  AddCode(5);
  ui.QueueChoice({true, 0});
  FirmwareImages& f = Start("overwrite");
  EXPECT_EQ(ui.choices().size(), 1u);  // asked once
  ASSERT_NE(f.UserDevice, 0);
  EXPECT_EQ(f.DeviceCode, f.UserDevice);
  EXPECT_TRUE(f.ForceOverwrite);
  EXPECT_EQ(f.ImageDeviceCode, 5);  // the image's own code is still known
}

TEST_F(ImagesTest, KindOneExtraTextAndResourceLoads) {
  std::vector<std::uint8_t> p = Payload(500, Format3(20, "2.00", "2022-02-02", "K1"), 500 - 64);
  p[500 - 68] = 'A';
  p[500 - 67] = 'B';
  p[500 - 66] = 'C';
  p[500 - 65] = 'D';
  blocks.push_back(BuildBlock(1, p, Seeds()));
  std::vector<std::uint8_t> module =
      Payload(0x8000, Format3(40, "1.10", "2010-10-10", "MODULE"), 0x8000 - 64);
  std::vector<std::uint8_t> resource = BuildResource(module, Seeds());
  resources.Add("RXBOOT", resource);
  FirmwareImages& f = Start();
  ASSERT_EQ(f.SetDescriptions.size(), 1u);
  EXPECT_EQ(f.SetDescriptions[0].extra, "ABCD");
  f.FirmwareIndex = 1;
  f.OpenFile("", 0, 0);
  EXPECT_EQ(f.ImageKind, 1);
  EXPECT_FALSE(f.RawKind);

  f.OpenFile("rxboot", 0x8004, 0);
  EXPECT_EQ(f.DeviceCode, 40);
  EXPECT_EQ(f.RawKind, 0x8004u);
  EXPECT_TRUE(f.LoadedImagePath.empty());
  EXPECT_EQ(f.payload().size(), 0x8000u);

  f.OpenFile("MISSING", 0x8004, 0);
  EXPECT_EQ(f.versionLine(), FirmwareImages::kReadError);
  EXPECT_EQ(f.DeviceCode, 0);
  resources.Add("SHORT", std::span(resource).subspan(0, 100));
  f.OpenFile("SHORT", 0x8004, 0);
  EXPECT_TRUE(f.LoadError);
}

TEST_F(ImagesTest, FamilyCaptionOnlyForItsOwnImages) {
  // 99 belongs to the GSM modules (stored in slots), 20 and 40 to no family:
  // loading 40 after 99 must show 40's own line, not the GSM caption with
  // 40's label.
  AddCode(20);
  AddCode(99);
  AddCode(40);
  FirmwareImages& f = Start();
  EXPECT_EQ(f.DeviceCode, 40);
  EXPECT_EQ(f.versionLine(), f.DescriptionLine);
  EXPECT_FALSE(f.VersionLineLocked);
}

TEST_F(ImagesTest, RequestedCodeNotInAnySlot) {
  AddCode(99);
  AddCode(34);
  FirmwareImages& f = Start();
  f.FirmwareIndex = 1;
  f.OpenFile("", 0, 231);
  // The family caption holds the version line, so only the load's result tells.
  EXPECT_TRUE(f.VersionLineLocked);
  EXPECT_TRUE(f.LoadError);
  EXPECT_EQ(f.FirmwareIndex, 0);
  EXPECT_EQ(f.DeviceCode, 0);
  // A slot load asked beyond the slots ends quietly.
  f.OpenFile("", 0, 34);
  EXPECT_EQ(f.DeviceCode, 34);
  f.FirmwareIndex = 3;
  f.OpenFile("", 0, 99);
  EXPECT_EQ(f.FirmwareIndex, 0);
  EXPECT_EQ(f.DeviceCode, 34);
}

}  // namespace
}  // namespace isp::firmware
