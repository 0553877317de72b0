/*
 * Answers what a device code is: its family, its groups, its name with chip suffix, and whether
 * its image has been marked present. The family lists are turned into an array index at compile
 * time, and the group ranges into membership tables on first use, so both questions cost one
 * lookup for codes below 512. The presence flags rest on the family index: a code without a family
 * has no flag, so marking it changes nothing and asking for it gives false.
 */
#include "firmware/catalog.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace isp::firmware {

namespace {

constexpr DevCode kTavernix[] = {146, 147, 152, 148, 169, 171, 170, 172, 174, 175,
                                 173, 153, 241, 243, 242, 244, 246, 248, 245, 247};
constexpr DevCode kOrbitex2[] = {166, 167, 168};
constexpr DevCode kKoralPlus[] = {131, 154, 191};
constexpr DevCode kRadio[] = {157, 158, 256, 257};
constexpr DevCode kRadio915[] = {218, 219, 258, 259};
constexpr DevCode kRadio865[] = {301, 302, 303, 304};
constexpr DevCode kWirelessKeypads[] = {28, 176};
constexpr DevCode kBusExpanders2[] = {210, 211, 212, 213, 214, 249, 250, 251, 252, 253};
constexpr DevCode kGsm[] = {99, 34, 231};
constexpr DevCode kCommunicator[] = {105, 41, 100, 39};
constexpr DevCode kGprs[] = {26, 137, 232};
constexpr DevCode kAccess[] = {159, 189, 190, 217, 225, 226, 294, 295, 296, 297, 298, 299};
constexpr DevCode kBusExpanders[] = {193, 194, 195, 196, 197, 198, 199, 200,
                                     201, 202, 203, 204, 205, 206, 207};

struct FamilyRow {
  Family family;
  const char* name;
  std::span<const DevCode> codes;
  bool inSlots;
};

// Row() indexes this table by the enumerator's value, so the rows must stay in the order of
// Family: GsmModules has the value 8 and must be row 8. A misplaced row would make FamilyCodes and
// FamilyOf disagree.
constexpr FamilyRow kFamilies[] = {
    {Family::TavernixPanels, "TavernixPanels", kTavernix, true},
    {Family::Orbitex2Panels, "Orbitex2Panels", kOrbitex2, true},
    {Family::KoralPlusPanels, "KoralPlusPanels", kKoralPlus, true},
    {Family::RadioModules, "RadioModules", kRadio, true},
    {Family::RadioModules915, "RadioModules915", kRadio915, true},
    {Family::RadioModules865, "RadioModules865", kRadio865, true},
    {Family::WirelessKeypads, "WirelessKeypads", kWirelessKeypads, true},
    {Family::BusExpanders2, "BusExpanders2", kBusExpanders2, true},
    {Family::GsmModules, "GsmModules", kGsm, true},
    {Family::CommunicatorModules, "CommunicatorModules", kCommunicator, true},
    {Family::GprsModules, "GprsModules", kGprs, true},
    {Family::AccessSet, "AccessSet", kAccess, true},
    {Family::BusExpanders, "BusExpanders", kBusExpanders, false},
};

const FamilyRow& Row(Family f) {
  return kFamilies[static_cast<int>(f)];
}

// The row of every code below 512 that has a family (-1: none), worked out
// once at compile time: the presence flags are asked for at every polling
// step. Where two rows list a code, the first wins, as a search in row order
// finds it.
constexpr std::size_t kIndexedCodes = 512;
constexpr std::array<std::int8_t, kIndexedCodes> kFamilyRowOf = [] {
  std::array<std::int8_t, kIndexedCodes> rows{};
  // Row 0 is a real family, so "none" needs a value of its own.
  rows.fill(-1);
  // Runs from the last row to the first, so that an earlier row overwrites a later one and the
  // first row listing a code wins.
  for (std::size_t i = std::size(kFamilies); i-- > 0;)
    for (DevCode c : kFamilies[i].codes)
      if (c < kIndexedCodes) rows[c] = static_cast<std::int8_t>(i);
  return rows;
}();

// Code sets written as ranges, the way the group tables read.
struct Range {
  DevCode lo, hi;
};
using RangeList = std::initializer_list<Range>;

// Membership table for the codes 0..511, filled from inclusive ranges: {76, 79} sets 76, 77, 78
// and 79. Ranges may overlap or touch, but each must end below 512, because the constructor writes
// without a bounds check.
class CodeSet {
 public:
  CodeSet(RangeList ranges) {
    for (auto r : ranges)
      for (unsigned c = r.lo; c <= r.hi; ++c) bits_[c] = true;
  }
  // Takes any code: one of 512 or more is simply not a member.
  bool Has(DevCode c) const { return c < bits_.size() && bits_[c]; }

