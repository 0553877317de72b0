// The bus expanders behind a control panel: the expander table of the 1024
// bus addresses, the searches that find which addresses answer (the mask
// search, the range search with its broadcast-address discovery, the
// two-pass identification of the panels that update their expanders one
// after the other), the reading of every expander's type and firmware
// version, the check list the user chooses from, the update of all
// expanders of one type at once with commands to the whole bus, and the
// report of the results.
//
// Everything runs on the user-interface thread; every wait polls the
// exchange, so Stop ends any of them. Failures are not thrown: StopFlag,
// the results and the status lines tell the caller.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bytestr.hpp"
#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "link/exchange.hpp"
#include "platform/ui_port.hpp"

namespace isp::isp_proto {

struct ExpanderLinks {
  link::Exchange& ex;
  components::TVTRS& rs;
  BootLoader& boot;
  firmware::FirmwareImages& images;
  components::TVTStatus& status;
  platform::UiPort& ui;
};

// One bus address.
struct ExpanderEntry {
  // 0: nobody answered; kUnknownType: an expander answered, its type is not
  // known yet; kConflict: more than one expander answers; otherwise the
  // expander's device code.
  std::int16_t state = 0;
  // The identification text of its firmware (the form of FileId).
  std::string ident;
  // Its 4-byte "I" answer (the firmware's suffix); empty when not read.
  ByteStr suffix;
  // The update's result: kResultUpdated, kResultSame, other = not updated.
  std::int32_t result = 0;
};

// One line of the check list; `address` is the bus address it stands for.
struct ExpanderItem {
  std::string text;
  bool enabled = false;
  bool checked = false;
  std::uint16_t address = 0;
};

// What the report showed: the two lists as shown (lines ended by CR LF)
// and the final result (kResultUpdated or the error result).
struct ExpanderReport {
  std::string errors;
  std::string successes;
  std::int32_t result = 0;
};

class ExpanderBus {
 public:
  static constexpr std::size_t kAddresses = 1024;
  static constexpr std::int16_t kNobody = 0;
  static constexpr std::int16_t kUnknownType = -1;
  static constexpr std::int16_t kConflict = -2;
  static constexpr std::int32_t kResultError = 4;
  static constexpr std::int32_t kResultSame = 5;
  static constexpr std::int32_t kResultUpdated = 6;
  // The expanders' line: 38400 bit/s.
  static constexpr std::uint16_t kDivisor = 3;
  static constexpr std::uint16_t kBootLoaderAddress = 127;
  static constexpr std::uint16_t kRangeTop = 126;
  static constexpr std::uint32_t kListenMs = 280;

  static constexpr const char* kConflictText =
      "ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)";
  static constexpr const char* kNoOneFound = "No one was found.";

  explicit ExpanderBus(ExpanderLinks links);

  // --- which panel ------------------------------------------------------------
  // Panels whose expanders of one type are written together.
  static bool BusWide(std::uint16_t panelCode);
  // Panels searched by address ranges (the others by masks).
  static bool RangePanel(std::uint16_t panelCode);

  // --- hooks and options ------------------------------------------------------
  // Shows the check list; true for OK (the items' checked flags then hold
  // the user's choice), false for Cancel. Unset: the list counts as
  // cancelled.
  std::function<bool(std::vector<ExpanderItem>& items)> showList;
  // The port dialog's slow mode: longer pauses between block writes.
  bool SlowMode = false;

  // --- the search and the choice -----------------------------------------------
  // Opens the port at 38400, searches the bus of `panelCode`, reads the
  // versions and lets the user choose. true when at least one expander was
  // chosen (StopFlag clear); otherwise StopFlag is set (and UserStopped
  // when nobody was found).
  bool SearchAndChoose(std::uint16_t panelCode);

  // The pieces, in the order SearchAndChoose runs them. Each returns false
  // when a stop ended it.
  bool MaskSearch(const std::string& line, std::uint8_t command);
  bool RangeSearch(std::uint16_t panelCode);
  bool OtherPanelSearch();
  bool ReadVersions(std::uint16_t panelCode);
  // The check list of the present addresses (also kept as Items()).
  std::vector<ExpanderItem> BuildList();
  // Shows the list until a choice is made; false on Cancel (StopFlag set).
  bool Choose();

