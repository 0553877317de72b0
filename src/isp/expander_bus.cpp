/*
 * Finds the expanders on a panel's bus, reads their types and versions, lets the user choose among
 * them and writes new firmware to all chosen expanders of one type together. SearchAndChoose
 * drives the first half: a search marks addresses in table_, ReadVersions fills in their entries,
 * BuildList turns these into items_ and Choose shows them. UpdateBusWide then works from items_
 * and the same table, one loaded image per type, and Report sums up the results kept there. Frames
 * go either to one address or to broadcast_, which the search has to set first.
 */
#include "isp/expander_bus.hpp"

#include <algorithm>
#include <map>

#include "common/ask.hpp"
#include "common/text.hpp"
#include "firmware/identify.hpp"
#include "firmware/image_layout.hpp"
#include "isp/entry_table.hpp"

namespace isp::isp_proto {

namespace {

// The mask probe is followed by a 16-bit mask and a 16-bit value, high bytes first, and is meant
// for the expanders whose address AND mask equals the value. The second form is used once the boot
// loaders were started.
constexpr std::uint8_t kMaskProbe = 0xFD;
constexpr std::uint8_t kMaskProbeSecond = 0xFE;
constexpr std::uint8_t kRangeProbe = 0xFC;
constexpr std::uint8_t kStartIsp = 0xA4;
constexpr std::uint8_t kRestart = 0xF4;
constexpr std::uint8_t kErase = 0x8B;
constexpr std::uint8_t kWrite = 0x83;
constexpr std::uint8_t kNeeded = 0xF2;
constexpr std::uint8_t kRegion = 0xDD;
constexpr std::uint32_t kBlock = firmware::kBlockSize;
// A TargetAddress that is no bus address: every expander of panel 159 (and
// of the panels that update their expanders one by one) takes it.
constexpr std::uint16_t kMaskBroadcast = 1024;
// Added to the silent address RangeSearch finds: 126 gives the broadcast address 0x807E.
constexpr std::uint16_t kRangeBroadcastFlag = 0x8000;
// An expander that asks for the same blocks this often in a row without
// progress is given up (its result stays "not updated").
constexpr int kMaxSameRequests = 4;

constexpr const char* kNamedCodes = "159, 190, 193..207, 217, 225, 226, 294..299";
constexpr const char* kBusWideCodes = "159, 190, 217, 225, 226, 294..299";
constexpr const char* kRangeCodes = "190, 217, 225, 226, 294..299";
constexpr const char* kBootLoaderCheckCodes = "190, 217, 226, 294..299";

// Table states are signed and also hold marks that are no device code. Zero and negative values
// are turned away before the cast, since -1 would otherwise become code 65535.
bool Has(const char* list, std::int32_t code) {
  return code > 0 && code <= 0xFFFF && CodeListHas(list, static_cast<std::uint16_t>(code));
}

// A "V" identification answer: "V", version digit, ".", two digits, the
// 2-byte device code and two bytes followed by their complements. The
// complement pairs change from answer to answer and are normalised so that
// equal answers compare equal.
bool ValidV(ByteStr& a) {
  if (a.size() != 11 || a[0] != 'V') return false;
  auto digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
  if (!digit(a[1]) || a[2] != '.' || !digit(a[3]) || !digit(a[4])) return false;
  if ((a[7] ^ a[9]) != 0xFF || (a[8] ^ a[10]) != 0xFF) return false;
  a[7] = 0x00;
  a[8] = 0x00;
  a[9] = 0xFF;
  a[10] = 0xFF;
  return true;
}

bool ValidVersionRecord(const std::string& ident) {
  if (ident.size() < 2) return false;
  const auto type = static_cast<std::uint8_t>(ident[1]);
  return type == firmware::kIdentified || type == firmware::kLegacyVersion;
}

std::string SuffixText(const ByteStr& s) {
  return std::string(s.view());
}

}  // namespace

std::string ComparableVersion(const std::string& ident) {
  std::string v = ident.size() > 2 ? ident.substr(2) : std::string();
  // Gives a short version as many places as a long one: "1.23 A" becomes "1.23.000 A" and so
  // compares equal to a text that spells the zeros out.
  if (v.size() >= 5 && v[4] == ' ') v.insert(4, ".000");
  return v;
}

ExpanderBus::ExpanderBus(ExpanderLinks links)
    : ex_(links.ex),
      rs_(links.rs),
      boot_(links.boot),
      images_(links.images),
      status_(links.status),
      ui_(links.ui),
      table_(kAddresses) {}

bool ExpanderBus::BusWide(std::uint16_t panelCode) {
  return CodeListHas(kBusWideCodes, panelCode);
}

bool ExpanderBus::RangePanel(std::uint16_t panelCode) {
  return CodeListHas(kRangeCodes, panelCode);
}

void ExpanderBus::ResetTable(std::int16_t state) {
  for (ExpanderEntry& e : table_) e = ExpanderEntry{state, {}, {}, 0};
}

std::vector<std::uint16_t> ExpanderBus::Present() const {
  std::vector<std::uint16_t> out;
  for (std::size_t a = 0; a < kAddresses; ++a)
    if (table_[a].state != kNobody) out.push_back(static_cast<std::uint16_t>(a));
  return out;
}

void ExpanderBus::RestartAll() {
  // The restart must also run after a stop, but Wait reports failure while one is pending and the
  // loop would end after the first frame. The flags are therefore saved, cleared for the restart
  // and put back at the end.
  const bool stop = ex_.StopFlag();
  const bool user = ex_.UserStopped();
  ex_.SetStopFlag(false);
  ex_.SetUserStopped(false);
  status_.AddStepLine("Restarting");
  if (rs_.RSinit(kDivisor, 'N')) {
    SetTarget(broadcast_);
    bool done = true;
    for (int i = 0; i < 2 && done; ++i) {
      ex_.SendFrame(ByteStr{kRestart}, 0);
      done = Wait(2400);
    }
    if (done) status_.VTstatus("ok", 4, components::attr::kPlain);
  }
  ex_.SetStopFlag(stop);
  ex_.SetUserStopped(user);
}

bool ExpanderBus::Wait(std::uint32_t ms) {
  ex_.WaitMs(ms, true);
  return !Stopped();
}

void ExpanderBus::ListenDecoded(std::uint32_t ms) {
  ex_.BeginAnswerWait(ms);
  while (!ex_.AnswerWaitOver()) {
    ex_.PollStep();
    std::uint8_t b;
    while (ex_.ReadAnswerByte(b)) {
    }
  }
}

ByteStr ExpanderBus::Collect(const ByteStr& message, std::uint32_t ms) {
  ex_.SendFrame(message, 0);
  ByteStr out;
  ex_.BeginAnswerWait(ms);
  while (!ex_.AnswerWaitOver()) {
    ex_.PollStep();
    std::uint8_t b;
    while (ex_.ReadAnswerByte(b)) out.push_back(b);
  }
  return out;
}

// An answer shorter than `length` counts as none and is asked for again. The empty result stands
// for a failure as well as a stop, so callers check Stopped() before they take it for silence.
ByteStr ExpanderBus::Query(const ByteStr& message, std::size_t length, std::uint32_t waitMs) {
  for (int t = 0; t < kQueryTries && !Stopped(); ++t) {
    ByteStr a = boot_.QueryAnswer(message, false, length, waitMs, false);
    if (a.size() >= length) return a;
  }
  return {};
}

// ------------------------------------------------------------------ searches

bool ExpanderBus::MaskSearch(const std::string& line, std::uint8_t command) {
  status_.AddStepLine(line);
  // Every address starts open, and silent groups are struck out. Level 0 splits on bit 9 into two
  // groups; level 1 has mask 0x300 and steps of 0x100, so v = 0x100 covers 0x100..0x1FF; level 9
  // has mask 0x3FF and asks single addresses.
  ResetTable(kUnknownType);
  std::uint16_t mask = 0x200;
  std::uint16_t step = 0x200;
  // Tied to the starting step: 0x200 halved nine times is 1. One more level would run with step 0,
  // and the loop over v would not end.
  constexpr int kLevels = 10;
  for (int level = 0; level < kLevels; ++level) {
    Progress(level, kLevels);
    for (std::uint32_t v = 0; v < kAddresses; v += step) {
      auto inGroup = [&](std::size_t a) { return (a & mask) == v; };
      bool open = false;
      for (std::size_t a = 0; a < kAddresses && !open; ++a)
        open = inGroup(a) && table_[a].state == kUnknownType;
      if (!open) continue;
      bool answered = false;
      for (int t = 0; t < 3 && !answered; ++t) {
        ex_.SetCountdown(0);
        ex_.PollStep();
        if (Stopped()) return false;
        ex_.SendFrame(
            ByteStr{command, static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask),
                    static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)},
            0);
        ListenDecoded(kListenMs);
        if (Stopped()) return false;
        // Only the number of bytes counts, not their content, so answers that overlap on the bus
        // still keep the group open.
        answered = ex_.Frames().RxByteCount() >= 2;
      }
      if (!answered)
        for (std::size_t a = 0; a < kAddresses; ++a)
          if (inGroup(a)) table_[a].state = kNobody;
    }
    mask = static_cast<std::uint16_t>(mask | (mask >> 1));
    step = static_cast<std::uint16_t>(step >> 1);
  }
  Progress(kLevels, kLevels);
  return true;
}

