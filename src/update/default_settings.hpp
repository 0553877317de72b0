// Restoring a device's default settings through its running firmware after
// a successful update (devices 12, 25, 27, 29, 30, 33, 36, 37, 40, 42 and
// 61 with image versions x.09 and above). Interactively the user confirms
// by typing four random letters; the automatic modes that restore defaults
// ask nothing, and that mode is used up by one restore.
#pragma once

#include <cstdint>
#include <string>

#include "app/run_state.hpp"
#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "link/exchange.hpp"
#include "platform/random.hpp"
#include "platform/ui_port.hpp"

namespace isp::update {

struct ServiceLinks {
  link::Exchange& ex;
  components::TVTRS& rs;
  components::TVTStatus& status;
  platform::UiPort& ui;
};

class DefaultSettings {
 public:
  static constexpr const char* kLine = "Restoring default settings";
  static constexpr const char* kCaption = "Restoring default settings";
  static constexpr const char* kPrompt =
      "Restore default settings ?  If yes, enter the following text (4 chars): ";
  static constexpr int kTries = 42;
  static constexpr int kResetTries = 3;
  static constexpr std::uint32_t kAnswerMs = 1200;
  static constexpr std::uint32_t kResetAnswerMs = 12000;

  // All references must outlive the service. state: the run mode
  // (Unattended, AutoDefaults), which a restore changes.
  DefaultSettings(ServiceLinks links, platform::RandomSource& random, app::RunState& state);

  // Whether a device and the loaded image's identification text get the
  // service: the device is one of the group and the image's version has
  // "09" or more after the point (characters 5 and 6, compared as text).
  static bool Applies(std::uint16_t deviceCode, const std::string& fileId);

  // Four distinct lower-case letters.
  std::string ConfirmationText();

  // The service: the restore with its status line and the pause after it,
  // unasked with AutoDefaults (which it clears), after the typed
  // confirmation in interactive runs, not at all in other unattended runs.
  // Returns whether a restore was attempted.
  bool Run();
  // The restore itself; true when the device confirmed it. The port is
  // closed afterwards.
  bool Restore();

 private:
  bool Confirmed();
  // Collects answer bytes for up to ms, starting again at every "$";
  // `done` ends the collection early.
  std::string Collect(std::uint32_t ms, bool (*done)(const std::string&));

  link::Exchange& ex_;
  components::TVTRS& rs_;
  components::TVTStatus& status_;
  platform::UiPort& ui_;
  platform::RandomSource& random_;
  app::RunState& state_;
};

}  // namespace isp::update
