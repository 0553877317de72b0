#include "platform/port_list.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

namespace isp::platform {

namespace fs = std::filesystem;

EnvLookup SystemEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

PortList::PortList(PortListConfig config) : config_(std::move(config)) {
  if (!config_.env) config_.env = SystemEnv();
}

namespace {

// A standard UART slot with no chip behind it reports type 0.
bool UartAbsent(const fs::path& entry) {
  std::ifstream in(entry / "type");
  if (!in) return false;  // not a serial-core port: no type attribute
  int type = -1;
  in >> type;
  return in && type == 0;
}

// "COM" followed by decimal digits only.
bool IsComName(const std::string& name) {
  return name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
         std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of a COM name's digits; 0 (no port) for COM0, leading zeros
// and numbers of more than five digits.
unsigned ComNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 || digits[0] == '0') return 0;
  unsigned n = 0;
  for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

// Whether the tty class entry of `name` is a serial port the list shows.
bool IsListedEntry(const fs::path& entry, const std::string& name) {
  std::error_code ec;
  bool hasDriver = fs::exists(entry / "device" / "driver", ec);
  bool bluetooth = name.rfind("rfcomm", 0) == 0;
  if (!hasDriver && !bluetooth) return false;  // virtual terminals, ptys, console
  return !(hasDriver && UartAbsent(entry));
}

}  // namespace

std::vector<std::string> PortList::List() const {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(config_.sysRoot / "class" / "tty", ec);
  if (ec) return names;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (IsListedEntry(entry.path(), name)) names.push_back(std::move(name));
  }
  return names;
}

bool PortList::Listed(const std::string& name) const {
  // One entry looked at instead of the whole list: the update asks this
  // several times a second while it waits.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return false;
  const fs::path entry = config_.sysRoot / "class" / "tty" / name;
  std::error_code ec;
  return fs::exists(entry, ec) && IsListedEntry(entry, name);
}

std::optional<PortList::Resolved> PortList::ResolveDetailed(const std::string& name) const {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find('/') != std::string::npos) return Resolved{fs::path(name), true};
  if (IsComName(name)) {
    unsigned n = ComNumber(std::string_view(name).substr(3));
    if (n == 0) return std::nullopt;
    if (auto mapped = config_.env("ISP_COM" + std::to_string(n)); mapped && !mapped->empty())
      return Resolved{fs::path(*mapped), true};
    return Resolved{config_.devRoot / ("ttyS" + std::to_string(n - 1)), false};
  }
  return Resolved{config_.devRoot / name, false};
}

std::optional<fs::path> PortList::Resolve(const std::string& name) const {
  auto r = ResolveDetailed(name);
  if (!r) return std::nullopt;
  return r->path;
}

bool PortList::Exists(const std::string& name) const {
  if (Listed(name)) return true;
  auto r = ResolveDetailed(name);
  if (!r) return false;
  if (r->path.parent_path() == config_.devRoot && Listed(r->path.filename().string())) return true;
  // A device path given directly (or through ISP_COM<n>) counts while its
  // node exists; a plain device name must be listed.
  std::error_code ec;
  return r->direct && fs::exists(r->path, ec);
}

}  // namespace isp::platform
