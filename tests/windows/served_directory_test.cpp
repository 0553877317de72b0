// The served directory (the expander file server's files) on this system:
// regular files are listed with their sizes and read up to a size limit;
// directories, missing names and names with separators read as missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/served_directory.hpp"

namespace isp::platform {
namespace {

namespace fs = std::filesystem;

class ServedDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name comes from gtest's random seed, so a run with the same seed gets the same path.
    dir_ = fs::temp_directory_path() /
           ("isp-served-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // Files left by an earlier run under this path would show up in the listing test, so they go
    // first.
    fs::remove_all(dir_);
    // A directory whose name ends like a served file, so a listing that went by the name alone
    // would fail.
    fs::create_directories(dir_ / "sub.gcd");
    Write("A.GCD", std::string(300, 'a'));
    Write("b.gcd", "bb");
    Write("empty.gcd", "");
    Write("sub.gcd/inner.gcd", "inner");
  }
  void TearDown() override {
    // The overload with an error code does not throw when a file cannot be deleted.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the full size is on disk
    // before the test looks. Binary mode writes the bytes unchanged.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(ServedDirectoryTest, ListsRegularFilesWithTheirSizes) {
  ServedDirectory d(dir_);
  ASSERT_TRUE(d.IsOpen());
  std::map<std::string, std::uint64_t> files;
  // Collecting into a map makes the comparison independent of the order in which the directory is
  // walked.
  d.ForEachRegularFile([&](const std::string& n, std::uint64_t s) { files[n] = s; });
  EXPECT_EQ(files,
            (std::map<std::string, std::uint64_t>{{"A.GCD", 300}, {"b.gcd", 2}, {"empty.gcd", 0}}));
}

TEST_F(ServedDirectoryTest, ReadsRegularFilesUpToTheLimit) {
  ServedDirectory d(dir_);
  using S = ServedDirectory::ReadStatus;
  struct Case {
    const char* name;
    std::uint64_t limit;
    S status;
    std::size_t bytes;
  };
  // The limit is inclusive: 300 bytes pass a limit of 300, while 299 gives TooLarge and no bytes
  // at all, not a cut-off file. inner.gcd exists on disk, so its two rows show that a separator in
  // the name is what makes it Missing.
  const Case cases[] = {
      {"A.GCD", 300, S::Read, 300},
      {"A.GCD", 299, S::TooLarge, 0},
      {"empty.gcd", 10, S::Read, 0},
      {"missing.gcd", 10, S::Missing, 0},
      {"sub.gcd", 10, S::Missing, 0},
      {"sub.gcd/inner.gcd", 10, S::Missing, 0},
      {"sub.gcd\\inner.gcd", 10, S::Missing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServedDirectory::ReadResult r = d.ReadRegularFile(c.name, c.limit);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes.size(), c.bytes);
  }
  EXPECT_EQ(d.ReadRegularFile("b.gcd", 10).bytes, (std::vector<std::uint8_t>{'b', 'b'}));
}

TEST_F(ServedDirectoryTest, AMissingDirectoryIsNotOpen) {
  ServedDirectory d(dir_ / "nothing-here");
  EXPECT_FALSE(d.IsOpen());
  // Counts the callback's calls: on a directory that did not open, the walk must end without one.
  int n = 0;
  d.ForEachRegularFile([&](const std::string&, std::uint64_t) { ++n; });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(d.ReadRegularFile("b.gcd", 10).status, ServedDirectory::ReadStatus::Missing);
}

}  // namespace
}  // namespace isp::platform
