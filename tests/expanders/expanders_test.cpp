// The bus expanders behind a panel, end to end on the virtual clock: the
// shell's unattended start-up runs the update of a firmware set of
// expander images against a simulated panel with a bus of simulated
// expanders; the check list is answered in its dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../support/expander_image.hpp"
#include "../support/program_bench.hpp"
#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "common/product_data.hpp"
#include "demo.hpp"
#include "devsim/expander_bus.hpp"
#include "devsim/sim_serial.hpp"
#include "firmware/check_values.hpp"
#include "firmware/container.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/scripted_ui.hpp"
#include "update/update_sequence.hpp"

namespace isp::update::test {
namespace {

using isp_proto::ExpanderBus;

constexpr const char* kPort = "/dev/ttySIM0";
constexpr std::uint32_t kCodeBytes = testsupport::kExpanderCodeBytes;

std::string ExePath() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "/expanders_" + info->name() + ".bin";
}

// An expander on the simulated bus, and the firmware it holds: the set's
// image of its type ("same"), an older one, or one of a type the set does
// not carry.
struct Placed {
  std::uint16_t address;
  std::uint16_t code;
  enum Flash { Older, Same } flash = Older;
  bool inBootLoader = false;
  bool corruptsWrites = false;
  unsigned missesStarts = 0;
};

class Rig : public testsupport::ProgramStack {
 public:
  // `panel`: the device code of the set's images that starts the update
  // (its family frames the bus); `set`: the codes of the set's images.
  Rig(link::FrameKind kind, std::vector<std::uint16_t> set, const std::vector<Placed>& bus)
      : testsupport::ProgramStack(5), codes_(devsim::DeviceAccessCodes::Load(pd)) {
    std::vector<devsim::SimExpander> expanders;
    for (const Placed& p : bus) {
      devsim::SimExpander e;
      e.address = p.address;
      e.deviceCode = p.code;
      e.inBootLoader = p.inBootLoader;
      e.corruptsWrites = p.corruptsWrites;
      e.missesStarts = p.missesStarts;
      e.flash = p.flash == Placed::Same
                    ? Image(p.code)
                    : testsupport::MakeExpanderImage(p.code, "1.10", 100 + p.code, pd);
      expanders.push_back(std::move(e));
    }
    panel = std::make_unique<devsim::ExpanderPanel>(kind, codes_, std::move(expanders));
    panel->expanderSignature = isp_proto::BootLoaderCodes::Load(pd).expanderSignature;
    backend.AddPort(kPort, *panel);

    std::vector<std::vector<std::uint8_t>> blocks;
    for (std::uint16_t code : set) {
      images_.emplace_back(code, testsupport::MakeExpanderImage(code, "1.20", code, pd));
      blocks.push_back(testsupport::FirmwareBlock(pd, 1, images_.back().second));
    }
    testsupport::WriteTestExecutable(ExePath(), blocks);

    ui.SetClock(&clock);
    MakeProgram(ui, backend, ExePath(), {kPort, "AUTO"});
  }
  ~Rig() { Close(); }

  // The set's image of a device code.
  std::vector<std::uint8_t> Image(std::uint16_t code) const {
    for (const auto& [c, payload] : images_)
      if (c == code) return payload;
    return testsupport::MakeExpanderImage(code, "1.20", code, pd);
  }

  // The check list as the dialog showed it; `answer` is what the user does.
  void AnswerList(std::function<void(app::TISP_EXP&)> answer) {
    ui.QueueDialog([this, answer](platform::Dialog& d) {
      auto& exp = dynamic_cast<app::TISP_EXP&>(d);
      shown = exp.CLBexp.items;
      answer(exp);
    });
  }

  std::int32_t Run() {
    app->Start();
    return app->ExitCode();
  }

  std::vector<platform::MessageBoxRequest> Boxes(platform::BoxType type) const {
    std::vector<platform::MessageBoxRequest> out;
    for (const auto& m : ui.messages())
      if (m.type == type) out.push_back(m);
    return out;
  }
  // Looks at whole display lines, trailing blanks included.
  bool HasLine(const std::string& text) const {
    const components::TVTStatus& s = app->status();
    for (int i = 1; i <= s.Cursor(); ++i)
      if (std::string(s.Line(i)).find(text) != std::string::npos) return true;
    return false;
  }
  ExpanderBus& bus() { return sequence->expanderBus(); }
  std::vector<std::uint16_t> Found() { return bus().Present(); }

  platform::ScriptedUiPort ui;
  devsim::SimSerialBackend backend{clock};
  std::unique_ptr<devsim::ExpanderPanel> panel;
  std::vector<app::CheckListItem> shown;

