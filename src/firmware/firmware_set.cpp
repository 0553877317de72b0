// The embedded set: enumeration, list lines, descriptions, family captions,
// completeness and the default device.
#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "firmware/images.hpp"

namespace isp::firmware {

namespace {

// Lowest priority first: DefaultDevice keeps the last present code, so 299 wins over every other
// entry. Reordering the list changes the default device.
constexpr DevCode kDefaultPriority[] = {
    146, 147, 152, 148, 169, 171, 170, 172, 174, 175, 173, 153, 241, 243, 242, 244, 246, 248,
    245, 247, 166, 167, 168, 131, 154, 191, 157, 158, 218, 219, 256, 257, 258, 259, 301, 302,
    303, 304, 28,  176, 210, 211, 212, 213, 214, 249, 250, 251, 252, 253, 99,  34,  231, 100,
    39,  105, 41,  26,  137, 232, 159, 189, 190, 217, 225, 226, 294, 295, 296, 297, 298, 299};

// Later CR LF pairs stay in the text; a string without one comes back unchanged.
std::string RemoveFirstCrLf(std::string s) {
  auto pos = s.find("\r\n");
  if (pos != std::string::npos) s.erase(pos, 2);
  return s;
}

}  // namespace

DevCode FirmwareImages::DefaultDevice() const {
  DevCode code = 0;
  // The loop runs to the end on purpose of the order above, with no early exit. If none of the
  // codes is present, the result is 0.
  for (DevCode c : kDefaultPriority)
    if (Profile.Present(c)) code = c;
  return code;
}

// Opens the embedded images one after another and records each, then judges the set as a whole.
// The loop relies on OpenFile to leave FirmwareIndex at 0 when there is no further image; that
// value ends the loop and is not recorded.
void FirmwareImages::ReadFiles() {
  SetDescriptions.clear();
  SetList.clear();
  SetImages.clear();
  FirmwareIndex = 0;
  do {
    ++FirmwareIndex;
    OpenFile("", 0, 0);
    if (FirmwareIndex != 0) {
      std::string line =
          NumStr(FirmwareIndex, 2) + ": " + versionLine_ + Catalog::ChipSuffix(ImageDeviceCode);
      SetList.push_back(LimitText(RemoveFirstCrLf(line)));
      // The current image's members are copied now, before the next pass opens another image.
      SetImages.push_back({FirmwareIndex, ImageDeviceCode, DeviceCode, ImageKind, RawKind,
                           ImageLength, FileLanguage, VersionLabelText});
    }
  } while (FirmwareIndex != 0);
  SetEnumerated = true;
  // Set from the count before CheckCompleteness runs, because the checks there can only turn it
  // off.
  MultiSelect = SetList.size() > 1;
  // The checks add to this flag and to the list of codes, so both start afresh or a second reading
  // would report old gaps.
  IncompleteSet = false;
  MissingCodes.clear();
  CheckCompleteness();
  if (IncompleteSet)
    ui_.ShowMessage({IncompleteText(), platform::BoxType::Warning, platform::BoxButtons::Ok});
}

// With no codes recorded the general message stands alone; otherwise each missing code gets its
// own line, in the order in which it was found.
std::string FirmwareImages::IncompleteText() const {
  std::string text = kIncomplete;
  if (MissingCodes.empty()) return text;
  text += "\r\nMissing:";
  for (DevCode c : MissingCodes) {
    DevCode code = c;
    text += "\r\n  " + NumStr(c, 0) + " " + catalog_.CatalogName(code).name;
  }
  return text;
}

// Applies one rule per device family: a family with any member present switches multiple selection
// off and is then checked for its missing members. The order of the groups matters, because the
// wireless keypad rule can wipe what earlier groups found, while the groups after it can still
// mark the set incomplete.
void FirmwareImages::CheckCompleteness() {
  // A code required by more than one rule is listed once.
  auto missing = [this](DevCode c) {
    IncompleteSet = true;
    if (std::find(MissingCodes.begin(), MissingCodes.end(), c) == MissingCodes.end())
      MissingCodes.push_back(c);
  };
  auto need = [&](std::initializer_list<DevCode> codes) {
    for (DevCode c : codes)
      if (!Profile.Present(c)) missing(c);
  };
  auto needAll = [&](Family f) {
    for (DevCode c : FamilyCodes(f))
      if (!Profile.Present(c)) missing(c);
  };

  if (Profile.AnySerialExpander()) {
    MultiSelect = false;
    needAll(Family::BusExpanders);
  }
  if (Profile.AnyPresent(Family::TavernixPanels)) {
    MultiSelect = false;
    bool complete = true;
    for (DevCode c : FamilyCodes(Family::TavernixPanels)) {
      // 174 and 175 are optional, but only as a pair.
      const bool optional =
          (c == 174 || c == 175) && !Profile.Present(174) && !Profile.Present(175);
      // With 174 present and 175 absent, 175 is no longer optional and is reported. With both
      // absent, neither is.
      if (!optional && !Profile.Present(c)) {
        complete = false;
        missing(c);
      }
    }
    if (!complete) {
      // Keep one panel image: the last present member in family order.
      DevCode keep = 0;
      // The member to keep has to be chosen before the next loop clears the family's presence
      // marks.
      for (DevCode c : FamilyCodes(Family::TavernixPanels))
        if (Profile.Present(c)) keep = c;
      for (DevCode c : FamilyCodes(Family::TavernixPanels)) Profile.Clear(c);
      VersionLineLocked = false;
      OpenFile("", 0, keep);
      // Set again after the reload, so that the set counts as incomplete here whatever OpenFile
      // did to the flag.
      IncompleteSet = true;
    }
  }
  for (Family f : {Family::Orbitex2Panels, Family::KoralPlusPanels, Family::RadioModules,
                   Family::RadioModules915, Family::RadioModules865}) {
    if (Profile.AnyPresent(f)) {
      MultiSelect = false;
      needAll(f);
    }
  }
  if (Profile.AnyPresent(Family::WirelessKeypads)) {
    MultiSelect = false;
    // Unless the product data demand both keypads, a single one makes the group complete.
    bool complete =
        !data_.wirelessKeypadsRequireBoth || Profile.AllPresent(Family::WirelessKeypads);
    if (!complete) {
      needAll(Family::WirelessKeypads);
    } else if (data_.wirelessKeypadsMayClearIncomplete) {
      // This also drops the codes recorded by the groups checked above, not just those of the
      // keypads.
      IncompleteSet = false;
      MissingCodes.clear();
    }
  }
  for (Family f : {Family::BusExpanders2, Family::CommunicatorModules}) {
    if (Profile.AnyPresent(f)) {
      MultiSelect = false;
      needAll(f);
    }
  }
  if (Profile.AnyPresent(Family::GsmModules)) {
    MultiSelect = false;
    // Only these two codes are required, whichever member of the family is present; the GPRS rule
    // below works the same way with its own pair.
    need({99, 34});
  }
  if (Profile.AnyPresent(Family::GprsModules)) {
    MultiSelect = false;
    need({26, 232});
  }
}

void FirmwareImages::AddDescription() {
  // A full list is left as it is, and the new description is not added.
  if (SetDescriptions.size() >= static_cast<std::size_t>(kSlotCount)) {
    FatalBox(kNoSpace);
    return;
  }
  SetDescription entry;
  entry.description = LimitText(RemoveFirstCrLf(DescriptionLine) + Catalog::ChipSuffix(DeviceCode));
  // The four bytes directly before a kind 1 record: with L = 1000 the record is at 932 and this
  // text at 928. The length test keeps the subtraction from wrapping.
  if (ImageKind == 1 && ImageLength >= 72)
    entry.extra = WorkImage.Text(static_cast<std::size_t>(ImageLength - 72), 4);
  // The list is sorted again after every addition, so an entry's position can change with the next
  // call and does not show the order of arrival.
  SetDescriptions.push_back(std::move(entry));
  // Byte-wise order, stable, as repeated neighbour swaps would leave it.
  std::stable_sort(SetDescriptions.begin(), SetDescriptions.end(),
                   [](const SetDescription& a, const SetDescription& b) {
                     return a.description < b.description;
                   });
}

// Picks the version line by precedence: serial expanders first, then an image from a slot, then
// the loaded image's family, and finally its own description. Where a branch locks the line, it
// does so after setting the text.
void FirmwareImages::ShowFamilyCaption(bool fromSlot) {
  const std::string& label = VersionLabelText;
  // The keys used below must exist in the product data's captions.
  auto caption = [this](const char* family) { return data_.familyCaptions.at(family); };
  auto info = [this] {
    if (SlotCount() > 0) view_.ShowInfoButton();
  };

  if (Profile.AnySerialExpander()) {
    info();
    SetVersionLine("ORBITEX expanders (RS-485)");
    return;
  }
  if (fromSlot) {
    SetVersionLine(DescriptionLine);
    return;
  }
  // A family caption carries the loaded image's label, so it is shown only
  // for the family the loaded image belongs to: an image outside every
  // family shows its own description even when a family is present.
  Family loadedFamily{};
  // loadedFamily holds a meaningful value only when this is true; its initial value could be
  // mistaken for a real family, so shows() tests member first.
  const bool member = FamilyOf(DeviceCode, loadedFamily);
  auto shows = [&](Family f) { return member && loadedFamily == f && Profile.AnyPresent(f); };
  if (shows(Family::TavernixPanels)) {
    SetVersionLine("TAVERNIX\r\n" + label);
    if (Profile.Present(148)) VersionLineLocked = true;
  } else if (shows(Family::Orbitex2Panels)) {
    if (SlotCount() < 1) {
      SetVersionLine(DescriptionLine);
    } else {
      SetVersionLine("ORBITEX 2\r\n" + label);
      VersionLineLocked = true;
    }
  } else if (shows(Family::KoralPlusPanels)) {
    SetVersionLine("KORAL Plus\r\n" + label);
    VersionLineLocked = true;
  } else if (shows(Family::RadioModules) || shows(Family::RadioModules915) ||
             shows(Family::RadioModules865)) {
    const char* fam = shows(Family::RadioModules)      ? "RadioModules"
                      : shows(Family::RadioModules915) ? "RadioModules915"
                                                       : "RadioModules865";
    info();
    SetVersionLine(caption(fam) + "\r\n" + label);
    VersionLineLocked = true;
  } else if (shows(Family::WirelessKeypads)) {
    SetVersionLine(caption("WirelessKeypads") + "\r\n" + label);
    VersionLineLocked = true;
  } else if (shows(Family::BusExpanders2)) {
    // The description is the text for an empty slot list; with slots filled, the family caption
    // replaces it, here without the image's label.
    SetVersionLine(DescriptionLine);
    if (SlotCount() > 0) {
      view_.ShowInfoButton();
      SetVersionLine(caption("BusExpanders2"));
      VersionLineLocked = true;
    }
  } else if (shows(Family::GsmModules)) {
    SetVersionLine(DescriptionLine);
    if (SlotCount() > 0) {
      view_.ShowInfoButton();
      SetVersionLine(caption("GsmModules") + "\r\n" + label);
      VersionLineLocked = true;
    }
  } else if (shows(Family::CommunicatorModules)) {
    info();
    SetVersionLine(caption("CommunicatorModules") + "\r\n" + label);
    // The caption appears for any member of the family, but the line is locked only when 105 is
    // present.
    if (Profile.Present(105)) VersionLineLocked = true;
  } else if (shows(Family::GprsModules)) {
    info();
    SetVersionLine(caption("GprsModules") + "\r\n" + label);
    VersionLineLocked = true;
  } else {
    SetVersionLine(DescriptionLine);
  }
}

}  // namespace isp::firmware
