// The serial ports of a Linux machine, read from sysfs, and the rule that
// turns a port name into a device path. Both roots are injectable so that
// tests can use a fake tree in a temporary directory.
//
// Port names:
// - a name containing "/" is a device path, used as it is;
// - "COMn" (n = 1, 2, ...) is the device named by the environment variable
//   ISP_COM<n> when that is set and not empty, otherwise <dev>/ttyS<n-1>;
// - any other name is a device name: <dev>/<name> (ttyUSB0 -> /dev/ttyUSB0).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace isp::platform {

// Looks an environment variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
EnvLookup SystemEnv();

struct PortListConfig {
  std::filesystem::path sysRoot = "/sys";  // the tree that holds class/tty
  std::filesystem::path devRoot = "/dev";  // where the device nodes are
  EnvLookup env;                           // empty: the process environment
};

class PortList {
 public:
  explicit PortList(PortListConfig config = {});

  // Device names of the serial ports: the entries of class/tty that have a
  // driver (ttyS, ttyUSB, ttyACM, ttyAMA, ...), plus bound Bluetooth serial
  // ports (rfcomm*, which have no driver link). UARTs whose type reads 0
  // (no hardware found behind a standard ttyS slot) are left out. The order
  // is the directory's.
  std::vector<std::string> List() const;

  // The device path of a port name (rules above); nullopt for names that
  // name no device ("", ".", "..", "COM0").
  std::optional<std::filesystem::path> Resolve(const std::string& name) const;

  // true while the port is present: the name is listed, or it resolves to
  // <dev>/<listed name>, or it names a device path directly (with "/" or
  // through ISP_COM<n>) whose node exists.
  bool Exists(const std::string& name) const;

  const PortListConfig& config() const { return config_; }

 private:
  struct Resolved {
    std::filesystem::path path;
    bool direct = false;  // named by the user as a path (not derived from a device name)
  };
  std::optional<Resolved> ResolveDetailed(const std::string& name) const;
  // Whether List() would hold `name`, from its own class/tty entry alone.
  bool Listed(const std::string& name) const;

  PortListConfig config_;
};

}  // namespace isp::platform
