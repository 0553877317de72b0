/*
 * Carries a firmware update from the link choice to the final restart as a state machine:
 * Programowanie calls one method per step, and each returns the step to go on with, until Exit.
 * LinkAndFirmware picks port and image, RunEntry and AfterEntry bring the device into its boot
 * loader, PerPart checks and writes the image parts, and RestartDevice and EndOfRun close the run.
 * The exit code is set to a failure before the risky phases and raised at the end. The helper
 * objects keep flags of their own, which have to be handed over before they are called.
 */
#include "update/update_sequence.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "common/text.hpp"
#include "firmware/catalog.hpp"
#include "isp/entry_table.hpp"
#include "link/device_sets.hpp"
#include "link/link_data.hpp"
#include "update/file_server_mode.hpp"

namespace isp::update {

namespace {

using app::exit_code::kAlreadyEqual;
using app::exit_code::kError;
using app::exit_code::kNoBootLoader;
using app::exit_code::kNoImage;
using app::exit_code::kPortNotOpened;
using app::exit_code::kUpdated;
namespace attr = components::attr;
using firmware::Group;
using firmware::InGroup;
using isp_proto::CodeListHas;

constexpr std::uint8_t kRestartCommand = 0xF4;
constexpr std::uint16_t kAutoAddress = 255;
// An unattended run gives up a comparison that a silent device keeps
// restarting after this many rounds (five tries of one block each).
constexpr int kUnattendedCompareRestarts = 3;

// Lists are text with single codes and inclusive ranges, such as "210..214, 249..253" for ten
// codes.
bool In(firmware::DevCode code, const char* list) {
  return CodeListHas(list, code);
}

// Sets of images whose right member the device's reported code picks, so no
// choice is offered: the list length and the device codes present.
struct AutoSet {
  // Compared with the number of images on offer, so a set with one member missing does not match
  // its row.
  std::size_t length;
  const char* codes;
};
// The length tells apart rows that share codes: images for 34 and 99 match the row of two, and
// with one for 231 added they match the row of three.
constexpr AutoSet kAutoSets[] = {
    {2, "28, 176"},
    {2, "34, 99"},
    {2, "26, 232"},
    {3, "166, 167, 168"},
    {3, "131, 154, 191"},
    {3, "34, 99, 231"},
    {3, "26, 137, 232"},
    {4, "157, 158, 256, 257"},
    {4, "218, 219, 258, 259"},
    {4, "301, 302, 303, 304"},
    {4, "39, 41, 100, 105"},
    {10, "210..214, 249..253"},
};

// Images of these devices are offered only all together or not at all.
constexpr const char* kChoiceCounted = "146, 147, 148, 152, 153, 169..175, 241..248";
constexpr const char* kFullAutoRestart =
    "34, 53, 54, 55, 79, 95, 99, 103, 129, 135, 140, 227, 231, 240";

// --- the self-programming wait of the second pass --------------------------
constexpr const char* kNoSecondPassWait =
    "138, 159, 189, 190, 208, 217, 225, 226, 228, 233..238, 294..300";
constexpr const char* kWaitDivisor1 =
    "26, 102, 119..125, 136, 137, 146..148, 150, 152, 153, 157, 158, 160, 162, 163, 169..175, 178, "
    "209, 215, 216, 218..220, 223, 224, 227, 229, 232, 239, 241..248, 256..259, 263..266, 301..305";
constexpr const char* kWaitDivisor24 = "28, 38, 176";
constexpr const char* kWaitDivisor6 = "29, 30, 34, 37, 42, 99, 135, 140, 231";
constexpr const char* kWait32s =
    "26, 34, 39, 41, 99, 100, 105, 137, 146..148, 152, 153, 157, 158, 169..175, 178, 209, 215, "
    "216, "
    "218..220, 223, 224, 229, 231, 232, 241..248, 256..259, 263..266, 301..305";
constexpr const char* kWaitRun = "102, 119..125, 136, 150, 239";
constexpr const char* kWaitQuestion = "29, 30, 37, 42, 135, 140, 227, 240";
constexpr const char* kWaitUsb = "41, 105, 131, 144, 154, 165, 191, 39, 100";
constexpr const char* kWaitRdyKeep = "28, 38, 176";
constexpr const char* kWaitRdyRestart =
    "26, 34, 99, 137, 146..148, 152, 153, 157, 158, 160, 162, 163, 169..175, 178, 209, 215, 216, "
    "218..220, 223, 224, 229, 231, 232, 241..248, 256..259, 263..266, 301..305";
// The same codes as kWaitQuestion: once the '?' has arrived, SelfProgrammingWait goes straight to
// AfterEntry, without opening the port again or running the entry. A code added to one list needs
// a look at the other.
constexpr const char* kInBootLoaderAfterWait = "29, 30, 37, 42, 135, 140, 227, 240";
constexpr const char* kRestartEntryGoesOn =
    "28, 38, 116, 160, 162, 163, 176, 209, 215, 216, 220, 223, 224, 229";

// A code in none of the lists waits 75 seconds. The lists do not overlap, so the order of the
// tests does not matter now; if they came to overlap, the last match would win.
std::uint32_t SecondPassTimeout(firmware::DevCode c) {
  std::uint32_t ms = 75000;
  if (In(c, "28, 38, 176")) ms = 15000;
  if (In(c, "29, 30, 37, 42")) ms = 45000;
  if (In(c, kWait32s)) ms = 32000;
  if (In(c, "160, 162, 163")) ms = 50000;
  if (c == 165) ms = 120000;
  if (In(c, "131, 144, 154, 191")) ms = 90000;
  return ms;
}

// --- the restart -------------------------------------------------------------
constexpr const char* kNoRestartInSecondPass = "102, 116, 119..125, 136, 150, 239";
constexpr const char* kKeepPortAfterWrite =
    "28, 38, 39, 41, 100, 105, 131, 144, 154, 159, 165, 176, 189, 190, 191, 217, 220, 225, 226, "
    "294..299";
// Their success line waits until the services after the update have returned true, so a failed
// serial-number step is not preceded by a report of success.
constexpr const char* kDeferredSuccess = "28, 38, 118, 134, 151, 176, 230";
// The devices whose serial number is read (and written) after the update.
constexpr const char* kSerialNumberDevices = "28, 38, 118, 134, 151, 176, 230";

// Keeps a sliding window over the received characters: "xrd" followed by 'y' becomes "rdy", so a
// word is found whatever came before it.
std::string Keep3(std::string text, char c) {
  text.push_back(c);
  if (text.size() > 3) text.erase(0, text.size() - 3);
  return text;
}

// The market regions by the module's eight option bytes.
struct Region {
  // Sixteen hexadecimal digits compared as text, so the digits handed to MatchRegion must be upper
  // case and without separators.
  const char* bytes;
  char letter;
};
constexpr Region kRegions[] = {
    {"0100000000000000", 'W'},
    {"FEFF030000000000", 'B'},
    {"0000FCFF07000000", 'G'},
    {"00000000F8FF7F00", 'Y'},
};
constexpr std::uint32_t kUnknownRegion = '?';

}  // namespace

// Three results: no digits give a default RegionRead, known digits get " = " and their letter
// added to the text, and other digits keep their plain text with the letter '?'.
RegionRead MatchRegion(const std::string& optionDigits) {
  RegionRead r;
  if (optionDigits.empty()) return r;
  r.text = optionDigits;
  r.letter = kUnknownRegion;
  for (const Region& region : kRegions) {
    if (optionDigits != region.bytes) continue;
    r.text += std::string(" = ") + region.letter;
    r.letter = static_cast<std::uint8_t>(region.letter);
  }
  return r;
}

UpdateCodes UpdateCodes::Load(const ProductData& pd) {
  auto byte = [&](const char* key) {
    const std::uint32_t v = pd.Hex32(key);
    // Refused instead of cut down: 0x1FF would otherwise turn into 0xFF without notice and give
    // wrong write-enable bytes.
    if (v > 0xFF)
      throw ProductDataError(std::string("product data: key '") + key + "': expected one byte");
    return static_cast<std::uint8_t>(v);
  };
  UpdateCodes c;
  c.writeEnableBase8004 = byte("update.write_enable_base_8004");
  c.writeEnableBase10004 = byte("update.write_enable_base_10004");
  return c;
}

// Several helpers are built from other members: entry_ takes crypto_ and boot_, while
// regionWriter_ and serial_ take parts of serviceCodes_. C++ initialises members in the order the
// class declares them, not in the order of this list, so the ones handed on must be declared
// first.
UpdateSequence::UpdateSequence(app::Application& app, app::LinkRuntime& runtime,
                               const ProductData& productData, platform::RandomSource& random,
                               platform::Clock& clock)
    : app_(app),
      runtime_(runtime),
      state_(app.state()),
      fw_(app.firmware()),
      status_(app.status()),
      ex_(runtime.exchange()),
      random_(random),
      clock_(clock),
      codes_(UpdateCodes::Load(productData)),
      crypto_(link::LinkProductData::Load(productData), runtime.scrambler(), runtime.exchange(),
              random),
      boot_(isp_proto::BootLinks{runtime.exchange(), runtime.scrambler(), runtime.context(),
                                 runtime.usbInput()},
            app.firmware(), app.status(), app.ui(), isp_proto::BootLoaderCodes::Load(productData)),
      entry_(isp_proto::EntryLinks{runtime.exchange(), app.serial(), runtime.context(), crypto_,
                                   boot_, app.firmware(), app.status()},
             isp_proto::EntryCodes::Load(productData)),
      usbEntry_(isp_proto::UsbEntryLinks{runtime.exchange(), runtime.usbLink(), runtime.context(),
                                         boot_, app.status()},
                isp_proto::UsbEntryCodes::Load(productData)),
      speed_(isp_proto::LineSpeedLinks{runtime.exchange(), app.serial(), runtime.context(), boot_,
                                       app.firmware(), app.status()}),
      cycle_(boot_, runtime.exchange(), app.firmware(), app.status(), ustate_,
             [this](bool fullLock) { app_.form().AllDisable(fullLock); }),
      rules_(VersionRules::Links{boot_, runtime.exchange(), runtime.context()}, app.firmware(),
             app.status(), app.ui(), random, ustate_,
             firmware::LegacyTable{productData.firmware().legacyTable,
                                   productData.firmware().legacyPrototype}),
      serviceCodes_(ServiceCodes::Load(productData)),
      regionWriter_(runtime.exchange(), boot_, app.status(), serviceCodes_.region, app.params()),
      defaults_(ServiceLinks{runtime.exchange(), app.serial(), app.status(), app.ui()}, random,
                app.state()),
      serial_(ServiceLinks{runtime.exchange(), app.serial(), app.status(), app.ui()},
              serviceCodes_.serial, app.params()),
      expanders_(isp_proto::ExpanderLinks{runtime.exchange(), app.serial(), boot_, app.firmware(),
                                          app.status(), app.ui()}) {
  // These callbacks hold this, so the sequence must stay at one address for as long as they can be
  // called.
  regionWrite = [this](std::string& text, std::uint32_t& letter) {
    return regionWriter_.Write(text, letter);
  };
  afterUpdate = [this] { return RunServices(); };
  boot_.portGone = [this] {
    // A port that is not open does not count as gone; the test asks whether the port in use has
    // vanished from the system.
    components::TVTRS& rs = app_.serial();
    return rs.PortOpen() && !rs.PortExists(rs.OpenPortName());
  };
  // The commands for a multi-part image go to the processor of the current
  // part: the parts after the first sit behind the device's relay (routes 1
  // and 2).
  ex_.SetStageRoute([this]() -> std::optional<std::uint8_t> {
    if (fw_.ImageKind != 2) return std::nullopt;
    // Limited, not cut to one byte: part 256 would otherwise turn into route 0 and reach the first
    // processor.
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(boot_.PartIndex, 0xFF));
  });
  // The panels' bus route is the expander update's; the USB devices' entry
  // is the USB entry's.
  entry_.panelRoute = [this] { PanelRoute(); };
  entry_.usbEntry = [this] { usbEntry_.Run(); };
  speed_.regionSteps = [this](std::string& text) {
    std::uint32_t letter = 0;
    // A regionSteps set from outside replaces ReadRegion. The letter ends up in the exit code
    // through WithRegion and the text goes to the check of the lower version limit; both are
    // stored even when the step fails.
    const bool ok = regionSteps ? regionSteps(text, letter) : ReadRegion(text, letter);
    state_.RegionLetter = letter;
    regionText_ = text;
    return ok;
  };
}

