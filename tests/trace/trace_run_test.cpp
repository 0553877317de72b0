// Traces of whole runs of the program against the simulated device, one
// run for a device of every entry method: no access code of the product
// data appears in any of them, in text or as bytes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "../simproof/family_bench.hpp"
#include "app/trace_setup.hpp"
#include "isp/entry_table.hpp"

namespace isp {
namespace {

using simproof::FamilyBench;
using simproof::FamilySetup;

// Every string of the product data's access-code sections, as text and, for
// "0x…" values, as their bytes.
struct Secret {
  std::string where;
  std::vector<std::uint8_t> bytes;
};

void Collect(const nlohmann::json& node, const std::string& where, std::vector<Secret>& out) {
  if (node.is_string()) {
    const std::string s = node.get<std::string>();
    if (s.size() >= 4 && s[0] == '0' && s[1] == 'x' && s.size() % 2 == 0) {
      std::vector<std::uint8_t> b;
      for (std::size_t i = 2; i < s.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
      out.push_back({where, b});
    }
    out.push_back({where + " (text)", {s.begin(), s.end()}});
  } else if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) Collect(*it, where + "." + it.key(), out);
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i)
      Collect(node[i], where + "[" + std::to_string(i) + "]", out);
  }
}

std::vector<Secret> ProductSecrets(const ProductData& pd) {
  const auto doc = nlohmann::json::parse(pd.text());
  std::vector<Secret> out;
  for (const char* section : {"entry", "link", "services"}) Collect(doc[section], section, out);
  Collect(doc["usb"]["boot_commands"], "usb.boot_commands", out);
  Collect(doc["usb"]["finish_command"], "usb.finish_command", out);
  return out;
}

// The first code of a code list such as "146..148, 152".
std::uint16_t FirstCode(std::string_view list) {
  return static_cast<std::uint16_t>(
      std::stoul(std::string(list.substr(0, list.find_first_of(".,")))));
}

std::string Describe(const std::vector<std::uint8_t>& bytes) {
  return Trace::Hex(bytes);
}

// Where a secret shows: its bytes in the hexadecimal form of tx/rx lines, or
// its text anywhere. Secrets shorter than four bytes are looked for only
// before the boot-loader session starts (the first framed command): later,
// block data may hold any two bytes.
bool Shows(const std::string& trace, const Secret& s) {
  if (s.bytes.empty()) return false;
  const std::string hex = Trace::Hex(s.bytes);
  const std::string text(s.bytes.begin(), s.bytes.end());
  const std::string where = s.bytes.size() >= 4 ? trace : trace.substr(0, trace.find(" cmd "));
  if (s.bytes.size() >= 4 && where.find(text) != std::string::npos) return true;
  return where.find(": " + hex) != std::string::npos ||
         where.find(" " + hex + " ") != std::string::npos ||
         where.find(" " + hex + "\n") != std::string::npos;
}

struct TracedRun {
  std::string trace;
  std::int32_t exitCode = 0;
};

TracedRun RunTraced(std::uint16_t code, std::uint64_t limitMs,
                    std::optional<std::uint32_t> silentAfter = std::nullopt) {
  FamilySetup setup{devsim::DeviceProfile{.deviceCode = code, .rawKind = 0x8004},
                    simproof::PlainImage(0x8004)};
  const std::string exe = ::testing::TempDir() + "/trace_run_" + std::to_string(code) + ".bin";
  FamilyBench b(exe, setup);
  if (silentAfter) b.model.SetFaults(devsim::FaultPlan{.silentAfter = silentAfter});
  b.ui = std::make_unique<simproof::TypingUi>();
  b.ui->SetClock(&b.clock);
  b.MakeProgram(*b.ui, b.backend, exe, setup.params);
  TracedRun run;
  Trace trace([&run](std::string_view l) { run.trace += l; }, [&b] { return b.clock.NowUs(); });
  app::AddProductSecrets(trace, b.pd);
  app::ConnectTrace(&trace, *b.app, *b.runtime);
  run.exitCode = simproof::StartWithin(b, *b.ui, limitMs, b.timedOut);
  trace.Flush();
  app::ConnectTrace(nullptr, *b.app, *b.runtime);
  b.Close();
  std::remove(exe.c_str());
  return run;
}

TEST(TraceRun, NoAccessCodeInTheTraceOfAnyEntryMethod) {
  const ProductData pd = ProductData::Embedded();
  const std::vector<Secret> secrets = ProductSecrets(pd);
  ASSERT_GT(secrets.size(), 20u);
  std::set<isp_proto::EntryMethod> seen;
  int opened = 0;
  for (const isp_proto::EntryRow& row : isp_proto::EntryRows()) {
    using M = isp_proto::EntryMethod;
    // USB devices and the panel route have no serial entry dialogue here.
    if (row.method == M::Usb || row.method == M::PanelRoute) continue;
    if (!seen.insert(row.method).second) continue;
    const std::uint16_t code = FirstCode(row.codes);
    const TracedRun run = RunTraced(code, 3 * 60 * 1000);
    // Card-addressed devices end at the unanswered address dialog.
    opened += run.trace.find(" port   open ") != std::string::npos;
    for (const Secret& s : secrets)
      EXPECT_FALSE(Shows(run.trace, s))
          << "device " << code << " (" << row.family << "): " << s.where << " = "
          << Describe(s.bytes) << " shows in its trace";
  }
  EXPECT_GT(seen.size(), 20u);
  EXPECT_GT(opened, 20);
}

TEST(TraceRun, AFailedUpdateShowsItsCause) {
  // Device 139 enters without a dialogue and goes silent after six
  // commands: the trace shows the command that got no answer and the wait
  // that ran out, then the failed status.
  const TracedRun run = RunTraced(139, 30 * 60 * 1000, 6);
  EXPECT_NE(run.exitCode & 0xFF, app::exit_code::kUpdated);
  const std::size_t lastCmd = run.trace.rfind(" cmd ");
  ASSERT_NE(lastCmd, std::string::npos) << run.trace;
  const std::string tail = run.trace.substr(lastCmd);
  EXPECT_EQ(tail.find(" rx "), std::string::npos) << tail;
  EXPECT_NE(tail.find(" retry  command "), std::string::npos) << tail;
  EXPECT_NE(tail.find("not acknowledged, attempt 4 of 4"), std::string::npos) << tail;
  EXPECT_NE(tail.find(" port   closed "), std::string::npos) << tail;
}

}  // namespace
}  // namespace isp
