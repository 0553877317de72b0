// The tool's ISP-mode entry against the isp-devsim program over a real
// pseudo-terminal on the real clock: the device starts in its running
// firmware, IspEntry speaks the family's dialogue through the POSIX serial
// backend, and the boot loader's readiness text comes back. The speeds the
// terminal held when the tool wrote (the speeds the simulator samples the
// tool's characters at) are recorded on the way. Every wait is bounded: the
// user presses Stop after a deadline, and the child is stopped on every
// path.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../support/link_stack.hpp"
#include "common/product_data.hpp"
#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "isp/entry.hpp"
#include "isp/entry_table.hpp"
#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/link_encryption.hpp"
#include "link/tvtrs_link.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#include "platform/scripted_ui.hpp"
#include "platform/serial_posix.hpp"

extern char** environ;

namespace isp::devsim::test {
namespace {

namespace fs = std::filesystem;
using isp_proto::EntryCodes;
using isp_proto::EntryMethod;

// The whole entry, readiness included, is over well before this (real
// milliseconds); then the user presses Stop.
constexpr std::uint64_t kStopAfterMs = 20'000;

// isp-devsim with its standard output on a pipe; stopped (SIGTERM, then
// SIGKILL) when destroyed.
class Devsim {
 public:
  explicit Devsim(const std::vector<std::string>& args) {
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
  ~Devsim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!WaitEnd(3000)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  Devsim(const Devsim&) = delete;
  Devsim& operator=(const Devsim&) = delete;

  bool Started() const { return pid_ > 0; }

  // One line of the program's output, waiting at most `ms`.
  std::optional<std::string> ReadLine(std::uint64_t ms) {
    platform::MonotonicClock clock;
    const std::uint64_t end = clock.NowMs() + ms;
    std::string line;
    for (std::uint64_t now = clock.NowMs(); now < end; now = clock.NowMs()) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(end - now)) <= 0) continue;
      char c = 0;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return std::nullopt;
  }

 private:
  bool WaitEnd(int ms) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, ms);
      ::close(pidfd);
    }
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

// What the tool did on its line, with the speed the terminal's settings
// held at that moment (read back from the driver, not the speed asked for).
struct LineEvent {
  enum class Kind { Configure, Write } kind;
  std::uint32_t baud;
  std::vector<std::uint8_t> bytes;  // Write only
};

// A POSIX line that records what the tool does and drains like a UART.
//
// A real port's close (and a drained speed change) waits until the written
// characters have left the wire at the speed they were written at. A
// pseudo-terminal hands them over at once, and the simulator reads the
// tool's speed from the terminal's settings when it reads the characters:
// a tool that writes its phrase and at once reopens the port at the boot
// loader's speed would have the phrase sampled at the new speed. So before
// a close or a speed change this line waits for the characters' time on
// the wire at the speed they went out at, plus a margin in which the
// simulator takes them.
class RecordingLine : public platform::SerialLine {
 public:
  static constexpr std::uint64_t kTakeMarginMs = 20;

  RecordingLine(std::unique_ptr<platform::SerialLine> inner, std::vector<LineEvent>& events)
      : inner_(std::move(inner)), events_(events) {}
  ~RecordingLine() override { Drain(); }
  RecordingLine(const RecordingLine&) = delete;
  RecordingLine& operator=(const RecordingLine&) = delete;

