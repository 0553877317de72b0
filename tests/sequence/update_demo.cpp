// sequence-demo: one unattended update of a simulated device, in process and
// on the virtual clock. The device (code 139, raw kind 0x8004) runs an older
// firmware; the program carries a newer one. Prints the status lines, the
// device's flash check and the exit code.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench.hpp"

int main(int argc, char** argv) {
  using isp::update::bench::Bench;
  const std::string exe = argc > 1 ? argv[1] : "sequence-demo-image.bin";
  Bench b(exe, Bench::Flash::Older);
  const bool before = b.FlashHoldsImage();
  const std::int32_t code = b.Run();
  for (const std::string& line : b.Lines()) std::printf("  %s\n", line.c_str());
  std::printf("device flash holds the image: before %s, after %s\n", before ? "yes" : "no",
              b.FlashHoldsImage() ? "yes" : "no");
  std::printf("virtual time: %.1f s\n", static_cast<double>(b.clock.NowMs()) / 1000.0);
  std::printf("exit code %d\n", code);
  return code == isp::app::exit_code::kUpdated && b.FlashHoldsImage() ? EXIT_SUCCESS : EXIT_FAILURE;
}
