// The communication trace of one program: the file it is written to, the
// access codes it must hide, and the objects that report to it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "common/product_data.hpp"
#include "common/trace.hpp"
#include "platform/clock.hpp"

namespace isp::app {

class Application;
class LinkRuntime;

// Registers every access code of the product data (the entry, link, usb,
// services, update, devices and container sections; hexadecimal values as
// their bytes, texts as they are) as a secret of the trace.
void AddProductSecrets(Trace& trace, const ProductData& productData);

// A trace written to a file. Open fails (nullptr, with the reason in
// `error`) when the file cannot be created; an existing file is replaced.
class TraceFile {
 public:
  static std::unique_ptr<TraceFile> Open(const std::string& path, const platform::Clock& clock,
                                         std::string& error);
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  Trace& trace() { return trace_; }

 private:
  TraceFile(std::FILE* file, const platform::Clock& clock);
  std::FILE* file_;
  Trace trace_;
};

// Hooks the trace to the program's status display, serial port, frame
// layer, exchange and USB link (null: unhooks them).
void ConnectTrace(Trace* trace, Application& app, LinkRuntime& links);

}  // namespace isp::app