UpdateSequence::~UpdateSequence() {
  // The exchange outlives the sequence.
  ex_.SetStageRoute(nullptr);
}

bool UpdateSequence::ReadRegion(std::string& text, std::uint32_t& letter) {
  // Cleared first, so a module below version 5.00 returns true with no text and letter 0, which
  // adds nothing to the exit code.
  text.clear();
  letter = 0;
  // Only modules of version 5.00 and above keep the option region.
  if (boot_.ModuleVersion < "500") return true;
  if (boot_.BootDeviceCode == 0) return false;
  std::string digits;
  // The callback writes into a local variable, so it has to be removed before this method returns,
  // after a failed reading as well.
  boot_.onOptionRegion = [&digits](const std::string& hex) { digits = hex; };
  const bool read = boot_.ReadOptionRegion();
  boot_.onOptionRegion = nullptr;
  if (!read) return false;
  const RegionRead region = MatchRegion(digits);
  text = region.text;
  letter = region.letter;
  // Rewriting the region (devices 19, 56 and 104, on request of the
  // command line) is left to the region writer.
  if (In(Code(), "19, 56, 104") && regionWrite && !regionWrite(text, letter)) return false;
  return true;
}

// The default settings come before the serial number, and a stop during the first keeps the second
// from starting. False makes RestartDevice leave the update.
bool UpdateSequence::RunServices() {
  if (DefaultSettings::Applies(Code(), fw_.FileId)) {
    defaults_.Run();
    // One restore uses up the automatic mode.
    ustate_.Mode.AutoDefaults = state_.AutoDefaults;
    if (Stopped()) return false;
  }
  if (In(Code(), kSerialNumberDevices)) return serial_.Run();
  return true;
}

