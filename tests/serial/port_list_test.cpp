// The sysfs port list and port-name resolution, over a fake tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "platform/port_list.hpp"
#include "platform/serial_posix.hpp"

namespace isp::platform {
namespace {

namespace fs = std::filesystem;

class FakeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("isp-serial-" + std::to_string(rd()));
    fs::create_directories(root_ / "sys" / "class" / "tty");
    fs::create_directories(root_ / "dev");
    // Ports with a driver.
    Tty("ttyS0", true, "4");
    Tty("ttyUSB0", true);
    Tty("ttyACM1", true);
    Tty("ttyAMA0", true, "91");
    // A standard UART slot with no chip behind it.
    Tty("ttyS1", true, "0");
    // Bluetooth serial: no driver link, still a port.
    Tty("rfcomm0", false);
    // Virtual terminals and the pty multiplexer: not ports.
    Tty("tty1", false);
    Tty("ptmx", false);
    Tty("console", false);
    for (const char* n : {"ttyS0", "ttyUSB0", "ttyS1"}) std::ofstream(root_ / "dev" / n) << "";
  }
  void TearDown() override { fs::remove_all(root_); }

  void Tty(const std::string& name, bool driver, const std::string& type = "") {
    fs::path entry = root_ / "sys" / "class" / "tty" / name;
    fs::create_directories(entry);
    if (driver) fs::create_directories(entry / "device" / "driver");
    if (!type.empty()) std::ofstream(entry / "type") << type << "\n";
  }

  PortListConfig Config() {
    PortListConfig c;
    c.sysRoot = root_ / "sys";
    c.devRoot = root_ / "dev";
    c.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    return c;
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
};

TEST_F(FakeTree, ListsSerialDevicesWithADriver) {
  PortList list(Config());
  auto names = list.List();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"rfcomm0", "ttyACM1", "ttyAMA0", "ttyS0", "ttyUSB0"}));
}

TEST_F(FakeTree, MissingSysfsGivesNoPorts) {
  PortListConfig c = Config();
  c.sysRoot = root_ / "nothing";
  EXPECT_TRUE(PortList(c).List().empty());
  EXPECT_FALSE(PortList(c).Exists("ttyUSB0"));
}

TEST_F(FakeTree, ResolvesPortNamesToDevicePaths) {
  env_["ISP_COM3"] = "/dev/serial/by-id/usb-adapter";
  env_["ISP_COM4"] = "";  // set but empty: the default applies
  PortList list(Config());
  const fs::path dev = root_ / "dev";
  struct Case {
    std::string name;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"ttyUSB0", dev / "ttyUSB0"}, {"COM1", dev / "ttyS0"},
      {"COM12", dev / "ttyS11"},    {"COM3", fs::path("/dev/serial/by-id/usb-adapter")},
      {"COM4", dev / "ttyS3"},      {"/dev/pts/5", fs::path("/dev/pts/5")},
      {"COMX", dev / "COMX"},  // not a COM number: a device name
      {"", std::nullopt},           {".", std::nullopt},
      {"..", std::nullopt},         {"COM0", std::nullopt},
      {"COM01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(list.Resolve(c.name), c.expected) << c.name;
}

TEST_F(FakeTree, PortExistsAsksTheSameSource) {
  fs::path direct = root_ / "by-id-link";
  std::ofstream(direct) << "";
  env_["ISP_COM7"] = direct.string();
  env_["ISP_COM8"] = (root_ / "dev" / "ttyS1").string();  // unlisted slot, but named directly
  PortList list(Config());
  struct Case {
    std::string name;
    bool exists;
  };
  const Case cases[] = {
      {"ttyUSB0", true},  {"ttyusb0", false},  // exact, case-sensitive
      {"ttyUSB9", false}, {"COM1", true},      // ttyS0 is listed
      {"COM2", false},                         // ttyS1 has no UART
      {"COM7", true},                          // node of ISP_COM7 exists
      {"COM8", true},     {direct.string(), true}, {(root_ / "dev" / "gone").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.Exists(c.name), c.exists) << c.name;

  fs::remove(direct);
  EXPECT_FALSE(list.Exists("COM7"));
  EXPECT_FALSE(list.Exists(direct.string()));
}

TEST_F(FakeTree, PosixBackendRefusesWhatIsNotATerminal) {
  PosixSerialBackend backend(Config());
  // /dev/ttyUSB0 of the fake tree is a plain file: never opened as a port.
  SerialOpenResult r = backend.Open("ttyUSB0");
  EXPECT_EQ(r.status, SerialOpenStatus::Failed);
  EXPECT_EQ(r.line, nullptr);
  EXPECT_EQ(backend.Open("ttyACM1").status, SerialOpenStatus::NotFound);  // no node
  EXPECT_EQ(backend.Open("..").status, SerialOpenStatus::NotFound);
}

}  // namespace
}  // namespace isp::platform