 private:
  std::array<bool, 512> bits_{};
};

// The first call, whichever group it asks for, builds all the sets; later calls only pick one. The
// returned reference stays valid until the program ends.
const CodeSet& GroupSet(Group g) {
  static const CodeSet kFlood{{76, 79},   {111, 111}, {119, 122}, {124, 125},
                              {136, 136}, {150, 150}, {239, 239}};
  static const CodeSet kInterleaved{{90, 90},   {93, 93},   {112, 112}, {126, 126},
                                    {132, 132}, {143, 143}, {149, 149}};
  // Holds every code of kFlood and kInterleaved, and besides them 28, 38, 67, 80, 88, 89 and 176.
  static const CodeSet kChallengeExempt{{28, 28},   {38, 38},   {67, 67},   {76, 80},   {88, 90},
                                        {93, 93},   {111, 112}, {119, 122}, {124, 126}, {132, 132},
                                        {136, 136}, {143, 143}, {149, 150}, {176, 176}, {239, 239}};
  static const CodeSet kSelfProgramming{{26, 26},   {28, 30},   {34, 34},   {37, 39},   {41, 42},
                                        {99, 100},  {102, 102}, {105, 105}, {116, 116}, {119, 125},
                                        {131, 131}, {135, 138}, {140, 140}, {144, 144}, {146, 148},
                                        {150, 150}, {152, 154}, {157, 160}, {162, 163}, {165, 165},
                                        {169, 176}, {178, 178}, {189, 191}, {208, 209}, {215, 220},
                                        {223, 229}, {231, 248}, {256, 259}, {263, 266}, {294, 305}};
  // A subset of kSelfProgramming: the same codes without 102, 116, 119..125, 136, 150 and 239.
  static const CodeSet kNotVerified{
      {26, 26},   {28, 30},   {34, 34},   {37, 39},   {41, 42},   {99, 100},  {105, 105},
      {131, 131}, {135, 135}, {137, 138}, {140, 140}, {144, 144}, {146, 148}, {152, 154},
      {157, 160}, {162, 163}, {165, 165}, {169, 176}, {178, 178}, {189, 191}, {208, 209},
      {215, 220}, {223, 229}, {231, 238}, {240, 248}, {256, 259}, {263, 266}, {294, 305}};
  static const CodeSet kRestartEntry{{28, 28},   {38, 38},   {68, 75},   {80, 85},   {88, 88},
                                     {97, 97},   {101, 102}, {109, 109}, {114, 118}, {123, 123},
                                     {134, 134}, {151, 151}, {159, 160}, {162, 163}, {176, 176},
                                     {179, 179}, {189, 190}, {193, 217}, {220, 220}, {223, 226},
                                     {228, 230}, {233, 238}, {249, 253}, {294, 300}};
  // Exactly the codes of kAccess and kBusExpanders together (193..207 are the expanders). The
  // lists are separate, so a change to one does not reach the other.
  static const CodeSet kSetFamily{{159, 159}, {189, 190}, {193, 207},
                                  {217, 217}, {225, 226}, {294, 299}};
  static const CodeSet kNoErase{{28, 30}, {37, 38}, {42, 42}, {176, 176}};
  static const CodeSet kCardAddressed{{14, 16}, {20, 20}, {59, 60}, {227, 227}};
  switch (g) {
    case Group::FloodGroup:
      return kFlood;
    case Group::InterleavedGroup:
      return kInterleaved;
    case Group::ChallengeExempt:
      return kChallengeExempt;
    case Group::SelfProgramming:
      return kSelfProgramming;
    case Group::NotVerified:
      return kNotVerified;
    case Group::RestartEntry:
      return kRestartEntry;
    case Group::SetFamily:
      return kSetFamily;
    case Group::NoErase:
      return kNoErase;
    case Group::CardAddressed:
      return kCardAddressed;
  }
  // Reached only with a value outside the enumeration, since the switch covers each enumerator.
  return kNoErase;
}

}  // namespace

