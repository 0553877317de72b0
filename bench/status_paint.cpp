// Cost of one status-display call as the lines of an update accumulate.
// Every call (a new step line, its progress, its status word) changes the
// display and the front end paints it again: here Paint() of the model and,
// where the window program is built, the Qt view painted into an offscreen
// image of the display's size. The grid holds a fixed number of rows and
// scrolls, so the cost must not grow with the number of lines written.
//
// It measures the mean time of one call plus its repaint over windows of
// calls: while the grid fills, once it is full, and after 100, 1000 and
// 3000 lines. The figure that counts is the mean over the last window
// divided by the mean over the first full grid; it must stay below 1.5. Prints a table and
// tab-separated "row" lines for bench/run_bench.py. Exit code 0 when bounded.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "components/status_display.hpp"

#ifdef ISP_BENCH_QT
#include <QApplication>
#include <QImage>

#include "status_view.hpp"
#endif

namespace {

using isp::components::TVTStatus;

constexpr double kLimitRatio = 1.5;
constexpr int kLastLines = 3000;

double NowNs() {
  using namespace std::chrono;
  return duration<double, std::nano>(steady_clock::now().time_since_epoch()).count();
}

struct Window {
  int fromLine;
  int toLine;
  double ns = 0;
  int calls = 0;
  double Mean() const { return calls ? ns / calls : 0; }
};

// Writes lines 1..kLastLines and times the calls of the lines that fall in
// each window.
std::vector<Window> Measure(TVTStatus& status, const std::function<void()>& paint) {
  const int rows = status.Rows();
  std::vector<Window> windows = {{1, rows},
                                 {rows + 1, 2 * rows},
                                 {100, 100 + status.Rows()},
                                 {1000, 1000 + status.Rows()},
                                 {kLastLines - status.Rows(), kLastLines}};
  status.VTclear();
  for (int line = 1; line <= kLastLines; ++line) {
    Window* w = nullptr;
    for (Window& c : windows)
      if (line >= c.fromLine && line <= c.toLine) w = &c;
    auto call = [&](const std::function<void()>& f) {
      const double t0 = NowNs();
      f();
      paint();
      if (w != nullptr) {
        w->ns += NowNs() - t0;
        ++w->calls;
      }
    };
    call([&] { status.AddStepLine("Programming block " + std::to_string(line)); });
    for (int p = 0; p <= 100; p += 20) call([&] { status.VTprogress(p, 100, 1); });
    call([&] { status.VTstatus("ok", 0, 0); });
  }
  return windows;
}

bool Report(const char* what, const std::vector<Window>& windows) {
  std::printf("%s\n%-28s %12s\n", what, "lines", "us per call");
  for (const Window& w : windows)
    std::printf("%6d .. %-19d %12.2f\n", w.fromLine, w.toLine, w.Mean() / 1000);
  const Window& full = windows[1];  // the first windows of a full grid
  const double ratio = windows.back().Mean() / full.Mean();
  const bool ok = ratio < kLimitRatio;
  std::printf("last window / first full grid: %.3f (limit %.1f) %s\n\n", ratio, kLimitRatio,
              ok ? "ok" : "GROWS");
  std::printf(
      "row\tstatus display: %s, per call\t%.2f us at line %d, %.2f us at line %d\t%.4f\t"
      "< %.1f (bounded)\t%s\n",
      what, full.Mean() / 1000, full.toLine, windows.back().Mean() / 1000, windows.back().toLine,
      ratio, kLimitRatio, ok ? "ok" : "missed");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool ok = true;
  {
    TVTStatus status;
    volatile std::size_t sink = 0;
    const std::function<void()> paint = [&] { sink = sink + status.Paint().rows.size(); };
    ok &= Report("model: call + Paint()", Measure(status, paint));
  }
#ifdef ISP_BENCH_QT
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  {
    TVTStatus status;
    isp::gui::StatusView view(status, nullptr);
    view.resize(672, 240);
    isp::gui::MeasureStatusFont(status, 672, 240);
    QImage image(672, 240, QImage::Format_RGB32);
    const std::function<void()> paint = [&] { view.render(&image); };
    ok &= Report("Qt view: call + paint into a 672 x 240 image", Measure(status, paint));
  }
#else
  (void)argc;
  (void)argv;
#endif
  return ok ? 0 : 1;
}