bool ExpanderBus::ProbeOnce(std::uint16_t low, std::uint16_t high) {
  ex_.SendFrame(
      ByteStr{kRangeProbe, static_cast<std::uint8_t>(low >> 8), static_cast<std::uint8_t>(low),
              static_cast<std::uint8_t>(high >> 8), static_cast<std::uint8_t>(high)},
      0);
  // Any byte read from the port counts as an answer, even a garbled one, because a whole range of
  // expanders may be talking at once.
  bool any = false;
  ex_.BeginAnswerWait(kListenMs);
  while (!ex_.AnswerWaitOver()) {
    ex_.PollStep();
    std::uint8_t b;
    while (rs_.RSread(b)) any = true;
  }
  return any;
}

// Halves an answering range until single addresses are left: 0..126 becomes 0..63 and 64..126. The
// table starts as "nobody", so a silent range needs no marking. `settled` counts the addresses
// decided so far and serves the progress display only; false means a stop.
bool ExpanderBus::Probe(std::uint16_t low, std::uint16_t high, int& settled) {
  // A probe counts once two in a row agree.
  bool answered = ProbeOnce(low, high);
  // The answers yes, no, no settle on no. The repeats have no limit of their own; a stop ends
  // them.
  for (;;) {
    if (Stopped()) return false;
    const bool again = ProbeOnce(low, high);
    if (Stopped()) return false;
    if (again == answered) break;
    answered = again;
  }
  if (answered && low == high) {
    table_[low].state = kUnknownType;
    ++settled;
  } else if (answered) {
    const auto mid = static_cast<std::uint16_t>((low + high) / 2);
    if (!Probe(low, mid, settled)) return false;
    return Probe(static_cast<std::uint16_t>(mid + 1), high, settled);
  } else {
    settled += high - low + 1;
  }
  Progress(settled, kRangeTop + 1);
  return true;
}