// The region letter sits above the low byte: 'W' is 87 and adds 22,272, and ExitCodeLow still
// finds the plain result. Letter 0 changes nothing.
std::int32_t UpdateSequence::WithRegion(std::int32_t result) const {
  return result + static_cast<std::int32_t>(256 * state_.RegionLetter);
}

void UpdateSequence::EndApplicationIfFullAuto() {
  if (state_.FullAuto) app_.ui().RequestTermination();
}

// ------------------------------------------------------------ phase 0, 1

void UpdateSequence::StartCall() {
  // A new Program command draws a new run nonce: its counters start again.
  if (!anyCall_ || state_.RunNonce != lastNonce_) {
    // The counters live on through repeated calls under one nonce, which is what limits retries
    // across them. anyCall_ covers the first call, when lastNonce_ has nothing to compare with.
    ustate_.StartProgramCommand();
    boot_.RetryCounter = 0;
    boot_.UnprotectCounter = 0;
    lastNonce_ = state_.RunNonce;
    anyCall_ = true;
  }
  ustate_.Mode.Unattended = state_.Unattended;
  boot_.CompareRestartLimit = state_.Unattended ? kUnattendedCompareRestarts : 0;
  ustate_.Mode.FullAuto = state_.FullAuto;
  ustate_.Mode.AutoDefaults = state_.AutoDefaults;
  std::copy(state_.RunNonce.begin(), state_.RunNonce.end(), ustate_.Mode.RunNonce.begin());

  const firmware::DevCode c = Code();
  app_.form().AllDisable(state_.Unattended && !(c >= 166 && c <= 168));
  ex_.SetCountdown(0);
  ex_.Frames().SetExpectFfMarker(true);
  ex_.Frames().SetRouteMarker(0);
  boot_.PartIndex = 0;
  ustate_.PartCount = 1;
  ustate_.StartCall();
  // Reset per call and not in StartRun: the expander update walks through its addresses by
  // starting run after run, and a reset there would begin the bus search anew.
  ExpanderIndex = kNoExpander;
  // Also per call, because LoadCompanion clears it just before it asks for a new run, which must
  // find it still cleared.
  reload_ = true;
  deferSuccess_ = false;
  usbBootFramingCopy_ = false;
  entry_.EntryRandom = random_.Next(0x10000);
}

// Clears what belongs to one run. An expander update passes here for each address, so results of
// the previous run must not leak into the exit code of the next.
void UpdateSequence::StartRun() {
  FirstPass = true;
  state_.IspReached = false;
  ustate_.ContinueChain = false;
  SecondPass = false;
  boot_.StartUpdate();
  completed_ = false;
  partMissed_ = false;
  unsupported_ = false;
}

// ------------------------------------------------------------ phases 2 to 7

