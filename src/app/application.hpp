// The composition root shared by the front ends: builds the window, the
// dialogs, the status display, the firmware images and the serial port
// component once, and runs the program's start-up order for the given
// parameters. A front end creates it with its UiPort (and the serial
// backend, clock and randomness it uses), binds its views to the state
// objects, then calls Run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/dialogs.hpp"
#include "app/info_text.hpp"
#include "app/main_window.hpp"
#include "app/run_state.hpp"
#include "app/stop_state.hpp"
#include "app/update_procedure.hpp"
#include "common/product_data.hpp"
#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "firmware/images.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#include "platform/serial_backend.hpp"
#include "platform/ui_port.hpp"

namespace isp::app {

struct ApplicationEnvironment {
  const ProductData* productData = nullptr;
  platform::UiPort* ui = nullptr;
  platform::Clock* clock = nullptr;
  platform::RandomSource* random = nullptr;
  platform::SerialBackend* serialBackend = nullptr;
  const platform::ResourceStore* resources = nullptr;
  // The file the firmware blocks are appended to (normally the program).
  std::string executablePath;
  // Where the block scan starts; by default firmware::MarkerScanStart.
  std::optional<std::uint64_t> markerScanStart;
  // The system's button-face and button-text colours (0x00BBGGRR).
  components::Colour faceColour = components::MakeColour(240, 240, 240);
  components::Colour textColour = components::MakeColour(0, 0, 0);
  // Called when the status display's font changed (after it is set to 10
  // points), so that the front end measures it and calls SetMetrics before
  // the display is cleared.
  std::function<void(components::TVTStatus&)> measureStatusFont;
  // Called once the windows are created, before the command line is acted
  // on: a front end presets controls here (check boxes chosen by its own
  // options for unattended runs).
  std::function<void()> windowsCreated;
};

class Application {
 public:
  static constexpr std::uint32_t kTimerIntervalMs = 100;
  static constexpr int kStatusFontPoints = 10;

  // `params` are the program's parameters without the program name (and
  // without the front end's own options). Throws ProductDataError when the
  // shell's product texts are missing.
  Application(const ApplicationEnvironment& env, std::vector<std::string> params);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The update the Program command runs (default: UnavailableUpdate).
  void SetUpdateProcedure(UpdateProcedure& update) { form_.SetUpdateProcedure(&update); }
  // Where StopFlag, UserStopped and KeepAliveTicks live from now on (the
  // command exchange, once it is built on serial()); until then the
  // application keeps its own.
  void SetStopState(StopState& stop) { stop_.Retarget(stop); }

  // Start-up up to the message loop: creates the windows, prepares the
  // status display, shows the window, parses the command line, enumerates
  // and loads the firmware, and with a port on the command line runs the
  // Program command at once.
  void Start();
  // Start, then the message loop until the program ends; the exit code.
  std::int32_t Run();

  const CommandLine& commandLine() const { return commandLine_; }
  // The program's parameters (without the program name and the front end's options).
  const std::vector<std::string>& params() const { return params_; }
  platform::UiPort& ui() { return ui_; }
  RunState& state() { return state_; }
  StopState& stop() { return stop_; }
  // The application's own stop state (used until SetStopState).
  LocalStopState& localStop() { return localStop_; }
  TispFORM& form() { return form_; }
  components::TVTStatus& status() { return form_.Info1; }
  firmware::FirmwareImages& firmware() { return firmware_; }
  components::TVTRS& serial() { return serial_; }
  TISP_RS& portDialog() { return rs_; }
  TISP_CH& choiceDialog() { return ch_; }
  TISP_ADR& addressDialog() { return adr_; }
  TISP_EXP& expanderDialog() { return exp_; }
  TISP_INFO& infoWindow() { return info_; }
  const InfoTexts& infoTexts() const { return infoTexts_; }
  std::int32_t ExitCode() const { return state_.ExitCode; }
  // The first block of the embedded set that could not be read, when the
  // set is damaged (start-up said so).
  std::optional<std::uint16_t> DamagedFromBlock() const { return damagedFromBlock_; }
  static constexpr const char* kDamagedSet = "The firmware set of this program is damaged.";

 private:
  // Start-up on a damaged set: the message that says what was lost.
  void TellDamagedSet();
  // After an unattended run on a damaged set: no "nothing failed" and no
  // "no image" for a device whose image may be among the lost.
  void RefuseSuccessOnDamagedSet();

  std::optional<std::uint16_t> damagedFromBlock_;
  ApplicationEnvironment env_;
  platform::UiPort& ui_;
  std::vector<std::string> params_;
  CommandLine commandLine_;
  InfoTexts infoTexts_;
  RunState state_;
  LocalStopState localStop_;
  ForwardingStopState stop_{localStop_};
  TispFORM form_;
  firmware::FirmwareImages firmware_;
  components::TVTRS serial_;
  TISP_RS rs_;
  TISP_CH ch_;
  TISP_ADR adr_;
  TISP_EXP exp_;
  TISP_INFO info_;
};

}  // namespace isp::app
