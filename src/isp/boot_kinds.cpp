/*
 * Answers the boot-loader session's questions about a loaded image from fixed tables. The
 * functions keep no state: each result follows from the arguments alone, mostly a KindRef or a
 * device code. Tests on the raw kind go through RawOneOf, which fails for images of kinds 1 and 2,
 * so those images are matched by device code or image kind. Where several rules could match, the
 * order of the tests decides.
 */
#include "isp/boot_kinds.hpp"

#include <algorithm>
#include <initializer_list>

namespace isp::isp_proto {

namespace {

bool OneOf(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool RawOneOf(const KindRef& k, std::initializer_list<std::uint32_t> set) {
  return k.Plain() && k.rawKind && OneOf(*k.rawKind, set);
}

// The published flash keys: STM32 KEY1/KEY2, STM32L program-memory keys.
const ByteStr kUnlock28Stm32{0x28, 0x45, 0x67, 0x01, 0x23};
const ByteStr kUnlock54Stm32{0x54, 0xCD, 0xEF, 0x89, 0xAB};

}  // namespace

// Later assignments override earlier ones, so their order is the priority. Device 167 with a
// multi-part image and the long wait first gets 12000, then 60000 for part 0 or 6000 for a later
// part.
std::uint32_t AckWaitMs(const KindRef& k, bool longWait) {
  const bool slowTimer = RawOneOf(k, {0xE004, 0x7004});
  std::uint32_t wait = slowTimer ? 3000 : kAckWaitMs;
  if (longWait) {
    if (k.Plain() && firmware::HasOwnLayout(k.rawKind.value_or(0))) wait = k.Layout().eraseWaitMs;
    if (k.imageKind == 1 || k.imageKind == 2) wait = 12000;
    // The CRC-32 family writes its multi-part images with the waits of
    // their parts; its other images keep the waits above.
    if (InRange(k.device, 166, 168) && k.imageKind == 2) wait = k.partIndex > 0 ? 6000 : 60000;
    // Last on purpose in the order: for these devices the long wait is 4000 whatever the image
    // kind gave.
    if (InRange(k.device, 210, 214) || InRange(k.device, 249, 253)) wait = 4000;
  }
  return wait;
}

bool AckByIdentification(const KindRef& k, bool longWait) {
  return longWait && InRange(k.device, 166, 168) && k.imageKind == 2 && k.partIndex > 0;
}

std::vector<ByteStr> CcUnlockMessages() {
  return {ByteStr{0xCC, 0x23, 0x01, 0x67, 0x45}, ByteStr{0xCC, 0xAB, 0x89, 0xEF, 0xCD}};
}

UnlockSet UnlockMessagesFor(const KindRef& k) {
  if (k.device == 262)
    return {{ByteStr{0x28, 0x8C, 0x9D, 0xAE, 0xBF}, ByteStr{0x54, 0x13, 0x14, 0x15, 0x16}}, false};
  const bool stm32Row = InRange(k.device, 201, 207) ||
                        RawOneOf(k, {0x73C4, 0xE744, 0x1D684, 0x1E004, 0x3DE44, 0x81F44, 0x100CC4});
  if (stm32Row) {
    // These devices share a raw kind with the STM32 rows but get no unlock messages; the test must
    // come before the key set is returned.
    if (OneOf(k.device, {26, 39, 41, 100, 105, 137, 160, 162, 163, 165, 232, 305})) return {};
    return {{kUnlock28Stm32, kUnlock54Stm32}, false};
  }
  if (RawOneOf(k, {0xF7C4}))
    return {{ByteStr{0x28, 0xBF, 0xAE, 0x9D, 0x8C}, ByteStr{0x54, 0x16, 0x15, 0x14, 0x13}}, false};
  // The true flag lets UnlockFlash send these keys once and skip them while FlashUnlocked stays
  // set.
  if (RawOneOf(k, {0xD6C4, 0x3FF44})) return {CcUnlockMessages(), true};
  if (RawOneOf(k, {0x80004})) return {{ByteStr{0x28, 0x60}, ByteStr{0x54, 0xD0}}, false};
  return {};
}

bool NeverErased(DevCode device) {
  return OneOf(device, {28, 29, 30, 37, 38, 42, 176});
}

bool NeedsPreparation(DevCode device) {
  return device == 49 || device == 92;
}

int ErasePasses(const KindRef& k) {
  if (!k.Plain()) return 1;
  // An unset raw kind counts as 0 here. Sizes without their own layout row get two passes, as do
  // 0x8004 and 0x10004.
  const std::uint32_t raw = k.rawKind.value_or(0);
  return (raw == 0x8004 || raw == 0x10004 || !firmware::HasOwnLayout(raw)) ? 2 : 1;
}

bool SendsEveryBlock(const KindRef& k) {
  // Leaving out an all-0xFF block relies on erased memory already reading 0xFF. Images of kinds 1
  // and 2 never take that shortcut.
  if (!k.Plain() || k.Stm8() || k.Raw(0x1354B4)) return true;
  const DevCode d = k.device;
  return OneOf(d, {29,  30,  34,  37,  39,  41,  42,  99,  100, 102, 105, 116, 131,
                   135, 136, 144, 150, 154, 165, 191, 227, 231, 239, 240, 262}) ||
         InRange(d, 119, 125) || InRange(d, 140, 142);
}

std::uint32_t BlankByteWaitMs(DevCode device) {
  return BlankShowsTime(device) ? 12000 : 2200;
}

bool BlankShowsTime(DevCode d) {
  return InRange(d, 166, 168) || d == 208 || d == 228 || InRange(d, 233, 238) || d == 300;
}

bool GetsStm8Finish(const KindRef& k) {
  return RawOneOf(k, {0x194B, 0x214B, 0x886B, 0x2188B, 0x844B, 0x1084B, 0x2104B}) &&
         !OneOf(k.device, {28, 38, 176});
}

std::optional<ByteStr> ClosingCommand(const KindRef& k) {
  if (k.Raw(0x19CCB)) return ByteStr{0xCC, 0x56, 0xAE};
  if (RawOneOf(k, {0x103E44, 0x20BE44}))
    return ByteStr{0xCC, 0x23, 0x01, 0x67, 0x45, 0xAB, 0x89, 0xEF, 0xCD};
  return std::nullopt;
}

bool ResetAfterFailedIdent(DevCode device, std::uint16_t mappedCode) {
  // Device 199 depends on its mapped code: when that is still 199 no reset is sent.
  if (device == 199) return mappedCode != 199;  // outside RS-485 mode
  return InRange(device, 193, 198) || InRange(device, 200, 207);
}

}  // namespace isp::isp_proto
