/*
 * Plays a control panel that relays framed commands to simulated expanders on a bus. Bytes enter
 * through OnByte, and a complete frame goes to Handle, which tries the boot loader check, the
 * searches and boot loader starts, the broadcasts and last the commands to one address. For those
 * Answer works out the reply and Reply wraps it for the panel's frame family. bus_ and state_ run
 * in parallel by index: one holds the expander as configured and its flash, the other the progress
 * of an update.
 */
#include "devsim/expander_bus.hpp"

#include <algorithm>

#include "devsim/device_table.hpp"
#include "firmware/identify.hpp"

namespace isp::devsim {

namespace {

constexpr std::uint32_t kBlock = kFlashBlock;
constexpr std::uint8_t kAck = '+';
constexpr std::uint16_t kBootLoaderAddress = 127;
// The record and the whole-image value at the end of a kind-1 payload.
constexpr std::size_t kTail = 4 + firmware::kRecordSize;

std::uint16_t Be16(std::uint8_t hi, std::uint8_t lo) {
  return static_cast<std::uint16_t>((hi << 8) | lo);
}

}  // namespace

ExpanderPanel::ExpanderPanel(FrameFamily kind, const DeviceAccessCodes& codes,
                             std::vector<SimExpander> expanders)
    : kind_(kind), codes_(codes), receiver_(kind), bus_(std::move(expanders)), state_(bus_.size()) {
  for (std::size_t i = 0; i < bus_.size(); ++i) {
    state_[i].written.assign(CodeBlocks(i), false);
    // Neighbours start from different nonces (0x31, 0x42, 0x53 and so on), so that expanders
    // sharing an address give different "Y" answers even when version and device code agree.
    state_[i].nonce = static_cast<std::uint8_t>(0x31 + 17 * i);
  }
}

SerialLineSettings ExpanderPanel::LineSettings() const {
  return {38400, platform::SerialParity::None};
}

const SimExpander* ExpanderPanel::At(std::uint16_t address) const {
  for (const SimExpander& e : bus_)
    if (e.address == address) return &e;
  return nullptr;
}

// The sizes must match as a whole, but only the bytes before the tail are compared, since the tail
// is never erased or written here.
bool ExpanderPanel::HoldsCode(std::uint16_t address, const std::vector<std::uint8_t>& image) const {
  const SimExpander* e = At(address);
  if (!e || image.size() < kTail || e->flash.size() != image.size()) return false;
  const std::size_t code = image.size() - kTail;
  return std::equal(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(code),
                    e->flash.begin());
}

// Adds up the logs of all expanders at the address, so one command heard by two of them counts
// twice. Searches, 0xA4 and broadcasts are not logged and do not count.
unsigned ExpanderPanel::CommandsTo(std::uint16_t address, std::uint8_t first) const {
  unsigned n = 0;
  for (std::size_t i = 0; i < bus_.size(); ++i)
    if (bus_[i].address == address)
      for (const auto& c : state_[i].log) n += !c.empty() && c[0] == first;
  return n;
}

// Counts whole blocks only; leftover bytes before the tail are neither erased nor written. The
// size test keeps the unsigned subtraction from wrapping on a flash shorter than the tail.
std::uint32_t ExpanderPanel::CodeBlocks(std::size_t index) const {
  const std::size_t n = bus_[index].flash.size();
  return n >= kTail ? static_cast<std::uint32_t>((n - kTail) / kBlock) : 0;
}

void ExpanderPanel::OnByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) {
  // A line gone quiet in the middle of a frame drops the partial frame.
  if (lastByteUs_ && atUs - *lastByteUs_ > 20000) receiver_.Reset();
  lastByteUs_ = atUs;
  if (receiver_.Feed(b) == FramedReceiver::Event::Frame) Handle(receiver_.Command(), atUs, tx);
}

