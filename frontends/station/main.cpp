// isp-station: updates many devices at once, each by its own isp-cli child
// process. The composition root: reads the command line and the product
// data, finds the default isp-cli and wires the station to the terminal.
#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/product_data.hpp"
#include "options.hpp"
#include "platform/clock.hpp"
#include "station.hpp"

namespace {

constexpr int kUsageError = 64;
constexpr int kProductDataError = 2;

bool Executable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0 && !std::filesystem::is_directory(path);
}

// isp-cli beside this program, else the first one on PATH; "isp-cli" when
// none is found (starting it then fails with a clear reason per device).
std::string DefaultCli() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string beside = (self.parent_path() / "isp-cli").string();
    if (Executable(beside)) return beside;
  }
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    std::size_t start = 0;
    while (start <= p.size()) {
      const std::size_t end = p.find(':', start);
      const std::string dir =
          p.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!dir.empty() && Executable(dir + "/isp-cli")) return dir + "/isp-cli";
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return "isp-cli";
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A reader of the station's output that goes away (| head) must not end
  // the station while its children write devices: writes fail instead.
  std::signal(SIGPIPE, SIG_IGN);

  // --product-data FILE is for the station (the maker's vendor identifier
  // of --all) and for every child.
  std::vector<std::string> childPrefix;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == isp::ProductData::kOption && i + 1 < args.size()) {
      childPrefix = {args[i], args[i + 1]};
    } else if (args[i].rfind(std::string(isp::ProductData::kOption) + "=", 0) == 0) {
      childPrefix = {args[i]};
    }
  }
  std::uint16_t vendorId = 0;
  try {
    const isp::ProductData pd = isp::ProductData::Resolve(args);
    vendorId = static_cast<std::uint16_t>(pd.Hex32("usb.vendor_id"));
  } catch (const isp::ProductDataError& e) {
    std::fprintf(stderr, "isp-station: %s\n", e.what());
    return kProductDataError;
  }

  isp::station::StationOptions options = isp::station::ParseStationOptions(args);
  if (options.help) {
    std::fputs(isp::station::StationUsage(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("isp-station %s\n", ISP_VERSION);
    return 0;
  }
  if (options.error) {
    std::fprintf(stderr, "isp-station: %s\n(isp-station --help shows the usage)\n",
                 options.error->c_str());
    return kUsageError;
  }

  isp::station::StationOutput output;
  output.terminal = !options.json && ::isatty(1) == 1;
  const char* noColor = std::getenv("NO_COLOR");
  output.colours.on = output.terminal && (noColor == nullptr || *noColor == '\0');

  isp::station::StationSetup setup;
  setup.options = std::move(options);
  setup.defaultCli = DefaultCli();
  setup.version = ISP_VERSION;
  setup.host = HostName();
  setup.vendorId = vendorId;
  setup.childPrefix = std::move(childPrefix);

  isp::platform::MonotonicClock clock;
  isp::station::Station station(std::move(setup), output, clock);
  return station.Run();
}
