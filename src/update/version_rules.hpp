// The version checks and update rules that run per part before anything is
// erased: the lower version limit per device, the read of the device's
// identification ("Firmware version in hardware" next to "Firmware version
// in file"), hardware conflicts ("Versions conflict !!!"), the older-firmware
// question, the unit identity, the decision between comparing and writing,
// and the questions before writing.
//
// The pure rules are free functions over identification texts (the form of
// FileId: character 1 the device code byte, 2 the type, 3.. the readable
// part) so that they can be checked as tables; VersionRules applies them to
// the running update.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "components/status_display.hpp"
#include "firmware/identify.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "link/exchange.hpp"
#include "link/link_context.hpp"
#include "platform/random.hpp"
#include "platform/ui_port.hpp"
#include "update/update_state.hpp"

namespace isp::update {

using firmware::DevCode;

// --- pure rules -------------------------------------------------------------

// The type byte of an identification text; nullopt for an empty text.
std::optional<std::uint8_t> IdTypeOf(std::string_view id);
// Characters from 1-based position `from`, at most n (fewer at the end).
std::string IdPart(std::string_view id, std::size_t from, std::size_t n = std::string::npos);

// The lowest version the device may be given, if it has one.
std::optional<std::string_view> LowerVersionLimit(DevCode device);
// Whether the image's identification violates the device's limit (it is not
// of type 3, or its version is below the limit).
bool BelowLowerLimit(DevCode device, std::string_view fileId);

// The identification shown for a device whose boot loader reported a code
// but whose version is unknown.
std::string PlaceholderId(DevCode device);

// Devices that cannot be told apart without the boot loader's device code.
bool NeedsBootCode(DevCode device);

// What a pair of hardware and image codes means.
enum class PairRule {
  Same,             // equal codes: nothing to do
  Allowed,          // different codes that belong together
  NewIdentity,      // allowed; the image receives a new unit identity
  KeepIdentity,     // the device's unit identity is copied into the image
  CustomerVariant,  // allowed; the maker's variant is replaced by the customer's
  Conflict,
};
PairRule PairRuleOf(DevCode hardware, DevCode image);

// The inputs of the conflict rules.
struct ConflictInput {
  std::string_view hwId;
  std::string_view fileId;
  DevCode deviceCode = 0;  // DeviceCode
  DevCode hwDeviceCode = 0;
  DevCode fileDeviceCode = 0;
  DevCode bootDeviceCode = 0;
  bool deviceClock24 = false;
  bool imageClock24 = false;
  bool remapped156 = false;
};
struct ConflictResult {
  bool applies = false;  // the device's identification is of type 2 or 3, or a conflict
  bool conflict = false;
  PairRule pair = PairRule::Same;
};
ConflictResult CheckConflict(const ConflictInput& in);

// The version text of a type-3 identification for comparison: 19
// characters from position 3, with ".000" inserted where no build number
// follows the version.
std::string ComparableVersion(std::string_view id);
// Whether the image's firmware is older than the device's.
bool OlderInFile(std::string_view hwId, std::string_view fileId, std::string_view moduleVersion);
// Whether the memory is read back and compared instead of written at once.
bool ShouldCompare(std::string_view hwId, std::string_view fileId, std::string_view moduleVersion);

// --- the rules in the running update --------------------------------------

enum class RulesResult {
  Continue,  // go on with the part
  SkipPart,  // a question was answered "No"
  Conflict,  // restart the device without writing
  EndRun,    // the run ends (lower version limit)
  Stopped,   // a stop while talking to the device
};

class VersionRules {
 public:
  static constexpr const char* kHardwareLine = "Firmware version in hardware";
  static constexpr const char* kFileLine = "Firmware version in file";
  static constexpr const char* kConflict = "Versions conflict !!!";
  static constexpr const char* kDowngrade =
      "Firmware for this device can not be downgraded below version ";
  static constexpr const char* kOlderQuestion =
      "Firmware version in file is older than in device.\n\nContinue ?";
  static constexpr const char* kModuleQuestion = "ISP module should be updated.  Continue ?";
  static constexpr const char* kSettingsQuestion =
      "Updating firmware will result in settings loss.  Continue ?";
  static constexpr const char* kContinueQuestion = "Continue ?";
  static constexpr const char* kCustomerVariant =
      "Maker's firmware variant is replaced by the customer variant";
  // Image offsets of the 8-byte unit identity of device 110.
  static constexpr std::size_t kUnitIdentityOffset = 65400;
  static constexpr std::size_t kUnitIdentitySize = 8;

  struct Links {
    isp_proto::BootLoader& boot;
    link::Exchange& ex;
    const link::LinkContext& ctx;
  };

  // openFile loads the image for a device code (FirmwareImages::OpenFile
  // with an empty name); empty: the images' own OpenFile.
  VersionRules(Links links, firmware::FirmwareImages& images, components::TVTStatus& status,
               platform::UiPort& ui, platform::RandomSource& random, UpdateState& state,
               firmware::LegacyTable legacy, std::function<void(DevCode)> openFile = {});

  // A multi-part image: FileId, FileDeviceCode and FileLanguage from the
  // current part's identification record (CheckLowerLimit and ReadAndCheck
  // do this first).
  void UsePartIdentification();
  // The lower version limit, when the region text was read for the device
  // (it is empty otherwise): the message, the restart command and EndRun.
  RulesResult CheckLowerLimit(const std::string& regionText);
  // The device's identification, the versions shown, hardware conflicts
  // (Conflict: restart without writing), the older-firmware question
  // (SkipPart on "No"), the unit identity. Stopped on a stop.
  RulesResult ReadAndCheck();
  // The versions of the device and the image: the device's text on the
  // current line, then the "Firmware version in file" line.
  void ShowVersions();
  // Both lines anew (after the ISP module image was loaded in its place).
  void ShowVersionsAgain();
  // Whether the memory is compared with the image before writing.
  bool ShouldCompare() const;
  // The questions before writing; SkipPart on a "No".
  RulesResult AskBeforeWriting();

  // The device is of a set served by several images, and the container
  // holds two or more.
  bool SetFamilyWithImages() const;

 private:
  // Reads the 64-byte identification block ("W"); false on stop.
  bool ReadIdBlock(bool withTiming);
  // Counts a failed identification read; true (with an error word) when an
  // unattended run gives up.
  bool GiveUpIdRead(int& attempts);
  // The tail checksum query of older devices; false on stop.
  bool ReadLegacy();
  RulesResult CheckConflicts();
  RulesResult CheckOlder();
  void ShowUnitIdentity();
  bool ImageBigEnoughForIdentity() const;
  void NewUnitIdentity();
  void KeepUnitIdentity();
  bool AfterWrittenCompanion() const;
  // Asks with the part's cached answer; true to continue.
  bool AskPartAnswer(const char* text, int kind, int& counter);
  bool Stopped() const { return ex_.StopFlag(); }

  isp_proto::BootLoader& boot_;
  link::Exchange& ex_;
  const link::LinkContext& ctx_;
  firmware::FirmwareImages& images_;
  components::TVTStatus& status_;
  platform::UiPort& ui_;
  platform::RandomSource& random_;
  UpdateState& state_;
  firmware::LegacyTable legacy_;
  std::function<void(DevCode)> openFile_;
  bool conflictApplies_ = false;
};

}  // namespace isp::update
