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
// of the image, restart, end of run). USB devices take the paths of
// update_usb.cpp, the expanders behind a panel those of
// update_expanders.cpp, and the expander file server runs instead of an
// update when its option is checked (file_server_mode.hpp). The region
// steps and the serial number and default-settings services are hooks; the
// constructor connects the region write and the services of this build,
// and a caller may replace them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "app/update_procedure.hpp"
#include "common/product_data.hpp"
#include "isp/boot_loader.hpp"
#include "isp/entry.hpp"
#include "isp/entry_usb.hpp"
#include "isp/expander_bus.hpp"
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
  ~UpdateSequence() override;
  UpdateSequence(const UpdateSequence&) = delete;
  UpdateSequence& operator=(const UpdateSequence&) = delete;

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
  // The directory the expander file server serves (the programs: the
  // current one).
  std::string FileServerDirectory = ".";
  std::uint32_t PartIndex() const { return boot_.PartIndex; }

  // The USB link the update works with: the runtime's unless a test
  // substitutes its own (the flags, the list and the selection).
  void UseUsbLink(link::UsbLink& usb) { usbOverride_ = &usb; }
  // The USB list box's place for n listed devices: (n - 2) x 14 + 32
  // pixels high, its bottom where the window laid it out, its top at most
  // up to 20 pixels below the top of the status display.
  static app::Rect UsbListPlace(std::size_t n, const app::Rect& laidOut, int statusTop);
  static constexpr const char* kUsbSelfDown = "Waiting for USB self down";
  static constexpr const char* kPlugUsb = "Plug the USB cable";
  static constexpr const char* kEndOfProgramming = "Waiting for end of programming";
  static constexpr const char* kSelectUsb = "Select USB device";

  isp_proto::BootLoader& bootLoader() { return boot_; }
  UpdateState& updateState() { return ustate_; }
  // The bus expanders of the panel route: their table, list and results.
  isp_proto::ExpanderBus& expanderBus() { return expanders_; }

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
  // --- the bus expanders (update_expanders.cpp) ----------------------------
  // The entry's panel route: the search and choice when no expander update
  // runs yet, the bus-wide update, or the next chosen expander as the
  // target of this run.
  void PanelRoute();
  // Phase 13 step 4: the result of this run's expander, the next run, and
  // the report at the end.
  Step ExpanderEndOfRun();
  // A one-by-one expander run that ended short of its end of run (its
  // entry, comparison or write failed): its result is stored and the next
  // chosen expander's run follows (RunStart); Exit after the last one, with
  // the report and the exit code, or when the user stopped.
  Step ExpanderRunFailed();
  // Says which expanders were found on the bus but could not be chosen
  // (address conflicts, unknown types); true when there are any: then the
  // update is no success.
  bool TellLeftOut();
  // After a one-by-one update: restarts the expanders the search left in
  // their boot loaders and no run restarted.
  void RestartUnrun();
  static constexpr const char* kLeftOutLine = "Expanders found but not updated: ";
  static constexpr const char* kLeftOutText =
      "Found on the bus but not updated (they cannot be told apart or their type is unknown):";
  bool LoadCompanion();
  Step RestartDevice();
  Step EndOfRun(bool fromStep4);

  // --- the USB paths (update_usb.cpp) ---------------------------------------
  link::UsbLink& Usb() { return usbOverride_ ? *usbOverride_ : runtime_.usbLink(); }
  // Phase 2 step 1: the pass starts with the run's boot framing and no
  // length marker.
  void UsbPassStart();
  // Phase 2 step 3: the device list, the wait for one device or the user's
  // choice, the selection. Step::LinkChoice goes on; anything else ends.
  Step UsbLinkChoice();
  bool UsbAwaitDevice();
  // The list entry to take without asking, if any.
  std::optional<std::size_t> UsbDeviceToTake();
  // Mirrors the USB list into the window's list box and shows it above
  // its laid-out bottom; focus on the first showing.
  void ShowUsbList(bool focus);
  // Phase 6, the USB devices' readiness test: the new counter.
  int UsbSelfProgrammingTest(int counter);
  int RelayProbe(int counter);
  // Phase 11 steps 1.5 and 1.6; false when stopped.
  bool UsbRestartSteps();
  // Phase 11 step 3: the Ethernet modules' closing transfer.
  void UsbClosingTransfer();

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
  isp_proto::UsbEntry usbEntry_;
  isp_proto::LineSpeed speed_;
  UpdateState ustate_;
  ProgrammingCycle cycle_;
  VersionRules rules_;
  ServiceCodes serviceCodes_;
  RegionWriter regionWriter_;
  DefaultSettings defaults_;
  SerialNumber serial_;
  isp_proto::ExpanderBus expanders_;
  // The panel route chose an expander as this run's target.
  bool expanderInRun_ = false;
  // The panel route ended the expander update (all written, or none left):
  // the run goes to its end without a device.
  bool expandersDone_ = false;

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
  link::UsbLink* usbOverride_ = nullptr;
  // The run's copy of UsbBootFraming (phase 0 clears it, the companion
  // image of the USB modules sets it, every pass starts from it).
  bool usbBootFramingCopy_ = false;
  // The self-programming wait of a USB device.
  struct UsbWait {
    bool armed = false;  // the device has left, its re-arrival is awaited
    bool probed = false;
    std::uint32_t lastProbeMs = 0;
    std::string lastText;
  };
  UsbWait usbWait_;
};

}  // namespace isp::update
