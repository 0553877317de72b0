// The packer: blocks appended to a copy of a program executable are found
// and unscrambled by the loader's scan; refusals leave no output behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "demo.hpp"
#include "firmware/container.hpp"
#include "firmware/images.hpp"
#include "packer.hpp"
#include "platform/executable.hpp"
#include "platform/scripted_ui.hpp"

namespace isp::pack {
namespace {

namespace fs = std::filesystem;
namespace fw = isp::firmware;
using Bytes = std::vector<std::uint8_t>;

// Satisfies the loader's view interface; the tests read the results from FirmwareImages.
class NullView : public fw::FirmwareView {
 public:
  void VersionLineChanged(const std::string&) override {}
  void ShowInfoButton() override {}
};

// Each test gets its own directory with a copy of the running test program as the executable to
// pack, so the scan works on a real program file and the original is not touched.
class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    dir = fs::temp_directory_path() /
          ("isp-pack-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    exe = (dir / "program").string();
    fs::copy_file(platform::SelfExecutablePath(), exe, fs::copy_options::overwrite_existing);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Path(const std::string& name) const { return (dir / name).string(); }

  // Bytes step by 7 modulo 256, so Payload(10, 1) starts 1, 8, 15. Different salts give payloads
  // that cannot be mistaken for each other.
  static Bytes Payload(std::size_t n, std::uint8_t salt) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + salt);
    return b;
  }
  // A kind-1 image with a format-5 record for `code`.
  static Bytes Kind1Image(std::uint16_t code) {
    DemoSpec s;
    s.kind = 1;
    // Kind 1 code has to be a multiple of 128 bytes; 256 gives two blocks and a payload of 256 +
    // 68 = 324 bytes.
    s.codeLength = 256;
    s.format = 5;
    s.record = {code, "1.00", "2024-01-01", "Test", 1};
    // Seeding with the code makes images for different devices differ in their code bytes as well
    // as in the record.
    s.seed = code;
    return BuildDemoImage(s, fw::ReadbackParams::Load(data)).payload;
  }
  // The last field is false, which forbids output over the input; the one test that allows it
  // calls PackExecutable itself.
  void Pack(const std::string& in, const std::string& out, std::vector<BlockInput> blocks) {
    PackExecutable({in, out, std::move(blocks), false}, SeedsOf(data));
  }

  // Static because Kind1Image is static and reads it, and the tests then share one copy.
  static inline const ProductData data = ProductData::Embedded();
  fs::path dir;
  std::string exe;
};

TEST_F(PackerTest, AppendedBlocksAreFoundAndUnscrambledInOrder) {
  // Kind 0 is taken only in the raw lengths, and 0x7000 plus the four checksum bytes is 0x7004.
  // Kinds 1 and 2 are not tied to that list.
  const std::vector<BlockInput> blocks = {
      {0, Payload(0x7000, 1), "a"}, {1, Payload(300, 2), "b"}, {2, Payload(1000, 3), "c"}};
  const std::string out = Path("out");
  Pack(exe, out, blocks);

  // Each block costs 24 bytes on top of its payload, the four checksum bytes among them.
  EXPECT_EQ(fs::file_size(out), fs::file_size(exe) + (0x7000 + 24) + (300 + 24) + (1000 + 24));
  platform::BinaryFile f;
  ASSERT_TRUE(f.Open(out));
  const std::uint64_t start = fw::MarkerScanStart(out);
  // Appending must not move the start of the scan, or the loader would look for the blocks from
  // another place.
  EXPECT_EQ(start, fw::MarkerScanStart(exe));
  for (int i = 0; i < 3; ++i) {
    auto loc = fw::FindBlock(f, start, i + 1);
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->kind, blocks[i].kind);
    EXPECT_EQ(loc->length, blocks[i].payload.size() + 4);
    Bytes scrambled(loc->length - 4), plain(loc->length - 4);
    std::uint8_t sum[4];
    // Reads on from where FindBlock left the file, so the two calls belong together.
    ASSERT_TRUE(f.Read(scrambled.data(), scrambled.size()));
    ASSERT_TRUE(f.Read(sum, 4));
    // Without this, a packer that stored the payload plain would only be caught indirectly by the
    // checksum or the comparison below.
    EXPECT_NE(scrambled, blocks[i].payload);
    const std::uint32_t s = fw::Unscramble(scrambled, plain.data(), SeedsOf(data));
    EXPECT_EQ(s,
              sum[0] | (sum[1] << 8) | (sum[2] << 16) | (static_cast<std::uint32_t>(sum[3]) << 24));
    EXPECT_EQ(plain, blocks[i].payload);
  }
  EXPECT_FALSE(fw::FindBlock(f, start, 4));
  EXPECT_EQ(CountBlocks(out), 3);
  // The input is left as it was.
  EXPECT_EQ(CountBlocks(exe), 0);
}

TEST_F(PackerTest, LoaderEnumeratesThePackedSet) {
  const std::string out = Path("out");
  // Real images are needed here, since the loader identifies each one by its record; the plain
  // Payload bytes carry none.
  Pack(exe, out, {{1, Kind1Image(263), "a"}, {1, Kind1Image(264), "b"}});
  platform::ScriptedUiPort ui;
  NullView view;
  platform::ResourceStore resources;
  fw::FirmwareImages images(data, ui, view, resources, {out, fw::MarkerScanStart(out), ""});
  images.ReadFiles();
  ASSERT_EQ(images.SetList.size(), 2u);
  EXPECT_FALSE(images.LoadError);
  ASSERT_EQ(images.SetDescriptions.size(), 2u);
  // The description is put together from the record given in Kind1Image, so it proves that the
  // right image was unscrambled and identified.
  EXPECT_EQ(images.SetDescriptions[0].description, "Control panel D263 v1.00 2024-01-01 Test");
  EXPECT_EQ(images.SetDescriptions[1].description, "Control panel D264 v1.00 2024-01-01 Test");
  EXPECT_TRUE(ui.messages().empty());
}

