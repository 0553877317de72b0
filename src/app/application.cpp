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
  TellDamagedSet();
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
      RefuseSuccessOnDamagedSet();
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

void Application::TellDamagedSet() {
  damagedFromBlock_.reset();
  if (!firmware_.LoadError) return;
  const std::size_t firstLost = firmware_.SetImages.size() + 1;
  damagedFromBlock_ = static_cast<std::uint16_t>(firstLost);
  // The version line may be locked by the set's summary, so the loader's
  // own "File read error" would never be seen: say it here, with what is
  // lost.
  std::string text = std::string(kDamagedSet) + "\r\nBlock " + std::to_string(firstLost) +
                     " cannot be read (" + firmware::FirmwareImages::kReadError +
                     "): its image and the images of every block after it are lost.";
  if (firstLost > 1) {
    text += "\r\nStill available: blocks 1.." + std::to_string(firstLost - 1) + " (devices";
    for (const firmware::EnumeratedImage& im : firmware_.SetImages)
      text += " " + std::to_string(im.imageDeviceCode ? im.imageDeviceCode : im.deviceCode);
    text += ").";
  }
  ui_.ShowMessage({text, platform::BoxType::Error, platform::BoxButtons::Ok});
}

void Application::RefuseSuccessOnDamagedSet() {
  // On a damaged set the device's own image may be among the lost ones: a
  // run that did nothing for it is no success of an unattended update.
  if (!damagedFromBlock_ || !state_.Unattended) return;
  const std::uint8_t low = state_.ExitCodeLow();
  if (low != exit_code::kNothingFailed && low != exit_code::kNoImage) return;
  form_.Info1.AddStepLine(kDamagedSet);
  form_.Info1.VTstatus("ERROR", 4, components::attr::kError);
  state_.ExitCode = exit_code::kError;
}

std::int32_t Application::Run() {
  Start();
  if (!ui_.TerminationRequested()) ui_.RunMessageLoop();
  return state_.ExitCode;
}

}  // namespace isp::app
