// The run record: the facts of a successful, an equal and a failed run, and
// lines appended by several processes at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../simproof/family_bench.hpp"
#include "app/run_record.hpp"

namespace isp {
namespace {

// Each line must be one complete JSON document: a torn or mixed line makes parse throw, which
// fails the calling test. A file that can't be opened gives an empty vector.
std::vector<nlohmann::json> ReadRecords(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the unique suffix over the six X characters in place, so it needs the
    // writable buffer of t.
    std::string t = ::testing::TempDir() + "/record_XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(RunRecord, SuccessfulEqualAndFailedRuns) {
  TempDir dir;
  const std::string record = dir.path + "/runs.jsonl";
  simproof::FamilySetup setup{devsim::DeviceProfile{.deviceCode = 139, .rawKind = 0x8004},
                              simproof::PlainImage(0x8004)};
  // Runs the program once on bench b and returns its exit code. Calling it twice on the same bench
  // keeps the simulated device, so the second run meets what the first one wrote.
  auto run = [&](simproof::FamilyBench& b) {
    b.ui = std::make_unique<simproof::TypingUi>();
    b.ui->SetClock(&b.clock);
    b.MakeProgram(*b.ui, b.backend, dir.path + "/exe.bin", setup.params);
    std::int32_t code = 0;
    {
      // The runtime refers to the recorder while it is installed, so the bench's own recorder is
      // put back before this block ends and destroys it.
      app::RunRecorder recorder(*b.sequence, *b.app, b.clock, record, "isp-test 1");
      b.runtime->SetUpdateProcedure(recorder);
      code = simproof::StartWithin(b, *b.ui, 30 * 60 * 1000, b.timedOut);
      b.runtime->SetUpdateProcedure(*b.recorder);
    }
    b.Close();
    return code;
  };
  {
    simproof::FamilyBench b(dir.path + "/exe.bin", setup);
    EXPECT_EQ(run(b), app::exit_code::kUpdated);
    // The device now holds the image of the run before, which is why r[1] starts at version 1.20.
    EXPECT_EQ(run(b), app::exit_code::kAlreadyEqual);
  }
  {
    // A device that goes silent after its identification.
    simproof::FamilyBench b(dir.path + "/exe.bin", setup);
    b.model.SetFaults(devsim::FaultPlan{.silentAfter = 12});
    EXPECT_EQ(run(b) & 0xFF, app::exit_code::kError);
  }

  const std::vector<nlohmann::json> r = ReadRecords(record);
  // The three runs append to one file in the order they were made; the indexes used below depend
  // on both.
  ASSERT_EQ(r.size(), 3u);
  for (const auto& j : r) {
    EXPECT_EQ(j["record"], 1);
    EXPECT_EQ(j["tool"], "isp-test 1");
    EXPECT_EQ(j["port"], simproof::bench::kPort);
    EXPECT_EQ(j["device"]["code"], 139);
    EXPECT_TRUE(j["device"]["name"].is_string());
    EXPECT_EQ(j["image_crc32"].get<std::string>().size(), 8u);
    EXPECT_EQ(j["time"].get<std::string>().size(), 20u);
  }
  // Literal numbers, not the exit_code constants, pin what is written to the file: 6 updated, 5
  // already equal, 4 failed.
  EXPECT_EQ(r[0]["result"]["exit_code"], 6);
  EXPECT_EQ(r[0]["version_before"].get<std::string>().substr(0, 4), "1.10");
  EXPECT_EQ(r[0]["version_after"].get<std::string>().substr(0, 4), "1.20");
  EXPECT_TRUE(r[0]["reason"].is_null());
  EXPECT_EQ(r[1]["result"]["exit_code"], 5);
  EXPECT_EQ(r[1]["version_before"].get<std::string>().substr(0, 4), "1.20");
  EXPECT_EQ(r[2]["result"]["exit_code"], 4);
  EXPECT_TRUE(r[2]["version_after"].is_null());
  EXPECT_FALSE(r[2]["reason"].get<std::string>().empty()) << r[2].dump();
  // The image is the same in every run.
  EXPECT_EQ(r[0]["image_crc32"], r[2]["image_crc32"]);
}

TEST(RunRecord, LinesOfSeveralProcessesNeverMix) {
  TempDir dir;
  const std::string record = dir.path + "/shared.jsonl";
  constexpr int kWriters = 6;
  constexpr int kLines = 200;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      app::RunFacts f;
      // Each writer fills its reason with its own letter, 'a' to 'f', so a line mixed from two
      // writers would show two letters.
      f.reason = std::string(3000, static_cast<char>('a' + w));
      std::string why;
      for (int i = 0; i < kLines; ++i) {
        f.exitCode = i;
        // The child leaves through _exit, so it never returns into the test runner it inherited;
        // status 1 tells the parent that an append failed.
        if (!app::AppendRecordLine(record, app::RecordLine(f), why)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // All writers must have ended before the file is read, or the count of 6 * 200 = 1200 lines
  // could come up short.
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<nlohmann::json> r = ReadRecords(record);
  ASSERT_EQ(r.size(), static_cast<std::size_t>(kWriters * kLines));
  for (const auto& j : r) {
    const std::string reason = j["reason"];
    EXPECT_EQ(reason, std::string(3000, reason[0]));
  }
}

TEST(RunRecord, AnUnwritableFileIsReported) {
  std::string why;
  // The directory doesn't exist, so the file can't be created; the error text has to name the
  // path.
  EXPECT_FALSE(app::AppendRecordLine("/nonexistent-dir/x.jsonl", "{}", why));
  EXPECT_NE(why.find("/nonexistent-dir/x.jsonl"), std::string::npos);
}

}  // namespace
}  // namespace isp