UpdateSequence::Step UpdateSequence::LinkAndFirmware() {
  // Phase 2: link choice.
  components::TVTRS& rs = app_.serial();
  app::TISP_RS& dialog = app_.portDialog();
  // This method runs again for the second pass, after a module update and when the write cycle
  // starts over, so the pending flags are cleared on each entry. SelfProgramPending in particular
  // must not survive into the second pass, or RestartDevice would ask for another one.
  ustate_.ModuleUpdatePending = false;
  speed_.ModuleUpdatePending = false;
  SelfProgramPending = false;
  runtime_.scrambler().SetScrambleOn(false);
  rs.SetExtraChoice("");
  UsbPassStart();
  Sync();

  // Set when a serial port was already picked for device 159, so the user is not asked for a port
  // twice.
  bool serialChoiceDone = false;
  if (Code() == 159) {
    // One device with both a USB and a serial interface.
    rs.SetExtraChoice("&USB");
    if (!dialog.ChoosePort()) return Step::Exit;
    if (rs.SelectedPort() != "&USB") {
      state_.SerialChosen = 2;
      app_.form().StatusBar1[1].text = " " + rs.SelectedPort();
      serialChoiceDone = true;
    } else {
      state_.SerialChosen = 0;
    }
    Sync();
  }
  if (!serialChoiceDone) {
    if (app_.form().UsbDevice()) {
      // Here, and for FirmwareChoice and SelfProgrammingWait below, a returned LinkChoice means
      // "go on with the next phase", not "start the link choice again". Another value is passed
      // straight to the main loop.
      const Step usb = UsbLinkChoice();
      if (usb != Step::LinkChoice) return usb;
    } else {
      if (!dialog.ChoosePort()) return Step::Exit;
      app_.form().StatusBar1[1].text = " " + rs.SelectedPort();
    }
    Sync();
  }
  if (!dialog.CBdirectRS.visible) dialog.CBdirectRS.checked = false;
  // Taken afresh from the dialog on each entry. A chained update after a module write always
  // enters by restart, and FirmwareChoice and the waiting phase may still change the value.
  RestartMode = dialog.CBrst.checked || ustate_.ContinueChain;

  // Phase 3: firmware choice and load.
  const Step chosen = FirmwareChoice();
  if (chosen != Step::LinkChoice) return chosen;
  Sync();

  // Phase 4: the expander file server.
  if (dialog.CBorbitex2expanders.visible && dialog.CBorbitex2expanders.checked) {
    // A port that does not open ends the run as in phase 7: the server
    // never reports having run without a link.
    if (!rs.RSinit(1, 'N')) {
      state_.ExitCode = kPortNotOpened;
      EndApplicationIfFullAuto();
      return Step::Exit;
    }
    ServeExpanderFiles(app_, ex_, FileServerDirectory);
    rs.RSdone();
    state_.ExitCode = kUpdated;
    ex_.SetCountdown(0);
    return Step::Exit;
  }

  // Phase 5: card address.
  if (InGroup(Group::CardAddressed, Code()) && FirstPass && !RestartMode && !SecondPass) {
    if (!ChooseCardAddress()) return Step::Exit;
  }
  // Set on each entry, since frames may carry another address from before. For expanders,
  // PanelRoute replaces it later with the chosen bus address.
  ex_.Frames().SetTargetAddress(fw_.CardAddress);

  // Phase 6: the end of the device's own programming.
  if (SecondPass && !In(Code(), kNoSecondPassWait)) {
    // The wait may leave the port at another divisor; phase 7 sets it back to 1, so it has to
    // follow the wait.
    const Step waited = SelfProgrammingWait();
    if (waited != Step::LinkChoice) return waited;
  }

  // Phase 7: the serial port.
  if (!app_.form().UsbDevice() && !rs.RSinit(1, 'N')) {
    state_.ExitCode = kPortNotOpened;
    EndApplicationIfFullAuto();
    return Step::Exit;
  }
  return Step::Entry;
}

bool UpdateSequence::OfferFirmwareChoice() const {
  const std::size_t n = fw_.SetList.size();
  // With fewer than two images there is nothing to choose.
  if (n < 2) return false;
  std::vector<firmware::DevCode> present;
  std::size_t counted = 0;
  for (const firmware::EnumeratedImage& image : fw_.SetImages) {
    // An enumerated image without a device code of its own is judged by the code inside the image.
    const firmware::DevCode c = image.deviceCode != 0 ? image.deviceCode : image.imageDeviceCode;
    present.push_back(c);
    if (In(c, kChoiceCounted)) ++counted;
  }
  // A mixed set gets no choice: with three images of which one is in kChoiceCounted, counted is 1
  // and the method returns false.
  if (counted != 0 && counted != n) return false;
  // Sorting puts equal codes side by side, as adjacent_find needs. Two images both for 34 have the
  // right length and pass all_of, but the repeated code shows that the reported code could not
  // decide between them, so the row does not apply.
  std::sort(present.begin(), present.end());
  for (const AutoSet& set : kAutoSets) {
    if (set.length != n || present.size() != n) continue;
    if (std::all_of(present.begin(), present.end(),
                    [&](firmware::DevCode c) { return In(c, set.codes); }) &&
        std::adjacent_find(present.begin(), present.end()) == present.end())
      return false;
  }
  if (!app_.form().CBman.checked && !RestartMode) return false;
  // A choice already made holds for later runs, and the device update that follows a module update
  // goes on without a question.
  return !ustate_.ContinueChain && state_.ChosenFirmware == 0;
}

UpdateSequence::Step UpdateSequence::FirmwareChoice() {
  if (OfferFirmwareChoice()) {
    std::vector<app::ComboEntry> entries;
    // Entries are numbered from 1, because 0 in ChosenFirmware stands for "nothing chosen yet".
    for (std::size_t i = 0; i < fw_.SetList.size(); ++i)
      entries.push_back({fw_.SetList[i], static_cast<int>(i + 1)});
    app::TISP_CH& ch = app_.choiceDialog();
    ch.Fill(kChooseFirmware, kChooseFirmwareText, std::move(entries));
    const std::optional<int> picked = ch.Choose(app_.ui());
    if (!picked) return Step::Exit;
    state_.ChosenFirmware = static_cast<std::uint16_t>(*picked);
    // The choice holds until the program ends: neither the manual choice
    // nor the Info icon is offered again.
    app_.form().Iinfo.SetVisible(false);
    fw_.MultiSelect = false;
  }
  if (state_.ChosenFirmware != 0) fw_.FirmwareIndex = state_.ChosenFirmware;
  // Skipped after LoadCompanion, which has already opened the companion image; opening again by
  // index would put the earlier image back.
  if (reload_) {
    fw_.OpenFile("", 0, 0);
    if (fw_.FirmwareIndex == 0) return Step::Exit;
  }
  Sync();
  if (fw_.LoadedImagePath.empty() || Code() == 0) {
    state_.ExitCode = kNoImage;
    EndApplicationIfFullAuto();
    return Step::Exit;
  }
  ustate_.PartCount = 1;
  // The number of headers follows from where the first part's data begin: an offset of three
  // header sizes means three parts. The clamp keeps at least one part when the offset is smaller
  // than a header, and no more than 255.
  if (fw_.ImageKind == 2) {
    // The part headers come first: the first part's data start after them.
    if (auto h = firmware::ReadPartHeader(fw_.payload(), 0))
      ustate_.PartCount =
          std::clamp<std::uint32_t>(h->dataOffset / firmware::kPartHeaderSize, 1, 255);
  }

  state_.QuitWhenDone = false;
  // Cleared for each pass, the second included, so RestartDevice acts on what this pass
  // programmed. EndOfRun relies on written to recall a write from an earlier pass.
  ustate_.programmed = false;
  runtime_.scrambler().StartUpdate(static_cast<std::uint32_t>(clock_.NowMs()),
                                   static_cast<std::uint16_t>(random_.Next(0x10000)));
  if ((Code() == 6 || Code() == 57) && fw_.PayloadLength() >= 0x4000) {
    // Each programmed unit receives its own random value.
    const auto r1 = static_cast<std::uint8_t>(random_.Next(256));
    // The result lies in 28..255. Both values are stored with their complements, so r1 = 0x12 puts
    // 0xED at 0x3FFE; the length test above guarantees that offset 0x3FFF exists.
    const auto r2 = static_cast<std::uint8_t>(28 + random_.Next(228));
    std::uint8_t* image = fw_.WorkImage.Reserve(fw_.PayloadLength());
    image[0x3FFC] = r1;
    image[0x3FFD] = r2;
    image[0x3FFE] = static_cast<std::uint8_t>(~r1);
    image[0x3FFF] = static_cast<std::uint8_t>(~r2);
  }
  // These two rules can only switch the restart entry on, and they come after the load because
  // they depend on the code of the loaded image.
  if (state_.FullAuto && In(Code(), kFullAutoRestart)) RestartMode = true;
  if (InGroup(Group::RestartEntry, runtime_.context().Mapped())) RestartMode = true;
  app_.form().Mlog.visible = false;
  return Step::LinkChoice;
}

