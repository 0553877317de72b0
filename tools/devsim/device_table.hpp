// What each simulated device does, by device code: how its running firmware
// is brought into the boot loader (entry method, access-code family, line
// speeds and parity), how its link frames commands and answers, which
// readiness text its boot loader sends, and, by raw image kind, how its
// boot loader lays out and checks its flash. This is the simulator's own
// reading of the devices, kept apart from the tool's tables on purpose: a
// wrong row on either side then shows as a disagreement
// (tests/devices/device_table_test.cpp compares the two row by row) instead
// of being reproduced. Only the access codes' values come from the product
// data, by the family names given here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace isp::devsim {

// How a device's running firmware hands over to its boot loader.
enum class EntryKind : std::uint8_t {
  None,               // no entry dialogue: the boot loader answers at once
  OpenOnly,           // the port is opened, nothing is sent
  Phrase,             // pass phrase and suffix
  TwoPhrases,         // either of two phrase variants
  RandomPhrase,       // one of two phrases (the update's random value picks)
  SpeedSearch,        // the phrase at one of falling speeds
  Challenge,          // a request, the device's challenge, its transformation
  FixedNoWake,        // a fixed command, no wake-up
  ModemReset,         // "a", "ate0\r" twice, then the phrase
  ThreeTries,         // the phrase, three tries
  ViaSendCommand,     // the phrase inside an escaped frame
  ByteByByte,         // the phrase, one byte every 10 ms
  PassOrKey,          // the phrase (key agreement when run unattended)
  Service,            // the user starts the boot loader with a service function
  MultiAttempt,       // phrase and suffix at each attempt's speed and parity
  Module,             // communicator module, suffix by speed
  ModuleSpeedByte,    // communicator module, speed byte after the phrase
  AddressScan,        // bus address scan
  KeyAgreement,       // phrase, then the link key is agreed
  SealedEntry,        // encrypted entry messages, then key agreement
  Combined,           // floods and phrases, then the code's own hand-over
  HexText,            // two-byte wake command of the hex-text boot loader
  FixedCommand,       // fixed command, the boot loader announces itself
  FixedReappear,      // fixed command, the USB-serial port goes and comes back
  FixedThenFf,        // fixed command, then 0xFF
  AlternatingSpeeds,  // the phrase at one of two alternating speeds
  PanelRoute,         // reached through a panel's bus (expander update)
  Usb,                // the USB link
  QueryReset,         // boot-loader query, then the family's reset command
  Query,              // boot-loader query repeated until answered
};
std::string_view EntryKindName(EntryKind k);

struct LineAttempt {
  std::uint32_t baud;
  bool evenParity;
  // Product-data name of the suffix this attempt's phrase ends with (each
  // attempt of a multi-attempt entry has its own).
  const char* suffix = "";
};

// The entry facts of one device code. Speeds in bit/s.
struct EntryFacts {
  EntryKind method = EntryKind::None;
  // Product-data name of the family's access codes (section "entry");
  // empty: the family sends none.
  std::string family;
  // The running firmware listens at `entry` (with even parity where set);
  // the boot loader it starts runs at `boot`; after a restart by the user
  // (or a service function) the boot loader runs at `restart`.
  std::uint32_t entry = 0;
  bool entryEven = false;
  std::uint32_t boot = 0;
  std::uint32_t restart = 0;
  // Multi-attempt entry: each attempt's line, in the tool's order.
  std::vector<LineAttempt> attempts;
  // Speeds the firmware may be listening at (speed search, module entry,
  // alternating speeds, multi-attempt); empty: only `entry`.
  std::vector<std::uint32_t> listenSpeeds;
};

// The facts of a mapped device code (code 199 on RS-232 is 30199); the
// "none" facts for codes no family names.
EntryFacts EntryFactsOf(std::uint16_t mappedCode);

// The code that device 199 takes on RS-232 (no RS-485 option).
inline constexpr std::uint16_t kCode199OnRs232 = 30199;

// The link formats of the device families.
enum class FrameFamily : std::uint8_t {
  HexText,
  Addressed,
  ByteSum,
  STagged,
  Crc32,
  FfLed,
  Escaped,
  Raw,
};
std::string_view FrameFamilyName(FrameFamily f);
// The frame family by its name; Escaped for an unknown name.
FrameFamily FrameFamilyNamed(std::string_view name);
// How a mapped code's commands come and its answers go.
FrameFamily CommandFrames(std::uint16_t mappedCode);
FrameFamily AnswerFrames(std::uint16_t mappedCode);

// Devices whose boot loader never switches the link scrambler on.
bool NeverScrambles(std::uint16_t code);
// Devices on the USB link (when no serial port is chosen); those of them
// that exchange 64-byte chunked reports.
bool OnUsb(std::uint16_t code);
bool UsbChunkedReports(std::uint16_t code);
// The panels with the zero-led CRC-32 frames.
bool IsCrc32Panel(std::uint16_t code);

