/*
 * Plays a multi-processor panel on a simulated serial line, so that a flashing tool can be run
 * against it. Bytes collect in the receiver; a whole frame is split into route markers and
 * command, and Handle runs the command on that route's module and sends its answer through Reply
 * with a future time stamp. SwitchOn and the reset command only note a due time; the state changes
 * when OnWake is called at the time NextWakeUs gave. Nothing is answered before the switch-on has
 * taken effect, and modules on the other routes also need the reset command first.
 */
#include "devsim/crc32_panel.hpp"

#include <algorithm>

#include "devsim/answer_frames.hpp"
#include "devsim/device_table.hpp"
#include "firmware/identify.hpp"

namespace isp::devsim {

namespace {

// Serves both as the data byte of a refused erase or write and as the mark that ends a failed
// blank check.
constexpr std::uint8_t kRefuse = '-';
constexpr std::uint8_t kRestart = 0xF4;
constexpr std::uint8_t kBlankCheck = 0x95;
// The blank check reports its progress in this many steps.
constexpr std::size_t kBlankDots = 16;
// The identification block's 8-bit sum starts at this value.
constexpr std::uint8_t kIdBlockSumStart = 13;
constexpr std::size_t kAddressBytes = 3;

// Reads the address behind the command byte, high byte first: 00 40 80 gives 0x4080. The caller
// must have checked that p holds at least four bytes.
std::uint32_t High3(const ByteStr& p) {
  return (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

Crc32Panel::Crc32Panel(const Crc32PanelProfile& profile, const DeviceAccessCodes& codes)
    : codes_(codes), profile_(profile) {
  // Profile entries past the third are ignored. The index in modules_ is the route number, so the
  // order of the profile decides which module a route reaches.
  const std::size_t n = std::min<std::size_t>(profile.modules.size(), 3);
  for (std::size_t i = 0; i < n; ++i) {
    Module m;
    m.profile = profile.modules[i];
    // A new module starts with blank flash, in which no bit has been programmed yet.
    m.flash.assign(m.profile.flashBytes, 0xFF);
    modules_.push_back(std::move(m));
  }
}

SerialLineSettings Crc32Panel::LineSettings() const {
  return {115200, platform::SerialParity::None};
}

void Crc32Panel::SwitchOn(std::uint64_t atUs) {
  switchOnUs_ = atUs;
}

// The earlier of the two pending times, or nullopt when neither is set.
std::optional<std::uint64_t> Crc32Panel::NextWakeUs() const {
  std::optional<std::uint64_t> t = switchOnUs_;
  if (modulesStartUs_ && (!t || *modulesStartUs_ < *t)) t = modulesStartUs_;
  return t;
}

void Crc32Panel::OnWake(std::uint64_t atUs, DeviceTx& /*tx*/) {
  // Switching on wins over a pending module start and cancels it, because the modules begin in
  // their firmware again. Flash contents, recorded commands and counters survive.
  if (switchOnUs_ && *switchOnUs_ <= atUs) {
    switchOnUs_.reset();
    modulesStartUs_.reset();
    bootLoader_ = true;
    for (Module& m : modules_) {
      m.bootLoader = false;
      m.busyUntilUs = 0;
    }
    if (!modules_.empty()) modules_[0].bootLoader = true;
    receiver_.Reset();
    return;
  }
  if (modulesStartUs_ && *modulesStartUs_ <= atUs) {
    modulesStartUs_.reset();
    // A panel that has gone back to its firmware leaves its modules there too.
    if (!bootLoader_) return;
    for (std::size_t i = 1; i < modules_.size(); ++i) {
      modules_[i].bootLoader = true;
      modules_[i].busyUntilUs = 0;
    }
  }
}

std::span<const std::uint8_t> Crc32Panel::Flash(std::size_t route) const {
  if (route >= modules_.size()) return {};
  return modules_[route].flash;
}

void Crc32Panel::LoadFlash(std::size_t route, std::span<const std::uint8_t> bytes) {
  if (route >= modules_.size()) return;
  std::vector<std::uint8_t>& f = modules_[route].flash;
  // A shorter image leaves the rest of the flash as it was.
  std::copy_n(bytes.begin(), std::min(bytes.size(), f.size()), f.begin());
}

const std::vector<ByteStr>& Crc32Panel::Commands(std::size_t route) const {
  // Static, so that the reference returned for a route without a module stays valid.
  static const std::vector<ByteStr> kNone;
  return route < modules_.size() ? modules_[route].commands : kNone;
}

void Crc32Panel::OnByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) {
  // The check comes before the byte is fed, so a byte after a long pause begins a new frame
  // instead of being added to the stale one. A gap of exactly 20000 us still continues the frame.
  if (lastByteUs_ && atUs - *lastByteUs_ > kIdleResetUs) receiver_.Reset();
  lastByteUs_ = atUs;
  if (receiver_.Feed(b) != FramedReceiver::Event::Frame) return;
  if (!bootLoader_) return;  // the panel's firmware does not listen to the tool
  const Crc32Route r = SplitCrc32Route(receiver_.Command().payload);
  // Every command of the tool begins with the 0xFF marker.
  if (r.markers.empty() || r.command.empty()) return;
  // With two modules in the profile, a command for route 2 ends here: it is counted and gets no
  // answer.
  if (r.route >= modules_.size()) {
    ++unrouted_;
    return;
  }
  ByteStr p;
  if (!p.Append(r.command)) return;
  Handle(r.route, r.markers, p, atUs, tx);
}

void Crc32Panel::Reply(DeviceTx& tx, std::uint64_t atUs, const Bytes& markers, std::uint8_t status,
                       std::span<const std::uint8_t> data) {
  Bytes body = markers;
  body.push_back(status);
  body.insert(body.end(), data.begin(), data.end());
  tx.Send(Crc32Answer(body), atUs);
}

// The sum is taken modulo 256 over everything before it, the letter included. Version "2.10" with
// code 166 gives 59 32 2E 31 30 00 A6, which adds up to 0x1C0, so the last byte is 0xC0.
ByteStr Crc32Panel::IdentAnswer(const Module& m) const {
  ByteStr a("Y");
  a.Append(std::string_view(m.profile.version).substr(0, 4));
  a.push_back(static_cast<std::uint8_t>(m.profile.code >> 8));
  a.push_back(static_cast<std::uint8_t>(m.profile.code));
  std::uint8_t sum = 0;
  for (std::uint8_t b : a) sum = static_cast<std::uint8_t>(sum + b);
  a.push_back(sum);
  return a;
}

std::optional<ByteStr> Crc32Panel::EraseSectors(Module& m, std::span<const std::uint8_t> list) {
  const std::size_t sector = std::max<std::uint32_t>(m.profile.sectorBytes, 1);
  // Without a list the whole flash goes; a sector the flash has not got
  // refuses the whole erase.
  if (list.empty()) {
    std::fill(m.flash.begin(), m.flash.end(), 0xFF);
    return ByteStr{};
  }
  // The whole list is checked before anything is erased, so a refusal leaves the flash untouched.
  // With 32768 bytes in sectors of 16384, the list 1, 2 is refused because sector 2 would start at
  // 32768.
  for (std::uint8_t n : list)
    if (std::size_t{n} * sector >= m.flash.size()) return std::nullopt;
  for (std::uint8_t n : list) {
    const std::size_t from = std::size_t{n} * sector;
    const std::size_t to = std::min(m.flash.size(), from + sector);
    std::fill(m.flash.begin() + static_cast<std::ptrdiff_t>(from),
              m.flash.begin() + static_cast<std::ptrdiff_t>(to), 0xFF);
  }
  return ByteStr{};
}

ByteStr Crc32Panel::BlankCheck(const Module& m) const {
  // One "." per share of the flash, "-" at the first share that is not
  // blank, "+" at the end.
  ByteStr out;
  // Rounded up, so there are never more than 16 shares. For 32768 bytes a share is 2048; if the
  // first programmed byte is at 5000, the answer is two points and then "-".
  const std::size_t share =
      std::max<std::size_t>((m.flash.size() + kBlankDots - 1) / kBlankDots, 1);
  for (std::size_t i = 0; i < m.flash.size(); i += share) {
    const auto from = m.flash.begin() + static_cast<std::ptrdiff_t>(i);
    const auto to =
        m.flash.begin() + static_cast<std::ptrdiff_t>(std::min(m.flash.size(), i + share));
    if (std::any_of(from, to, [](std::uint8_t b) { return b != 0xFF; })) {
      out.push_back(kRefuse);
      return out;
    }
    out.push_back('.');
  }
  out.push_back('+');
  return out;
}

std::uint32_t Crc32Panel::ImageValue(const Module& m) const {
  WholeImageValue check(codes_.readback);
  for (std::size_t at = 0; at + kFlashBlock <= m.flash.size(); at += kFlashBlock)
    check.Add(static_cast<std::uint32_t>(at), std::span(m.flash).subspan(at, kFlashBlock));
  return check.value();
}

void Crc32Panel::Handle(std::size_t route, const Bytes& markers, const ByteStr& p,
                        std::uint64_t atUs, DeviceTx& tx) {
  Module& m = modules_[route];
  const std::uint64_t t = atUs + profile_.answerUs;
  const std::uint8_t first = p[0];

  // The panel's reset command restarts the modules behind its relay into
  // their boot loaders.
  if (route == 0 && p == codes_.entry.Command("reset166")) {
    // The reset is neither answered nor recorded among the commands. A second one before the
    // modules have started puts their start off again.
    ++resets_;
    modulesStartUs_ = atUs + kModuleStartUs;
    return;
  }
  if (!m.bootLoader) return;
  // An erasing module answers nothing until it is done.
  if (atUs < m.busyUntilUs) return;
  // Recorded before the command is checked, so refused and unknown commands appear in the list
  // too, but those sent to a busy module do not.
  m.commands.push_back(p);

  // Comparing as text works because the version has a single digit before the point. "2.10"
  // selects 'k' and '#', "5.00" selects 0x8B and 0x83.
  const bool newCommands = m.profile.version >= "5.00";
  const std::uint8_t erase = newCommands ? 0x8B : 'k';
  const std::uint8_t write = newCommands ? 0x83 : '#';

  if (first == 'Y' && p.size() == 1) {
    const ByteStr a = IdentAnswer(m);
    Reply(tx, t, markers, first, a.span());
  } else if (first == 'W' && p.size() == 1) {
    const std::size_t at = m.profile.recordOffset;
    // A record that would reach past the end of the flash gets no answer at all.
    if (at + firmware::kRecordSize > m.flash.size()) return;
    ByteStr a;
    // For a blank 64-byte record the sum is 13 + 64 * 0xFF modulo 256, which is 0xCD.
    std::uint8_t sum = kIdBlockSumStart;
    for (std::size_t i = 0; i < firmware::kRecordSize; ++i) {
      a.push_back(m.flash[at + i]);
      sum = static_cast<std::uint8_t>(sum + m.flash[at + i]);
    }
    a.push_back(sum);
    Reply(tx, t, markers, first, a.span());
  } else if (first == erase) {
    // The bytes after the command letter are the sector list. The flash changes at once; only the
    // acknowledge or the busy time reflects how long the erase takes.
    const std::optional<ByteStr> done = EraseSectors(m, p.span().subspan(1));
    if (!done) {
      const std::uint8_t refuse = kRefuse;
      Reply(tx, t, markers, first, std::span(&refuse, 1));
      return;
    }
    // The panel acknowledges its own erase; a module behind the relay is
    // only heard of again once it is done.
    if (route == 0)
      Reply(tx, atUs + m.profile.eraseUs, markers, first);
    else
      m.busyUntilUs = atUs + m.profile.eraseUs;
  } else if (first == kBlankCheck && p.size() == 1) {
    const ByteStr a = BlankCheck(m);
    Reply(tx, t, markers, first, a.span());
  } else if (first == write && p.size() == 1 + kAddressBytes + kFlashBlock) {
    const std::uint32_t a = High3(p);
    // The address must lie on a block boundary and the whole block must fit. The sum is formed in
    // std::size_t and checked before any byte is changed.
    if (a % kFlashBlock != 0 || std::size_t{a} + kFlashBlock > m.flash.size()) {
      const std::uint8_t refuse = kRefuse;
      Reply(tx, atUs + profile_.writeUs, markers, first, std::span(&refuse, 1));
      return;
    }
    // Programming only clears bits, as on flash memory.
    for (std::size_t i = 0; i < kFlashBlock; ++i) m.flash[a + i] &= p[1 + kAddressBytes + i];
    Reply(tx, atUs + profile_.writeUs, markers, first);
  } else if (first == 'I' && p.size() == 1) {
    const std::uint32_t v = ImageValue(m);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    Reply(tx, t, markers, first, b);
  } else if ((first == 0x8A && p.size() == 3) || (first == 0x5A && p.size() == 2)) {
    // Acknowledged when the length fits, with no effect on the module's state.
    Reply(tx, t, markers, first);
  } else if (first == kRestart && p.size() == 1) {
    Reply(tx, t, markers, first);
    // On a relay route only this module leaves its boot loader, and the panel's reset command can
    // bring it back. After a restart on route 0 the panel needs a new SwitchOn.
    m.bootLoader = false;
    if (route == 0) {
      // The panel runs its firmware, and so do its modules.
      bootLoader_ = false;
      modulesStartUs_.reset();
      for (Module& other : modules_) other.bootLoader = false;
    }
  }
  // Anything else is not a command of these boot loaders: no answer.
}

}  // namespace isp::devsim