bool UpdateSequence::ChooseCardAddress() {
  std::vector<app::ComboEntry> entries{{"auto", kAutoAddress}};
  for (int a = 0; a <= 15; ++a) entries.push_back({NumStr(a, 0), a});
  app::TISP_ADR& adr = app_.addressDialog();
  adr.Fill(kChooseAddress, std::move(entries));
  // A stored address of 16 or more is not in the list and preselects "auto". Cancel leaves the
  // stored address as it was.
  adr.SelectNumber(fw_.CardAddress >= 16 ? kAutoAddress : fw_.CardAddress);
  const std::optional<int> picked = adr.Choose(app_.ui());
  if (!picked) return false;
  fw_.CardAddress = static_cast<std::uint16_t>(*picked);
  return true;
}

// Waits until the device shows that its own programming is over. The loop ends when counter
// exceeds 5: the tests on received bytes jump to 255 at the first match, while the port test
// climbs step by step.
UpdateSequence::Step UpdateSequence::SelfProgrammingWait() {
  const firmware::DevCode c = Code();
  components::TVTRS& rs = app_.serial();
  // A USB device's removal while it restarts is expected: its test looks
  // at the stop itself.
  const bool usbWait = In(c, kWaitUsb);
  usbWait_ = {};

  status_.AddStepLine("Waiting for end of programming");
  // A code that none of these rules covers keeps 0, and the port is then left as it is.
  std::uint16_t divisor = 0;
  if (In(c, kWaitDivisor1)) divisor = 1;
  if (In(c, kWaitDivisor24)) divisor = 24;
  if (In(c, kWaitDivisor6)) divisor = 6;
  if (c == 240) divisor = 2;
  if (divisor != 0) rs.RSinit(divisor, 'N');

  const std::uint32_t timeout = SecondPassTimeout(c);
  ex_.SetCountdown(timeout);
  // The port test's waits keep Countdown above their own length, so that
  // Countdown never runs out there: its time-out is measured on the clock.
  const std::uint64_t startMs = clock_.NowMs();
  int counter = 0;
  std::string last;
  while (counter <= 5) {
    // The waits inside the loop can raise the countdown above the time-out; without the limit the
    // unsigned difference below would wrap round.
    const std::uint32_t left = std::min(ex_.Countdown(), timeout);
    status_.VTprogress(static_cast<std::int32_t>(timeout - left),
                       static_cast<std::int32_t>(timeout), 1);
    ex_.PollStep();
    if (Stopped() && !usbWait) return Step::Exit;
    std::uint8_t b = 0;
    if (usbWait) {
      counter = UsbSelfProgrammingTest(counter);
      if (Stopped()) return Step::Exit;
    } else if (In(c, kWaitRun)) {
      if (rs.RSread(b)) last = Keep3(last, static_cast<char>(b));
      if (last == "run") counter = 255;
    } else if (In(c, kWaitQuestion)) {
      if (rs.RSread(b) && b == '?') counter = 255;
    } else if (In(c, kWaitRdyKeep) || In(c, kWaitRdyRestart)) {
      // Decides how the entry that follows works: without a restart for the kWaitRdyKeep devices,
      // with one for the others.
      RestartMode = In(c, kWaitRdyRestart);
      if (ex_.ReadAnswerByte(b)) last = Keep3(last, static_cast<char>(b));
      if (last == "rdy") {
        FirstPass = false;
        counter = 255;
      }
    } else {
      // The USB-serial port of the device has gone and comes back.
      if (clock_.NowMs() - startMs >= timeout) {
        // Marks the time-out as a stop, so code that looks at the flag afterwards does not take
        // this for a finished wait.
        ex_.SetStopFlag(true);
        return Step::Exit;
      }
      // The port has to be there on four polls in a row, which brings counter to 4; a successful
      // opening makes it 5, and the next round, with the port found and opened once more, makes it
      // 7 and ends the loop. An absence or a failed opening starts from 0.
      counter = rs.PortExists(rs.SelectedPort()) ? counter + 1 : 0;
      ex_.WaitMs(250, false);
      if (counter > 3) {
        counter = rs.RSinit(1, 'N') ? counter + 1 : 0;
        ex_.WaitMs(250, false);
      }
    }
  }
  if (Stopped()) return Step::Exit;
  status_.VTstatus("ok", 4, attr::kPlain);
  if (In(c, kInBootLoaderAfterWait)) return Step::AfterEntry;
  // For these devices the first pass has done the work and the finished wait completes the run.
  // The codes in kRestartEntryGoesOn are entered a second time instead.
  if (InGroup(Group::RestartEntry, runtime_.context().Mapped()) && !In(c, kRestartEntryGoesOn)) {
    ex_.SetCountdown(0);
    return Step::EndOfRun;
  }
  return Step::LinkChoice;
}

// ------------------------------------------------------------ phases 8, 9

