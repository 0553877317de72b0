// fault_campaign: many simulated updates under seeded faults (serial
// devices, USB devices, bus expanders). Every run must end, claim 5 or 6
// only when the simulated flash equals the image (for bus expanders: every
// chosen expander holds its image and has result 5 or 6), give a failure
// code otherwise, and throw nothing. Prints tables of the outcomes by fault
// and by target and every wrong run with its seed; exits 1 on any wrong
// run.
//
//   fault_campaign [--runs N] [--seed S] [--short] [--verbose]
//
// Run k uses seed S + k; `--seed X --runs 1` repeats run X alone. --short
// leaves out the runs of the long targets that the short campaign does not
// take (InShortRun).
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "campaign.hpp"

namespace {

using isp::campaign::Fault;
using isp::campaign::kFaultCount;

// Columns of the table: exit codes 1..6, then anything else.
constexpr std::size_t kCodeColumns = 7;

struct Row {
  unsigned runs = 0;
  std::array<unsigned, kCodeColumns> codes{};
  unsigned hangs = 0;
  unsigned waited = 0;     // stopped while waiting for the user's power cycle
  unsigned comparing = 0;  // stopped while the comparison restarted
  unsigned crashes = 0;
  unsigned wrong = 0;
  std::uint64_t maxVirtualMs = 0;
};

// Ends the process when a run has taken real time far beyond any update on
// the virtual clock: a loop that never lets the virtual time pass would
// otherwise hang the campaign without naming the run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Started(std::uint32_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    seed_ = seed;
    ++generation_;
    cv_.notify_all();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      const unsigned seen = generation_;
      if (!cv_.wait_for(lock, limit_, [&] { return done_ || generation_ != seen; })) {
        std::fprintf(stderr, "fault_campaign: run with seed %u did not end (real-time watchdog)\n",
                     seed_);
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  unsigned generation_ = 0;
  std::uint32_t seed_ = 0;
  std::thread thread_;
};

bool ParseNumber(const char* text, std::uint32_t& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: fault_campaign [--runs N] [--seed S] [--short] [--verbose]\n");
  return 2;
}

void PrintRow(const char* name, const Row& r) {
  if (r.runs == 0) return;
  std::printf("%-24s %6u", name, r.runs);
  for (unsigned c : r.codes) std::printf(" %5u", c);
  std::printf(" %5u %5u %5u %5u %6u %9.1f\n", r.waited, r.comparing, r.hangs, r.crashes, r.wrong,
              static_cast<double>(r.maxVirtualMs) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t runs = 200;
  std::uint32_t seed = 1;
  bool verbose = false;
  bool shortRun = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verbose") {
      verbose = true;
    } else if (a == "--short") {
      shortRun = true;
    } else if ((a == "--runs" || a == "--seed") && i + 1 < argc) {
      if (!ParseNumber(argv[++i], a == "--runs" ? runs : seed)) return Usage();
    } else {
      return Usage();
    }
  }

  const std::string exePath = "fault_campaign_image_" + std::to_string(seed) + ".bin";
  std::array<Row, kFaultCount> rows{};
  // The same runs by target, in the order of the target lists.
  std::vector<std::string> targetNames;
  std::vector<Row> targetRows;
  Row total;
  std::vector<std::string> wrongRuns;
  unsigned leftOut = 0;
  {
    Watchdog watchdog(std::chrono::seconds(60));
    for (std::uint32_t k = 0; k < runs; ++k) {
      const std::uint32_t runSeed = seed + k;
      watchdog.Started(runSeed);
      const isp::campaign::Plan plan = isp::campaign::MakePlan(runSeed);
      if (shortRun && !isp::campaign::InShortRun(plan)) {
        ++leftOut;
        continue;
      }
      const isp::campaign::Outcome o = isp::campaign::RunPlan(plan, exePath);
      const std::string wrong = o.Wrong(plan);
      const std::string name = plan.TargetName();
      std::size_t t = 0;
      while (t < targetNames.size() && targetNames[t] != name) ++t;
      if (t == targetNames.size()) {
        targetNames.push_back(name);
        targetRows.emplace_back();
      }
      for (Row* r : {&rows[static_cast<std::size_t>(plan.fault)], &targetRows[t], &total}) {
        ++r->runs;
        const int low = o.Low();
        ++r->codes[low >= 1 && low <= 6 && o.crash.empty() ? low - 1 : kCodeColumns - 1];
        r->hangs += o.Hang(plan);
        r->waited += o.WaitedForUser(plan);
        r->comparing += o.WaitedInComparison(plan);
        r->crashes += !o.crash.empty();
        r->wrong += !wrong.empty();
        r->maxVirtualMs = std::max(r->maxVirtualMs, o.virtualMs);
      }
      const std::string line = "seed " + std::to_string(runSeed) + ": " + plan.Describe() +
                               " -> exit " + std::to_string(o.code) + ", flash " +
                               (o.flashEqual ? "equal" : "differs") + ", " +
                               std::to_string(o.virtualMs) + " ms";
      if (!wrong.empty()) {
        wrongRuns.push_back(line + ": WRONG, " + wrong);
        for (const std::string& l : o.lines) wrongRuns.push_back("    | " + l);
      }
      if (verbose) std::printf("%s\n", line.c_str());
    }
  }
  std::remove(exePath.c_str());

  std::printf("fault campaign: %u runs from seed %u", runs - leftOut, seed);
  if (leftOut) std::printf(" (%u of the long targets left out)", leftOut);
  std::printf("\n\n");
  auto header = [](const char* first) {
    std::printf("%-24s %6s %5s %5s %5s %5s %5s %5s %5s %5s %5s %5s %5s %6s %9s\n", first, "runs",
                "1", "2", "3", "4", "5", "6", "other", "user", "cmp", "hang", "crash", "wrong",
                "max vt s");
  };
  header("fault");
  for (std::size_t f = 0; f < kFaultCount; ++f)
    PrintRow(isp::campaign::FaultName(static_cast<Fault>(f)), rows[f]);
  PrintRow("total", total);
  std::printf("\n");
  header("target");
  std::vector<std::size_t> order;
  auto rank = [&](const std::string& name) {
    std::size_t i = 0;
    for (const auto& t : isp::campaign::kTargets) {
      if (name == t.name) return i;
      ++i;
    }
    for (const auto& t : isp::campaign::kUsbTargets) {
      if (name == t.name) return i;
      ++i;
    }
    for (const auto& t : isp::campaign::kExpanderTargets) {
      if (name == t.name) return i;
      ++i;
    }
    return i;
  };
  for (std::size_t t = 0; t < targetNames.size(); ++t) order.push_back(t);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return rank(targetNames[a]) < rank(targetNames[b]);
  });
  for (std::size_t t : order) PrintRow(targetNames[t].c_str(), targetRows[t]);
  std::printf(
      "\nuser: stopped at the deadline while waiting for the user to power-cycle (or\n"
      "switch on) a device that never answered (the wait is the tool's behaviour, Stop\n"
      "ends it)\n"
      "cmp: stopped at the deadline while the read-back comparison restarted against a\n"
      "device that had stopped answering (it restarts until the user stops)\n");
  std::printf("\nwrong outcomes: %u\n", total.wrong);
  for (const std::string& w : wrongRuns) std::printf("  %s\n", w.c_str());
  return total.wrong == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