bool ExpanderBus::RangeSearch(std::uint16_t panelCode) {
  status_.AddStepLine("Identification");
  // The broadcast address: the highest address from 126 down that nobody
  // answers.
  std::uint16_t target = kRangeTop;
  for (;;) {
    SetTarget(target);
    ByteStr last;
    int same = 0;
    bool something = false;
    // Up to eight queries, fewer once the same answer came three times. A single non-empty answer
    // already rules the address out as broadcast address, so accepting one as silent takes all
    // eight.
    for (int t = 0; t < 8 && same < 3; ++t) {
      const ByteStr a = Collect(ByteStr("Y"), kListenMs);
      if (Stopped()) return false;
      if (a.empty()) continue;
      something = true;
      if (same > 0 && a == last) {
        ++same;
      } else {
        last = a;
        same = 1;
      }
    }
    if (!something || target == 0) break;
    --target;
  }
  broadcast_ = static_cast<std::uint16_t>(kRangeBroadcastFlag + target);
  ResetTable(kNobody);
  SetTarget(broadcast_);
  int settled = 0;
  Progress(0, kRangeTop + 1);
  if (!Probe(0, kRangeTop, settled)) return false;
  if (Present().empty() && CodeListHas(kBootLoaderCheckCodes, panelCode)) {
    // An expander already in its boot loader listens at 127 only.
    SetTarget(kBootLoaderAddress);
    if (boot_.CheckExpanderIsp()) table_[kBootLoaderAddress].state = kUnknownType;
    if (Stopped()) return false;
  }
  return true;
}

