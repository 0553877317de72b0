// The option registers and read-out protection of the device, by kind.
#include <algorithm>

#include "common/ask.hpp"
#include "isp/boot_loader.hpp"
#include "link/checksums.hpp"

namespace isp::isp_proto {

namespace {

constexpr const char* kOptionLine = "Option registers";
// Reads of one section after its own writes: a device that keeps answering
// "unprotected" or with other option bytes after being written ends the
// check as failed instead of being written forever.
constexpr int kMaxRereads = 3;

// The brace list is deduced as 32-bit values, so 16-bit device codes and wider raw kinds can share
// this one helper.
bool OneOf(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Sends `message` and collects `length` bytes, up to three tries; false when
// every try came back short (or on a stop).
bool ReadTries(link::Exchange& ex, const ByteStr& message, std::size_t length, ByteStr& out) {
  // The command is sent again before each try. A stop is looked at before the length, so even a
  // complete answer counts as failed once the stop flag is up, and `out` may be used only after
  // true.
  for (int t = 0; t < 3; ++t) {
    ex.SendCommand(message, 0);
    ex.ReadAnswer(length, kAckWaitMs, out);
    if (ex.StopFlag()) return false;
    if (out.size() == length) return true;
  }
  return false;
}

}  // namespace

// The flag belongs to the caller: each step passes its own, so a step prints the line at most
// once, and only after it has found that the device is of its kind.
void BootLoader::OptionLine(bool& shown) {
  if (shown) return;
  status_.AddStepLine(kOptionLine);
  shown = true;
}

// Returns nullopt for other kinds, which ProtectionCheck takes as "not mine". `error` is set when
// the option bytes differ but are left as they are; the result is still kProtectionInOrder, so the
// flag alone keeps the closing "ok" away.
std::optional<int> BootLoader::ProtectStm8(bool writeAllowed, bool& error) {
  const KindRef k = Kind();
  if (!k.Stm8()) return std::nullopt;
  bool line = false;
  OptionLine(line);
  const bool l = k.Stm8L();
  if (writeAllowed) {
    // The published key sequences that open the option and data memory.
    const ByteStr keys[2] = {
        l ? ByteStr{0x31, 0x50, 0x53, 0xAE, 0x50, 0x53, 0x56}
          : ByteStr{0x31, 0x50, 0x64, 0xAE, 0x50, 0x64, 0x56},
        l ? ByteStr{0x31, 0x50, 0x52, 0x56, 0x50, 0x52, 0xAE}
          : ByteStr{0x31, 0x50, 0x62, 0x56, 0x50, 0x62, 0xAE},
    };
    // The keys go out before the first read, because both the protection byte and the option bytes
    // may be written later in the loop. A check without write permission leaves the memory locked.
    for (const ByteStr& m : keys) {
      SendAcked(m, false, 0);
      if (Stopped()) return kProtectionFailed;
    }
  }
  if (k.device == 161) {
    status_.VTstatus("?", 4, 0);
    return kProtectionNothing;
  }
  // One protection byte, seven option bytes and the two-byte check pair make 10; with a complement
  // behind each option byte it is 1 + 14 + 2 = 17.
  const std::size_t answerLength = l ? 10 : 17;
  std::array<std::uint8_t, 7> block{};
  // The wanted option bytes are the first seven of the image's last eleven: with ImageLength 32768
  // they start at 32757. The max keeps the base at 0 for an image shorter than eleven bytes
  // instead of letting it go negative.
  const auto base = static_cast<std::size_t>(std::max(images_.ImageLength, 11) - 11);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = ImageByte(base + i);
  // Two raw kinds have only their first five option bytes compared; a later write still sends all
  // seven.
  const std::size_t pairs = OneOf(k.rawKind.value_or(0), {0x194B, 0x214B}) ? 5 : 7;

  bool protectedHere = false;
  for (int read = 0; read <= kMaxRereads; ++read) {
    ByteStr a;
    bool good = false;
    // A short answer and a wrong check pair each use up one of the three tries.
    for (int t = 0; t < 3 && !good; ++t) {
      ex_.SendCommand(ByteStr("5"), 0);
      ex_.ReadAnswer(answerLength, kAckWaitMs, a);
      if (Stopped()) return kProtectionFailed;
      if (a.size() != answerLength) continue;
      // This answer's check pair has its own start value, not kPairStart, and covers everything
      // but the last two bytes.
      link::Pair p{0x9B, 0x45};
      for (std::size_t i = 0; i + 2 < a.size(); ++i) p = link::PairStep(p, a[i]);
      good = a[a.size() - 2] == p.c1 && a[a.size() - 1] == p.c2;
    }
    if (!good) return kProtectionFailed;
    // Counted from 1 as the boot loader's documentation does: byte 1 is the
    // read-out protection, then the option bytes (STM8S: each followed by
    // its complement), then the check pair.
    const bool unprotected = l ? a[0] == 0xAA : a[0] != 0xAA;
    // The two families read the same value in opposite ways: 0xAA means unprotected on the STM8L
    // and protected on the others, hence the opposite values written below. The loop then reads
    // again, so the new state is confirmed by the device and not assumed.
    if (unprotected) {
      if (!writeAllowed) return kProtectionFailed;
      SendAcked(ByteStr{'4', static_cast<std::uint8_t>(l ? 0x00 : 0xAA)}, false, 0);
      if (Stopped()) return kProtectionFailed;
      status_.VTstatus("protected", 4, 0);
      status_.VTadd("");
      protectedHere = true;
      continue;
    }
    bool same = true;
    if (l) {
      for (std::size_t i = 0; i < 7; ++i) same = same && a[1 + i] == block[i];
    } else {
      // Pair i sits at a[1 + 2i] and a[2 + 2i]: seven pairs end at a[14], just before the check
      // pair, five end at a[10]. A byte that matches the image but not its own complement counts
      // as different.
      for (std::size_t i = 0; i < pairs; ++i)
        same = same && a[1 + 2 * i] == static_cast<std::uint8_t>(~a[2 + 2 * i]) &&
               a[1 + 2 * i] == block[i];
    }
    if (same) return kProtectionInOrder;
    // Option bytes are written only if this call has set the protection itself. On a device that
    // was protected beforehand, a difference is just reported and the update goes on.
    if (!protectedHere) {
      status_.VTstatus("ERROR", 4, components::attr::kError);
      error = true;
      return kProtectionInOrder;
    }
    ByteStr write{'3'};
    for (std::uint8_t b : block) {
      write.push_back(b);
      if (!l) write.push_back(static_cast<std::uint8_t>(~b));
    }
    SendAcked(write, false, 0);
    if (Stopped()) return kProtectionFailed;
    status_.VTstatus("written", 4, 0);
    status_.VTadd("");
    // `a` still holds the answer from before the write. If the image's first option byte is lower
    // than the one the device had, say 0x10 against 0x20, the notice is shown and the whole update
    // has to start again.
    if (block[0] < a[1]) {
      AskCounted(ui_, kUnprotectNotice, 0, UnprotectCounter);
      return kProtectionRestartUpdate;
    }
  }
  return kProtectionFailed;
}

std::optional<int> BootLoader::ProtectConfig(bool writeAllowed) {
  const KindRef k = Kind();
  if (!k.Raw(0xD6C4) && !k.Raw(0x3FF44)) return std::nullopt;
  bool line = false;
  OptionLine(line);
  // Modules below 200 use other command bytes and answer with two bytes instead of three.
  const bool old = ModuleBelow("200");
  const std::array<std::uint8_t, 3> expected{
      0x01, 0xF8, static_cast<std::uint8_t>(k.Raw(0xD6C4) ? 0xF8 : 0xFC)};
  ByteStr a;
  if (!ReadTries(ex_, ByteStr{static_cast<std::uint8_t>(old ? 0xB1 : 0xA0)}, old ? 2 : 3, a))
    return kProtectionFailed;
  // The old answer lacks the middle byte, so the expected 0xF8 is put in its place; the comparison
  // then never asks for command 0xA2, which has no old counterpart here.
  const std::array<std::uint8_t, 3> got = old ? std::array<std::uint8_t, 3>{a[0], 0xF8, a[1]}
                                              : std::array<std::uint8_t, 3>{a[0], a[1], a[2]};
  if (got == expected) return kProtectionInOrder;
  if (!writeAllowed) return kProtectionFailed;
  // Set only after every unlock message went through, so a stop halfway leaves it false and a
  // later call sends the whole sequence again.
  if (!FlashUnlocked) {
    for (const ByteStr& m : CcUnlockMessages()) {
      SendAcked(m, false, 0);
      if (Stopped()) return kProtectionFailed;
    }
    FlashUnlocked = true;
  }
  // Each differing byte has its own command, and a stop after one suppresses the rest. The result
  // is not read back.
  if (got[0] != expected[0])
    SendAcked(ByteStr{static_cast<std::uint8_t>(old ? 0xB2 : 0xA1)}, false, 0);
  if (!Stopped() && got[1] != expected[1]) SendAcked(ByteStr{0xA2}, false, 0);
  if (!Stopped() && got[2] != expected[2])
    SendAcked(ByteStr{static_cast<std::uint8_t>(old ? 0xB3 : 0xA3)}, false, 0);
  if (Stopped()) return kProtectionFailed;
  status_.VTstatus("protected", 4, 0);
  status_.VTadd("");
  return kProtectionInOrder;
}

std::optional<int> BootLoader::ProtectOptionWord(bool writeAllowed) {
  const KindRef k = Kind();
  if (!k.Raw(0x107A88) && !k.Raw(0x3FFC8) && !k.Raw(0x143E44)) return std::nullopt;
  // These devices share the raw kinds but are left out before the status line is started.
  if (InRange(k.device, 256, 259) || k.device == 303 || k.device == 304) return std::nullopt;
  bool line = false;
  OptionLine(line);
  ByteStr a;
  if (!ReadTries(ex_, ByteStr{0xB0}, 6, a)) return kProtectionFailed;
  if (a == ByteStr{0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC}) return kProtectionInOrder;
  if (!writeAllowed) return kProtectionFailed;
  // The option word with read-out protection, behind the STM32 key pair
  // twice; the device restarts by itself and answers nothing.
  ByteStr write{0xB1};
  for (int i = 0; i < 2; ++i) write.Append(ByteStr{0x45, 0x67, 0x01, 0x23, 0xCD, 0xEF, 0x89, 0xAB});
  write.Append(ByteStr{0xBB, 0x00, 0x00, 0x00, 0x03, 0xD9});
  ex_.SendCommand(write, 0);
  status_.VTstatus("protected", 4, 0);
  status_.VTadd("Restarting");
  // The returned value is not kProtectionInOrder, so ProtectionCheck ends here and sends nothing
  // more to the restarting device.
  RestartMode = true;
  return kProtectionDeviceRestarts;
}

std::optional<int> BootLoader::ProtectQuery(bool writeAllowed) {
  const KindRef k = Kind();
  if (!k.Plain() || !OneOf(k.rawKind.value_or(0), {0x100C44, 0x103E44, 0x104EC4, 0x20BE44}))
    return std::nullopt;
  const DevCode d = k.device;
  if (OneOf(d, {159, 189, 190, 217, 225, 226}) || InRange(d, 294, 299)) return std::nullopt;
  bool line = false;
  OptionLine(line);
  for (int round = 0; round <= kMaxRereads; ++round) {
    bool isProtected = false;
    // One kAck is enough to count as protected, while "unprotected" must be answered three times,
    // 125 ms apart, before anything is written.
    for (int pass = 0; pass < 3 && !isProtected; ++pass) {
      ByteStr a;
      if (!ReadTries(ex_, ByteStr{0xA4}, 1, a)) return kProtectionFailed;
      isProtected = a[0] == kAck;
      if (!isProtected) {
        ex_.WaitMs(125, false);
        if (Stopped()) return kProtectionFailed;
      }
    }
    if (isProtected) return kProtectionInOrder;
    if (!writeAllowed) return kProtectionFailed;
    // The STM32 option-byte keys OPTKEY1 and OPTKEY2, low byte first.
    SendAcked(ByteStr{0xA5, 0x3B, 0x2A, 0x19, 0x08, 0x7F, 0x6E, 0x5D, 0x4C}, false, 0);
    if (Stopped()) return kProtectionFailed;
    status_.VTstatus("protected", 4, 0);
    status_.VTadd("");
  }
  // Reached after four rounds, each with three negative queries and a write; the last write is not
  // queried again.
  return kProtectionFailed;
}

// Runs the four kind-specific steps in turn. The "ok" is shown once at the end, and only if some
// step applied and none reported an error.
int BootLoader::ProtectionCheck(bool writeAllowed) {
  if (OneOf(images_.DeviceCode, {28, 38, 176})) return kProtectionNothing;
  bool error = false;
  bool applied = false;
  // Turns a step's result into "go on" (nullopt) or "end with this". An in-order step is only
  // noted, so the following steps still get their turn; a stop overrides whatever an applicable
  // step returned.
  auto run = [&](std::optional<int> r) -> std::optional<int> {
    if (!r) return std::nullopt;
    if (Stopped()) return kProtectionFailed;
    if (*r != kProtectionInOrder) return r;
    applied = true;
    return std::nullopt;
  };
  if (auto r = run(ProtectStm8(writeAllowed, error))) return *r;
  if (auto r = run(ProtectConfig(writeAllowed))) return *r;
  if (auto r = run(ProtectOptionWord(writeAllowed))) return *r;
  if (auto r = run(ProtectQuery(writeAllowed))) return *r;
  if (!applied) return kProtectionNothing;
  if (!error) status_.VTstatus("ok", 4, 0);
  return kProtectionInOrder;
}

}  // namespace isp::isp_proto