TEST_F(PackerTest, OutputKeepsTheInputsPermissionBits) {
  for (fs::perms mode : {fs::perms(0755), fs::perms(0700), fs::perms(0640)}) {
    fs::permissions(exe, mode);
    const std::string out = Path("out");
    // The file of the last round has to go, or its old permissions could survive and stand in for
    // the new ones.
    fs::remove(out);
    Pack(exe, out, {{1, Payload(10, 0), "a"}});
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::mask, mode);
  }
}

TEST_F(PackerTest, AppendsToBlocksAlreadyThere) {
  const std::string first = Path("first"), second = Path("second");
  Pack(exe, first, {{1, Payload(10, 1), "a"}});
  // The input already holds a block, so the new one must land behind it and leave it readable.
  Pack(first, second, {{1, Payload(20, 2), "b"}});
  EXPECT_EQ(CountBlocks(second), 2);
}

TEST_F(PackerTest, RefusesWhatTheLoaderWouldReject) {
  // 19 images already appended: one more fits, two do not.
  const std::string nineteen = Path("nineteen");
  std::vector<BlockInput> many;
  for (int i = 0; i < 19; ++i) many.push_back({1, Payload(16, static_cast<std::uint8_t>(i)), "x"});
  Pack(exe, nineteen, many);
  ASSERT_EQ(CountBlocks(nineteen), 19);

  struct Case {
    const char* name;
    std::string input;
    // An empty list is a case of its own: packing nothing is refused too.
    std::vector<BlockInput> blocks;
    // Only a fragment of the expected message, enough to tell that the refusal came for the right
    // reason.
    const char* message;
  };
  std::vector<BlockInput> twentyOne(21, {1, Payload(16, 0), "x"});
  // The limit is 20 images and counts those already in the input: 19 there and 2 new make 21, just
  // like 21 new ones. The 1000-byte kind 0 payload fails because 1004 is not a raw length.
  const Case cases[] = {
      {"unknown raw kind", exe, {{0, Payload(1000, 0), "odd.bin"}}, "no raw kind"},
      {"too large", exe, {{1, Bytes(fw::kMaxPayload + 1), "big.bin"}}, "larger than"},
      {"21 new images", exe, twentyOne, "21 images"},
      {"19 there and 2 new",
       nineteen,
       {{1, Payload(1, 0), "y"}, {2, Payload(1, 0), "z"}},
       "21 images"},
      {"no image", exe, {}, "no image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path("refused");
    try {
      Pack(c.input, out, c.blocks);
      // Reached only when Pack did not throw; without it a missing refusal would pass unnoticed.
      ADD_FAILURE() << "not refused";
    } catch (const PackError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Checked in each round because the cases share the path, so a file left by one would spoil
    // the next.
    EXPECT_FALSE(fs::exists(out));
  }
  // The payload limit itself is accepted; the twentieth image too.
  EXPECT_NO_THROW(CheckBlock({1, Bytes(fw::kMaxPayload), "max"}));
  // 19 + 1 reaches the limit of 20 exactly, the counterpart of the refused 19 + 2.
  EXPECT_NO_THROW(Pack(nineteen, Path("twenty"), {{1, Payload(16, 0), "w"}}));
  EXPECT_EQ(CountBlocks(Path("twenty")), 20);
}

TEST_F(PackerTest, NeverWritesOverTheInputUnlessAsked) {
  const auto before = fs::file_size(exe);
  // Same path for both with the flag off: it has to throw before anything is written, which the
  // unchanged size confirms.
  EXPECT_THROW(Pack(exe, exe, {{1, Payload(10, 0), "a"}}), PackError);
  EXPECT_EQ(fs::file_size(exe), before);
  // With the flag on the same call packs in place.
  PackExecutable({exe, exe, {{1, Payload(10, 0), "a"}}, true}, SeedsOf(data));
  EXPECT_EQ(CountBlocks(exe), 1);
}

TEST_F(PackerTest, ResourceLoadsThroughTheLoader) {
  DemoSpec s;
  s.kind = 0;
  s.rawKind = 0x8004;
  s.format = 3;
  s.record = {40, "1.10", "2024-03-15", "ISP module", 255};
  const Bytes res =
      BuildResourceFile(BuildDemoImage(s, fw::ReadbackParams::Load(data)).payload, SeedsOf(data));
  // A resource is the scrambled payload with its four checksum bytes, so its size equals the raw
  // kind: 0x8000 + 4.
  ASSERT_EQ(res.size(), 0x8004u);
  EXPECT_THROW(BuildResourceFile(Payload(1000, 0), SeedsOf(data)), PackError);

  platform::ScriptedUiPort ui;
  NullView view;
  platform::ResourceStore store;
  store.Add("RXBOOT", res);
  // The executable has no blocks appended, so the image can only come from the store, under the
  // name used in both calls.
  fw::FirmwareImages images(data, ui, view, store, {exe, fw::MarkerScanStart(exe), ""});
  images.OpenFile("RXBOOT", 0x8004, 0);
  EXPECT_FALSE(images.LoadError);
  EXPECT_EQ(images.DeviceCode, 40);
  // 17 characters cover the leading space, the version and the date; what follows in the label is
  // left open.
  EXPECT_EQ(images.VersionLabelText.substr(0, 17), " v1.10 2024-03-15");
}

}  // namespace
}  // namespace isp::pack
