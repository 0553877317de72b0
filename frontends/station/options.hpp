// The command line of isp-station.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace isp::station {

// A port pattern and the isp-cli that updates what it names.
struct TargetSpec {
  std::string pattern;  // a device path, a glob, or usb:SOCKET
  std::string cli;      // empty: the default isp-cli
};

struct StationOptions {
  bool help = false;
  bool version = false;
  bool json = false;
  bool all = false;
  bool watch = false;
  std::string mode = "AUTO";
  std::vector<std::string> cliArgs;  // passed to every isp-cli before the port
  std::vector<std::string> params;   // passed after the mode word (REG=...)
  std::string record;
  std::uint32_t settleMs = 3000;
  std::uint32_t pollMs = 1000;
  unsigned maxParallel = 64;
  std::string allCli;  // the isp-cli of --all (the last --cli before it)
  std::vector<TargetSpec> targets;
  // Roots of the --all scan, for tests of the scan.
  std::string sysRoot = "/sys";
  std::string devRoot = "/dev";
  std::optional<std::string> error;  // a wrong command line
};

StationOptions ParseStationOptions(const std::vector<std::string>& args);

const char* StationUsage();

}  // namespace isp::station