UpdateSequence::Step UpdateSequence::RunEntry(bool again) {
  // Stands until a later phase replaces it, so an entry that ends early already leaves the right
  // code behind.
  state_.ExitCode = kNoBootLoader;
  Sync();
  // On a repeated entry the boot loader's own restart flag counts too, and the entry no longer
  // runs as a first pass.
  entry_.RestartMode = RestartMode || (again && boot_.RestartMode);
  entry_.FirstPass = FirstPass && !again;
  entry_.FullAuto = state_.FullAuto;
  entry_.ExitCode = kNoBootLoader;
  entry_.Run();
  if (entry_.ExitCode == kPortNotOpened) state_.ExitCode = kPortNotOpened;
  // Placed last, so an unsupported device is reported as an error even when the entry named a port
  // that did not open.
  if (unsupported_) state_.ExitCode = kError;
  if (expandersDone_) {
    // The expander update has finished without a device for this run.
    expandersDone_ = false;
    // PanelRoute raised the stop flag just to get out of the entry; left set, it would look like a
    // real stop to the steps that follow. The end of the run then moves the expander index from
    // 1023 to 1024, which closes the expander update and makes its report.
    ex_.SetStopFlag(false);
    return Step::EndOfRun;
  }
  return Step::AfterEntry;
}

UpdateSequence::Step UpdateSequence::AfterEntry() {
  if (Stopped()) {
    EndApplicationIfFullAuto();
    return Step::Exit;
  }
  if (boot_.SessionSetup()) state_.IspReached = true;
  // The session setup talks to the device and can be stopped itself, so the flag is tested again
  // before the parts begin.
  if (Stopped()) {
    EndApplicationIfFullAuto();
    return Step::Exit;
  }
  return Step::Parts;
}

UpdateSequence::Step UpdateSequence::LineSpeedAndParts(bool setupSpeed) {
  if (setupSpeed) {
    speed_.SlowMode = app_.portDialog().CBslow.checked;
    // Comes from the last entry. A device found in its boot loader after the wait skips the entry
    // and uses the value from the first pass.
    speed_.LineSpeedValue = entry_.LineSpeedValue;
    if (!speed_.SetupLineSpeed() || Stopped()) return Step::Exit;
  }
  return PerPart();
}

// ------------------------------------------------------------ phase 10

UpdateSequence::Step UpdateSequence::PerPart() {
  // Repeats OnePart for as long as it answers Next; the other results are translated into the step
  // of the same meaning for the main loop.
  for (;;) {
    switch (OnePart()) {
      case PartResult::Next:
        break;
      case PartResult::Restart:
        return Step::Restart;
      case PartResult::EndOfRun:
        return Step::EndOfRun;
      case PartResult::EndOfRunFrom4:
        return Step::EndOfRunFrom4;
      case PartResult::Exit:
        return Step::Exit;
      case PartResult::LinkChoice:
        return Step::LinkChoice;
      case PartResult::EnterAgain:
        return Step::EnterAgain;
      case PartResult::RunStart:
        return Step::RunStart;
    }
    // Step 10: the next part; parts refused for the rest of the image are
    // left out.
    for (;;) {
      ++boot_.PartIndex;
      // A plain image leaves here after its single part with PartIndex 1. With three parts, index
      // 3 is the first one past the end.
      if (fw_.ImageKind != 2 || boot_.PartIndex >= ustate_.PartCount) {
        boot_.PartIndex = std::min<std::uint32_t>(boot_.PartIndex, ustate_.PartCount);
        return Step::Restart;
      }
      // After 'N' the inner loop keeps counting until the parts run out, so the skipped ones are
      // neither read nor written.
      if (ustate_.PartAnswer != 'N') break;
    }
  }
}

// Takes one part through identity, limits, version rules, comparison and writing. partMissed_
// records that the part was not brought up to date, and EndOfRun then reports an error even when
// other parts were written.
UpdateSequence::PartResult UpdateSequence::OnePart() {
  status_.SetPartCounter(fw_.ImageKind, static_cast<int>(boot_.PartIndex),
                         static_cast<int>(ustate_.PartCount));
  // Step 1: the boot loader's identity.
  regionText_.clear();
  if (!speed_.ShowModuleVersion()) {
    // The second pass of a device that programs itself may find it running
    // its new firmware instead: its first pass wrote and verified it.
    if (!SecondPass) partMissed_ = true;
    // A stop by the user leaves at once. Another failure goes through the end of the run, which
    // works out the exit code.
    return Stopped() && ex_.UserStopped() ? PartResult::Exit : PartResult::EndOfRun;
  }
  if (Stopped()) return PartResult::Exit;
  // Needs the device code the boot loader has reported, and must come before the rules below,
  // which judge the loaded image.
  if (!ReselectFamilyImage()) return PartResult::Exit;

  // Step 2: lower version limit, option registers, the second processor's
  // module, write enable.
  switch (rules_.CheckLowerLimit(regionText_)) {
    case RulesResult::EndRun:
      partMissed_ = true;
      return PartResult::EndOfRun;
    case RulesResult::Stopped:
      return PartResult::Exit;
    default:
      break;
  }
  if (Stopped()) return PartResult::Exit;
  // The exact length of a plain image decides on extra commands: 0xE004 and 0x7004 need the option
  // registers checked, 0x8004 and 0x10004 need the write enable from module version 103 on.
  const bool plain = fw_.ImageKind == 0;
  if (plain && (fw_.ImageLength == 0xE004 || fw_.ImageLength == 0x7004)) {
    if (!OptionRegisters()) {
      partMissed_ = true;
      return Stopped() && ex_.UserStopped() ? PartResult::Exit : PartResult::EndOfRun;
    }
  }
  // The second processor's module, once the limits above have let the
  // update go on.
  if (!speed_.ShowSecondModuleVersion())
    return Stopped() && ex_.UserStopped() ? PartResult::Exit : PartResult::EndOfRun;
  if (plain && (fw_.ImageLength == 0x8004 || fw_.ImageLength == 0x10004) &&
      boot_.ModuleVersion >= "103") {
    if (!WriteEnable()) return PartResult::Exit;
  }

  // Step 3: version read and rules.
  switch (rules_.ReadAndCheck()) {
    case RulesResult::Continue:
      break;
    case RulesResult::SkipPart:
      return PartResult::Next;
    case RulesResult::Conflict:
      return PartResult::Restart;
    case RulesResult::EndRun:
      partMissed_ = true;
      return PartResult::EndOfRun;
    case RulesResult::Stopped:
      return PartResult::Exit;
  }
  if (Stopped()) return PartResult::Exit;

  // Step 4: a faster line and the module image, where they apply.
  if (!speed_.IncreaseLineSpeed() || Stopped()) return PartResult::Exit;
  speed_.CheckModuleUpdate();
  if (Stopped()) return PartResult::Exit;
  // RestartDevice reads the shared copy to decide whether the device's own firmware follows the
  // module's.
  ustate_.ModuleUpdatePending = speed_.ModuleUpdatePending;

  // Step 5: the comparison.
  if (rules_.ShouldCompare()) {
    const bool same = boot_.Compare_uP("Comparing", false, 0, true);
    if (Stopped()) {
      // The run has reached the comparison, so the boot loader answered: a
      // comparison given up (its port gone, its restarts used up, its retry
      // declined or stopped) ends as an error of the update, not as a boot
      // loader that never answered.
      state_.ExitCode = kError;
      return PartResult::Exit;
    }
    if (same) {
      // Equal contents are not enough: when the protection check fails, the part falls through to
      // the writing steps although the comparison found no difference.
      const int protection = boot_.ProtectionCheck(false);
      if (Stopped()) return PartResult::Exit;
      if (protection != isp_proto::kProtectionFailed) {
        state_.ExitCode = WithRegion(kAlreadyEqual);
        // For these two codes a companion image may follow. It gets a full run of its own,
        // starting again with the link choice.
        if ((Code() == 41 || Code() == 105) && LoadCompanion()) return PartResult::RunStart;
        return PartResult::Next;
      }
      status_.VTstatus("need update", 4, attr::kPlain);
    }
  }

  // Step 6: the questions before writing.
  state_.ExitCode = kError;
  switch (rules_.AskBeforeWriting()) {
    case RulesResult::SkipPart:
      return PartResult::Next;
    case RulesResult::Stopped:
      return PartResult::Exit;
    default:
      break;
  }
  if (Stopped()) return PartResult::Exit;

  // Step 7: erase, blank check, write and verify.
  switch (cycle_.Run()) {
    case CycleOutcome::Good:
      break;
    case CycleOutcome::Failed:
    case CycleOutcome::Stopped:
      return PartResult::Exit;
    case CycleOutcome::ProtectionFailed:
      // Skips the evaluation in EndOfRun, so the error code set before writing stays as it is.
      return PartResult::EndOfRunFrom4;
    case CycleOutcome::StartAgain:
      return PartResult::LinkChoice;
    case CycleOutcome::EnterAgain:
      return PartResult::EnterAgain;
  }
  // Step 8: the closing commands.
  if (!cycle_.ClosingCommands() || Stopped()) return PartResult::Exit;
  // Step 9.
  if (InGroup(Group::SelfProgramming, Code())) SelfProgramPending = true;
  completed_ = true;
  ustate_.written = true;
  return PartResult::Next;
}

