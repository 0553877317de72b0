/*
 * Prepares a communication trace: opens its file, registers strings of the product data as secrets
 * and hands the trace to the objects that report to it. TraceFile owns both the file and the
 * trace, which writes through callbacks on that file. ConnectTrace passes on a plain pointer, so
 * unhook with null before the TraceFile is destroyed.
 */
#include "app/trace_setup.hpp"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "app/link_runtime.hpp"

namespace isp::app {

namespace {

// Sections of the product data that hold access codes or seeds.
constexpr const char* kSecretSections[] = {"entry",  "link",    "usb",      "services",
                                           "update", "devices", "container"};

// Accepts "0x" followed by at least one pair of digits: "0x1aF0" gives the bytes 1A and F0. A bad
// digit can leave `out` partly filled, so use it only after true.
bool HexBytes(const std::string& text, std::vector<std::uint8_t>& out) {
  if (text.size() < 4 || text.size() % 2 != 0 || text[0] != '0' ||
      (text[1] != 'x' && text[1] != 'X'))
    return false;
  out.clear();
  for (std::size_t i = 2; i < text.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

void AddStrings(Trace& trace, const nlohmann::json& node) {
  if (node.is_string()) {
    const std::string text = node.get<std::string>();
    std::vector<std::uint8_t> bytes;
    if (HexBytes(text, bytes)) trace.AddSecret(bytes);
    // A hexadecimal value is registered as text too, so both forms are known to the trace.
    trace.AddSecret(text);
  } else if (node.is_object() || node.is_array()) {
    // Iterating an object visits its values, not its keys; numbers, booleans and nulls add
    // nothing.
    for (const auto& child : node) AddStrings(trace, child);
  }
}

}  // namespace

void AddProductSecrets(Trace& trace, const ProductData& productData) {
  // With exceptions off, text that does not parse yields a discarded value, which fails the object
  // test below.
  const auto doc = nlohmann::json::parse(productData.text(), nullptr, false);
  if (!doc.is_object()) return;
  for (const char* section : kSecretSections) {
    auto it = doc.find(section);
    if (it == doc.end()) continue;
    if (std::string_view(section) == "usb") {
      // The vendor identifier is public (it names the maker's devices).
      for (auto field = it->begin(); field != it->end(); ++field)
        if (field.key() != "vendor_id") AddStrings(trace, field.value());
      continue;
    }
    AddStrings(trace, *it);
  }
}

std::unique_ptr<TraceFile> TraceFile::Open(const std::string& path, const platform::Clock& clock,
                                           std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    error = "cannot write the trace file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TraceFile>(new TraceFile(f, clock));
}

TraceFile::TraceFile(std::FILE* file, const platform::Clock& clock)
    : file_(file),
      trace_([file](std::string_view line) { std::fwrite(line.data(), 1, line.size(), file); },
             [&clock] { return clock.NowUs(); }, [file] { std::fflush(file); }) {}

TraceFile::~TraceFile() {
  // Members are destroyed after this body, when the file is already closed, so pending output has
  // to go out now.
  trace_.Flush();
  // The trace's own destructor writes nothing more: its rx run is empty.
  std::fclose(file_);
}

void ConnectTrace(Trace* trace, Application& app, LinkRuntime& links) {
  app.status().SetTrace(trace);
  app.serial().SetTrace(trace);
  links.frames().SetTrace(trace);
  links.exchange().SetTrace(trace);
  if (links.usbHid()) links.usbHid()->SetTrace(trace);
}

}  // namespace isp::app
