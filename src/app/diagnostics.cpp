/*
 * Takes the trace and record options out of an argument list, then hooks a trace file and a run
 * recorder into the program's objects. Start keeps the pointers it was given, and the destructor
 * uses them to undo the hooks that were made.
 */
#include "app/diagnostics.hpp"

#include "app/link_runtime.hpp"

namespace isp::app {

bool TakeDiagnosticOptions(std::vector<std::string>& args, DiagnosticOptions& out,
                           std::string& error) {
  std::vector<std::string> rest;
  bool ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--" even an argument that looks like an option is passed on untouched.
    if (ended || a.rfind("--", 0) != 0) {
      rest.push_back(a);
      continue;
    }
    if (a == "--") {
      ended = true;
      rest.push_back(a);
      continue;
    }
    std::optional<std::string>* field = nullptr;
    // Without "=" the name is the whole argument, so comparing the lengths below tells the two
    // forms apart.
    std::string name = a.substr(0, a.find('='));
    if (name == "--trace") field = &out.trace;
    if (name == "--record") field = &out.record;
    if (!field) {
      rest.push_back(a);
      continue;
    }
    if (name.size() < a.size()) {
      *field = a.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      *field = args[++i];
    } else {
      field->reset();
    }
    // "--trace=" fails here like a missing name. args is replaced after the loop, so a failure
    // leaves it as it was, though out may already hold an earlier option.
    if (!*field || (*field)->empty()) {
      error = name + " needs a file name";
      return false;
    }
  }
  args = std::move(rest);
  return true;
}

bool Diagnostics::Start(const DiagnosticOptions& options, Application& app, LinkRuntime& links,
                        UpdateProcedure& update, const ProductData& productData,
                        const platform::Clock& clock, const std::string& program,
                        std::string& error) {
  app_ = &app;
  links_ = &links;
  update_ = &update;
  if (options.trace) {
    traceFile_ = TraceFile::Open(*options.trace, clock, error);
    if (!traceFile_) return false;
    AddProductSecrets(traceFile_->trace(), productData);
    traceFile_->trace().Event("note", program + " trace begins");
    ConnectTrace(&traceFile_->trace(), app, links);
  }
  if (options.record) {
    recorder_ = std::make_unique<RunRecorder>(update, app, clock, *options.record, program);
    links.SetUpdateProcedure(*recorder_);
  }
  return true;
}

Diagnostics::~Diagnostics() {
  // This body runs before the members are destroyed, so the links stop using the recorder and the
  // trace while both still exist.
  if (recorder_) links_->SetUpdateProcedure(*update_);
  if (traceFile_) ConnectTrace(nullptr, *app_, *links_);
}

}  // namespace isp::app