 private:
  devsim::DeviceAccessCodes codes_;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> images_;
};

void Cancel(app::TISP_EXP& d) {
  d.BcancelClick();
}
void Ok(app::TISP_EXP& d) {
  d.BokClick();
}

// ------------------------------------------------------------------ searches

TEST(ExpanderSearchTest, ExpandersAt3And700AreFoundByTheMaskSearchInTenLevels) {
  Rig rig(link::FrameKind::Addressed, {195, 196}, {{3, 195}, {700, 196}});
  rig.AnswerList(Cancel);

  rig.Run();

  EXPECT_EQ(rig.Found(), (std::vector<std::uint16_t>{3, 700}));
  EXPECT_TRUE(rig.HasLine("Identification 1/2"));
  EXPECT_TRUE(rig.HasLine("Identification 2/2"));
  // Each pass: both halves answer at the first level; at each of the nine
  // further levels the two groups that hold an expander answer at once and
  // their two empty neighbours stay silent for three tries each.
  constexpr unsigned kProbes = 2 + 9 * (2 + 2 * 3);
  EXPECT_EQ(rig.panel->Probes(0xFD), kProbes);
  EXPECT_EQ(rig.panel->Probes(0xFE), kProbes);
  ASSERT_EQ(rig.shown.size(), 2u);
  EXPECT_EQ(rig.shown[0].text.rfind("0x0003 (ORBITEX expander E195):  v1.10 2025-06-02", 0), 0u)
      << rig.shown[0].text;
  EXPECT_EQ(rig.shown[1].text.rfind("0x02BC (ORBITEX expander E196):  v1.10", 0), 0u)
      << rig.shown[1].text;
}

TEST(ExpanderSearchTest, AnExpanderThatMissedTheStartIsReadInTheSecondPass) {
  // The expander at 9 stays in its firmware through the whole start
  // series: the first identification finds it, the second does not.
  Rig rig(link::FrameKind::Addressed, {195},
          {{3, 195}, {9, 195, Placed::Older, false, false, /*missesStarts=*/10}});
  rig.AnswerList(Cancel);

  rig.Run();

  EXPECT_EQ(rig.Found(), (std::vector<std::uint16_t>{3, 9}));
  EXPECT_EQ(rig.bus().Remembered(), std::vector<std::uint16_t>{9});
  for (std::uint16_t a : {3, 9}) {
    EXPECT_EQ(rig.bus().Entry(a).state, 195) << a;
    EXPECT_EQ(rig.bus().Entry(a).ident.substr(2, 4), "1.10") << a;
  }
  ASSERT_EQ(rig.shown.size(), 2u);
  EXPECT_TRUE(rig.shown[1].enabled);
}

TEST(ExpanderSearchTest, TheRangeSearchFindsTheBroadcastAddressAndTheExpanders) {
  struct Case {
    const char* name;
    std::vector<Placed> bus;
    std::vector<std::uint16_t> found;
    std::uint16_t broadcast;
  };
  const Case cases[] = {
      {"three on the bus", {{2, 190}, {50, 190}, {126, 190}}, {2, 50, 126}, 0x8000 + 125},
      {"the top addresses taken", {{125, 190}, {126, 190}, {0, 190}}, {0, 125, 126}, 0x8000 + 124},
      // Nothing answers the range probes; the boot loader check at 127 does.
      {"one in its boot loader", {{127, 190, Placed::Older, true}}, {127}, 0x8000 + 126},
  };
  for (const Case& c : cases) {
    Rig rig(link::FrameKind::STagged, {190}, c.bus);
    rig.AnswerList(Cancel);

    rig.Run();

    EXPECT_EQ(rig.Found(), c.found) << c.name;
    EXPECT_EQ(rig.bus().BroadcastAddress(), c.broadcast) << c.name;
    EXPECT_EQ(rig.shown.size(), c.found.size()) << c.name;
  }
}

TEST(ExpanderSearchTest, TheCheckListMarksConflictsUnknownTypesMissingImagesAndVersions) {
  Rig rig(link::FrameKind::Addressed, {195, 196},
          {{3, 195},
           // Two expanders on one address: their "Y" answers take turns.
           {5, 195},
           {5, 196},
           {9, 150},
           {12, 199},
           {20, 196, Placed::Same}});
  rig.AnswerList(Cancel);

  const std::int32_t code = rig.Run();

  const std::string pad(7, ' ');  // "ORBITEX RS-485 expander E199" is the longest name
  struct Row {
    std::string start;
    bool enabled;
    bool checked;
  };
  const Row rows[] = {
      {"0x0003 (ORBITEX expander E195" + pad + "):  v1.10 ", true, true},
      {"0x0005 (ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)", false, false},
      {"0x0009 (UNKNOWN TYPE 150)", false, false},
      // A type without an image in the set is listed but cannot be chosen.
      {"0x000C (ORBITEX RS-485 expander E199):  v1.10 ", false, false},
      // The same firmware as the set's: offered, not pre-checked.
      {"0x0014 (ORBITEX expander E196" + pad + "):  v1.20 ", true, false},
  };
  ASSERT_EQ(rig.shown.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(rig.shown[i].text.rfind(rows[i].start, 0), 0u) << rig.shown[i].text;
    EXPECT_EQ(rig.shown[i].enabled, rows[i].enabled) << rows[i].start;
    EXPECT_EQ(rig.shown[i].checked, rows[i].checked) << rows[i].start;
  }
  EXPECT_EQ(rig.shown[1].text, "0x0005 (" + std::string(ExpanderBus::kConflictText));
  EXPECT_EQ(rig.shown[2].text, "0x0009 (UNKNOWN TYPE 150)");
  // Cancel ends the update: nothing written, no report.
  EXPECT_NE(code & 0xFF, app::exit_code::kUpdated);
  EXPECT_EQ(rig.panel->CommandsTo(3, 0x83), 0u);
  EXPECT_TRUE(rig.Boxes(platform::BoxType::Error).empty());
}

TEST(ExpanderSearchTest, AnEmptyBusShowsNoOneWasFoundAndStopsAsTheUser) {
  Rig rig(link::FrameKind::Addressed, {195}, {});

  rig.Run();

  const auto boxes = rig.Boxes(platform::BoxType::Information);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, ExpanderBus::kNoOneFound);
  EXPECT_TRUE(rig.recorder->userStopped);
  EXPECT_TRUE(rig.ui.dialogs().empty());
}