// Each family marks a bus-wide frame in its own way: a high address, address zero, or the marker
// byte.
bool ExpanderPanel::Broadcast(const FramedCommand& c) const {
  switch (kind_) {
    case FrameFamily::Addressed:
      return c.address >= 1024;
    case FrameFamily::ByteSum:
      return c.address == 0;
    case FrameFamily::STagged:
      return !c.rawBody && c.marker == 0xFF && c.address != kBootLoaderAddress;
    default:
      return false;
  }
}

void ExpanderPanel::Reply(DeviceTx& tx, std::uint64_t atUs, std::uint16_t address,
                          std::uint8_t command, const Bytes& answer) {
  Bytes frame;
  switch (kind_) {
    case FrameFamily::Addressed:
      frame = AddressedAnswer(address, answer);
      break;
    case FrameFamily::ByteSum:
      frame = ByteSumAnswer(static_cast<std::uint8_t>(address == 0xFF ? 0xFE : address), answer);
      break;
    case FrameFamily::STagged: {
      Bytes body;
      // A lone '+' has its own body form in this family, so it must be tested before the data
      // forms.
      if (answer.size() == 1 && answer[0] == kAck) {
        body = STaggedAck();
      } else if (command == 'Y' && !answer.empty() && answer[0] == 'V') {
        // The tool puts the "V" back in front of a data answer to "Y".
        body = STaggedData('Y', std::span(answer).subspan(1));
      } else if (command == 'W' && answer.size() == firmware::kRecordSize + 1) {
        // The tool adds the last byte of a data answer to "W" itself.
        body = STaggedData('W', std::span(answer).first(firmware::kRecordSize));
      } else {
        body = STaggedData(command, answer);
      }
      frame = STaggedAnswer(static_cast<std::uint8_t>(address & 0x7F), body);
      break;
    }
    default:
      return;
  }
  tx.Send(frame, atUs + kTurnaroundUs);
}

void ExpanderPanel::Handle(const FramedCommand& c, std::uint64_t atUs, DeviceTx& tx) {
  const Bytes& p = c.payload;
  if (p.empty()) return;
  const std::uint8_t first = p[0];

  // The boot loader check of an expander already in its boot loader.
  if (c.rawBody) {
    if (p.size() != 2 || p[0] != 'a') return;
    for (std::size_t i = 0; i < bus_.size(); ++i) {
      if (bus_[i].address != c.address || !bus_[i].inBootLoader) continue;
      Bytes a(expanderSignature.begin(), expanderSignature.end());
      for (char ch : std::string("ISP") + bus_[i].bootVersion)
        a.push_back(static_cast<std::uint8_t>(ch));
      // Four signature bytes, "ISP" and a version such as "5.10" make 11 bytes, so two zeros fill
      // the answer up to 13.
      a.resize(13, 0x00);
      Reply(tx, atUs, c.address, 'a', a);
    }
    return;
  }

  // The searches and the start of the boot loaders reach every expander.
  if ((first == 0xFD || first == 0xFE || first == 0xFC) && p.size() == 5) {
    ++probes_[first];
    const std::uint16_t x = Be16(p[1], p[2]);
    const std::uint16_t y = Be16(p[3], p[4]);
    // 0xFC takes an inclusive address range. The other two take a mask and a value: mask 0x0003
    // with value 0x0001 finds addresses 1, 5 and 9, among expanders in the boot loader for 0xFE
    // and outside it for 0xFD.
    for (std::size_t i = 0; i < bus_.size(); ++i) {
      const SimExpander& e = bus_[i];
      bool answers = false;
      if (first == 0xFC)
        answers = !e.inBootLoader && e.address >= x && e.address <= y;
      else
        answers = (first == 0xFE) == e.inBootLoader && (e.address & x) == y;
      if (answers) Reply(tx, atUs, e.address, first, Bytes{kAck});
    }
    return;
  }
  if (first == 0xA4 && p.size() == 1) {
    // Nobody answers a start. With missesStarts at 2 an expander ignores two of them and enters
    // its boot loader on the third.
    for (SimExpander& e : bus_) {
      if (e.missesStarts > 0) {
        --e.missesStarts;
        continue;
      }
      e.inBootLoader = true;
    }
    return;
  }

  // Broadcasts get no reply. An expander obeys the erase and the writes only after an addressed
  // 0xF1 0xAA has prepared it, and the restart ends that.
  if (Broadcast(c)) {
    for (std::size_t i = 0; i < bus_.size(); ++i) {
      State& s = state_[i];
      if (first == 0xF4 && p.size() == 1) {
        bus_[i].inBootLoader = false;
        s.prepared = false;
      } else if (s.prepared && first == 0x8B && p.size() == 1) {
        Erase(i);
      } else if (s.prepared && first == 0x83) {
        if (WriteBlock(i, p)) ++broadcastWrites_;
      }
    }
    return;
  }

  // Addressed: every expander at the address hears it; only one of several
  // answers "Y" at a time, and not always the same one.
  std::vector<std::size_t> here;
  for (std::size_t i = 0; i < bus_.size(); ++i)
    if (bus_[i].address == c.address) here.push_back(i);
  if (first == 'Y' && p.size() == 1 && here.size() > 1) {
    // The turn counter is shared by all addresses. With two expanders here and no other conflict,
    // successive "Y" commands go to the first, the second, then the first again; the one passed
    // over does not log the command.
    const std::size_t pick = here[conflictTurn_++ % here.size()];
    here.assign(1, pick);
  }
  for (std::size_t i : here) {
    state_[i].log.push_back(p);
    if (auto a = Answer(i, p)) Reply(tx, atUs, bus_[i].address, first, *a);
  }
}