bool ExpanderBus::OtherPanelSearch() {
  broadcast_ = kMaskBroadcast;
  if (!MaskSearch("Identification 1/2", kMaskProbe)) return false;
  const std::vector<std::uint16_t> first = Present();

  status_.AddStepLine("Starting ISP mode");
  // Set before the first frame goes out, so it also holds when a stop ends the loop below half
  // way.
  bootLoadersStarted_ = true;
  for (int i = 0; i < 10; ++i) {
    ex_.SendFrame(ByteStr{kStartIsp}, 0);
    if (!Wait(static_cast<std::uint32_t>(860 - 60 * i))) return false;
    Progress(i, 9);
  }
  status_.VTstatus("ok", 4, components::attr::kPlain);

  if (!MaskSearch("Identification 2/2", kMaskProbeSecond)) return false;
  remembered_.clear();
  // An address that answered the first search but not the second comes back as unknown type and is
  // remembered, so that ReadVersions leaves it for its second pass. One found only by the second
  // search is in the table already.
  for (std::uint16_t a : first) {
    if (table_[a].state != kNobody) continue;
    table_[a].state = kUnknownType;
    remembered_.push_back(a);
  }
  return true;
}

// ------------------------------------------------------------------ versions

std::int16_t ExpanderBus::Identify() {
  // Three valid, identical answers in a row are needed; an invalid one starts the count again. The
  // device code comes high byte first: 0x00 0x9F is 159. A stop also ends in kConflict, which is
  // why ReadOne tests Stopped() right afterwards.
  ByteStr last;
  int same = 0;
  // More than 8 queries without three identical answers: a conflict.
  for (int q = 0; q < 9 && !Stopped(); ++q) {
    ByteStr a = boot_.QueryAnswer(ByteStr("Y"), false, 11, 500, false);
    if (!ValidV(a)) {
      same = 0;
      continue;
    }
    if (same > 0 && a == last) {
      ++same;
    } else {
      last = a;
      same = 1;
    }
    if (same >= 3) return static_cast<std::int16_t>((last[5] << 8) | last[6]);
  }
  return kConflict;
}

void ExpanderBus::ReadOne(std::uint16_t address, bool secondPass, bool firstOfPass,
                          std::size_t index) {
  if (secondPass && firstOfPass) {
    // Restart every expander once before the ones that stayed away.
    SetTarget(broadcast_);
    for (int i = 0; i < 2; ++i) {
      ex_.SendFrame(ByteStr{kRestart}, 0);
      if (!Wait(2400)) return;
    }
  }
  SetTarget(address);
  if (!secondPass && index % 5 == 0) {
    ex_.SendFrame(ByteStr{kStartIsp}, 0);
    if (!Wait(100)) return;
  }
  if (secondPass) {
    // This pass follows a restart of the bus, so the ISP start is repeated five times, with pauses
    // from 600 down to 200 ms, two seconds together.
    for (int k = 0; k < 5; ++k) {
      ex_.SendFrame(ByteStr{kStartIsp}, 0);
      if (!Wait(static_cast<std::uint32_t>(600 - 100 * k))) return;
    }
  }
  ExpanderEntry& e = table_[address];
  e.state = Identify();
  if (Stopped() || e.state == kConflict || e.state == kUnknownType) return;
  Query(ByteStr{kRegion}, 12, 500);
  if (Stopped()) return;
  const ByteStr w = Query(ByteStr("W"), 65, 500);
  if (Stopped()) return;
  if (w.size() >= firmware::kRecordSize)
    e.ident =
        firmware::IdentifyRecord(std::string(w.view().substr(0, firmware::kRecordSize))).fileId;
  // Stays empty for other families or without an answer; BuildList then compares the versions
  // alone.
  if (Has(kBusWideCodes, e.state)) e.suffix = Query(ByteStr("I"), 4, 6000);
}

