// The file server as an unattended run starts it: the program with a port
// and "AUTO", the port dialog's "ORBITEX 2 expanders" box shown and checked,
// a panel image loaded, and on the simulated line an ORBITEX 2 panel that
// asks for pieces of files. Everything runs on the virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/program_bench.hpp"
#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "common/product_data.hpp"
#include "demo.hpp"
#include "devsim/file_requests.hpp"
#include "devsim/sim_serial.hpp"
#include "firmware/check_values.hpp"
#include "firmware/container.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/scripted_ui.hpp"
#include "served_dir.hpp"
#include "update/file_server_mode.hpp"
#include "update/update_sequence.hpp"

namespace isp::update {
namespace {

using devsim::FilePieceReply;
using devsim::FilePieceRequest;
using fileserver_test::ContainsSecret;
using fileserver_test::ServedDir;

constexpr const char* kPort = "/dev/ttySIM0";
constexpr std::uint16_t kPanel = 166;

class ServerRun : public testsupport::ProgramStack {
 public:
  explicit ServerRun(std::vector<FilePieceRequest> script, bool option = true, bool wired = true)
      : testsupport::ProgramStack(5), panel(std::move(script)) {
    if (wired) backend.AddPort(kPort, panel);
    pack::DemoSpec spec;
    spec.kind = 0;
    spec.rawKind = 0x8004;
    spec.format = 3;
    spec.record.deviceCode = kPanel;
    spec.record.version = "1.00";
    spec.record.date = "2025-01-10";
    spec.record.description = "Panel ENGLISH";
    const pack::DemoImage image = pack::BuildDemoImage(spec, firmware::ReadbackParams::Load(pd));
    exePath = (dir.root() / "isp.exe").string();
    testsupport::WriteTestExecutable(exePath, {testsupport::FirmwareBlock(pd, 0, image.payload)});

    ui.SetClock(&clock);
    ui.SetWorkArea(platform::WorkArea{1920, 1040});
    app::ApplicationEnvironment env = Environment(ui, backend, exePath);
    // What isp-cli --expander-server presets.
    env.windowsCreated = [this, option] {
      app->portDialog().CBorbitex2expanders.visible = option;
      app->portDialog().CBorbitex2expanders.checked = option;
    };
    MakeProgram(env, {kPort, "AUTO"});
    sequence->FileServerDirectory = dir.served().string();
  }
  ~ServerRun() { Close(); }

  // Start-up; the panel's script done, Stop is pressed.
  std::int32_t Run() {
    initialWidth = app->form().Width;
    ui.OnProcessMessages([this] {
      const app::TispFORM& f = app->form();
      if (f.Width != initialWidth) widened = LayoutOf(f);
      if (panel.Done() && !stopped) {
        stopped = true;
        stopAtMs = clock.NowMs();
        app->form().IstopClick();
      }
      // A run that never ends fails the test instead of hanging it.
      if (clock.NowMs() > 600'000 && !stopped) {
        stopped = true;
        app->form().IstopClick();
      }
    });
    app->Start();
    return app->ExitCode();
  }

  ServedDir dir;
  std::string exePath;
  platform::ScriptedUiPort ui;
  devsim::SimSerialBackend backend{clock};
  devsim::FileRequestPanel panel;

