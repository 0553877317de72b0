/*
 * Checks how a region parameter from the command line is parsed and how it is written to a module
 * that guards the write with a challenge. The response function is loaded from product data and
 * tested alone, then shared by the writer and the fake module, so both compute the same response.
 * The writer tests read the current region first, pass its text and letter to Write, and compare
 * these with the module's counters afterwards. The last test runs the same steps through the
 * module's version line.
 */
#include "update/region_write.hpp"

#include <gtest/gtest.h>

#include "isp/line_speed.hpp"
#include "services_fixture.hpp"
#include "update/update_sequence.hpp"

namespace isp::update::test {
namespace {

// A long form is exactly 21 characters: "REG=", 16 upper-case hex digits and a closing "=". The
// short forms stand for fixed digit strings, so "REG=W=" and "REG=0100000000000000=" ask for the
// same region.
TEST(RegionParameterTest, LongAndShortForms) {
  struct Case {
    const char* param;
    const char* digits;  // nullptr: not a region parameter
  };
  const Case cases[] = {
      {"REG=W=", "0100000000000000"},
      {"REG=B=", "FEFF030000000000"},
      {"REG=G=", "0000FCFF07000000"},
      {"REG=Y=", "00000000F8FF7F00"},
      {"REG=0123456789ABCDEF=", "0123456789ABCDEF"},
      {"REG=FFFFFFFFFFFFFFFF=", "FFFFFFFFFFFFFFFF"},
      {"REG=w=", nullptr},                  // a short form is upper-case only
      {"REG=X=", nullptr},                  // no such region
      {"REG=0123456789abcdef=", nullptr},   // lower-case digits
      {"REG=0123456789ABCDEF", nullptr},    // no closing "="
      {"REG=0123456789ABCDE=", nullptr},    // 15 digits
      {"REG=0123456789ABCDEF0=", nullptr},  // 17 digits
      {"reg=0123456789ABCDEF=", nullptr},
      {"XEG=0123456789ABCDEF=", nullptr},
      {"REG=0123456789ABCDEG=", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = RegionParameter(c.param);
    if (c.digits == nullptr) {
      EXPECT_FALSE(got) << c.param;
    } else {
      // The assertion stops the test before an empty optional would be dereferenced.
      ASSERT_TRUE(got) << c.param;
      EXPECT_EQ(*got, c.digits) << c.param;
    }
  }
}

// Entries that aren't valid region parameters are passed over, even "REG=w=". G comes before B in
// the list and wins.
TEST(RegionParameterTest, TheFirstValidParameterIsTaken) {
  EXPECT_EQ(FindRegionParameter({"3", "AUTO", "REG=w=", "REG=G=", "REG=B="}), "0000FCFF07000000");
  EXPECT_FALSE(FindRegionParameter({"3", "AUTO", "REG=1="}));
  EXPECT_FALSE(FindRegionParameter({}));
}

TEST(ResponseFunctionTest, LoadsFromProductDataAndRefusesBadParameters) {
  const ServiceCodes codes = ServiceCodes::Load(ProductData::Embedded());
  // The two guarded writes answer one challenge differently.
  EXPECT_NE(codes.region(0x12345678), codes.serial(0x12345678));
  EXPECT_NE(codes.region(0x12345678), codes.region(0x12345679));

  // The embedded document with one parameter of the region response spoilt.
  const std::string text = ProductData::Embedded().text();
  // The three edits make the multiplier even, set a rotation of 32 and remove the addend. An even
  // multiplier would give two challenges that differ in the top bit the same product, and a 32-bit
  // value has no rotation by 32 distinct from 0.
  const std::pair<std::string, std::string> spoilt[] = {
      {"\"multiplier\": \"0x2F4B8C1D\"", "\"multiplier\": \"0x2F4B8C1C\""},
      {"\"rotate\": 11", "\"rotate\": 32"},
      {"\"addend\": \"0x71D2093B\",", ""},
  };
  for (const auto& [from, to] : spoilt) {
    std::string bad = text;
    const std::size_t at = bad.find(from);
    // The search strings must match the embedded document literally, spaces included. If its
    // values or layout change, this stops the test before replace is called with npos.
    ASSERT_NE(at, std::string::npos) << from;
    bad.replace(at, from.size(), to);
    const ProductData pd = ProductData::FromText(bad, "test");
    try {
      ServiceCodes::Load(pd);
      ADD_FAILURE() << from;
    } catch (const ProductDataError& e) {
      // The message has to name the region response, so that an error about another part of the
      // document doesn't pass for this one.
      EXPECT_NE(std::string(e.what()).find("services.region_response."), std::string::npos)
          << e.what();
    }
  }
}

TEST(ResponseFunctionTest, XorMultiplyAddRotate) {
  const ResponseFunction f{0x000000FF, 3, 1, 4};
  // (0x10 ^ 0xFF) * 3 + 1 = 0x2CE, rotated left by 4 bits.
  EXPECT_EQ(f(0x10), 0x2CE0u);
  // With XOR 0, factor 1 and addend 0 just the rotation remains: the top byte 0xAB comes back in
  // at the low end.
  const ResponseFunction wrap{0, 1, 0, 8};
  EXPECT_EQ(wrap(0xAB000001), 0x000001ABu);
}

// An ISP module with option bytes: answers the region read, and takes a
// region write when it carries the response to the challenge it issued
// last; every write is answered with a new challenge.
struct FakeModule {
  FakeModule(ResponseFunction r, Bytes o) : response(r), options(std::move(o)) {}
  ResponseFunction response;
  Bytes options;
  bool takesWrites = true;
  bool readsAfterWrite = true;
  std::uint32_t nextChallenge = 0x1A2B3C4D;
  std::optional<std::uint32_t> issued;
  int writes = 0;
  int accepted = 0;
  int restarts = 0;

  // Requests are told apart by length as well as by first byte, since 0xDD opens both the one-byte
  // read and the 17-byte write. Whatever matches neither is acknowledged with '+'.
  std::optional<Bytes> Answer(const Bytes& p) {
    if (p.size() == 1 && p[0] == 0xDD) {
      // The read before the first write still works, so a test can fail just the read that follows
      // a write.
      if (writes > 0 && !readsAfterWrite) return std::nullopt;
      Bytes a{'R', 'E', 'G'};
      a.insert(a.end(), options.begin(), options.end());
      a.push_back(0xAA);
      return a;
    }
    // Layout of a write: 0xDD, "REG", eight option bytes at 4 to 11, 0xAA at 12, and the response
    // in 13 to 16, high byte first.
    if (p.size() == 17 && p[0] == 0xDD) {
      ++writes;
      const std::uint32_t r = std::uint32_t{p[13]} << 24 | std::uint32_t{p[14]} << 16 |
                              std::uint32_t{p[15]} << 8 | p[16];
      const bool framed = p[1] == 'R' && p[2] == 'E' && p[3] == 'G' && p[12] == 0xAA;
      // The response is checked against the challenge of the previous write, before a new one is
      // issued below. The first write is therefore never accepted, as nothing has been issued yet.
      if (framed && takesWrites && issued && r == response(*issued)) {
        options.assign(p.begin() + 4, p.begin() + 12);
        ++accepted;
      }
      // The challenge moves on after a refused write too, so a response fits one write at most.
      issued = nextChallenge;
      nextChallenge = nextChallenge * 69069 + 1;
      return isp_proto::test::FlashModel::Be(*issued);
    }
    if (p.size() == 1 && p[0] == 0xF4) ++restarts;
    return Bytes{'+'};
  }
};

class RegionWriteTest : public ServicesFixture {
 protected:
  // The context and the images get the same device code, 19, which Ident500 also reports.
  RegionWriteTest() {
    ctx.deviceCode = 19;
    images.DeviceCode = 19;
    answer = [this](const Bytes& p) { return module.Answer(p); };
  }

  RegionWriter Writer(std::vector<std::string> params) {
    return RegionWriter(ex, boot, status, codes.region, std::move(params));
  }
  // The text and letter the read before the write gives.
  RegionRead Current() const {
    std::string digits;
    for (std::uint8_t b : module.options) digits += ByteHex(b);
    // Eight 0xFF bytes are erased option bytes and give an empty RegionRead instead of a lookup.
    return digits == "FFFFFFFFFFFFFFFF" ? RegionRead{} : MatchRegion(digits);
  }

  // The starting bytes are region W, so a test that wants a write must ask for another region. The
  // codes member belongs to the base class and is ready when this initializer uses it.
  FakeModule module{codes.region, {0x01, 0, 0, 0, 0, 0, 0, 0}};
};

TEST_F(RegionWriteTest, WritesTheRequestedRegionWithTheResponseToTheChallenge) {
  RegionWriter writer = Writer({"5", "AUTO", "REG=B="});
  RegionRead r = Current();
  status.AddStepLine("ISP module version");
  ASSERT_TRUE(writer.Write(r.text, r.letter));
  // The first write only fetches the module's challenge; the second one
  // carries its response and is taken.
  EXPECT_EQ(writer.Writes(), 2);
  EXPECT_EQ(module.accepted, 1);
  EXPECT_EQ(r.text, "FEFF030000000000 = B");
  EXPECT_EQ(r.letter, std::uint32_t{'B'});
  // The answer to the accepted write already carries the next challenge, and the writer has to
  // keep that one.
  EXPECT_EQ(writer.Challenge, *module.issued);
  EXPECT_FALSE(ex.StopFlag());

  // The challenge persists: the next update of this run writes once.
  RegionWriter& same = writer;
  // Region W is put back so that there is something to write again. Writes counts per call: it
  // gives 1 here, not 3.
  module.options = {0x01, 0, 0, 0, 0, 0, 0, 0};
  r = Current();
  ASSERT_TRUE(same.Write(r.text, r.letter));
  EXPECT_EQ(same.Writes(), 1);
  EXPECT_EQ(r.letter, std::uint32_t{'B'});
}

// The four lists are no parameter, an invalid one, and the held region in short and long form.
// None may send a write, and the text must stay as it was read.
TEST_F(RegionWriteTest, NoWriteWithoutParameterOrWhenTheDeviceHoldsTheRegion) {
  for (const std::vector<std::string>& params : {std::vector<std::string>{"5", "AUTO"},
                                                 {"5", "REG=w="},
                                                 {"5", "REG=W="},
                                                 {"REG=0100000000000000="}}) {
    RegionWriter writer = Writer(params);
    RegionRead r = Current();
    ASSERT_TRUE(writer.Write(r.text, r.letter));
    EXPECT_EQ(writer.Writes(), 0);
    EXPECT_EQ(r.text, "0100000000000000 = W");
  }
  EXPECT_EQ(module.writes, 0);
}

TEST_F(RegionWriteTest, ErasedOptionBytesMatchAnErasedRegionParameter) {
  module.options.assign(8, 0xFF);
  RegionWriter writer = Writer({"REG=FFFFFFFFFFFFFFFF="});
  RegionRead r = Current();
  ASSERT_TRUE(writer.Write(r.text, r.letter));
  EXPECT_EQ(module.writes, 0);

  // And erased bytes are rewritten to a named region.
  RegionWriter toW = Writer({"REG=W="});
  // r still describes the erased bytes here, and Write replaces its text and letter with what the
  // module holds afterwards.
  ASSERT_TRUE(toW.Write(r.text, r.letter));
  EXPECT_EQ(r.text, "0100000000000000 = W");
  EXPECT_EQ(r.letter, std::uint32_t{'W'});
}

// The first write fetches the challenge and the other three carry responses that the module
// ignores. After the fourth the writer restarts the module once, sets the stop flag and clears the
// countdown of 5000. The letter stays W, the region the module really holds.
TEST_F(RegionWriteTest, FourRefusedWritesEndTheUpdateWithTheError) {
  module.takesWrites = false;
  ex.SetCountdown(5000);
  RegionWriter writer = Writer({"REG=Y="});
  RegionRead r = Current();
  status.AddStepLine("ISP module version");
  EXPECT_FALSE(writer.Write(r.text, r.letter));
  EXPECT_EQ(module.writes, 4);
  EXPECT_EQ(module.restarts, 1);
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_EQ(ex.Countdown(), 0u);
  const std::string line(status.Line(status.Cursor()));
  EXPECT_NE(line.find(RegionWriter::kErrorText), std::string::npos) << line;
  EXPECT_EQ(StatusAttribute(status.Cursor()), components::attr::kError);
  EXPECT_EQ(r.letter, std::uint32_t{'W'});
}

// Here the module answers the write but not the read after it. Write returns false after a single
// write and, unlike after four refusals, neither restarts the module nor sets the stop flag.
TEST_F(RegionWriteTest, AFailedReadAfterTheWriteLeavesTheReportToTheCaller) {
  module.readsAfterWrite = false;
  RegionWriter writer = Writer({"REG=G="});
  RegionRead r = Current();
  EXPECT_FALSE(writer.Write(r.text, r.letter));
  EXPECT_EQ(module.writes, 1);
  EXPECT_EQ(module.restarts, 0);
  EXPECT_FALSE(ex.StopFlag());
}

TEST_F(RegionWriteTest, StopWhileWaitingForTheChallengeEndsTheUpdate) {
  // Write frames are caught before they reach the module, so the count is raised here by hand; the
  // stop hook below depends on it.
  answer = [this](const Bytes& p) -> std::optional<Bytes> {
    if (p.size() == 17) {
      ++module.writes;
      return std::nullopt;  // no challenge comes
    }
    return module.Answer(p);
  };
  onMessages = [this] {
    if (module.writes > 0) ex.StopCommand();
  };
  RegionWriter writer = Writer({"REG=G="});
  RegionRead r = Current();
  EXPECT_FALSE(writer.Write(r.text, r.letter));
  EXPECT_EQ(module.writes, 1);
  EXPECT_TRUE(ex.StopFlag());
}

// The identification answer of a module of version 5.00 with boot code 19.
Bytes Ident500() {
  // The last byte is the sum of the eight before it, modulo 256: 290 becomes 34.
  Bytes a{'L', '5', '.', '0', '0', 0x00, 19, 0x00};
  std::uint8_t sum = 0;
  for (std::uint8_t b : a) sum = static_cast<std::uint8_t>(sum + b);
  a.push_back(sum);
  return a;
}

// The module's version line: a written region is what the line shows; a
// region that the module refuses ends the update with its own error word,
// not with the module reported as incorrect, and with one restart.
TEST_F(RegionWriteTest, TheVersionLineShowsTheWrittenRegionOrTheWriteError) {
  for (bool takes : {true, false}) {
    SCOPED_TRACE(takes);
    // Both passes share one fixture, so each starts with a new module, zeroed counters and a
    // cleared stop flag.
    module = FakeModule(codes.region, {0x01, 0, 0, 0, 0, 0, 0, 0});
    module.takesWrites = takes;
    ex.ClearStop();
    answer = [this](const Bytes& p) -> std::optional<Bytes> {
      // The fake module would acknowledge 'Y' with a bare '+', so the identification is answered
      // here.
      if (p == Bytes{'Y'}) return Ident500();
      return module.Answer(p);
    };
    RegionWriter writer = Writer({"REG=G="});
    isp_proto::LineSpeed speed{isp_proto::LineSpeedLinks{ex, rs, ctx, boot, images, status}};
    speed.regionSteps = [&](std::string& text) {
      RegionRead r = Current();
      const bool ok = writer.Write(r.text, r.letter);
      // The text is handed back on failure too, so the refused pass checks that the version line
      // still ends with the error word.
      text = r.text;
      return ok;
    };
    EXPECT_EQ(speed.ShowModuleVersion(), takes);
    if (takes) {
      EXPECT_EQ(status.StatusWord(), "5.00 / 0000FCFF07000000 = G");
      EXPECT_EQ(module.restarts, 0);
    } else {
      EXPECT_EQ(status.StatusWord(), RegionWriter::kErrorText);
      EXPECT_EQ(module.restarts, 1);
    }
  }
}

}  // namespace
}  // namespace isp::update::test