bool ExpanderBus::ReadVersions(std::uint16_t /*panelCode*/) {
  const std::vector<std::uint16_t> present = Present();
  if (present.empty()) return true;
  status_.AddStepLine("Reading versions");
  // The remembered addresses must come last: ReadOne opens their pass with a restart of the whole
  // bus, which would otherwise hit expanders still to be read in the first pass. With none
  // remembered the second pass is empty and no restart is sent.
  std::vector<std::uint16_t> passes[2];
  for (std::uint16_t a : present) {
    const bool later = std::find(remembered_.begin(), remembered_.end(), a) != remembered_.end();
    passes[later ? 1 : 0].push_back(a);
  }
  const auto total = static_cast<std::int32_t>(present.size());
  std::int32_t n = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < passes[pass].size(); ++i) {
      Progress(n++, total);
      ReadOne(passes[pass][i], pass == 1, i == 0, i);
      if (Stopped()) return false;
    }
  }
  Progress(total, total);
  return true;
}

// ------------------------------------------------------------------ check list

ExpanderBus::ImageFacts ExpanderBus::LoadedFacts() const {
  // For kind 1 an image of 1096 bytes gives bytes 1024 to 1027 as suffix, and one below 72 bytes
  // gives none. For kind 2, bytes 8 to 11 holding 78 56 34 12 give the suffix 12 34 56 78.
  ImageFacts f;
  f.fileId = images_.FileId;
  f.kind = images_.ImageKind;
  const auto length = static_cast<std::size_t>(std::max(images_.ImageLength, 0));
  if (f.kind == 1 && length >= 72) {
    // The four bytes just before the identification record.
    for (std::size_t i = 0; i < 4; ++i) f.suffix.push_back(images_.WorkImage.At(length - 72 + i));
  } else if (f.kind == 2) {
    // The whole-image value of the first part, most significant byte first.
    for (std::size_t i = 0; i < 4; ++i) f.suffix.push_back(images_.WorkImage.At(11 - i));
  }
  return f;
}

bool ExpanderBus::LoadImageOf(std::uint16_t code) {
  // An image already loaded without error is used again. Otherwise the loaded image changes, and
  // on the path through the set FirmwareIndex too; BuildList puts both back afterwards.
  if (images_.DeviceCode == code && !images_.LoadError && images_.ImageLength > 0) return true;
  const bool inSlot =
      std::any_of(images_.ImageSlots.begin(), images_.ImageSlots.end(),
                  [code](const firmware::ImageSlot& s) { return s.device == code; });
  if (inSlot) {
    images_.OpenFile("", 0, code);
  } else {
    // Images of families without a slot load by their place in the set.
    const auto& set = images_.SetImages;
    auto it = std::find_if(set.begin(), set.end(), [code](const firmware::EnumeratedImage& i) {
      return (i.deviceCode != 0 ? i.deviceCode : i.imageDeviceCode) == code;
    });
    if (it == set.end()) return false;
    images_.FirmwareIndex = it->block;
    images_.OpenFile("", 0, 0);
  }
  return images_.DeviceCode == code && !images_.LoadError && images_.ImageLength > 0;
}

std::optional<ExpanderBus::ImageFacts> ExpanderBus::FactsFor(std::uint16_t code) {
  // No value means there is no usable image for this type, and BuildList leaves the item disabled.
  // The profile is asked first, so no load is tried for an absent type.
  if (!images_.Profile.Present(code) || !LoadImageOf(code)) return std::nullopt;
  return LoadedFacts();
}