bool UpdateSequence::OptionRegisters() {
  boot_.SendAcked(ByteStr{0x38, 0x56}, false, 0);
  if (Stopped()) return false;
  boot_.SendAcked(ByteStr{0x36, 0xAE}, false, 0);
  if (Stopped()) return false;
  status_.AddStepLine("Option registers");
  // Only an incomplete answer is tried again. A complete one decides at once: 05 AE 82 and 05 A6
  // 82 are accepted, others are shown and fail the part. Three incomplete answers fail it without
  // a status text.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ex_.SendCommand(ByteStr("5"), 0);
    ByteStr answer;
    const bool complete = ex_.ReadAnswer(3, 1200 - link::Exchange::kAnswerFloorMs, answer);
    if (Stopped()) return false;
    if (!complete || answer.size() < 3) continue;
    const std::uint8_t b1 = answer[0], b2 = answer[1], b3 = answer[2];
    if (b1 == 0x05 && (b2 == 0xAE || b2 == 0xA6) && b3 == 0x82) {
      status_.VTstatus("ok", 4, attr::kPlain);
      return true;
    }
    status_.VTstatus("(0x" + ByteHex(b1) + ", 0x" + ByteHex(b2) + ", 0x" + ByteHex(b3) + ")  ?", 4,
                     attr::kError);
    ex_.SetCountdown(0);
    return false;
  }
  return false;
}

bool UpdateSequence::WriteEnable() {
  const std::uint8_t base =
      fw_.ImageLength == 0x10004 ? codes_.writeEnableBase10004 : codes_.writeEnableBase8004;
  std::array<std::uint8_t, 8> r{};
  std::uint8_t last = base;
  // Seven bytes are random and the eighth makes the sum of all eight equal the base modulo 256.
  // With base 0x10 and seven bytes summing to 0x30, the eighth is 0xE0, and 0x30 + 0xE0 = 0x110
  // leaves 0x10.
  for (int i = 0; i < 7; ++i) {
    r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(random_.Next(256));
    last = static_cast<std::uint8_t>(last - r[static_cast<std::size_t>(i)]);
  }
  r[7] = last;
  ByteStr enable{'('};
  ByteStr confirm{'T'};
  for (std::uint8_t b : r) {
    enable.push_back(b);
    // The second command repeats the eight bytes inverted, so both have to be built from the same
    // draw.
    confirm.push_back(static_cast<std::uint8_t>(~b));
  }
  boot_.SendAcked(enable, false, 0);
  if (Stopped()) return false;
  boot_.SendAcked(confirm, false, 0);
  return !Stopped();
}

// For device families the image has to match the code the boot loader reported. Other devices pass
// unchanged, and a family image that already matches is not loaded again.
bool UpdateSequence::ReselectFamilyImage() {
  const firmware::DevCode c = Code();
  const bool family =
      InGroup(Group::SetFamily, runtime_.context().Mapped()) || (c >= 294 && c <= 299);
  if (!family) return true;
  const std::uint16_t reported = boot_.BootDeviceCode;
  if (Code() == reported) return true;
  // Counts from 1 like the choice list, since index 0 means that no image is selected.
  for (std::size_t i = 1; i <= fw_.SetList.size(); ++i) {
    fw_.FirmwareIndex = static_cast<std::uint16_t>(i);
    fw_.OpenFile("", 0, 0);
    if (fw_.DeviceCode == reported) {
      Sync();
      return true;
    }
  }
  // No image fits. The last one tried is still loaded at this point, so the caller must end the
  // part and not go on with it.
  return false;
}