  bool Configure(const platform::SerialLineSettings& settings) override {
    Drain();
    const bool ok = inner_->Configure(settings);
    events_.push_back({LineEvent::Kind::Configure, TerminalBaud(), {}});
    return ok;
  }
  bool Write(std::span<const std::uint8_t> bytes) override {
    const std::uint32_t baud = TerminalBaud();
    events_.push_back(
        {LineEvent::Kind::Write, baud, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    const std::uint64_t now = clock_.NowMs();
    const std::uint64_t wireMs = baud == 0 ? 0 : (bytes.size() * 10 * 1000 + baud - 1) / baud;
    wireFreeMs_ = std::max(wireFreeMs_, now) + wireMs;
    pending_ = true;
    return inner_->Write(bytes);
  }
  bool ReadByte(std::uint8_t& out) override { return inner_->ReadByte(out); }
  bool WaitReadable(std::uint32_t ms) override { return inner_->WaitReadable(ms); }
  void SetDtr(bool on) override { inner_->SetDtr(on); }
  void SetRts(bool on) override { inner_->SetRts(on); }
  bool GetCts() override { return inner_->GetCts(); }
  bool Gone() override { return inner_->Gone(); }
  int Fd() const override { return inner_->Fd(); }

 private:
  std::uint32_t TerminalBaud() const {
    const auto state = platform::ReadTerminalLineState(inner_->Fd());
    return state ? state->baud : 0;
  }
  void Drain() {
    if (!pending_) return;
    pending_ = false;
    const std::uint64_t until = wireFreeMs_ + kTakeMarginMs;
    const std::uint64_t now = clock_.NowMs();
    if (until > now) clock_.SleepMs(static_cast<std::uint32_t>(until - now));
  }

  std::unique_ptr<platform::SerialLine> inner_;
  std::vector<LineEvent>& events_;
  platform::MonotonicClock clock_;
  std::uint64_t wireFreeMs_ = 0;
  bool pending_ = false;
};

// The POSIX backend, every line it opens recorded.
class RecordingBackend : public platform::SerialBackend {
 public:
  std::vector<std::string> ListPorts() override { return posix_.ListPorts(); }
  bool PortExists(const std::string& name) override { return posix_.PortExists(name); }
  platform::SerialOpenResult Open(const std::string& name) override {
    platform::SerialOpenResult r = posix_.Open(name);
    if (r.line) r.line = std::make_unique<RecordingLine>(std::move(r.line), events);
    return r;
  }

  std::vector<LineEvent> events;

 private:
  platform::PosixSerialBackend posix_;
};

// The tool's entry step and everything it stands on, on the real clock and
// the POSIX serial backend, with the port set to `port`.
// What the link is made from: the real clock and the recorded POSIX line.
struct ToolGround {
  ProductData pd = ProductData::Embedded();
  isp_proto::BootLoaderCodes bootCodes = isp_proto::BootLoaderCodes::Load(pd);
  link::LinkProductData linkData = link::LinkProductData::Load(pd);
  EntryCodes codes = EntryCodes::Load(pd);

  platform::MonotonicClock clock;
  std::uint64_t deadline = 0;
  RecordingBackend backend;
  platform::ScriptedUiPort ui;
};

class ToolEntry : public ToolGround, public testsupport::LinkStack {
 public:
  ToolEntry(const std::string& port, std::uint16_t code)
      : testsupport::LinkStack(backend, clock, ui, bootCodes.scrambleAddend) {
    rs.SetSelectedPort(port);
    ctx.deviceCode = code;
    ctx.serialChosen = 1;
    images.DeviceCode = code;
    deadline = clock.NowMs() + kStopAfterMs;
    ui.OnProcessMessages([this] {
      if (clock.NowMs() >= deadline && !ex.UserStopped()) ex.UserStop();
    });
    ex.PollStep();
  }

  platform::SeededRandom random{7};
  link::LinkEncryption crypto{linkData, scrambler, ex, random};
  testsupport::NullFirmwareView view;
  platform::ResourceStore resources;
  firmware::FirmwareImages images{pd, ui, view, resources, firmware::FirmwareConfig{}};
  components::TVTStatus status;
  isp_proto::BootLoader boot{isp_proto::BootLinks{ex, scrambler, ctx, usb}, images, status, ui,
                             bootCodes};
  isp_proto::IspEntry entry{isp_proto::EntryLinks{ex, rs, ctx, crypto, boot, images, status},
                            codes};
};

// The bytes the tool wrote while the terminal was at `baud`, in order.
std::string WrittenAt(const std::vector<LineEvent>& events, std::uint32_t baud) {
  std::string out;
  for (const LineEvent& e : events)
    if (e.kind == LineEvent::Kind::Write && e.baud == baud)
      out.append(e.bytes.begin(), e.bytes.end());
  return out;
}

bool Contains(const std::string& haystack, const ByteStr& needle) {
  return haystack.find(std::string(needle.begin(), needle.end())) != std::string::npos;
}

struct Family {
  std::uint16_t code;
  EntryMethod method;
  const char* suffix;       // the suffix after the family's phrase
  std::uint32_t entryBaud;  // the running firmware listens here
  std::uint32_t bootBaud;   // the boot loader answers here
};

void PrintTo(const Family& f, std::ostream* os) {
  *os << "code " << f.code << ", " << f.entryBaud << " then " << f.bootBaud;
}

class EntryPtyTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "entry-pty-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    linkPath = (dir / "ttyDEV").string();
  }
  void TearDown() override {
    devsim.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  std::string linkPath;
  std::optional<Devsim> devsim;
};

TEST_P(EntryPtyTest, TheToolsEntryReachesTheBootLoaderAtTheFamilysSpeeds) {
  const Family& f = GetParam();
  const isp_proto::EntryRow& row = isp_proto::EntryRowFor(f.code);
  ASSERT_EQ(row.method, f.method);

  devsim.emplace(std::vector<std::string>{ISP_DEVSIM_EXE, "--device", std::to_string(f.code),
                                          "--state", "running", "--link", linkPath});
  ASSERT_TRUE(devsim->Started());
  const auto ready = devsim->ReadLine(5000);
  ASSERT_TRUE(ready.has_value()) << "no ready line";
  ASSERT_EQ(ready->rfind("isp-devsim: ready " + linkPath + " -> /dev/pts/", 0), 0u) << *ready;
  EXPECT_NE(ready->find("(running firmware)"), std::string::npos) << *ready;

  ToolEntry tool(linkPath, f.code);
  const std::uint64_t start = tool.clock.NowMs();
  EXPECT_TRUE(tool.entry.Run()) << tool.rs.LastOpenMessage();
  EXPECT_FALSE(tool.ex.StopFlag());
  EXPECT_FALSE(tool.ex.UserStopped()) << "the entry ran into the deadline";
  EXPECT_EQ(tool.status.StatusWord(), "ok");
  EXPECT_LT(tool.clock.NowMs() - start, kStopAfterMs);

  // The phrase went out while the terminal was at the entry speed, and only
  // then; the readiness request at the boot loader's speed, where the line
  // stayed.
  const std::vector<LineEvent>& events = tool.backend.events;
  ASSERT_FALSE(events.empty());
  ByteStr phrase = tool.codes.Phrase(row.family);
  phrase.Append(tool.codes.Suffix(f.suffix));
  EXPECT_TRUE(Contains(WrittenAt(events, f.entryBaud), phrase));
  for (std::uint32_t other : {1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u})
    if (other != f.entryBaud) {
      EXPECT_FALSE(Contains(WrittenAt(events, other), phrase)) << other;
    }

  const LineEvent* lastConfigure = nullptr;
  const LineEvent* lastWrite = nullptr;
  for (const LineEvent& e : events)
    (e.kind == LineEvent::Kind::Configure ? lastConfigure : lastWrite) = &e;
  ASSERT_NE(lastConfigure, nullptr);
  ASSERT_NE(lastWrite, nullptr);
  EXPECT_EQ(lastConfigure->baud, f.bootBaud);
  EXPECT_EQ(lastWrite->baud, f.bootBaud);
  EXPECT_EQ(std::string(lastWrite->bytes.begin(), lastWrite->bytes.end()), tool.codes.readyRequest);
}

INSTANTIATE_TEST_SUITE_P(
    Families, EntryPtyTest,
    ::testing::Values(
        // A pass phrase at 19200; the boot loader then runs at 9600.
        Family{5, EntryMethod::PassPhrase, "p5", 19200, 9600},
        // A multi-attempt entry whose firmware listens at its first attempt, 4800.
        Family{21, EntryMethod::MultiAttempt, "m21", 4800, 4800},
        // A module entry: its first attempt at 19200, the suffix of that speed.
        Family{12, EntryMethod::Module, "g_19200", 19200, 19200}),
    [](const ::testing::TestParamInfo<Family>& i) {
      return "Code" + std::to_string(i.param.code);
    });

}  // namespace
}  // namespace isp::devsim::test