// ------------------------------------------------------------------ updates

TEST(ExpanderUpdateTest, ThreeExpandersOfOneTypeAreWrittenTogetherOverTheBus) {
  Rig rig(link::FrameKind::ByteSum, {159}, {{5, 159}, {17, 159}, {40, 159}});
  rig.AnswerList(Ok);
  const std::vector<std::uint8_t> image = rig.Image(159);

  const std::int32_t code = rig.Run();

  for (std::uint16_t a : {5, 17, 40}) {
    EXPECT_TRUE(rig.panel->HoldsCode(a, image)) << a;
    EXPECT_EQ(rig.bus().Entry(a).result, ExpanderBus::kResultUpdated) << a;
    // Each was asked which blocks it misses; none was written one by one.
    EXPECT_GT(rig.panel->CommandsTo(a, 0xF2), 0u) << a;
    EXPECT_EQ(rig.panel->CommandsTo(a, 0x83), 0u) << a;
  }
  for (const char* line : {"Preparing", "Erasing", "Programming", "Restarting", "Verifying"})
    EXPECT_TRUE(rig.HasLine(line)) << line;
  EXPECT_TRUE(rig.Boxes(platform::BoxType::Error).empty());
  const auto info = rig.Boxes(platform::BoxType::Information);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].text,
            "0x0005: Communication module D159 - updated\r\n"
            "0x0011: Communication module D159 - updated\r\n"
            "0x0028: Communication module D159 - updated\r\n");
  EXPECT_EQ(code, app::exit_code::kUpdated);
}

TEST(ExpanderUpdateTest, AnExpanderThatFailsItsVerificationIsReportedAsAnError) {
  Rig rig(link::FrameKind::ByteSum, {159},
          {{5, 159}, {17, 159, Placed::Older, false, /*corruptsWrites=*/true}});
  rig.AnswerList(Ok);

  const std::int32_t code = rig.Run();

  EXPECT_EQ(rig.bus().Entry(5).result, ExpanderBus::kResultUpdated);
  EXPECT_EQ(rig.bus().Entry(17).result, ExpanderBus::kResultError);
  const auto errors = rig.Boxes(platform::BoxType::Error);
  const auto info = rig.Boxes(platform::BoxType::Information);
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(errors[0].text, "0x0011: Communication module D159 - error, not updated\r\n");
  EXPECT_EQ(info[0].text, "0x0005: Communication module D159 - updated\r\n");
  EXPECT_EQ(code, app::exit_code::kError);
}

TEST(ExpanderUpdateTest, StopDuringTheBusWideWriteEndsTheUpdateWithoutAReport) {
  Rig rig(link::FrameKind::ByteSum, {159}, {{5, 159}, {17, 159}});
  rig.AnswerList(Ok);
  bool pressed = false;
  rig.ui.OnProcessMessages([&] {
    if (!pressed && rig.panel->BroadcastWrites() >= 6) {
      pressed = true;
      rig.app->form().IstopClick();
    }
  });

  const std::int32_t code = rig.Run();

  ASSERT_TRUE(pressed);
  EXPECT_TRUE(rig.recorder->userStopped);
  EXPECT_FALSE(rig.HasLine("Restarting"));
  EXPECT_FALSE(rig.panel->HoldsCode(5, rig.Image(159)));
  EXPECT_TRUE(rig.Boxes(platform::BoxType::Error).empty());
  EXPECT_TRUE(rig.Boxes(platform::BoxType::Information).empty());
  EXPECT_NE(code & 0xFF, app::exit_code::kUpdated);
}

