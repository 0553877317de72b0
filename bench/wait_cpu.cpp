// How much processor time the polling waits use. The command exchange waits
// 2 s in WaitMs on a real serial line (a pseudo-terminal opened through the
// serial port component, nothing arriving or bytes left unread) and in an
// answer wait that times out; each wait must use less than 5 % of one core
// measured against the wall time.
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

#include "components/serial_port.hpp"
#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/tvtrs_link.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/serial_posix.hpp"
#include "platform/ui_port.hpp"

namespace {

using namespace isp;

constexpr double kLimitPercent = 5.0;
constexpr std::uint32_t kWaitMs = 2000;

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
  link::Scrambler scrambler(0);
  link::NoUsbLink noUsb;
  link::Exchange ex(ctx, frames, port, port, scrambler, usb, noUsb, ui, clock);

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

  bool ok = true;
  std::printf("%-34s %10s %10s %8s\n", "wait", "wall ms", "cpu ms", "cpu %");
  for (const Result& r : results) {
    bool pass = r.Percent() < kLimitPercent;
    ok = ok && pass;
    std::printf("%-34s %10.1f %10.2f %7.2f%% %s\n", r.name.c_str(), r.wallMs, r.cpuMs, r.Percent(),
                pass ? "ok" : "TOO HIGH");
  }
  std::printf("limit: below %.1f %% of the wall time\n", kLimitPercent);
  rs.RSdone();
  ::close(master);
  return ok ? 0 : 1;
}