bool UpdateSequence::LoadCompanion() {
  // Code 100 is tried before 39, and the first one present in the profile is taken. With neither,
  // false lets the part end as equal.
  for (firmware::DevCode companion : {firmware::DevCode{100}, firmware::DevCode{39}}) {
    if (!fw_.Profile.Present(companion)) continue;
    fw_.OpenFile("", 0, companion);
    reload_ = false;
    usbBootFramingCopy_ = true;
    Sync();
    return true;
  }
  return false;
}

// ------------------------------------------------------------ phases 11 to 13

UpdateSequence::Step UpdateSequence::RestartDevice() {
  const firmware::DevCode c = Code();
  if (!(In(c, kNoRestartInSecondPass) && SecondPass)) {
    status_.AddStepLine("Restarting");
    if (fw_.ImageLength == 0x143E44) {
      boot_.SendAcked(ByteStr{kRestartCommand}, false, 1);
      if (Stopped()) return Step::Exit;
    }
    if (fw_.ImageKind == 2) {
      // The parts from 1 up get their restart command first and part 0 comes last. PartIndex
      // selects the route of a command, so with three parts the routes are 1, 2 and then 0, and it
      // must be back at 0 before the final restart.
      for (std::uint32_t p = 1; p < ustate_.PartCount; ++p) {
        boot_.PartIndex = p;
        boot_.SendAcked(ByteStr{kRestartCommand}, false, 0);
        if (Stopped()) return Step::Exit;
      }
      boot_.PartIndex = 0;
    }
    // Device 43 restarts without an answer (the boot loader's own rule).
    boot_.Restart(0);
    if (Stopped() || !UsbRestartSteps()) return Step::Exit;
    status_.VTstatus("ok", 4, attr::kPlain);
  }
  if (SelfProgramPending) {
    // Other devices have their port closed and get 2.5 seconds before the second pass opens it
    // again; those in the list keep it open for the wait.
    if (!In(c, kKeepPortAfterWrite)) {
      app_.serial().RSdone();
      ex_.WaitMs(2500, true);
    }
    SecondPass = true;
    return Step::LinkChoice;
  }
  UsbClosingTransfer();
  if (In(c, "21, 22, 23, 52")) ex_.WaitMs(200, true);
  if (ustate_.programmed) {
    if (ustate_.ModuleUpdatePending) {
      // The ISP module was written; the device itself follows unasked.
      ustate_.ContinueChain = true;
      return Step::LinkChoice;
    }
    if (!InGroup(Group::SetFamily, runtime_.context().Mapped())) {
      // Just noted here; the main loop prints the line in its Deferred step, which is reached if
      // the services below succeed.
      if (In(c, kDeferredSuccess)) {
        deferSuccess_ = true;
      } else if (completed_) {
        status_.VTadd("");
        status_.VTstatus(kSuccess, 0, attr::kSuccess);
      }
    }
    // Placed after the chained module update above, so the services run once the device's own
    // firmware is in place. False leaves the update without the deferred success line.
    if (afterUpdate && !afterUpdate()) return Step::Exit;
  }
  return Step::Deferred;
}

UpdateSequence::Step UpdateSequence::EndOfRun(bool fromStep4) {
  // A run that comes from a failed protection check keeps its error code and goes straight to the
  // expander bookkeeping.
  if (!fromStep4) {
    if (partMissed_) {
      // Success needs every part written and verified (or found equal): a
      // part that failed after others were written leaves the update short.
      const std::int32_t low = state_.ExitCodeLow();
      // With part 0 equal and part 1 refused, the low code says "already equal" and is turned into
      // an error. A more specific failure, such as no boot loader, is kept when no part was
      // completed.
      if (completed_ || low == kAlreadyEqual || low == kUpdated) state_.ExitCode = kError;
    } else if (completed_ && state_.ExitCodeLow() != kAlreadyEqual) {
      state_.ExitCode = WithRegion(kUpdated);
    }
    // The second pass of a self-programming device finds the image equal because the first pass
    // wrote it, so the result is reported as an update.
    if (state_.ExitCodeLow() == kAlreadyEqual && InGroup(Group::SelfProgramming, Code()) &&
        ustate_.written) {
      status_.VTadd("");
      status_.VTstatus(kSuccess, 0, attr::kSuccess);
      state_.ExitCode = WithRegion(kUpdated);
    }
    ex_.SetCountdown(0);
    if (state_.Unattended) state_.QuitWhenDone = true;
  }
  // Without an expander update this just ends the sequence; with one it may start the next
  // address.
  return ExpanderEndOfRun();
}

// ------------------------------------------------------------ the run

void UpdateSequence::Programowanie() {
  StartCall();
  Step step = Step::RunStart;
  // The condition is tested after the expander rule at the bottom of the loop, so an Exit from one
  // expander's run can still become a new RunStart. If the run for address 5 fails, its error is
  // stored and the search for the next chosen expander begins at 6.
  while (step != Step::Exit) {
    switch (step) {
      case Step::RunStart:
        StartRun();
        step = Step::LinkChoice;
        break;
      case Step::LinkChoice:
        step = LinkAndFirmware();
        break;
      case Step::Entry:
        step = RunEntry(false);
        break;
      case Step::EnterAgain:
        step = RunEntry(true);
        break;
      case Step::AfterEntry:
        step = AfterEntry();
        // A finished session setup goes on to the parts in the same round. An Exit or another step
        // it returned is left for the loop to handle.
        if (step == Step::Parts) step = LineSpeedAndParts(true);
        break;
      case Step::Parts:
        step = LineSpeedAndParts(true);
        break;
      case Step::Restart:
        step = RestartDevice();
        break;
      case Step::Deferred:
        // Passed by each run whose restart went through, including those where nothing was
        // written, so the flag decides whether the line appears.
        if (deferSuccess_) {
          status_.VTadd("");
          status_.VTstatus(kSuccess, 0, attr::kSuccess);
        }
        step = Step::EndOfRun;
        break;
      case Step::EndOfRun:
        step = EndOfRun(false);
        break;
      case Step::EndOfRunFrom4:
        step = EndOfRun(true);
        break;
      case Step::Exit:
        break;
    }
    // One expander's run that failed does not end the update of the others.
    if (step == Step::Exit && expanderInRun_) step = ExpanderRunFailed();
  }
}

}  // namespace isp::update