  // --- the update -----------------------------------------------------------------
  // Writes every chosen expander with commands to the whole bus, one device
  // type after the other, and verifies them. false when a stop ended it.
  bool UpdateBusWide(std::uint16_t panelCode);
  // The first chosen, enabled address at or above `from`.
  std::optional<std::uint16_t> NextChosen(std::uint16_t from) const;
  void SetResult(std::uint16_t address, std::int32_t result);

  // Whether the search put the whole bus into its boot loaders (the
  // one-by-one panels' start series).
  bool BootLoadersStarted() const { return bootLoadersStarted_; }
  // Restarts every expander of the bus into its firmware (a restart to the
  // whole bus, twice), whatever the stop state was, which it keeps: for the
  // expanders a search left in their boot loaders and no run restarted.
  void RestartAll();

  // --- the report -------------------------------------------------------------------
  // The lines of the chosen items by their results; shows the error list
  // in an error box and the success list in an information box.
  ExpanderReport Report();

  // --- state --------------------------------------------------------------------------
  const ExpanderEntry& Entry(std::uint16_t address) const { return table_.at(address); }
  ExpanderEntry& Entry(std::uint16_t address) { return table_.at(address); }
  const std::vector<ExpanderItem>& Items() const { return items_; }
  std::vector<ExpanderItem>& Items() { return items_; }
  std::uint16_t BroadcastAddress() const { return broadcast_; }
  // Addresses that answered the first identification but not the second.
  const std::vector<std::uint16_t>& Remembered() const { return remembered_; }
  std::vector<std::uint16_t> Present() const;

 private:
  // The loaded image's facts the list and the update need.
  struct ImageFacts {
    std::string fileId;
    std::uint8_t kind = 0;
    ByteStr suffix;
  };
  // Loads the set's image of a device code; false when it has none.
  bool LoadImageOf(std::uint16_t code);
  std::optional<ImageFacts> FactsFor(std::uint16_t code);
  ImageFacts LoadedFacts() const;
  void ResetTable(std::int16_t state);
  // Listens `ms` through the frame decoder (the receive counter counts).
  void ListenDecoded(std::uint32_t ms);
  // Sends and collects up to 255 decoded answer bytes for `ms`.
  ByteStr Collect(const ByteStr& message, std::uint32_t ms);
  // One range probe: true when any byte came straight from the port.
  bool ProbeOnce(std::uint16_t low, std::uint16_t high);
  bool Probe(std::uint16_t low, std::uint16_t high, int& settled);
  // A query of `length` answer bytes within waitMs, sent again until it
  // comes whole, at most kQueryTries times; empty when it never did.
  ByteStr Query(const ByteStr& message, std::size_t length, std::uint32_t waitMs);
  // The "V" identification of one address: the code, or kConflict.
  std::int16_t Identify();
  void ReadOne(std::uint16_t address, bool secondPass, bool firstOfPass, std::size_t index);
  std::uint32_t BlockCount() const;
  ByteStr BlockMessage(std::uint32_t block) const;
  bool UpdateType(std::uint16_t panelCode, const std::vector<std::uint16_t>& addresses);
  void SetTarget(std::uint16_t a) { ex_.Frames().SetTargetAddress(a); }
  bool Stopped() const { return ex_.StopFlag(); }
  void Progress(std::int32_t pos, std::int32_t total) { status_.VTprogress(pos, total, 1); }
  bool Wait(std::uint32_t ms);

  static constexpr int kQueryTries = 9;

  link::Exchange& ex_;
  components::TVTRS& rs_;
  BootLoader& boot_;
  firmware::FirmwareImages& images_;
  components::TVTStatus& status_;
  platform::UiPort& ui_;

  std::vector<ExpanderEntry> table_;
  std::vector<ExpanderItem> items_;
  std::vector<std::uint16_t> remembered_;
  std::uint16_t broadcast_ = 0;
  bool bootLoadersStarted_ = false;
};

// The version text of an identification text as the check list compares
// it: from its third character on, ".000" inserted at the fifth position
// when the fifth character is a blank.
std::string ComparableVersion(const std::string& ident);

}  // namespace isp::isp_proto
