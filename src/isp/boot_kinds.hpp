// Per-kind and per-device values of the boot-loader commands that the
// shared image layout table does not carry: the acknowledge waits, the
// flash unlock messages, the devices that are never erased and those that
// receive every block. Keyed by the raw kind of plain images (the block
// length L) and by device code; images of kinds 1 and 2 have no raw kind.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytestr.hpp"
#include "firmware/catalog.hpp"
#include "firmware/image_layout.hpp"

namespace isp::isp_proto {

using firmware::DevCode;

// What the boot-loader commands need to know about the loaded image.
struct KindRef {
  std::uint8_t imageKind = 0;            // 0 plain, 1 trailing length, 2 multi-part
  std::optional<std::uint32_t> rawKind;  // plain images only
  DevCode device = 0;
  std::uint32_t partIndex = 0;  // the part being written (multi-part images)

  bool Plain() const { return imageKind == 0; }
  bool Raw(std::uint32_t kind) const { return Plain() && rawKind == kind; }
  // The layout row of a plain image ("other plain images" for unknown sizes).
  const firmware::ImageLayout& Layout() const { return firmware::LayoutOf(rawKind.value_or(0)); }
  bool Stm8() const { return Plain() && firmware::IsStm8(Layout()); }
  bool Stm8L() const { return Plain() && Layout().mcu == firmware::Mcu::Stm8L; }
  bool Stm8S() const { return Plain() && Layout().mcu == firmware::Mcu::Stm8S; }
};

inline bool InRange(DevCode c, DevCode lo, DevCode hi) {
  return c >= lo && c <= hi;
}

// The wait for "+" in milliseconds.
inline constexpr std::uint32_t kAckWaitMs = 1200;
std::uint32_t AckWaitMs(const KindRef& k, bool longWait);
// Devices 166..168 writing a later part of a multi-part image with the long
// wait: no "+" is awaited, the identification query answers instead.
bool AckByIdentification(const KindRef& k, bool longWait);

// One set of flash unlock messages, sent in order with SendAcked.
struct UnlockSet {
  std::vector<ByteStr> messages;
  bool setsFlashUnlocked = false;  // the two-key 0xCC form
};
UnlockSet UnlockMessagesFor(const KindRef& k);
// The 0xCC unlock of raw kinds 0xD6C4 and 0x3FF44 (also used by the
// protection check).
std::vector<ByteStr> CcUnlockMessages();

// Devices that are never unlocked, erased or blank checked.
bool NeverErased(DevCode device);
// Devices that get the preparation command 0x1D around erasing and writing.
bool NeedsPreparation(DevCode device);
// Erase passes of one processor: two for the small plain kinds.
int ErasePasses(const KindRef& k);

// Whether a block of all 0xFF is still sent.
bool SendsEveryBlock(const KindRef& k);
// Blank-check byte time-out and whether the elapsed wait is shown.
std::uint32_t BlankByteWaitMs(DevCode device);
bool BlankShowsTime(DevCode device);

// The raw kinds that receive the STM8 finish command "2" after writing.
bool GetsStm8Finish(const KindRef& k);
// The closing command of a kind after the verification, if any.
std::optional<ByteStr> ClosingCommand(const KindRef& k);

// The devices that receive the 0xA4 reset after a failed identification.
bool ResetAfterFailedIdent(DevCode device, std::uint16_t mappedCode);

}  // namespace isp::isp_proto
