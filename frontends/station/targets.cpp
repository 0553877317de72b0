/*
 * Turns the targets the user gave into concrete port names and finds the adapters and USB devices
 * that are plugged in. ExpandPattern resolves one pattern and uses PortPresent for plain names,
 * while ScanAll reads the device lists under sysRoot. Both sort with NaturalLess, so rows appear
 * in the order a person would count them. Nothing is kept between calls.
 */
#include "targets.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace isp::station {

namespace fs = std::filesystem;

bool HasGlobCharacters(const std::string& p) {
  return p.find_first_of("*?[") != std::string::npos;
}

// Orders text by character but runs of digits by value, so ttyUSB2 comes before ttyUSB10. "a01"
// and "a1" count as equal.
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      // Compare by value: strip leading zeros, then by length, then digits.
      std::size_t ia = i, jb = j;
      while (ia + 1 < ie && a[ia] == '0') ++ia;
      while (jb + 1 < je && b[jb] == '0') ++jb;
      // Without leading zeros the longer number is the larger one: "007" against "12" is 1 digit
      // against 2. No conversion is made, so long numbers cannot overflow.
      if (ie - ia != je - jb) return ie - ia < je - jb;
      const int c = a.compare(ia, ie - ia, b, jb, je - jb);
      if (c != 0) return c < 0;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One text is used up; the shorter comes first, as "tty" before "tty1".
  return a.size() - i < b.size() - j;
}

// stat follows links, so a link whose device is gone counts as absent.
bool PortPresent(const std::string& port) {
  const std::string path = port.rfind(kUsbPrefix, 0) == 0 ? port.substr(4) : port;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A plain name is returned as given, with no check of its type; onlyPresent matters only there,
// since glob matches exist anyway. The usb prefix is taken off for the file system and put back on
// each result.
std::vector<std::string> ExpandPattern(const std::string& pattern, bool onlyPresent) {
  std::vector<std::string> out;
  const bool usb = pattern.rfind(kUsbPrefix, 0) == 0;
  const std::string path = usb ? pattern.substr(4) : pattern;
  if (!HasGlobCharacters(path)) {
    if (!onlyPresent || PortPresent(pattern)) out.push_back(pattern);
    return out;
  }
  glob_t g{};
  if (::glob(path.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t k = 0; k < g.gl_pathc; ++k) {
      std::string p = g.gl_pathv[k];
      // A glob of a directory's entries may also match files that are no
      // ports: only character devices, links to them and (usb:) sockets.
      struct stat st {};
      // The entry may have vanished since the glob, or be a link that leads nowhere.
      if (::stat(p.c_str(), &st) != 0) continue;
      if (usb ? !S_ISSOCK(st.st_mode) : !S_ISCHR(st.st_mode)) continue;
      out.push_back(usb ? std::string(kUsbPrefix) + p : p);
    }
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end(), NaturalLess);
  return out;
}

AllScan ScanAll(const std::string& sysRoot, const std::string& devRoot, std::uint16_t vendorId) {
  AllScan s;
  std::error_code ec;
  // With an error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(fs::path(sysRoot) / "class" / "tty", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ttyUSB", 0) != 0 && name.rfind("ttyACM", 0) != 0) continue;
    std::error_code ec2;
    // Lists only ports whose device has a driver bound to it.
    if (!fs::exists(e.path() / "device" / "driver", ec2)) continue;
    s.serial.push_back((fs::path(devRoot) / name).string());
  }
  for (const auto& e : fs::directory_iterator(fs::path(sysRoot) / "bus" / "usb" / "devices", ec)) {
    std::ifstream in(e.path() / "idVendor");
    std::string hex;
    // Interface entries have no idVendor file, so the read fails and they are skipped.
    if (!(in >> hex) || hex.size() != 4) continue;
    char* end = nullptr;
    // The file holds hexadecimal text: "1a2b" becomes 6699. A character that is no hex digit stops
    // the conversion early and the entry is dropped.
    const unsigned long v = std::strtoul(hex.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') continue;
    if (v != vendorId) continue;
    UsbDevice d{e.path().filename().string(), {}};
    std::ifstream serialFile(e.path() / "serial");
    // A missing file leaves the serial empty; Station::AddPort then lists the device as not
    // started.
    std::getline(serialFile, d.serial);
    while (!d.serial.empty() && (d.serial.back() == '\n' || d.serial.back() == ' '))
      d.serial.pop_back();
    s.usbHid.push_back(std::move(d));
  }
  std::sort(s.serial.begin(), s.serial.end(), NaturalLess);
  std::sort(s.usbHid.begin(), s.usbHid.end(),
            [](const UsbDevice& a, const UsbDevice& b) { return NaturalLess(a.name, b.name); });
  return s;
}

}  // namespace isp::station
