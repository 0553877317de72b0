// Device codes: the catalog of names and chip suffixes, the families of
// codes with their presence flags, and the device groups that the update
// keys on.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>

namespace isp::firmware {

using DevCode = std::uint16_t;  // a device code; 0 = unknown

// The families of codes that have presence flags, in the order the
// completeness check and the family captions take them.
enum class Family {
  TavernixPanels,
  Orbitex2Panels,
  KoralPlusPanels,
  RadioModules,
  RadioModules915,
  RadioModules865,
  WirelessKeypads,
  BusExpanders2,
  GsmModules,
  CommunicatorModules,
  GprsModules,
  AccessSet,
  BusExpanders,
};
inline constexpr int kFamilyCount = 13;

// Codes of a family, in the order the family lists them.
std::span<const DevCode> FamilyCodes(Family f);
// Name of a family as product data and logs spell it ("GsmModules").
const char* FamilyName(Family f);
// Whether a family's images are stored in slots at enumeration.
bool FamilyInSlots(Family f);
// The family a code belongs to, if any (only flagged codes have one).
bool FamilyOf(DevCode code, Family& out);

// Device groups of the entry dialogues and of the update.
enum class Group {
  FloodGroup,
  InterleavedGroup,
  ChallengeExempt,
  SelfProgramming,
  NotVerified,
  // These two hold 199, the RS-485 expander: callers ask with the mapped
  // code, so that 199 reached on RS-232 (kRs232Code199) is not in them.
  RestartEntry,
  SetFamily,
  NoErase,
  CardAddressed,
};
bool InGroup(Group g, DevCode code);

struct CatalogEntry {
  std::string name;
  std::string suffix;
};

// Names by code, from product data; suffixes are fixed.
class Catalog {
 public:
  explicit Catalog(std::map<DevCode, std::string> names) : names_(std::move(names)) {}

  // Name and chip suffix of a code. For a code the catalog does not know the
  // name is "???" and `code` is set to 0.
  CatalogEntry CatalogName(DevCode& code) const;
  bool Knows(DevCode code) const { return names_.count(code) != 0; }
  // Every known code in ascending order.
  const std::map<DevCode, std::string>& names() const { return names_; }

  static std::string ChipSuffix(DevCode code);

 private:
  std::map<DevCode, std::string> names_;
};

// Presence flags of the loaded set: which images the embedded set holds.
class DeviceProfile {
 public:
  // Whether the code has a flag at all.
  static bool HasFlag(DevCode code);
  bool Present(DevCode code) const { return HasFlag(code) && flags_.test(code); }
  // Sets the flag (codes without a flag are ignored); returns whether it
  // was set before.
  bool Mark(DevCode code);
  void Clear(DevCode code) {
    if (code < flags_.size()) flags_.reset(code);
  }
  void ClearAll() { flags_.reset(); }
  bool AnyPresent(Family f) const;
  bool AnyPresent(std::initializer_list<DevCode> codes) const;
  bool AllPresent(Family f) const;
  // Among the bus expander codes exactly 199 is present.
  bool Rs485Group() const;
  // Any of the serial expanders 193..198, 200..207 is present.
  bool AnySerialExpander() const;

 private:
  std::bitset<512> flags_;
};

}  // namespace isp::firmware