// The readiness text variant (0..3) a boot loader sends for the image kind
// of the firmware it was loaded with.
int ReadyTextVariant(std::uint8_t imageKind, std::uint16_t code);

// Devices that copy a received image into their flash by themselves after
// the boot loader's restart, and how they tell that they are done: the
// text their running firmware sends ("run", "?", "rdy"; empty: it says
// nothing, the tool sees its port come back), at which speed, and whether
// the device then comes up in its boot loader again.
struct SelfProgramming {
  bool selfProgramming = false;
  std::string report;
  std::uint32_t reportBaud = 115200;
  bool bootLoaderAfter = false;
};
SelfProgramming SelfProgrammingOf(std::uint16_t code);

// The running firmware's services after the boot loader's restart: the
// serial-number record (at 4800) and the default-settings commands (at its
// own speed).
struct Services {
  bool serialRecord = false;
  bool defaults = false;
  std::uint32_t baud = 0;  // 0: none
};
Services ServicesOf(std::uint16_t code);

// --- Raw image kinds: the boot loader's flash layout and check values. ---

enum class AddressBytes : std::uint8_t {
  High3,  // A2, A1, A0
  Low3,   // A0, A1, A2
  Low2,   // A0, A1
};
enum class CheckRule : std::uint8_t {
  Table,    // the block check value (product-data seeds)
  Pair,     // the escaped frame's checksum pair over the block
  Rolling,  // the rolling value of the smallest STM8 kind
};
enum class Mcu : std::uint8_t { Other, Stm8S, Stm8L };

struct KindFacts {
  std::uint32_t rawKind = 0;  // 0x8004 names the "other plain images" row
  std::uint32_t compareBlocks = 256;
  std::uint32_t verifyBlocks = 256;
  std::uint32_t firstBlock = 0;
  std::uint32_t endBlock = 256;  // written blocks end before this one
  std::uint32_t blankStep = 64;
  AddressBytes form = AddressBytes::Low2;
  std::uint32_t base = 0;  // device address of block 0
  // From block `secondFrom` on (0: never) block i lies at
  // secondBase + (i - secondFrom) * 128.
  std::uint32_t secondFrom = 0;
  std::uint32_t secondBase = 0;
  CheckRule check = CheckRule::Pair;
  std::uint32_t tableOffset = 0;  // where the image keeps the table (Table kinds)
  // The second processor behind the relay: read back from block
  // `readSecondFrom`, written from `writeSecondFrom` (0: none), at
  // addresses from 0.
  std::uint32_t readSecondFrom = 0;
  std::uint32_t writeSecondFrom = 0;
  // Blocks the comparison (not the verification) skips: [skipFrom, skipTo).
  std::uint32_t skipFrom = 0;
  std::uint32_t skipTo = 0;
  std::uint32_t eraseWaitMs = 1200;
  Mcu mcu = Mcu::Other;
};

inline constexpr std::uint32_t kFlashBlock = 128;

// Every kind with a row of its own, then the "other plain images" row.
std::span<const KindFacts> AllKinds();
// The row of a raw kind; the "other plain images" row for any other length.
const KindFacts& KindOf(std::uint32_t rawKind);
bool KindKnown(std::uint32_t rawKind);

struct FlashPlace {
  std::uint8_t route = 0;  // 0: the first processor, 1: the second
  std::uint32_t address = 0;
  friend bool operator==(const FlashPlace&, const FlashPlace&) = default;
};
// Where block i is read back from and written to.
FlashPlace ReadPlace(const KindFacts& k, std::uint32_t block);
FlashPlace WritePlace(const KindFacts& k, std::uint32_t block);

// The devices that start every read-back and write at block 24.
bool StartsAtBlock24(std::uint16_t code);

// The check-value seeds of the product data (section "readback").
struct CheckSeeds {
  std::uint32_t blockSeed = 0;
  std::uint32_t blockMultiplier = 1;
  std::uint32_t imageSeed = 0;
};
// The check value a boot loader computes over a block at a device address.
std::uint32_t BlockValue(const CheckSeeds& s, std::uint32_t address,
                         std::span<const std::uint8_t> block);
// The rolling value of raw kind 0x194B.
std::uint32_t RollingBlockValue(std::uint32_t address, std::span<const std::uint8_t> block);
// The whole-image value of the "I" query over the blocks in order.
class WholeImageValue {
 public:
  explicit WholeImageValue(const CheckSeeds& s) : seeds_(s), value_(s.imageSeed) {}
  void Add(std::uint32_t address, std::span<const std::uint8_t> block);
  std::uint32_t value() const { return value_; }

 private:
  CheckSeeds seeds_;
  std::uint32_t value_;
};

// true when `code` is in a list of the form "1, 3..5, 9".
bool InCodeList(std::string_view list, std::uint16_t code);

}  // namespace isp::devsim
