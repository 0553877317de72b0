// Programowanie: the update of one device, from the link choice to the exit
// code. It composes the pieces that already exist: the port dialog and the
// choice dialogs of the shell, the firmware loader, the ISP-mode entry, the
// line speed and module identity, the version rules, the read-back
// comparison, the programming cycle and the restart, and leaves its result
// in the shell's run state (ExitCode, IspReached, QuitWhenDone,
// ChosenFirmware) for the Program command.
//
// The run is a sequence of phases (link choice, firmware choice, card
// address, self-programming wait, serial port, entry, line speed, the parts
// of the image, restart, end of run). Branches that belong to subsystems
// this build does not carry (USB HID devices, the bus expanders and the
// expander file server) end the run with a status line that says so and
// exit code 4: they never report success. The region steps and the serial
// number and default-settings services are hooks; the constructor connects
// the region write and the services of this build, and a caller may
// replace them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "app/update_procedure.hpp"
#include "common/product_data.hpp"
#include "isp/boot_loader.hpp"
#include "isp/entry.hpp"
#include "isp/line_speed.hpp"
#include "link/link_encryption.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "update/default_settings.hpp"
#include "update/programming_cycle.hpp"
#include "update/region_write.hpp"
#include "update/serial_number.hpp"
#include "update/service_codes.hpp"
#include "update/update_state.hpp"
#include "update/version_rules.hpp"

namespace isp::update {

// The update's own access codes (section "update" of the product data).
struct UpdateCodes {
  // The base values of the write enable that plain images of 0x8004 and
  // 0x10004 bytes send to modules of version 1.03 and above: the eighth
  // byte of the enable is the base minus the seven random bytes.
  std::uint8_t writeEnableBase8004 = 0;
  std::uint8_t writeEnableBase10004 = 0;

  // Throws ProductDataError naming the key.
  static UpdateCodes Load(const ProductData& pd);
};

// The region the module's option bytes name: the 16 hexadecimal digits of
// the bytes with " = " and the letter of a known region, the letter ("?"
// for unknown bytes); empty text and letter 0 when no region was read.
struct RegionRead {
  std::string text;
  std::uint32_t letter = 0;
};
RegionRead MatchRegion(const std::string& optionDigits);

class UpdateSequence final : public app::UpdateProcedure {
 public:
  static constexpr const char* kUsbNotAvailable = "USB devices are not supported in this build";
  static constexpr const char* kExpandersNotAvailable =
      "Expander update is not supported in this build";
  static constexpr const char* kFileServerNotAvailable =
      "Expander file server is not supported in this build";
  static constexpr const char* kSuccess = "firmware successfully updated";
  static constexpr const char* kChooseFirmware = "Choose firmware";
  static constexpr const char* kChooseFirmwareText =
      "File contains several firmwares. Please choose firmware to use.";
  static constexpr const char* kChooseAddress = "Choose card address";
  static constexpr std::uint16_t kNoExpander = 0xFFFF;

  // app and runtime must outlive the sequence. Throws ProductDataError when
  // a section the update needs is missing or invalid.
  UpdateSequence(app::Application& app, app::LinkRuntime& runtime, const ProductData& productData,
                 platform::RandomSource& random, platform::Clock& clock);

  void Programowanie() override;

  // --- hooks of the services other subsystems provide --------------------
  // Region steps after the module version is known: false ends the run;
  // regionText is what the version line shows after " / ", regionLetter
  // the letter carried in the exit code. Unset: the sequence reads the
  // option region itself (modules 5.00 and above).
  std::function<bool(std::string& regionText, std::uint32_t& regionLetter)> regionSteps;
  // The rewrite of the region that the command line asks for (devices 19,
  // 56 and 104), after the read; false ends the run. Unset: no rewrite.
  std::function<bool(std::string& regionText, std::uint32_t& regionLetter)> regionWrite;
  // Default settings and serial number after a successful write: false ends
  // the run (the serial number could not be read or written). Unset: none.
  std::function<bool()> afterUpdate;
  // The services the constructor connects to the two hooks above.
  RegionWriter& regionWriter() { return regionWriter_; }
  DefaultSettings& defaultSettings() { return defaults_; }
  SerialNumber& serialNumber() { return serial_; }

  // --- state of the running update (read by tests and the shell) ---------
  bool FirstPass = true;
  bool SecondPass = false;
  bool RestartMode = false;
  bool SelfProgramPending = false;
  std::uint16_t ExpanderIndex = kNoExpander;
  std::uint32_t PartIndex() const { return boot_.PartIndex; }

  isp_proto::BootLoader& bootLoader() { return boot_; }
  UpdateState& updateState() { return ustate_; }

 private:
  enum class Step {
    RunStart,       // phase 1
    LinkChoice,     // phase 2 .. 7
    Entry,          // phase 8
    EnterAgain,     // phase 8 after the device restarted by itself
    AfterEntry,     // phase 8 step 2
    Parts,          // phase 9, 10
    Restart,        // phase 11
    Deferred,       // phase 12
    EndOfRun,       // phase 13
    EndOfRunFrom4,  // phase 13 step 4
    Exit,
  };

  void StartCall();
  void StartRun();
  Step LinkAndFirmware();
  Step FirmwareChoice();
  bool OfferFirmwareChoice() const;
  bool ChooseCardAddress();
  Step SelfProgrammingWait();
  Step RunEntry(bool again);
  Step AfterEntry();
  Step LineSpeedAndParts(bool setupSpeed);
  Step PerPart();
  enum class PartResult {
    Next,
    Restart,
    EndOfRun,
    EndOfRunFrom4,
    Exit,
    LinkChoice,
    EnterAgain,
    RunStart
  };
  PartResult OnePart();
  bool OptionRegisters();
  bool WriteEnable();
  bool ReselectFamilyImage();
  bool LoadCompanion();
  Step RestartDevice();
  Step EndOfRun(bool fromStep4);
  // A branch this build does not carry: its line in the error attribute,
  // exit code 4, the run ends.
  Step Unsupported(const char* text);

  // Reads the option region of modules 5.00 and above; false ends the run.
  bool ReadRegion(std::string& text, std::uint32_t& letter);
  // Default settings and serial number of the device just updated.
  bool RunServices();
  std::int32_t WithRegion(std::int32_t result) const;
  firmware::DevCode Code() const { return fw_.DeviceCode; }
  bool Stopped() const { return ex_.StopFlag(); }
  void Sync() { runtime_.SyncLinkContext(); }
  void EndApplicationIfFullAuto();

  app::Application& app_;
  app::LinkRuntime& runtime_;
  app::RunState& state_;
  firmware::FirmwareImages& fw_;
  components::TVTStatus& status_;
  link::Exchange& ex_;
  platform::RandomSource& random_;
  platform::Clock& clock_;
  UpdateCodes codes_;
  link::LinkEncryption crypto_;
  isp_proto::BootLoader boot_;
  isp_proto::IspEntry entry_;
  isp_proto::LineSpeed speed_;
  UpdateState ustate_;
  ProgrammingCycle cycle_;
  VersionRules rules_;
  ServiceCodes serviceCodes_;
  RegionWriter regionWriter_;
  DefaultSettings defaults_;
  SerialNumber serial_;

  // Per call.
  bool reload_ = true;
  bool deferSuccess_ = false;
  // Per run.
  bool completed_ = false;
  // A branch of another subsystem stopped the entry.
  bool unsupported_ = false;
  std::string regionText_;
  std::array<std::uint8_t, app::kRunNonceSize> lastNonce_{};
  bool anyCall_ = false;
};

}  // namespace isp::update
