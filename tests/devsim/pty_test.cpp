// The isp-devsim program over a real pseudo-terminal: the tool's serial
// component opens the link with the POSIX backend and speaks to the child
// process as it would to a device. Every wait is bounded and the child is
// stopped on every path (ChildProcess's destructor).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "devsim/pty_device.hpp"
#include "isp/entry_table.hpp"
#include "platform/serial_posix.hpp"
#include "sim_harness.hpp"

extern char** environ;

namespace isp::devsim::test {
namespace {

namespace fs = std::filesystem;

// A child process with its standard output on a pipe.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~ChildProcess() {
    Stop(SIGTERM, 3000);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }

  // One line of the child's output, waiting at most `ms`.
  std::optional<std::string> ReadLine(int ms) {
    std::string line;
    const auto end = Now() + ms;
    while (Now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(end - Now())) <= 0) continue;
      char c = 0;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return std::nullopt;
  }

  // Waits at most `ms` for the child to end by itself; its exit status.
  std::optional<int> Wait(int ms) {
    if (pid_ <= 0) return std::nullopt;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, ms);
      ::close(pidfd);
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Sends `sig` and waits at most `ms` for the end.
  std::optional<int> Stop(int sig, int ms) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, sig);
    return Wait(ms);
  }

 private:
  static std::int64_t Now() {
    platform::MonotonicClock c;
    return static_cast<std::int64_t>(c.NowMs());
  }
  pid_t pid_ = -1;
  int out_ = -1;
};

class DevsimPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "devsim-pty-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    link = (dir / "ttyDEV").string();
  }
  void TearDown() override {
    child.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Starts isp-devsim with the link and these options (in its boot loader
  // unless they name a --state), and waits for its ready line.
  void Start(std::vector<std::string> options) {
    std::vector<std::string> args{ISP_DEVSIM_EXE, "--link", link};
    args.insert(args.end(), options.begin(), options.end());
    if (std::find(options.begin(), options.end(), "--state") == options.end()) {
      args.push_back("--state");
      args.push_back("bootloader");
    }
    child.emplace(args);
    ASSERT_TRUE(child->Started());
    const auto ready = child->ReadLine(5000);
    ASSERT_TRUE(ready.has_value()) << "no ready line";
    EXPECT_EQ(ready->rfind("isp-devsim: ready " + link + " -> /dev/pts/", 0), 0u) << *ready;
    EXPECT_TRUE(fs::is_symlink(link));
  }

  std::vector<std::uint8_t> ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  fs::path dir;
  std::string link;
  std::optional<ChildProcess> child;
  platform::MonotonicClock clock;
  platform::PosixSerialBackend backend;
  DeviceAccessCodes codes = Codes();
};

ByteStr BlockWrite(std::uint32_t n, std::uint8_t fill) {
  ByteStr m{'#', static_cast<std::uint8_t>(n * 128), static_cast<std::uint8_t>((n * 128) >> 8)};
  for (int i = 0; i < 128; ++i) m.push_back(static_cast<std::uint8_t>(fill + i));
  return m;
}

TEST_F(DevsimPtyTest, SessionAndScrambledAcknowledgedCommandsOverAPseudoTerminal) {
  const fs::path dump = dir / "flash.bin", transcript = dir / "transcript.txt";
  Start({"--device", "40", "--raw-kind", "0x8004", "--dump", dump.string(), "--transcript",
         transcript.string()});
  ToolSession tool(clock, backend, link, 40, codes.scrambleAddend);
  ASSERT_TRUE(tool.rs.RSinit(1, 'N')) << tool.rs.LastOpenMessage();

  tool.scrambler.StartUpdate(0x1A2B, 0x3C4D);
  ASSERT_TRUE(tool.SessionSetup());
  EXPECT_EQ(tool.SendAcked(ByteStr{0x8A, 0x80, 0xC1}), 1);
  tool.Send(ByteStr("Y"));
  const std::string ident = tool.Collect(600, 8);
  ASSERT_EQ(ident.size(), 8u);
  EXPECT_EQ(ident.substr(0, 5), "Y2.10");
  EXPECT_EQ(static_cast<std::uint8_t>(ident[6]), 40);
  EXPECT_EQ(tool.SendAcked(BlockWrite(3, 0x40)), 1);

  // SIGTERM: the link goes, the flash and the transcript are written.
  tool.rs.RSdone();
  ASSERT_EQ(child->Stop(SIGTERM, 3000), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  const auto flash = ReadFile(dump);
  ASSERT_EQ(flash.size(), 256u * 128);
  for (std::uint32_t i = 0; i < 128; ++i) ASSERT_EQ(flash[3 * 128 + i], 0x40 + i);
  EXPECT_EQ(flash[0], 0xFF);
  const auto text = ReadFile(transcript);
  const std::string t(text.begin(), text.end());
  EXPECT_NE(t.find("> link-reset"), std::string::npos) << t;
  EXPECT_NE(t.find("> frame 8A 80 C1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("< answer 2B\n"), std::string::npos) << t;
}

TEST_F(DevsimPtyTest, TheRunningFirmwareHandsOverOnItsEntryPhrase) {
  Start({"--device", "5", "--state", "running"});
  const isp_proto::EntryCodes entry = isp_proto::EntryCodes::Load(ProductData::Embedded());
  ToolSession tool(clock, backend, link, 5, codes.scrambleAddend);
  // The wrong speed first: the firmware does not hear it.
  ByteStr phrase = entry.Phrase("p5");
  phrase.Append(entry.Suffix("p5"));
  ASSERT_TRUE(tool.rs.RSinit(isp_proto::Divisor(9600), 'N'));
  tool.frames.SendFrame(phrase, 0);
  EXPECT_EQ(tool.Collect(300), "");
  // At the entry speed the boot loader starts and prompts at its own speed.
  ASSERT_TRUE(tool.rs.RSinit(isp_proto::Divisor(19200), 'N'));
  tool.frames.SendFrame(phrase, 0);
  clock.SleepMs(20);
  ASSERT_TRUE(tool.rs.RSinit(isp_proto::Divisor(9600), 'N'));
  const std::string prompt = tool.Collect(1000, 1);
  EXPECT_EQ(prompt, std::string(1, static_cast<char>(entry.readyPrompt)));
  tool.frames.SendFrame(ByteStr(entry.readyRequest), 0);
  const std::string& text = entry.readyTexts[0];
  std::string got = tool.Collect(1000, 64);
  EXPECT_NE(got.find(text), std::string::npos) << got;
}

TEST_F(DevsimPtyTest, AToolAtAnotherSpeedIsNoiseToTheDevice) {
  const fs::path transcript = dir / "transcript.txt";
  Start({"--device", "40", "--baud", "115200", "--transcript", transcript.string()});
  ToolSession tool(clock, backend, link, 40, codes.scrambleAddend);
  ASSERT_TRUE(tool.rs.RSinit(2, 'N'));  // 57600
  EXPECT_FALSE(tool.SessionSetup());
  EXPECT_EQ(tool.Collect(300), "");
  // The same device at the tool's speed hears it; parity does not pass a
  // pseudo-terminal, so even parity changes nothing here.
  ASSERT_TRUE(tool.rs.RSinit(1, 'N'));
  EXPECT_TRUE(tool.SessionSetup());
  ASSERT_TRUE(tool.rs.RSinit(1, 'E'));
  EXPECT_TRUE(tool.SessionSetup());

  // The device heard the two set-ups at its speed and nothing of the first.
  tool.rs.RSdone();
  ASSERT_EQ(child->Stop(SIGTERM, 3000), 0);
  const auto bytes = ReadFile(transcript);
  const std::string t(bytes.begin(), bytes.end());
  std::size_t frames = 0;
  for (std::size_t at = t.find("> frame C4"); at != std::string::npos;
       at = t.find("> frame C4", at + 1))
    ++frames;
  EXPECT_EQ(frames, 2u) << t;
  EXPECT_EQ(t.find(" > "), t.find(" > link-reset")) << t;
}

TEST_F(DevsimPtyTest, TheDeviceAnswersAtItsOwnSpeedOnTheRealClock) {
  Start({"--device", "40", "--baud", "9600"});
  ToolSession tool(clock, backend, link, 40, codes.scrambleAddend);
  ASSERT_TRUE(tool.rs.RSinit(12, 'N'));  // 9600
  ASSERT_TRUE(tool.SessionSetup());
  // The blank check of a blank flash answers dots and "+": at 9600 bit/s
  // each character takes over a millisecond to arrive.
  tool.Send(ByteStr{0x95});
  const std::uint64_t before = clock.NowMs();
  std::string answer;
  while (answer.empty() || answer.back() != '+') {
    const std::string got = tool.Collect(2200, 1);
    ASSERT_FALSE(got.empty()) << answer;
    answer += got;
  }
  const std::uint64_t took = clock.NowMs() - before;
  EXPECT_GE(answer.size(), 8u);
  EXPECT_GE(took + 1, answer.size() * 10 * 1000 / 9600);
}

TEST_F(DevsimPtyTest, TheFlashHoldsTheImageAndItsSizeGivesTheRawKind) {
  std::vector<std::uint8_t> image(0x8000);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
  const fs::path file = dir / "image.bin";
  {
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  }
  Start({"--device", "40", "--image", file.string()});
  ToolSession tool(clock, backend, link, 40, codes.scrambleAddend);
  ASSERT_TRUE(tool.rs.RSinit(1, 'N'));
  ASSERT_TRUE(tool.SessionSetup());
  // Raw kind 0x8004 answers a block's read-back with its checksum pair.
  for (std::uint32_t n : {0u, 100u, 255u}) {
    tool.Send(ByteStr{'C', static_cast<std::uint8_t>(n * 128),
                      static_cast<std::uint8_t>((n * 128) >> 8)});
    const std::string a = tool.Collect(1200, 4);
    ASSERT_EQ(a.size(), 4u) << n;
    link::Pair p{0x9B, 0x45};
    for (std::uint32_t i = 0; i < 128; ++i) p = link::PairStep(p, image[n * 128 + i]);
    EXPECT_EQ(static_cast<std::uint8_t>(a[0]), p.c1) << n;
    EXPECT_EQ(static_cast<std::uint8_t>(a[1]), p.c2) << n;
  }
}

TEST_F(DevsimPtyTest, WithOnceTheProgramEndsWhenTheToolClosesThePort) {
  const fs::path dump = dir / "flash.bin";
  Start({"--device", "40", "--once", "--dump", dump.string()});
  {
    ToolSession tool(clock, backend, link, 40, codes.scrambleAddend);
    ASSERT_TRUE(tool.rs.RSinit(1, 'N'));
    ASSERT_TRUE(tool.SessionSetup());
  }  // the port is closed here, and not opened again within the 3 s a
     // tool takes to re-open it at another speed
  EXPECT_EQ(child->Wait(6000), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(ReadFile(dump).size(), 256u * 128);
}

TEST_F(DevsimPtyTest, AnAcknowledgedSendCompletesOnALossyPseudoTerminal) {
  Start({"--device", "40", "--seed", "4", "--loss", "1"});
  ToolSession tool(clock, backend, link, 40, codes.scrambleAddend);
  ASSERT_TRUE(tool.rs.RSinit(1, 'N'));
  tool.SessionSetup();
  for (int i = 0; i < 20; ++i) ASSERT_GE(tool.SendAcked(ByteStr{0x8A, 0x80, 0xC1}), 1) << i;
}

TEST_F(DevsimPtyTest, PowerLostAtABlockLeavesTheWrittenBlocksInTheDump) {
  const fs::path dump = dir / "flash.bin";
  Start({"--device", "40", "--power-loss-block", "2", "--dump", dump.string()});
  ToolSession tool(clock, backend, link, 40, codes.scrambleAddend);
  ASSERT_TRUE(tool.rs.RSinit(1, 'N'));
  ASSERT_TRUE(tool.SessionSetup());
  ASSERT_EQ(tool.SendAcked(BlockWrite(0, 0x20)), 1);
  ASSERT_EQ(tool.SendAcked(BlockWrite(1, 0x30)), 1);
  tool.Send(BlockWrite(2, 0x50));
  EXPECT_EQ(tool.Collect(1200), "");  // dead from here on
  tool.Send(ByteStr("Y"));
  EXPECT_EQ(tool.Collect(600), "");

  ASSERT_EQ(child->Stop(SIGINT, 3000), 0);
  const auto flash = ReadFile(dump);
  ASSERT_EQ(flash.size(), 256u * 128);
  for (std::uint32_t i = 0; i < 128; ++i) {
    ASSERT_EQ(flash[i], 0x20 + i);
    ASSERT_EQ(flash[128 + i], 0x30 + i);
    ASSERT_EQ(flash[256 + i], i < 64 ? 0x50 + i : 0xFF) << i;
  }
}

TEST_F(DevsimPtyTest, AnUnpluggedDeviceEndsTheProgramAndTheLineGoesAway) {
  Start({"--device", "40", "--unplug-after", "1500"});
  ToolSession tool(clock, backend, link, 40, codes.scrambleAddend);
  ASSERT_TRUE(tool.rs.RSinit(1, 'N'));
  ASSERT_TRUE(tool.SessionSetup());
  EXPECT_EQ(child->Wait(4000), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  tool.Send(ByteStr("Y"));
  EXPECT_EQ(tool.Collect(200), "");
  // The component finds the line gone and cannot open the port again.
  EXPECT_FALSE(tool.rs.RSinit(1, 'N'));
}

// The link rules of the pseudo-terminal side, without a child process.
TEST(DevsimPtyLinkTest, TheLinkReplacesAStaleLinkRefusesOtherFilesAndIsRemovedAtTheEnd) {
  std::string tmpl = (fs::temp_directory_path() / "devsim-link-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const DeviceAccessCodes codes = Codes();
  DeviceModel device(DeviceProfile{.deviceCode = 40}, codes);
  platform::MonotonicClock clock;
  const fs::path link = dir / "ttyDEV";
  std::string error;
  {
    fs::create_symlink(dir / "gone", link);  // left over from a crashed run
    PtyDevice pty(device, clock, FaultPlan{});
    ASSERT_TRUE(pty.Open(link.string(), error)) << error;
    EXPECT_EQ(fs::read_symlink(link), pty.TerminalPath());
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  {
    std::ofstream(link) << "not ours";
    PtyDevice pty(device, clock, FaultPlan{});
    EXPECT_FALSE(pty.Open(link.string(), error));
    EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
  }
  EXPECT_TRUE(fs::is_regular_file(link));  // left alone
  fs::remove(link);
  {
    // Someone else's file in its place by the end is not removed.
    PtyDevice pty(device, clock, FaultPlan{});
    ASSERT_TRUE(pty.Open(link.string(), error)) << error;
    fs::remove(link);
    fs::create_symlink(dir / "other", link);
  }
  EXPECT_TRUE(fs::is_symlink(link));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace isp::devsim::test
