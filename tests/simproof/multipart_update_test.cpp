// Whole updates of a multi-part image for a panel of the CRC-32 family:
// each part goes over its own relay route to its own module, the first run
// writes every part and ends with "updated", a second run finds every part
// the same and writes nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "panel_bench.hpp"

namespace isp::simproof {
namespace {

std::string ExePath(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Parameterised tests carry a "/" in their names.
  std::string name = info->name();
  std::replace(name.begin(), name.end(), '/', '_');
  return ::testing::TempDir() + "/simproof_" + name + "_" + tag + ".bin";
}

// The index of the first command after `from` that starts with `first`.
std::optional<std::size_t> Find(const std::vector<ByteStr>& commands, std::uint8_t first,
                                std::size_t from = 0) {
  for (std::size_t i = from; i < commands.size(); ++i)
    if (!commands[i].empty() && commands[i][0] == first) return i;
  return std::nullopt;
}

struct PartsCase {
  const char* name;
  std::uint16_t device;
  std::uint32_t parts;
};

class SimMultiPartUpdateTest : public ::testing::TestWithParam<PartsCase> {};

TEST_P(SimMultiPartUpdateTest, EachPartReachesItsModuleThenTheSecondRunFindsThemTheSame) {
  const PartsCase& c = GetParam();
  PanelSetup setup;
  setup.deviceCode = c.device;
  setup.parts = c.parts;
  PanelBench b(ExePath(c.name), setup);
  for (std::uint32_t p = 0; p < c.parts; ++p) ASSERT_FALSE(b.ModuleHoldsPart(p)) << p;

  EXPECT_EQ(b.Run(), app::exit_code::kUpdated) << b.Transcript();
  EXPECT_FALSE(b.timedOut);
  for (std::uint32_t p = 0; p < c.parts; ++p) {
    EXPECT_TRUE(b.ModuleHoldsPart(p)) << "part " << p << "\n" << b.Transcript();
    // Every block of the part went to its own module, and only there.
    EXPECT_EQ(b.CommandsStarting(p, '#'), static_cast<int>(setup.partBytes / 128)) << p;
    // Verified with the whole-part query, and restarted.
    EXPECT_GE(b.CommandsStarting(p, 'I'), 1) << p;
    EXPECT_EQ(b.CommandsStarting(p, 0xF4), 1) << p;
  }
  EXPECT_EQ(b.panel.Unrouted(), 0u);
  EXPECT_EQ(b.ResetsOfRun(), 1u);
  EXPECT_TRUE(b.HasLine(update::UpdateSequence::kSuccess)) << b.Transcript();

  EXPECT_EQ(b.Run(), app::exit_code::kAlreadyEqual) << b.Transcript();
  EXPECT_FALSE(b.timedOut);
  for (std::uint32_t p = 0; p < c.parts; ++p) {
    EXPECT_EQ(b.CommandsStarting(p, '#'), 0) << p;
    EXPECT_EQ(b.CommandsStarting(p, 'k'), 0) << p;
    // Compared as a whole: the record first, then the whole-part value.
    EXPECT_EQ(b.CommandsStarting(p, 'W'), 1) << p;
    EXPECT_EQ(b.CommandsStarting(p, 'I'), 1) << p;
    EXPECT_EQ(b.CommandsStarting(p, 0xF4), 1) << p;
    EXPECT_TRUE(b.ModuleHoldsPart(p)) << p;
  }
  EXPECT_TRUE(b.HasLine("the same"));
  EXPECT_FALSE(b.HasLine(update::UpdateSequence::kSuccess)) << b.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Panels, SimMultiPartUpdateTest,
                         ::testing::Values(PartsCase{"two_parts", 166, 2},
                                           PartsCase{"three_parts", 168, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimMultiPartEntryTest, TheModuleBehindTheRelayIsAwaitedByIdentificationAfterItsErase) {
  // The module erases for 1.5 s and does not acknowledge it: the tool asks
  // for its identification until it answers again, instead of waiting for "+".
  PanelBench b(ExePath("erase"), PanelSetup{});
  ASSERT_EQ(b.Run(), app::exit_code::kUpdated) << b.Transcript();

  const std::vector<ByteStr> second = b.CommandsOfRun(1);
  const auto erase = Find(second, 'k');
  ASSERT_TRUE(erase.has_value());
  // The erase list of the part rides on the erase command: its two sectors.
  EXPECT_EQ(second[*erase], (ByteStr{'k', 0x00, 0x01}));
  ASSERT_LT(*erase + 1, second.size());
  EXPECT_EQ(second[*erase + 1], ByteStr("Y"));
  // The module's erase was not repeated: the identification stood in for "+".
  EXPECT_EQ(b.CommandsStarting(1, 'k'), 1);
  // The panel itself acknowledges its erase with "+": asked once, no query after it.
  const std::vector<ByteStr> first = b.CommandsOfRun(0);
  const auto ownErase = Find(first, 'k');
  ASSERT_TRUE(ownErase.has_value());
  ASSERT_LT(*ownErase + 1, first.size());
  EXPECT_EQ(first[*ownErase + 1][0], 0x95);
}

TEST(SimMultiPartEntryTest, ThePanelIsQueriedUntilItsBootLoaderRunsThenItsModulesAreReset) {
  PanelSetup setup;
  setup.switchOnAfterUs = 8'000'000;
  PanelBench b(ExePath("late"), setup);
  ASSERT_EQ(b.Run(), app::exit_code::kUpdated) << b.Transcript();
  EXPECT_EQ(b.ResetsOfRun(), 1u);
  // Before the reset the modules run their firmware and hear nothing; the
  // first thing the module behind the relay takes is the tool's query.
  const std::vector<ByteStr> second = b.CommandsOfRun(1);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front(), ByteStr("Y"));
  EXPECT_TRUE(b.ModuleHoldsPart(0));
  EXPECT_TRUE(b.ModuleHoldsPart(1));
}

}  // namespace
}  // namespace isp::simproof
