#include "app/application.hpp"

#include <stdexcept>

#include "firmware/container.hpp"

namespace isp::app {

namespace {

const ApplicationEnvironment& Checked(const ApplicationEnvironment& env) {
  if (!env.productData || !env.ui || !env.clock || !env.random || !env.serialBackend ||
      !env.resources)
    throw std::invalid_argument("Application: incomplete environment");
  return env;
}

firmware::FirmwareConfig FirmwareConfigFor(const ApplicationEnvironment& env,
                                           const std::vector<std::string>& params) {
  firmware::FirmwareConfig config;
  config.executablePath = env.executablePath;
  config.markerScanStart =
      env.markerScanStart ? *env.markerScanStart : firmware::MarkerScanStart(env.executablePath);
  config.parameter1 = params.empty() ? std::string() : params[0];
  return config;
}

}  // namespace

Application::Application(const ApplicationEnvironment& env, std::vector<std::string> params)
    : env_(Checked(env)),
      ui_(*env.ui),
      params_(std::move(params)),
      infoTexts_(InfoTexts::Load(*env.productData)),
      form_(*env.ui, state_, stop_, *env.random),
      firmware_(*env.productData, *env.ui, form_, *env.resources, FirmwareConfigFor(env, params_)),
      serial_(*env.serialBackend, *env.clock, *env.ui),
      rs_(serial_, form_, firmware_, state_, stop_, *env.ui) {
  form_.Connect({&firmware_, &serial_, &rs_, &info_, &infoTexts_});
  form_.Info1.SetTitleHandler([this](const std::string& title) { ui_.SetTaskbarTitle(title); });
}

Application::~Application() {
  ui_.StopTimer();
}

void Application::Start() {
  // The windows, in creation order: the main window, then the dialogs.
  form_.FormCreate();
  rs_.FormCreate();
  if (env_.windowsCreated) env_.windowsCreated();
  ui_.StartTimer(kTimerIntervalMs, [this] { form_.ispTimerTimer(); });

  components::TVTStatus& status = form_.Info1;
  status.VTinit(env_.faceColour, env_.textColour);
  status.SetFontPoints(kStatusFontPoints);
  if (env_.measureStatusFont) env_.measureStatusFont(status);
  status.VTclear();

  form_.Show();

  state_.ExitCode = exit_code::kNothingFailed;
  state_.Unattended = false;
  state_.FullAuto = false;
  state_.QuitWhenDone = false;
  state_.AutoDefaults = false;
  state_.CmdPortGiven = false;

  commandLine_ = ParseCommandLine(params_);
  if (commandLine_.portGiven) {
    state_.CmdPort = commandLine_.port;
    state_.CmdPortGiven = true;
  }

  form_.Iopen.SetVisible(false);

  firmware_.ReadFiles();
  // A fatal error of the set ("No space to load firmwares.", "Doubly
  // defined firmware.") has ended the program: nothing is loaded or run,
  // and the exit code says that no image is usable.
  if (ui_.TerminationRequested()) {
    form_.AllDisable(true);
    form_.ApplicationEnabled = true;
    state_.ExitCode = exit_code::kNoImage;
    return;
  }

  state_.ChosenFirmware = 0;
  firmware_.FirmwareIndex = 1;
  firmware_.OpenFile("", 0, 0);

  if (!firmware_.LoadedImagePath.empty()) {
    form_.AllEnable();
    if (state_.CmdPortGiven) {
      if (commandLine_.modeWordGiven) {
        form_.Enabled = false;
        state_.Unattended = true;
        state_.AutoDefaults = commandLine_.autoDefaults;
        state_.FullAuto = commandLine_.fullAuto;
      }
      serial_.SetSelectedPort(commandLine_.portName);
      form_.IprogramClick();
    }
    serial_.ResetChoice();
  } else {
    form_.AllDisable(true);
    form_.ApplicationEnabled = true;
    state_.ExitCode = exit_code::kNoImage;
    if (state_.CmdPortGiven && commandLine_.modeWordGiven && commandLine_.fullAuto)
      ui_.RequestTermination();
  }
  if (form_.OnChange) form_.OnChange();
}

std::int32_t Application::Run() {
  Start();
  if (!ui_.TerminationRequested()) ui_.RunMessageLoop();
  return state_.ExitCode;
}

}  // namespace isp::app