// Clears the code blocks and leaves the tail as it was. The written flags must be reset with them,
// or 0xF2 would report erased blocks as present.
void ExpanderPanel::Erase(std::size_t index) {
  std::vector<std::uint8_t>& f = bus_[index].flash;
  std::fill(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(CodeBlocks(index) * kBlock), 0xFF);
  state_[index].written.assign(CodeBlocks(index), false);
}

// The payload is the command byte, a 24-bit address with the high byte first, and exactly one
// block. The address must be block-aligned and inside the code area, which also keeps the copy
// within the flash.
bool ExpanderPanel::WriteBlock(std::size_t index, const Bytes& p) {
  if (p.size() != 4 + kBlock) return false;
  const std::uint32_t address = (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  if (address % kBlock != 0 || address / kBlock >= CodeBlocks(index)) return false;
  std::copy(p.begin() + 4, p.end(), bus_[index].flash.begin() + address);
  // The block still counts as written, so 0xF2 does not ask for it again; the damage is only
  // visible in the flash contents.
  if (bus_[index].corruptsWrites) bus_[index].flash[address] ^= 0x01;
  state_[index].written[address / kBlock] = true;
  return true;
}

// Computed from the code blocks as they are now, not read from the value stored in the tail, and
// returned high byte first.
std::array<std::uint8_t, 4> ExpanderPanel::WholeValue(std::size_t index) const {
  WholeImageValue check(codes_.readback);
  const std::vector<std::uint8_t>& f = bus_[index].flash;
  for (std::uint32_t b = 0; b < CodeBlocks(index); ++b)
    check.Add(b * kBlock, std::span(f).subspan(b * kBlock, kBlock));
  const std::uint32_t v = check.value();
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes ExpanderPanel::IdentV(std::size_t index) {
  const SimExpander& e = bus_[index];
  std::uint8_t& n = state_[index].nonce;
  const auto x = n;
  // The second byte follows from the first, modulo 256: 0x31 gives 49 * 7 + 3 = 346, which is
  // 0x5A. Their complements, 0xCE and 0xA5, close the answer, and the nonce then moves on so the
  // next answer differs.
  const auto y = static_cast<std::uint8_t>(n * 7 + 3);
  n = static_cast<std::uint8_t>(n + 1);
  Bytes a{'V'};
  for (char ch : e.bootVersion.substr(0, 4)) a.push_back(static_cast<std::uint8_t>(ch));
  a.push_back(static_cast<std::uint8_t>(e.deviceCode >> 8));
  a.push_back(static_cast<std::uint8_t>(e.deviceCode));
  a.push_back(x);
  a.push_back(y);
  a.push_back(static_cast<std::uint8_t>(~x));
  a.push_back(static_cast<std::uint8_t>(~y));
  return a;
}

Bytes ExpanderPanel::RecordBlock(std::size_t index) const {
  const std::vector<std::uint8_t>& f = bus_[index].flash;
  Bytes a;
  if (f.size() < firmware::kRecordSize) return a;
  a.assign(f.end() - firmware::kRecordSize, f.end());
  // The sum starts at 13 and wraps at 256: record bytes adding up to 250 give 7. Reply drops this
  // byte again for the 'S'-tagged family.
  std::uint8_t sum = 13;
  for (std::uint8_t b : a) sum = static_cast<std::uint8_t>(sum + b);
  a.push_back(sum);
  return a;
}

std::optional<Bytes> ExpanderPanel::Answer(std::size_t index, const Bytes& p) {
  SimExpander& e = bus_[index];
  State& s = state_[index];
  const std::uint8_t first = p[0];
  const std::string& request = codes_.entry.readyRequest;
  if (p.size() == request.size() && std::equal(request.begin(), request.end(), p.begin())) {
    const int variant = ReadyTextVariant(1, e.deviceCode);
    const std::string& text = codes_.entry.readyTexts[static_cast<std::size_t>(variant)];
    return Bytes(text.begin(), text.end());
  }
  if (first == 'Y' && p.size() == 1) return IdentV(index);
  if (first == 'W' && p.size() == 1) return RecordBlock(index);
  if (first == 'I' && p.size() == 1) {
    const auto v = WholeValue(index);
    return Bytes(v.begin(), v.end());
  }
  if (first == 0xDD && p.size() == 1) {
    Bytes a{'R', 'E', 'G'};
    a.insert(a.end(), 8, 0xFF);
    a.push_back(0xAA);
    return a;
  }
  if (first == 0xF1 && p.size() == 2 && p[1] == 0xAA) {
    s.prepared = true;
    return Bytes{kAck};
  }
  if (first == 0xF2 && p.size() == 1) {
    // The first block still missing since the erase and how many follow it.
    const std::uint32_t blocks = CodeBlocks(index);
    // With 20 blocks of which 0 to 4 and 7 are written, the answer is 00 05 02: two blocks from
    // block 5. The run stops at a written block or at kBlocksPerRequest, and three zeros mean that
    // nothing is missing.
    std::uint32_t from = 0;
    while (from < blocks && s.written[from]) ++from;
    std::uint32_t n = 0;
    while (from + n < blocks && !s.written[from + n] && n < kBlocksPerRequest) ++n;
    if (n == 0) from = 0;
    return Bytes{static_cast<std::uint8_t>(from >> 8), static_cast<std::uint8_t>(from),
                 static_cast<std::uint8_t>(n)};
  }
  // Unlike the broadcast forms, the addressed erase and block write do not need the expander to be
  // prepared.
  if (first == 0x8B && p.size() == 1) {
    Erase(index);
    return Bytes{kAck};
  }
  if (first == 0x83) return Bytes{WriteBlock(index, p) ? kAck : static_cast<std::uint8_t>('-')};
  if (first == 0xF4 && p.size() == 1) {
    e.inBootLoader = false;
    s.prepared = false;
    return Bytes{kAck};
  }
  // The rest of the boot loader's command set (flash timer, unlock words,
  // blank check of an erased part, closing commands) is acknowledged.
  return Bytes{kAck};
}

}  // namespace isp::devsim
