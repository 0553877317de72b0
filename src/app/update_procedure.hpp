// The update of one device as the Program command runs it. The update
// sequence implements it; the composition root wires it in.
#pragma once

#include "app/run_state.hpp"
#include "components/status_display.hpp"

namespace isp::app {

class UpdateProcedure {
 public:
  virtual ~UpdateProcedure() = default;
  // One update run for the image FirmwareIndex names. Reports every step
  // on the status display and leaves its result in the run state
  // (ExitCode, IspReached, QuitWhenDone, ChosenFirmware), in the stop state
  // (UserStopped) and
  // in the firmware images (FirmwareIndex 0 when no image was left).
  virtual void Programowanie() = 0;
};

// The procedure of a build without the device protocols: one status line
// that says so, in the error attribute, and exit code 4 (the update did not
// reach its end), so that no script mistakes the run for a success.
class UnavailableUpdate : public UpdateProcedure {
 public:
  static constexpr const char* kText = "Updating is not available in this build";

  UnavailableUpdate(RunState& state, components::TVTStatus& status)
      : state_(state), status_(status) {}
  void Programowanie() override {
    status_.AddStepLine(kText);
    status_.VTstatus("ERROR", 0, components::attr::kError);
    state_.IspReached = false;
    state_.ExitCode = exit_code::kError;
  }

 private:
  RunState& state_;
  components::TVTStatus& status_;
};

}  // namespace isp::app
