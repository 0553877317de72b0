// How much processor time the polling waits use. The command exchange waits
// 2 s in WaitMs on a real serial line (a pseudo-terminal opened through the
// serial port component, nothing arriving or bytes left unread) and in an
// answer wait that times out; the entry step waits 10 s for a readiness
// prompt that never comes; a long acknowledged wait counts 30 s down with
// its progress on the status display. Each wait must use less than 0.2 % of
// one core measured against the wall time.
//
// Besides the table it prints one tab-separated "row" line per wait for
// bench/run_bench.py.
//
// Exit code 0 when every wait stays below the limit, 1 otherwise, 2 when
// the pseudo-terminal cannot be set up.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/product_data.hpp"
#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "isp/entry.hpp"
#include "isp/entry_table.hpp"
#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/link_data.hpp"
#include "link/link_encryption.hpp"
#include "link/tvtrs_link.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#include "platform/serial_posix.hpp"
#include "platform/ui_port.hpp"

namespace {

using namespace isp;

constexpr double kLimitPercent = 0.2;
constexpr std::uint32_t kWaitMs = 2000;
constexpr std::uint32_t kPromptWaitMs = 10000;
constexpr std::uint32_t kCountdownMs = 30000;

// A front end with nothing to do: no messages are ever pending.
class IdleUi : public platform::UiPort {
 public:
  platform::BoxAnswer ShowMessage(const platform::MessageBoxRequest&) override {
    return platform::BoxAnswer::Ok;
  }
  platform::ChoiceResult ShowChoice(const platform::ChoiceRequest&) override { return {}; }
  std::optional<std::string> ShowInput(const platform::InputRequest&) override {
    return std::nullopt;
  }
  void ProcessMessages() override {}
  // Like the terminal program, whose 100 ms timer is the next thing due
  // (without it a wait would be pumped every millisecond).
  std::uint32_t PumpDueInMs() const override { return 100; }
  void RequestTermination() override {}
  bool TerminationRequested() const override { return false; }
};

double CpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double WallMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

struct Result {
  std::string name;
  double wallMs;
  double cpuMs;
  double Percent() const { return wallMs > 0 ? 100.0 * cpuMs / wallMs : 0.0; }
};

Result Measure(const std::string& name, const std::function<void()>& wait) {
  double cpu0 = CpuMs();
  double wall0 = WallMs();
  wait();
  return {name, WallMs() - wall0, CpuMs() - cpu0};
}

struct NullView : firmware::FirmwareView {
  void VersionLineChanged(const std::string&) override {}
  void ShowInfoButton() override {}
};

}  // namespace

int main() {
  // The device side of the line: the master of a pseudo-terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    std::perror("pseudo-terminal");
    return 2;
  }
  char slave[128] = {};
  if (::ptsname_r(master, slave, sizeof slave) != 0) {
    std::perror("ptsname_r");
    return 2;
  }

  platform::MonotonicClock clock;
  IdleUi ui;
  platform::PosixSerialBackend backend;
  components::TVTRS rs(backend, clock, ui);
  rs.SetSelectedPort(slave);
  if (!rs.RSinit(1, 'N')) {
    std::fprintf(stderr, "cannot open %s: %s\n", slave, rs.LastOpenMessage().c_str());
    return 2;
  }

  link::TvtrsLink port(rs);
  link::LinkContext ctx;
  ctx.deviceCode = 50;  // a device reached with escaped frames
  ctx.serialChosen = 1;
  link::UsbInputBuffer usb;
  link::FrameLayer frames(ctx, port, usb);
  const ProductData pd = ProductData::Embedded();
  const isp_proto::BootLoaderCodes bootCodes = isp_proto::BootLoaderCodes::Load(pd);
  link::Scrambler scrambler(bootCodes.scrambleAddend);
  link::NoUsbLink noUsb;
  link::Exchange ex(ctx, frames, port, port, scrambler, usb, noUsb, ui, clock);
  // The entry step and what it stands on, for its prompt wait.
  platform::SeededRandom random(7);
  link::LinkEncryption crypto(link::LinkProductData::Load(pd), scrambler, ex, random);
  NullView view;
  platform::ResourceStore resources;
  firmware::FirmwareImages images(pd, ui, view, resources, firmware::FirmwareConfig{});
  components::TVTStatus status;
  isp_proto::BootLoader boot(isp_proto::BootLinks{ex, scrambler, ctx, usb}, images, status, ui,
                             bootCodes);
  isp_proto::IspEntry entry(isp_proto::EntryLinks{ex, rs, ctx, crypto, boot, images, status},
                            isp_proto::EntryCodes::Load(pd));

  std::vector<Result> results;
  results.push_back(Measure("WaitMs, drain, line quiet", [&] { ex.WaitMs(kWaitMs, true); }));
  results.push_back(Measure("WaitMs, no drain, line quiet", [&] { ex.WaitMs(kWaitMs, false); }));
  // Bytes that nobody reads must not turn the wait into a spin.
  const std::vector<std::uint8_t> unread(64, 0x55);
  if (::write(master, unread.data(), unread.size()) != static_cast<ssize_t>(unread.size())) {
    std::perror("write");
    return 2;
  }
  results.push_back(Measure("WaitMs, no drain, input unread", [&] { ex.WaitMs(kWaitMs, false); }));
  ex.WaitMs(50, true);  // read the bytes away
  results.push_back(Measure("answer wait, no answer", [&] {
    ByteStr answer;
    ex.ReadAnswer(1, kWaitMs, answer);
  }));
  results.push_back(Measure("prompt wait 10 s, no prompt", [&] {
    ex.ClearStop();
    entry.PromptWait(kPromptWaitMs);
  }));
  // The long acknowledged wait (an erase): Countdown runs down from 30 s
  // while the elapsed part is shown as progress on the status display.
  status.VTadd("Erasing");
  results.push_back(Measure("countdown 30 s with progress", [&] {
    ex.ClearStop();
    ex.BeginAnswerWait(kCountdownMs);
    const std::uint32_t full = kCountdownMs + link::Exchange::kAnswerFloorMs;
    while (!ex.AnswerWaitOver()) {
      ex.PollStep();
      status.VTprogress(static_cast<std::int32_t>(full - std::min(full, ex.Countdown())),
                        static_cast<std::int32_t>(kCountdownMs), 1);
      std::uint8_t b;
      while (ex.ReadAnswerByte(b)) {
      }
    }
  }));

  bool ok = true;
  std::printf("%-34s %10s %10s %8s\n", "wait", "wall ms", "cpu ms", "cpu %");
  for (const Result& r : results) {
    bool pass = r.Percent() < kLimitPercent;
    ok = ok && pass;
    std::printf("%-34s %10.1f %10.2f %7.2f%% %s\n", r.name.c_str(), r.wallMs, r.cpuMs, r.Percent(),
                pass ? "ok" : "TOO HIGH");
  }
  std::printf("limit: below %.1f %% of the wall time\n", kLimitPercent);
  for (const Result& r : results)
    std::printf("row\tidle wait: %s\twall %.0f ms, cpu %.2f ms\t%.4f\t< %.3f\t%s\n", r.name.c_str(),
                r.wallMs, r.cpuMs, r.Percent() / 100, kLimitPercent / 100,
                r.Percent() < kLimitPercent ? "ok" : "missed");
  rs.RSdone();
  ::close(master);
  return ok ? 0 : 1;
}