TEST(ExpanderUpdateTest, ExpandersOfTwoTypesAreUpdatedOneAfterTheOther) {
  // The expander at 20 already holds the set's firmware: not pre-checked,
  // the user chooses it all the same and it is compared, not written.
  Rig rig(link::FrameKind::Addressed, {195, 196}, {{3, 195}, {20, 195, Placed::Same}, {700, 196}});
  rig.AnswerList([](app::TISP_EXP& d) {
    d.BallClick();
    d.BokClick();
  });

  const std::int32_t code = rig.Run();

  EXPECT_TRUE(rig.panel->HoldsCode(3, rig.Image(195)));
  EXPECT_TRUE(rig.panel->HoldsCode(700, rig.Image(196)));
  // Written block by block to each address, not over the bus.
  EXPECT_GT(rig.panel->CommandsTo(3, 0x83), 0u);
  EXPECT_GT(rig.panel->CommandsTo(700, 0x83), 0u);
  EXPECT_EQ(rig.panel->CommandsTo(20, 0x83), 0u);
  EXPECT_GT(rig.panel->CommandsTo(20, 'I'), 0u);
  EXPECT_EQ(rig.panel->BroadcastWrites(), 0u);
  EXPECT_FALSE(rig.shown[1].checked);
  EXPECT_EQ(rig.sequence->ExpanderIndex, ExpanderBus::kAddresses);
  EXPECT_TRUE(rig.Boxes(platform::BoxType::Error).empty());
  const auto info = rig.Boxes(platform::BoxType::Information);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].text,
            "0x0003: ORBITEX expander E195 - updated\r\n"
            "0x0014: ORBITEX expander E195 - the same\r\n"
            "0x02BC: ORBITEX expander E196 - updated\r\n");
  EXPECT_EQ(code, app::exit_code::kUpdated);
}

TEST(ExpanderReportTest, ResultsFiveSixAndFourGiveOneErrorLineAndTwoSuccessLines) {
  Rig rig(link::FrameKind::Addressed, {195}, {});
  ExpanderBus& bus = rig.bus();
  const std::pair<std::uint16_t, std::int32_t> results[] = {{3, 5}, {4, 6}, {0x123, 4}};
  for (const auto& [address, result] : results) {
    bus.Entry(address).state = 195;
    bus.Entry(address).result = result;
    bus.Items().push_back({"", true, true, address});
  }
  // Not chosen: never in the report.
  bus.Entry(8).state = 195;
  bus.Items().push_back({"", true, false, 8});

  const isp_proto::ExpanderReport report = bus.Report();

  const auto errors = rig.Boxes(platform::BoxType::Error);
  const auto info = rig.Boxes(platform::BoxType::Information);
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(errors[0].text, "0x0123: ORBITEX expander E195 - error, not updated\r\n");
  EXPECT_EQ(info[0].text,
            "0x0003: ORBITEX expander E195 - the same\r\n"
            "0x0004: ORBITEX expander E195 - updated\r\n");
  // The error box comes first.
  EXPECT_EQ(rig.ui.messages().front().type, platform::BoxType::Error);
  EXPECT_EQ(report.result, ExpanderBus::kResultError);
}

}  // namespace
}  // namespace isp::update::test

namespace isp::update::test {
namespace {

// The one-by-one update puts every expander on the bus into its boot loader
// while it identifies them. Whatever the run ends with, none is left there:
// a cancelled list, and an expander the user left unchecked, are restarted
// into their firmware before the run ends.
TEST(ExpandersTest, NoExpanderIsLeftInItsBootLoader) {
  struct Case {
    const char* what;
    std::function<void(app::TISP_EXP&)> answer;
  };
  const Case cases[] = {
      {"list cancelled", Cancel},
      {"one left unchecked",
       [](app::TISP_EXP& d) {
         d.CLBexp.items[1].checked = false;
         d.BokClick();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(link::FrameKind::Addressed, {195}, {{3, 195}, {20, 195}});
    rig.AnswerList(c.answer);
    rig.Run();
    for (const devsim::SimExpander& e : rig.panel->Expanders())
      EXPECT_FALSE(e.inBootLoader) << e.address;
  }
}

}  // namespace
}  // namespace isp::update::test
