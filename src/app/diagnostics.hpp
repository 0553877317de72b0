// The diagnostics a front end offers on its command line: the
// communication trace (--trace FILE) and the run record (--record FILE),
// wired to one program's objects and unhooked before they go.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run_record.hpp"
#include "app/trace_setup.hpp"

namespace isp::app {

struct DiagnosticOptions {
  std::optional<std::string> trace;
  std::optional<std::string> record;
};

// Takes "--trace FILE", "--trace=FILE", "--record FILE" and "--record=FILE"
// out of args (before a "--" that ends the options). false, with the
// message in `error`, when one lacks its file name.
bool TakeDiagnosticOptions(std::vector<std::string>& args, DiagnosticOptions& out,
                           std::string& error);

class Diagnostics {
 public:
  Diagnostics() = default;
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // Opens the trace and hooks it to the program's objects; builds the run
  // recorder around `update` and makes it the Program command's procedure.
  // `program` names the program and its version ("isp 0.1.0"). false, with
  // the message in `error`, when the trace file cannot be written. All
  // references must outlive this object.
  bool Start(const DiagnosticOptions& options, Application& app, LinkRuntime& links,
             UpdateProcedure& update, const ProductData& productData, const platform::Clock& clock,
             const std::string& program, std::string& error);

  Trace* trace() { return traceFile_ ? &traceFile_->trace() : nullptr; }
  RunRecorder* recorder() { return recorder_.get(); }

 private:
  std::unique_ptr<TraceFile> traceFile_;
  std::unique_ptr<RunRecorder> recorder_;
  Application* app_ = nullptr;
  LinkRuntime* links_ = nullptr;
  UpdateProcedure* update_ = nullptr;
};

}  // namespace isp::app
