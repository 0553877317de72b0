// isp-cli: the terminal program.
#include <cstdio>
#include <string>
#include <vector>

#include "common/product_data.hpp"
#include "firmware/images.hpp"
#include "list_command.hpp"
#include "platform/executable.hpp"
#include "platform/resources.hpp"
#include "terminal_ui.hpp"

namespace {

constexpr const char* kUsage =
    "usage: isp-cli [--product-data FILE] --list\n"
    "       isp-cli --help | --version\n"
    "\n"
    "  --list               print the firmware images this program carries: one line per\n"
    "                       image, the sorted descriptions, the device codes present and\n"
    "                       whether the set is complete; exit status 0, or 1 when the set\n"
    "                       cannot be loaded (the loader's message says why)\n"
    "  --product-data FILE  read product data from FILE instead of the built-in copy\n"
    "                       (also: environment variable ISP_PRODUCT_DATA)\n"
    "  --help               this text\n"
    "  --version            the program's version\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  isp::ProductData productData = [&] {
    try {
      return isp::ProductData::Resolve(args);
    } catch (const isp::ProductDataError& e) {
      std::fprintf(stderr, "isp-cli: %s\n", e.what());
      std::exit(2);
    }
  }();

  bool list = false;
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("isp-cli %s\n", ISP_VERSION);
      return 0;
    }
    if (a == "--list") list = true;
  }
  if (!list) {
    std::fputs("isp-cli: this build can only list its firmware set; see --help\n", stderr);
    return 1;
  }

  isp::term::TerminalUi ui(stdin, stderr);
  isp::platform::ResourceStore resources = isp::platform::EmbeddedResources();
  return isp::term::RunList(productData, ui, resources, isp::platform::SelfExecutablePath(),
                            args.empty() ? std::string() : args[0], stdout);
}
