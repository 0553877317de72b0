// The command-line parser: the input split at NUL bytes into parameters.
#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.hpp"

using namespace isp::app;

// Builds a parameter list from the input, parses it as a whole, then puts each parameter through
// the single-value helpers, trapping when a port result breaks its rules.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> params;
  std::string cur;
  for (std::size_t i = 0; i < size && params.size() < 16; ++i) {
    if (data[i] == 0) {
      params.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  // Runs even when cur is empty: no input gives one empty parameter, and 16 NULs give 17.
  params.push_back(cur);

  CommandLine cl = ParseCommandLine(params);
  if (cl.portGiven && cl.portName.empty()) __builtin_trap();
  // Zero is exempt from the range check here, but not for ParsePortNumber's results below.
  if (cl.port != 0 && (cl.port < kMinCmdPort || cl.port > kMaxCmdPort)) __builtin_trap();
  for (const auto& p : params) {
    (void)ParseWholeNumber(p);
    if (auto n = ParsePortNumber(p); n && (*n < kMinCmdPort || *n > kMaxCmdPort)) __builtin_trap();
    (void)IsDevicePath(p);
  }
  return 0;
}