std::span<const DevCode> FamilyCodes(Family f) {
  return Row(f).codes;
}
const char* FamilyName(Family f) {
  return Row(f).name;
}
bool FamilyInSlots(Family f) {
  return Row(f).inSlots;
}

// `out` is written only when the result is true; otherwise the caller's value stays as it was.
bool FamilyOf(DevCode code, Family& out) {
  if (code < kIndexedCodes) {
    const std::int8_t row = kFamilyRowOf[code];
    if (row < 0) return false;
    out = kFamilies[row].family;
    return true;
  }
  // Codes from 512 up lie outside the index and are searched for in row order. The highest code
  // listed is 304, so this search currently finds nothing.
  for (const auto& r : kFamilies) {
    if (std::find(r.codes.begin(), r.codes.end(), code) != r.codes.end()) {
      out = r.family;
      return true;
    }
  }
  return false;
}

bool InGroup(Group g, DevCode code) {
  return GroupSet(g).Has(code);
}

// The suffix starts with a blank so that it can follow the name directly; codes without one give
// an empty string.
std::string Catalog::ChipSuffix(DevCode code) {
  switch (code) {
    case 19:
      return " (W78E058B)";
    case 36:
    case 56:
    case 57:
    case 58:
    case 61:
      return " (W78E365)";
    case 67:
      return " (STM8S105/205/207)";
    case 89:
      return " (STM8S103)";
    case 93:
      return " (STM8S105)";
    case 104:
      return " (Nuvoton W78E058)";
    default:
      return {};
  }
}

CatalogEntry Catalog::CatalogName(DevCode& code) const {
  auto it = names_.find(code);
  if (it == names_.end()) {
    // This overwrites the caller's variable, so a caller that still needs the unknown code has to
    // copy it first.
    code = 0;
    return {"???", {}};
  }
  return {it->second, ChipSuffix(code)};
}

// Guards the access to flags_, which has 512 bits: a family code of 512 or more would pass here
// and make test() throw.
bool DeviceProfile::HasFlag(DevCode code) {
  Family f;
  return FamilyOf(code, f);
}

// False has two meanings: newly set, or no flag at all. Mark(146) on a cleared profile gives
// false, then true when repeated; Mark(500) gives false each time.
bool DeviceProfile::Mark(DevCode code) {
  if (!HasFlag(code)) return false;
  bool before = flags_.test(code);
  flags_.set(code);
  return before;
}

bool DeviceProfile::AnyPresent(Family f) const {
  for (DevCode c : FamilyCodes(f))
    if (Present(c)) return true;
  return false;
}

// Codes without a flag count as absent, and an empty list gives false.
bool DeviceProfile::AnyPresent(std::initializer_list<DevCode> codes) const {
  for (DevCode c : codes)
    if (Present(c)) return true;
  return false;
}

bool DeviceProfile::AllPresent(Family f) const {
  for (DevCode c : FamilyCodes(f))
    if (!Present(c)) return false;
  return true;
}

// Skips 199, which Rs485Group needs to tell apart: with only 199 marked that method gives true,
// with 199 and 200 it gives false.
bool DeviceProfile::AnySerialExpander() const {
  for (DevCode c : kBusExpanders)
    if (c != 199 && Present(c)) return true;
  return false;
}

bool DeviceProfile::Rs485Group() const {
  return Present(199) && !AnySerialExpander();
}

}  // namespace isp::firmware