std::vector<ExpanderItem> ExpanderBus::BuildList() {
  items_.clear();
  const std::vector<std::uint16_t> present = Present();
  auto nameOf = [&](std::int16_t code) {
    firmware::DevCode c = static_cast<firmware::DevCode>(code);
    return images_.catalog().CatalogName(c).name;
  };
  std::size_t longest = 0;
  for (std::uint16_t a : present)
    if (Has(kNamedCodes, table_[a].state))
      longest = std::max(longest, nameOf(table_[a].state).size());

  // Reading the images' versions loads them: the loaded image comes back
  // afterwards.
  const firmware::DevCode loaded = images_.DeviceCode;
  const std::uint16_t index = images_.FirmwareIndex;
  std::map<std::uint16_t, std::optional<ImageFacts>> facts;

  for (std::uint16_t a : present) {
    const ExpanderEntry& e = table_[a];
    ExpanderItem item;
    item.address = a;
    item.text = "0x" + HexStr(a, 4) + " (";
    if (Has(kNamedCodes, e.state)) {
      std::string name = nameOf(e.state);
      name.resize(longest, ' ');
      item.text += name + "): " + (ValidVersionRecord(e.ident) ? " v" + e.ident.substr(2) : " ???");
      const auto code = static_cast<std::uint16_t>(e.state);
      // Each type's image is read once, however many expanders share it; a failed load is
      // remembered too.
      if (!facts.count(code)) facts[code] = FactsFor(code);
      const std::optional<ImageFacts>& f = facts[code];
      item.enabled = f.has_value();
      if (f) {
        std::string mine = ComparableVersion(e.ident);
        std::string theirs = ComparableVersion(f->fileId);
        // Kind-1 firmware differs in its suffix too, where the expander
        // told its own.
        if (f->kind == 1 && !e.suffix.empty()) {
          mine += SuffixText(e.suffix);
          theirs += SuffixText(f->suffix);
        }
        // Preselects on any difference, so an expander with newer firmware than the image is
        // ticked as well.
        item.checked = mine != theirs;
      }
    } else if (e.state == kConflict) {
      item.text += kConflictText;
    } else {
      item.text += "UNKNOWN TYPE " + NumStr(e.state, 0) + ")";
    }
    items_.push_back(item);
  }
  // FirmwareIndex is restored last because LoadImageOf may change it.
  if (loaded != 0 && images_.DeviceCode != loaded) LoadImageOf(loaded);
  images_.FirmwareIndex = index;
  return items_;
}

bool ExpanderBus::Choose() {
  const bool anyEnabled =
      std::any_of(items_.begin(), items_.end(), [](const ExpanderItem& i) { return i.enabled; });
  // The list is shown again while no enabled item is ticked, unless none is enabled at all: then
  // accepting it returns true with an empty choice. A missing handler or a cancelled list sets the
  // stop flag.
  for (;;) {
    if (!showList || !showList(items_)) {
      ex_.SetStopFlag(true);
      return false;
    }
    const bool chosen = std::any_of(items_.begin(), items_.end(),
                                    [](const ExpanderItem& i) { return i.enabled && i.checked; });
    if (chosen || !anyEnabled) return true;
  }
}

bool ExpanderBus::SearchAndChoose(std::uint16_t panelCode) {
  bootLoadersStarted_ = false;
  remembered_.clear();
  items_.clear();
  broadcast_ = kMaskBroadcast;
  if (!rs_.RSinit(kDivisor, 'N')) {
    ex_.SetStopFlag(true);
    return false;
  }
  bool searched = false;
  if (RangePanel(panelCode))
    searched = RangeSearch(panelCode);
  else if (panelCode == 159)
    searched = MaskSearch("Identification", kMaskProbe);
  else
    searched = OtherPanelSearch();
  if (!searched || !ReadVersions(panelCode)) return false;
  if (Present().empty()) {
    int counter = 0;
    AskCounted(ui_, kNoOneFound, 0, counter);
    ex_.UserStop();
    return false;
  }
  BuildList();
  return Choose();
}

// ------------------------------------------------------------------ the update

