// Whole updates of simulated USB devices by the real programs: isp-pack
// packs a demo image into a copy of isp-cli, `isp-devsim --usb` serves the
// device holding an older image, and the packed isp-cli, pointed at the
// socket by ISP_HID_SOCKET, updates it unattended. Real time, every wait
// bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "child_process.hpp"

namespace isp::devsim::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

int RunProgram(const std::vector<std::string>& args) {
  Child c(args);
  c.ReadAll(20'000);
  return c.Wait(20'000).value_or(-1);
}

class UsbUpdateTest : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "devsim-usb-update-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// 41: the boot command and two restarts on the bus; 131: the module that
// programs itself and reports it; 39: the communicator behind module 41.
TEST_P(UsbUpdateTest, AnOlderImageIsReplacedAcrossTheRestartsOnTheBus) {
  const std::string code = std::to_string(GetParam());
  const std::string oldImage = (dir / "old.bin").string(), newImage = (dir / "new.bin").string();
  const std::string cli = (dir / "isp-cli").string(), sock = (dir / "hid.sock").string();
  const std::string dump = (dir / "dump.bin").string();
  for (const auto& [version, seed, out] :
       {std::tuple{"1.10", "8", oldImage}, std::tuple{"1.20", "7", newImage}})
    ASSERT_EQ(RunProgram({ISP_PACK_EXE, "demo", "--device", code, "--raw-kind", "0x8004",
                          "--format", "3", "--version", version, "--date", "2025-05-20", "--desc",
                          "Demo module ENGLISH", "--seed", seed, "--out", out}),
              0);
  ASSERT_EQ(RunProgram({ISP_PACK_EXE, "--exe", ISP_CLI_EXE, "--out", cli, "--kind0", newImage}), 0);

  Child devsim({ISP_DEVSIM_EXE, "--device", code, "--usb", sock, "--image", oldImage, "--dump",
                dump, "--usb-off-bus-ms", "300", "--once"});
  ASSERT_TRUE(devsim.ReadLine(5000).has_value());

  Child tool({cli, "1", "AUTO"}, {"ISP_HID_SOCKET=" + sock});
  const std::string out = tool.ReadAll(90'000);
  EXPECT_EQ(tool.Wait(5000), 6) << out;
  EXPECT_NE(out.find("firmware successfully updated"), std::string::npos) << out;
  if (GetParam() == 131) {
    EXPECT_NE(out.find("ETH updated"), std::string::npos) << out;
  }

  EXPECT_EQ(devsim.Wait(5000), 0) << "--once ends with the tool";
  EXPECT_EQ(ReadFile(dump), ReadFile(newImage));
}

INSTANTIATE_TEST_SUITE_P(Devices, UsbUpdateTest, ::testing::Values(41, 131, 39));

}  // namespace
}  // namespace isp::devsim::test