  int initialWidth = 0;
  // The window's layout while it was widened.
  std::optional<isp_proto::WindowLayout> widened;
  bool stopped = false;
  std::uint64_t stopAtMs = 0;
};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ServerRun, ServesThePanelUntilStopAndEndsWithExitCodeSix) {
  ServerRun run({
      FilePieceRequest::Of("exp.gcd", 0, 224),
      FilePieceRequest::Of("exp.gcd", 224, 224),
      FilePieceRequest::Of("exp.gcd", 448, 225),
      FilePieceRequest::Of("../secret.gcd", 0, 100),
      FilePieceRequest::Of("link.gcd", 0, 100),
      FilePieceRequest::Of("/etc/passwd", 0, 100),
  });
  const std::vector<std::uint8_t> file = run.dir.AddPattern("exp.gcd", 1000);
  std::filesystem::create_symlink("../secret.gcd", run.dir.served() / "link.gcd");
  EXPECT_EQ(run.Run(), 6);
  // The window as start-up placed it on the work area.
  const app::TispFORM& form = run.app->form();
  const int width = app::TispFORM::kClientWidth, left = (1920 - width) / 2, top = 145;
  const int lver = 512, panel = 456;
  ASSERT_TRUE(run.panel.Done());
  const std::vector<FilePieceReply>& replies = run.panel.Replies();
  ASSERT_EQ(replies.size(), 6u);
  for (const FilePieceReply& r : replies) {
    ASSERT_TRUE(r.received);
    EXPECT_FALSE(ContainsSecret(r.bytes));
  }
  EXPECT_EQ(replies[0].Size(), 1000u);
  ASSERT_EQ(replies[0].Data().size(), 224u);
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 224, replies[0].Data().begin()));
  EXPECT_EQ(replies[1].Offset(), 224u);
  ASSERT_EQ(replies[1].Data().size(), 224u);
  EXPECT_TRUE(std::equal(file.begin() + 224, file.begin() + 448, replies[1].Data().begin()));
  EXPECT_EQ(replies[2].bytes.size(), 9u);  // length 225: the header alone
  const std::vector<std::uint8_t> noFile{0xFD, 0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(replies[i].bytes, noFile) << i;
  EXPECT_EQ(run.panel.UnexpectedFrames(), 0u);

  const std::vector<std::string> lines = run.Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], isp_proto::FileServer::kTitle);
  EXPECT_EQ(lines[1].rfind("exp.gcd", 0), 0u);
  // 224 + 224 + 225: a request for too long a piece counts as served too.
  EXPECT_TRUE(EndsWith(lines[1], "  67% of 1000 bytes")) << lines[1];
  for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(EndsWith(lines[i], "  not found")) << lines[i];

  // Widened while serving, the former size and place after Stop.
  ASSERT_TRUE(run.widened);
  EXPECT_EQ(run.widened->width, width + 216);
  EXPECT_EQ(run.widened->left, std::max(0, left - 108));
  EXPECT_EQ(run.widened->versionWidth, lver + 216);
  EXPECT_EQ(run.widened->statusWidth, 672 + 216);
  EXPECT_EQ(run.widened->pictureWidth, 672 + 216);
  EXPECT_EQ(run.widened->panelWidth, panel + 216);
  EXPECT_EQ(form.Width, width);
  EXPECT_EQ(form.Left, left);
  EXPECT_EQ(form.Top, top);
  EXPECT_EQ(form.Lver.place.width, lver);
  EXPECT_EQ(form.Info1Place.width, 672);
  EXPECT_EQ(form.Info1PictureWidth, 672);
  EXPECT_EQ(form.StatusBar1[0].width, panel);
  // The port is closed again.
  EXPECT_FALSE(run.app->serial().PortOpen());
}

TEST(ServerRun, WithoutTheOptionThePanelIsNotServed) {
  ServerRun run({FilePieceRequest::Of("exp.gcd", 0, 10)}, /*option=*/false);
  run.dir.AddPattern("exp.gcd", 1000);
  EXPECT_NE(run.Run(), 6);
  for (const std::string& l : run.Lines()) EXPECT_NE(l, isp_proto::FileServer::kTitle);
  // Whatever the tool sent the panel meanwhile, no reply of the server.
  for (const FilePieceReply& r : run.panel.Replies()) EXPECT_FALSE(r.HasHeader());
}

TEST(ServerRun, APortThatDoesNotOpenEndsTheRunWithoutServing) {
  ServerRun run({FilePieceRequest::Of("exp.gcd", 0, 10)}, /*option=*/true, /*wired=*/false);
  EXPECT_EQ(run.Run(), app::exit_code::kPortNotOpened);
  for (const std::string& l : run.Lines()) EXPECT_NE(l, isp_proto::FileServer::kTitle);
  EXPECT_FALSE(run.widened);
}

}  // namespace
}  // namespace isp::update