std::optional<std::uint16_t> ExpanderBus::NextChosen(std::uint16_t from) const {
  // Finds the lowest chosen address from `from` on, whatever the order of items_; calling again
  // with the result plus one visits the chosen expanders in ascending order.
  std::optional<std::uint16_t> best;
  for (const ExpanderItem& i : items_)
    if (i.enabled && i.checked && i.address >= from && (!best || i.address < *best))
      best = i.address;
  return best;
}

void ExpanderBus::SetResult(std::uint16_t address, std::int32_t result) {
  if (address < kAddresses) table_[address].result = result;
}

std::uint32_t ExpanderBus::BlockCount() const {
  // Kind 1 counts the whole blocks before the last 72 bytes, which hold suffix and record; the
  // size test keeps the subtraction from going negative.
  if (images_.ImageKind == 1)
    return images_.ImageLength >= 72 ? static_cast<std::uint32_t>(images_.ImageLength - 72) / kBlock
                                     : 0;
  return boot_.WriteEndBlock();
}

ByteStr ExpanderBus::BlockMessage(std::uint32_t block) const {
  // Kind 2 takes the boot loader's ready message and replaces only the command byte. When there is
  // none, the block is built as for the other kinds: command, three address bytes with the highest
  // first, then the data.
  if (images_.ImageKind == 2) {
    if (auto m = boot_.BlockWriteMessage(block)) {
      ByteStr msg = m->message;
      msg[0] = kWrite;
      return msg;
    }
  }
  const std::uint32_t address = block * kBlock;
  ByteStr msg{kWrite, static_cast<std::uint8_t>(address >> 16),
              static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
  for (std::uint32_t i = 0; i < kBlock; ++i) msg.push_back(images_.WorkImage.At(address + i));
  return msg;
}

// Expects the image of this type to be loaded and to stay loaded up to the verification, which
// compares with its suffix. Preparing, block requests and the final check go to single addresses;
// erasing, writing and restarting go to broadcast_. false means a stop, and results set until then
// stay.
bool ExpanderBus::UpdateType(std::uint16_t panelCode, const std::vector<std::uint16_t>& addresses) {
  const auto count = static_cast<std::int32_t>(addresses.size());
  boot_.PartIndex = 0;

  status_.AddStepLine("Preparing");
  for (std::int32_t k = 0; k < count; ++k) {
    SetTarget(addresses[static_cast<std::size_t>(k)]);
    boot_.SendAcked(ByteStr{0xF1, 0xAA}, false, 0);
    if (Stopped()) return false;
    Progress(k, count - 1);
  }
  status_.VTstatus("ok", 4, components::attr::kPlain);

  status_.AddStepLine("Erasing");
  SetTarget(broadcast_);
  ex_.SendFrame(ByteStr{kErase}, 0);
  // The erase time is a fixed 8 s, cut into 40 steps of 200 ms for the progress display and the
  // stop test.
  for (int k = 0; k < 40; ++k) {
    if (!Wait(200)) return false;
    Progress(k, 39);
  }
  status_.VTstatus("ok", 4, components::attr::kPlain);

  status_.AddStepLine("Programming");
  const std::uint32_t blocks = BlockCount();
  std::vector<bool> sent(blocks, false);
  std::int32_t distinct = 0;
  const std::uint32_t pause = SlowMode ? 120 : 50;
  // One expander at a time is asked what it needs, but the blocks go to the broadcast address, so
  // the later ones can ask for just what they still lack.
  for (std::uint16_t a : addresses) {
    ByteStr previous;
    int same = 0;
    for (;;) {
      SetTarget(a);
      const ByteStr need = Query(ByteStr{kNeeded}, 3, 500);
      if (Stopped()) return false;
      if (need.size() < 3) break;  // no answer: not updated
      // The answer is the first wanted block, high byte first, and a count: 0x00 0x10 0x04 asks
      // for blocks 16 to 19. A count of 0 means nothing is missing.
      const std::uint32_t first = (std::uint32_t{need[0]} << 8) | need[1];
      const std::uint32_t n = need[2];
      if (n == 0) {
        table_[a].result = kResultUpdated;
        break;
      }
      // The first request gives 0, so the same blocks are sent four times and the fifth identical
      // request ends this expander's turn. A start beyond the image ends it too, as there would be
      // nothing to send.
      same = need == previous ? same + 1 : 0;
      previous = need;
      if (first >= blocks || same >= kMaxSameRequests) break;
      SetTarget(broadcast_);
      for (std::uint32_t b = first; b < std::min(first + n, blocks); ++b) {
        ex_.SendFrame(BlockMessage(b), 0);
        if (!Wait(pause)) return false;
        // Blocks sent again do not count, so the progress cannot run past the total.
        if (!sent[b]) {
          sent[b] = true;
          ++distinct;
        }
        Progress(distinct, static_cast<std::int32_t>(blocks));
      }
    }
  }
  status_.VTstatus("ok", 4, components::attr::kPlain);

  status_.AddStepLine("Restarting");
  SetTarget(broadcast_);
  ex_.SendFrame(ByteStr{kRestart}, 0);
  // Over the 60 steps this makes 21 s for panel 159, 60 s for the range panels and 15 s for the
  // rest.
  const std::uint32_t step = panelCode == 159 ? 350 : RangePanel(panelCode) ? 1000 : 250;
  for (int k = 0; k < 60; ++k) {
    if (!Wait(step)) return false;
    Progress(k, 59);
  }
  status_.VTstatus("ok", 4, components::attr::kPlain);

  status_.AddStepLine("Verifying");
  const ImageFacts facts = LoadedFacts();
  for (std::uint16_t a : addresses) {
    SetTarget(a);
    const ByteStr answer = Query(ByteStr("I"), 4, 6000);
    if (Stopped()) return false;
    // This overrides an earlier "updated". A matching suffix changes nothing, so an expander given
    // up during programming keeps its result.
    if (answer != facts.suffix) table_[a].result = kResultError;
  }
  status_.VTstatus("ok", 4, components::attr::kPlain);
  return true;
}

bool ExpanderBus::UpdateBusWide(std::uint16_t panelCode) {
  // Types are taken in the order of their first chosen item, and each is finished before the next,
  // since only one image is loaded at a time.
  std::vector<std::uint16_t> codes;
  for (const ExpanderItem& i : items_) {
    if (!i.enabled || !i.checked) continue;
    const auto c = static_cast<std::uint16_t>(table_[i.address].state);
    if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
  }
  for (std::uint16_t c : codes) {
    std::vector<std::uint16_t> addresses;
    for (const ExpanderItem& i : items_)
      if (i.enabled && i.checked && table_[i.address].state == static_cast<std::int16_t>(c))
        addresses.push_back(i.address);
    if (!LoadImageOf(c)) continue;  // results stay "not updated"
    if (!UpdateType(panelCode, addresses)) return false;
  }
  return true;
}

// ------------------------------------------------------------------ the report

ExpanderReport ExpanderBus::Report() {
  ExpanderReport r;
  for (const ExpanderItem& i : items_) {
    if (!i.enabled || !i.checked) continue;
    const ExpanderEntry& e = table_[i.address];
    firmware::DevCode code = static_cast<firmware::DevCode>(e.state);
    const std::string name = images_.catalog().CatalogName(code).name;
    std::string line = "0x" + ByteHex(static_cast<std::uint8_t>(i.address >> 8)) +
                       ByteHex(static_cast<std::uint8_t>(i.address)) + ": " + name + " - ";
    if (e.result == kResultSame || e.result == kResultUpdated) {
      r.successes += line + (e.result == kResultSame ? "the same" : "updated") + "\r\n";
    } else {
      r.errors += line + "error, not updated\r\n";
    }
  }
  if (!r.errors.empty())
    ui_.ShowMessage({r.errors, platform::BoxType::Error, platform::BoxButtons::Ok});
  if (!r.successes.empty())
    ui_.ShowMessage({r.successes, platform::BoxType::Information, platform::BoxButtons::Ok});
  // One failed expander makes the whole result an error, and so does an empty choice.
  r.result = r.errors.empty() && !r.successes.empty() ? kResultUpdated : kResultError;
  return r;
}

}  // namespace isp::isp_proto
