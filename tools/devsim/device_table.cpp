/*
 * Answers what a simulated device does from constant tables, by device code for entry, framing,
 * scrambling and services, and by raw image kind for flash layout and check values. Codes are
 * matched against text lists through InCodeList or against numeric ranges, and the first matching
 * row wins; codes and kinds without a row get a fixed default instead of an error. The combined
 * family is worked out by rules rather than rows. The larger tables are built on first use and not
 * changed afterwards, so references to kind rows stay valid. ReadPlace and WritePlace turn a
 * kind's row into addresses, which the check-value functions then take in.
 */
#include "devsim/device_table.hpp"

#include <array>
#include <charconv>

namespace isp::devsim {

namespace {

using K = EntryKind;

// Strips spaces only, not tabs or line breaks. The result is a view into the caller's text, so
// nothing is copied.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Reports no error: text that does not start with a digit reads as 0, which would match code 0.
// The lists must therefore hold well-formed numbers.
unsigned Number(std::string_view s) {
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// One family of the entry: its device codes and what they do.
struct FamilyRow {
  // A list in the form InCodeList reads. EntryFactsOf stops at the first row that matches, so a
  // code belongs in one row only.
  const char* codes;
  EntryKind method;
  const char* family;
  std::uint32_t entry;
  std::uint32_t boot;
  std::uint32_t restart;  // 0: the boot-loader speed
  std::vector<LineAttempt> attempts;
  // Left empty when the firmware listens only at the entry speed.
  std::vector<std::uint32_t> listen;
};

constexpr std::uint32_t kAll = 115200;

// The families as the devices behave. Pass-phrase devices restarted by the
// user come up at their boot-loader speed unless a row names another;
// multi-attempt devices at their first attempt's speed unless named.
const std::vector<FamilyRow>& Families() {
  // Built once, at the first call. To read a row: code 5 is heard at 19200, its boot loader runs
  // at 9600, and its restart speed of 0 is later resolved to 9600.
  static const std::vector<FamilyRow> kFamilies = {
      {"1, 58", K::TwoPhrases, "p1", 4800, 4800, 9600, {}, {}},
      {"2, 45", K::Service, "", 38400, 38400, 19200, {}, {}},
      {"3, 8", K::SpeedSearch, "p3", 19200, 28800, 0, {}, {19200, 9600, 4800, 2400, 1200}},
      {"4, 44, 110", K::Service, "", 9600, 9600, 19200, {}, {}},
      {"5", K::Phrase, "p5", 19200, 9600, 0, {}, {}},
      {"6, 57", K::RandomPhrase, "p6", 4800, 4800, 9600, {}, {}},
      {"7", K::Challenge, "p7", 4800, 9600, 0, {}, {}},
      {"9", K::Phrase, "p9", 4800, 9600, 0, {}, {}},
      {"10", K::FixedNoWake, "p10", 9600, 19200, 0, {}, {}},
      {"11", K::ModemReset, "p11", 9600, 9600, 19200, {}, {}},
      // Communicator modules: listened for at 19200, 9600 or 4800; the boot
      // loader answers at the speed it was reached at, or at 19200 after a
      // speed byte. Restarted by the user: 19200.
      {"12, 25, 27, 33, 36, 40, 61", K::Module, "g", 19200, 19200, 19200, {}, {19200, 9600, 4800}},
      {"29, 30, 37, 42",
       K::ModuleSpeedByte,
       "g_speed",
       19200,
       19200,
       19200,
       {},
       {19200, 9600, 4800}},
      {"13", K::Phrase, "p13", 19200, 19200, 0, {}, {}},
      // Bus modules: scanned at 4800 with even parity.
      {"14, 20", K::AddressScan, "s14", 4800, 57600, 19200, {}, {}},
      {"15", K::AddressScan, "s15", 4800, 57600, 19200, {}, {}},
      {"16", K::AddressScan, "s16", 4800, 28800, 9600, {}, {}},
      {"59, 60, 227", K::AddressScan, "s59", 4800, 115200, 0, {}, {}},
      {"17, 31, 32", K::Phrase, "tester", 57600, 57600, 19200, {}, {}},
      {"18", K::Phrase, "p18", 57600, 57600, 19200, {}, {}},
      {"19, 56, 104", K::ThreeTries, "p19", 4800, 4800, 9600, {}, {}},
      {"21, 52", K::MultiAttempt, "m21", 4800, 4800, 0, {{4800, false, "m21"}}, {}},
      {"22, 23", K::MultiAttempt, "m22", 38400, 38400, 4800, {{38400, false, "m22"}}, {}},
      {"35, 103, 127", K::MultiAttempt, "m35", kAll, kAll, 0, {{kAll, false, "m35"}}, {}},
      {"102, 123", K::MultiAttempt, "m102", kAll, kAll, 0, {{kAll, false, "m102"}}, {}},
      {"49",
       K::MultiAttempt,
       "m49",
       4800,
       4800,
       0,
       {{4800, false, "m49"}, {19200, false, "m49_2"}},
       {4800, 19200}},
      {"65", K::MultiAttempt, "m65", 9600, 9600, 19200, {{9600, false, "m65"}}, {}},
      {"92",
       K::MultiAttempt,
       "m92",
       19200,
       19200,
       0,
       {{19200, true, "m92"}, {4800, true, "m92_2"}},
       {19200, 4800}},
      {"24, 86", K::HexText, "hex24", 57600, 57600, 0, {}, {}},
      {"26, 137, 160, 162, 163, 232, 305", K::KeyAgreement, "k26", kAll, kAll, 0, {}, {}},
      // Two firmware sets: one listens at 19200, the other at 57600.
      {"51", K::KeyAgreement, "k51", 19200, 19200, 0, {}, {19200, 57600}},
      {"63, 64", K::PassOrKey, "k63", kAll, kAll, 0, {}, {}},
      {"157, 158, 161, 218, 219, 256..259, 301..304",
       K::KeyAgreement,
       "k157",
       38400,
       kAll,
       0,
       {},
       {}},
      {"178", K::KeyAgreement, "k178", kAll, kAll, 0, {}, {}},
      {"146..148, 152, 153, 169..175, 209, 215, 216, 220, 223, 224, 229, 241..248, 263..266",
       K::SealedEntry,
       "sealed",
       19200,
       kAll,
       0,
       {},
       {}},
      {"34, 99, 231", K::ViaSendCommand, "p34", 19200, 19200, 0, {}, {}},
      {"43, 87, 96, 98, 130", K::FixedReappear, "fix43", kAll, kAll, 0, {}, {}},
      {"116", K::FixedCommand, "fix116", kAll, kAll, 0, {}, {}},
      {"46", K::ByteByByte, "p46", 38400, 9600, 0, {}, {}},
      {"47, 48", K::Phrase, "p47", 19200, 9600, 0, {}, {}},
      {"50, 62", K::FixedThenFf, "fix50", kAll, kAll, 0, {}, {}},
      {"66", K::Phrase, "p66", 38400, 38400, 9600, {}, {}},
      {"117", K::OpenOnly, "", kAll, kAll, 0, {}, {}},
      {"135, 140", K::AlternatingSpeeds, "alt135", 19200, kAll, 0, {}, {19200, kAll}},
      {"240", K::FixedCommand, "fix240", 57600, 57600, 0, {}, {}},
      {"254, 255", K::Phrase, "p254", 4800, 4800, 9600, {}, {}},
      {"131, 144, 154, 191, 39, 100, 41, 105, 141, 142, 165, 262", K::Usb, "", 0, 0, 0, {}, {}},
      {"159, 190, 193..207, 217, 225, 226, 294..299", K::PanelRoute, "", 38400, 38400, 0, {}, {}},
      {"166..168", K::QueryReset, "reset166", kAll, kAll, 0, {}, {}},
      {"179", K::QueryReset, "reset179", kAll, kAll, 0, {}, {}},
      {"208, 210..214, 228, 233..238, 249..253, 300", K::Query, "", kAll, kAll, 0, {}, {}},
  };
  return kFamilies;
}

// Tested before Families(), so a code listed here gets CombinedFacts even if a row there names it
// too. The three lists below pick out subsets of these codes and share no code with each other.
constexpr const char* kCombinedCodes =
    "28, 38, 53..55, 67..85, 88..91, 93, 94, 95, 97, 101, 109, 111..115, 118..122, 124..126, "
    "128, 129, 132..134, 136, 143, 149..151, 176, 230, 239, 30199";
constexpr const char* kFloodCodes = "76..79, 111, 119..122, 124, 125, 136, 150, 239";
constexpr const char* kShortFloodCodes = "91, 94, 113, 128, 133";
constexpr const char* kInterleavedCodes = "90, 93, 112, 126, 132, 143, 149, 30199";

// The combined family: the firmware listens at the speed of the first step
// its code takes; its boot loader runs at the speed of its hand-over, the
// same after a restart by the user.
EntryFacts CombinedFacts(std::uint16_t code) {
  EntryFacts f;
  f.method = K::Combined;
  f.family = "combined";
  std::uint32_t hear = kAll;
  // Code 94 is in the short-flood list as well. This branch comes first, and both give 115200.
  if (InCodeList("94, 95, 129", code)) {
    hear = kAll;  // the relay module's wake-up
  } else if (InCodeList(kFloodCodes, code)) {
    // Code 79 is the exception in its list: it is heard at 115200, its neighbours 76..78 at 9600.
    hear = code == 79 ? kAll : 9600;
  } else if (InCodeList(kShortFloodCodes, code)) {
    hear = code == 91 ? 9600 : kAll;
  } else if (code == 67 || code == 89) {
    hear = 1200;
  } else if (InCodeList(kInterleavedCodes, code)) {
    hear = code == kCode199OnRs232 ? 19200 : 4800;
  }
  // Chosen independently of the listening speed. Code 76 is heard at 9600 but its boot loader runs
  // at 115200; code 91 uses 9600 for both.
  std::uint32_t boot = kAll;
  if (InCodeList("81, 82, 97, 109", code)) {
    boot = 4800;
  } else if (code == 101 || code == 91) {
    boot = 9600;
  } else if (InCodeList(kInterleavedCodes, code)) {
    // Agreed directly at the speed the phrase was sent at.
    boot = 4800;
  }
  // Codes without a step of their own are heard at their hand-over.
  const bool ownStep = InCodeList("94, 95, 129, 67, 89", code) || InCodeList(kFloodCodes, code) ||
                       InCodeList(kShortFloodCodes, code) || InCodeList(kInterleavedCodes, code);
  // Code 81 has no step of its own, so its boot speed of 4800 is also its entry speed. For code 67
  // the two differ: entry 1200, boot 115200.
  f.entry = ownStep ? hear : boot;
  f.boot = boot;
  f.restart = boot;
  return f;
}

// Both ends of the range are included. Commands and answers have separate families because a
// device may frame the two directions differently, as code 189 does.
struct CodeRangeRow {
  std::uint16_t lo, hi;
  FrameFamily commands, answers;
};
// The ranges do not overlap, so the order of the rows has no effect on the result. A code outside
// them is not an error; CommandFrames and AnswerFrames each supply a default.
constexpr CodeRangeRow kFrames[] = {
    {24, 24, FrameFamily::HexText, FrameFamily::HexText},
    {86, 86, FrameFamily::HexText, FrameFamily::HexText},
    {193, 207, FrameFamily::Addressed, FrameFamily::Addressed},
    {189, 189, FrameFamily::Addressed, FrameFamily::Raw},
    {159, 159, FrameFamily::ByteSum, FrameFamily::ByteSum},
    {190, 190, FrameFamily::STagged, FrameFamily::STagged},
    {217, 217, FrameFamily::STagged, FrameFamily::STagged},
    {225, 226, FrameFamily::STagged, FrameFamily::STagged},
    {294, 299, FrameFamily::STagged, FrameFamily::STagged},
    {166, 168, FrameFamily::Crc32, FrameFamily::Crc32},
    {208, 208, FrameFamily::FfLed, FrameFamily::FfLed},
    {210, 214, FrameFamily::FfLed, FrameFamily::FfLed},
    {228, 228, FrameFamily::FfLed, FrameFamily::FfLed},
    {233, 238, FrameFamily::FfLed, FrameFamily::FfLed},
    {249, 253, FrameFamily::FfLed, FrameFamily::FfLed},
    {300, 300, FrameFamily::FfLed, FrameFamily::FfLed},
};

// Null is an ordinary result here, and the callers must test for it.
const CodeRangeRow* FrameRow(std::uint16_t code) {
  for (const CodeRangeRow& r : kFrames)
    if (code >= r.lo && code <= r.hi) return &r;
  return nullptr;
}

using A = AddressBytes;
using C = CheckRule;

// Makes a kind whose blocks are checked against a table kept in the image, with block 0 at address
// 0. The compared, verified and written counts are separate because they can differ: kind 0x3DE44
// compares 1888 blocks but verifies and writes up to 1920. For kind 0x73C4 the table starts right
// behind the blocks, at 224 * 128 = 0x7000.
KindFacts Sized(std::uint32_t raw, std::uint32_t compare, std::uint32_t verify, std::uint32_t end,
                std::uint32_t step, A form, std::uint32_t table, std::uint32_t erase) {
  KindFacts k;
  k.rawKind = raw;
  k.compareBlocks = compare;
  k.verifyBlocks = verify;
  k.endBlock = end;
  k.blankStep = step;
  k.form = form;
  k.check = C::Table;
  k.tableOffset = table;
  k.eraseWaitMs = erase;
  return k;
}

// Makes a kind checked by the checksum pair, so it has no table offset, and one count serves
// comparison, verification and writing. In each row built this way the raw kind is blocks * 128 +
// 4, for example 224 * 128 + 4 = 0x7004.
KindFacts PairKind(std::uint32_t raw, std::uint32_t blocks, std::uint32_t step, A form,
                   std::uint32_t base, std::uint32_t erase) {
  KindFacts k;
  k.rawKind = raw;
  k.compareBlocks = k.verifyBlocks = k.endBlock = blocks;
  k.blankStep = step;
  k.form = form;
  k.base = base;
  k.check = C::Pair;
  k.eraseWaitMs = erase;
  return k;
}

// Makes an STM8 kind with three address bytes, high byte first, and a 10 second erase wait. The
// first block is counted from the base: block 20 at base 0x8000 lies at 0x8000 + 20 * 128 =
// 0x8A00.
KindFacts Stm8(std::uint32_t raw, std::uint32_t blocks, std::uint32_t first, std::uint32_t step,
               std::uint32_t base, bool lowAbove1024, std::uint32_t table, Mcu mcu) {
  KindFacts k;
  k.rawKind = raw;
  k.compareBlocks = k.verifyBlocks = k.endBlock = blocks;
  k.firstBlock = first;
  k.blankStep = step;
  k.form = A::High3;
  k.base = base;
  // Blocks from 1024 on continue at 0x4000 instead of following the base. Of the rows that set
  // this, only kind 0x2188B, with 1040 blocks, reaches that far: its last block, 1039, lies at
  // 0x4000 + 15 * 128 = 0x4780.
  if (lowAbove1024) {
    k.secondFrom = 1024;
    k.secondBase = 0x4000;
  }
  k.check = C::Table;
  k.tableOffset = table;
  k.eraseWaitMs = 10000;
  k.mcu = mcu;
  return k;
}

// Raw kinds must stay unique, since KindOf returns the first match. Apart from the last row, the
// order is free.
std::vector<KindFacts> MakeKinds() {
  std::vector<KindFacts> v;
  v.push_back(Sized(0x63C8, 192, 192, 193, 1, A::High3, 0x6080, 20000));
  v.push_back(Sized(0x73C4, 224, 224, 224, 3, A::High3, 0x7000, 20000));
  v.push_back(Sized(0xD6C4, 416, 416, 416, 39, A::High3, 0xD000, 20000));
  v.push_back(Sized(0xE744, 448, 448, 448, 36, A::High3, 0xE000, 20000));
  v.push_back(Sized(0xF7C4, 480, 480, 480, 35, A::High3, 0xF000, 20000));
  v.push_back(Sized(0x1CE44, 896, 896, 896, 16, A::High3, 0x1C000, 20000));
  v.push_back(Sized(0x1D684, 912, 912, 912, 16, A::High3, 0x1C800, 20000));
  v.push_back(PairKind(0x1E004, 960, 17, A::Low3, 0, 20000));
  v.push_back(Sized(0x3DE44, 1888, 1920, 1920, 7, A::High3, 0x3C000, 20000));
  {
    KindFacts k = Sized(0x107A88, 8375, 8375, 8375, 6, A::High3, 0x105B40, 20000);
    // The 32 blocks at addresses 0x3E000 to 0x3EFFF are left out of the comparison but still
    // verified.
    k.skipFrom = 1984;
    k.skipTo = 2016;
    v.push_back(k);
  }
  v.push_back(Sized(0x3FF44, 1984, 1984, 1984, 8, A::High3, 0x3E000, 20000));
  // Block 1984 is written and verified here but not compared, as the comparison covers one block
  // less.
  v.push_back(Sized(0x3FFC8, 1984, 1985, 1985, 128, A::High3, 0x3E080, 20000));
  {
    KindFacts k = Sized(0x143E44, 10048, 10048, 10050, 64, A::High3, 0x13A100, 20000);
    // The two limits differ by one, so block 1984 is written to the first processor at 0x3E000 but
    // read back from the second at address 0. Block 1985 is written to the second at 0 and read
    // back there at 0x80.
    k.readSecondFrom = 1984;
    k.writeSecondFrom = 1985;
    v.push_back(k);
  }
  v.push_back(Sized(0x81F44, 4032, 4032, 4032, 4, A::High3, 0x7E000, 20000));
  v.push_back(Sized(0x100CC4, 7936, 7968, 7968, 2, A::High3, 0xF9000, 20000));
  v.push_back(Sized(0x100C44, 7936, 7968, 7968, 2, A::High3, 0xF9000, 20000));
  v.push_back(Sized(0x103E44, 8064, 8064, 8064, 2, A::High3, 0xFC000, 20000));
  v.push_back(Sized(0x104EC4, 8064, 8096, 8096, 2, A::High3, 0xFD000, 20000));
  v.push_back(Sized(0x20BE44, 16256, 16256, 16256, 1, A::High3, 0x1FC000, 30000));
  v.push_back(Sized(0x1354B4, 9500, 9600, 9600, 52, A::High3, 0x12C000, 30000));
  {
    KindFacts k = Stm8(0x194B, 50, 0, 327, 0x8700, false, 0, Mcu::Stm8S);
    // Replaces the table check that Stm8 has set; the table offset of 0 has no meaning for this
    // kind.
    k.check = C::Rolling;
    v.push_back(k);
  }
  v.push_back(Stm8(0x214B, 64, 20, 372, 0x8000, false, 0x2000, Mcu::Stm8S));
  {
    // From block 256 it would lie at 0x4000; its 256 blocks never get there.
    KindFacts k = Stm8(0x886B, 256, 20, 69, 0x8000, false, 0x8400, Mcu::Stm8S);
    k.secondFrom = 256;
    k.secondBase = 0x4000;
    v.push_back(k);
  }
  v.push_back(Stm8(0x19CCB, 800, 0, 32, 0x9000, false, 0x19000, Mcu::Stm8S));
  v.push_back(Stm8(0x203EB, 1000, 0, 32, 0x8C00, false, 0x1F400, Mcu::Stm8S));
  v.push_back(Stm8(0x2188B, 1040, 20, 32, 0x8000, true, 0x20800, Mcu::Stm8S));
  v.push_back(Stm8(0x844B, 256, 20, 32, 0x8000, true, 0x8000, Mcu::Stm8L));
  v.push_back(Stm8(0x1084B, 512, 20, 32, 0x8000, true, 0x10000, Mcu::Stm8L));
  v.push_back(Stm8(0x2104B, 1024, 20, 32, 0x8000, true, 0x20000, Mcu::Stm8S));
  v.push_back(PairKind(0x80004, 4096, 4, A::Low3, 0, 60000));
  // Two address bytes reach only up to 0xFFFF, so the base and the block count must fit together:
  // the last block here lies at 0x8000 + 223 * 128 = 0xEF80.
  v.push_back(PairKind(0x7004, 224, 64, A::Low2, 0x8000, 60000));
  v.push_back(PairKind(0xE004, 448, 32, A::Low2, 0x1000, 60000));
  v.push_back(PairKind(0x10004, 512, 32, A::Low2, 0, 1200));
  // Every other plain image, named after 0x8004.
  v.push_back(PairKind(0x8004, 256, 64, A::Low2, 0, 1200));
  // The 0x8004 row must remain the last one, because KindOf falls back to the back of the vector.
  // New kinds go above it.
  return v;
}

// The vector lives until the program ends, which lets KindOf and AllKinds hand out a reference and
// a span into it.
const std::vector<KindFacts>& Kinds() {
  static const std::vector<KindFacts> kKinds = MakeKinds();
  return kKinds;
}

// Rotates by one bit, the top bit coming back at the bottom: 0x80000001 becomes 0x00000003.
std::uint32_t Rol32(std::uint32_t v) {
  return (v << 1) | (v >> 31);
}

}  // namespace

// Takes one item off the front per turn, so an empty list matches nothing. For "146..148, 152" and
// code 147 the first item gives 146 and 148, and the search ends there; code 150 fails both items.
bool InCodeList(std::string_view list, std::uint16_t code) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = Trimmed(list.substr(0, comma));
    // Without a comma this was the last item, and the empty view ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const std::size_t dots = item.find("..");
    const unsigned lo = Number(item.substr(0, dots));
    // A single number is treated as a range with equal ends.
    const unsigned hi = dots == std::string_view::npos ? lo : Number(item.substr(dots + 2));
    if (code >= lo && code <= hi) return true;
  }
  return false;
}

// The names are picked by position, so they must stand in the order of EntryKind, and a new method
// needs its name at the same place. A value beyond the array gives "?".
std::string_view EntryKindName(EntryKind k) {
  static constexpr std::array<std::string_view, 30> kNames = {
      "None",         "OpenOnly",          "Phrase",
      "TwoPhrases",   "RandomPhrase",      "SpeedSearch",
      "Challenge",    "FixedNoWake",       "ModemReset",
      "ThreeTries",   "ViaSendCommand",    "ByteByByte",
      "PassOrKey",    "Service",           "MultiAttempt",
      "Module",       "ModuleSpeedByte",   "AddressScan",
      "KeyAgreement", "SealedEntry",       "Combined",
      "HexText",      "FixedCommand",      "FixedReappear",
      "FixedThenFf",  "AlternatingSpeeds", "PanelRoute",
      "Usb",          "QueryReset",        "Query"};
  const auto i = static_cast<std::size_t>(k);
  return i < kNames.size() ? kNames[i] : "?";
}

// Expects a mapped code. A code that neither the combined list nor a row names gets method None
// with all speeds 0.
EntryFacts EntryFactsOf(std::uint16_t code) {
  if (InCodeList(kCombinedCodes, code)) return CombinedFacts(code);
  for (const FamilyRow& r : Families()) {
    if (!InCodeList(r.codes, code)) continue;
    EntryFacts f;
    f.method = r.method;
    f.family = r.family;
    f.entry = r.entry;
    f.boot = r.boot;
    // A restart speed of 0 in the row stands for the boot speed, unless the attempts below replace
    // it.
    f.restart = r.restart != 0 ? r.restart : r.boot;
    f.attempts = r.attempts;
    f.listenSpeeds = r.listen;
    if (!r.attempts.empty()) {
      // The first attempt's parity becomes the entry's. Code 92 starts at 19200 with even parity,
      // so entryEven is set and its unnamed restart speed becomes 19200; codes 22 and 23 name 4800
      // and keep it.
      f.entryEven = r.attempts.front().evenParity;
      if (r.restart == 0) f.restart = r.attempts.front().baud;
    }
    // These rows have no attempts to carry a parity, so it follows from the method.
    if (r.method == K::AddressScan) f.entryEven = true;
    return f;
  }
  return {};
}

// Indexes without a range check, so the value must be one of the enumerators, and the names must
// keep their order.
std::string_view FrameFamilyName(FrameFamily f) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "HexText", "Addressed", "ByteSum", "STagged", "Crc32", "FfLed", "Escaped", "Raw"};
  return kNames[static_cast<std::size_t>(f)];
}

// Runs the names backwards through FrameFamilyName. The bound 8 has to grow with the enumeration,
// or a new family would be read as Escaped.
FrameFamily FrameFamilyNamed(std::string_view name) {
  for (std::size_t i = 0; i < 8; ++i)
    if (FrameFamilyName(static_cast<FrameFamily>(i)) == name) return static_cast<FrameFamily>(i);
  return FrameFamily::Escaped;
}

// Most codes have no row and take escaped commands; with the default of AnswerFrames, code 5 gets
// escaped commands and raw answers.
FrameFamily CommandFrames(std::uint16_t code) {
  const CodeRangeRow* r = FrameRow(code);
  return r ? r->commands : FrameFamily::Escaped;
}

FrameFamily AnswerFrames(std::uint16_t code) {
  const CodeRangeRow* r = FrameRow(code);
  return r ? r->answers : FrameFamily::Raw;
}

bool OnUsb(std::uint16_t code) {
  return InCodeList("39, 41, 100, 105, 131, 138, 141, 142, 144, 154, 159, 165, 189, 191, 262",
                    code);
}

// Codes 138, 159 and 189 are on USB but without chunked reports. A code that is not on USB gives
// false whatever the second list says.
bool UsbChunkedReports(std::uint16_t code) {
  return OnUsb(code) && !InCodeList("138, 159, 189", code);
}

// USB codes are covered by the first test. 159 and 189 are in this list too, so they would stay
// unscrambled even if taken out of OnUsb.
bool NeverScrambles(std::uint16_t code) {
  return OnUsb(code) ||
         InCodeList(
             "28, 38, 109, 159, 166..168, 176, 179, 189, 190, 193..217, 220, 223..226, "
             "228, 229, 232..238, 241, 243, 245, 247, 249..253, 263..266, 294..300, 305",
             code);
}

// The same range as the Crc32 row of kFrames; the two must change together.
bool IsCrc32Panel(std::uint16_t code) {
  return code >= 166 && code <= 168;
}

// Variant 3 is reached only by the CRC-32 panels, whatever their image kind. For other codes,
// kinds 0 to 2 select themselves and a kind of 3 or more falls back to 0.
int ReadyTextVariant(std::uint8_t imageKind, std::uint16_t code) {
  if (IsCrc32Panel(code)) return 3;
  return imageKind <= 2 ? imageKind : 0;
}

// Works in three steps: whether the device programs itself, which text it reports with, and at
// which speed. Code 34 ends with "rdy" at 19200 and comes up in its boot loader; code 119 ends
// with "run" at the default 115200 and does not.
SelfProgramming SelfProgrammingOf(std::uint16_t code) {
  SelfProgramming s;
  s.selfProgramming = InCodeList(
      "26, 28, 29, 30, 34, 37, 38, 39, 41, 42, 99, 100, 102, 105, 116, 119..125, 131, 135..138, "
      "140, 144, 146..148, 150, 152..154, 157..160, 162, 163, 165, 169..176, 178, 189..191, 208, "
      "209, 215..220, 223..229, 231..248, 256..259, 263..266, 294..305",
      code);
  // The lists below count only for codes in the list above, so a new code with a report has to be
  // added to both.
  if (!s.selfProgramming) return s;
  if (InCodeList("102, 119..125, 136, 150, 239", code)) {
    s.report = "run";
  } else if (InCodeList("29, 30, 37, 42, 135, 140, 227, 240", code)) {
    // Back in the boot loader once done.
    s.report = "?";
    s.bootLoaderAfter = true;
  } else if (InCodeList("28, 38, 176, 26, 34, 99, 137, 146..148, 152, 153, 157, 158, 160, 162, "
                        "163, 169..175, 178, 209, 215, 216, 218..220, 223, 224, 229, 231, 232, "
                        "241..248, 256..259, 263..266, 301..305",
                        code)) {
    // Ready for the boot loader's next session (a restart brings it up).
    s.report = "rdy";
    s.bootLoaderAfter = true;
  }
  // The speed is set apart from the text, since codes with the same text can differ: of the "rdy"
  // codes, 28 reports at 4800, 34 at 19200 and 26 at the default.
  if (InCodeList("28, 38, 176", code)) s.reportBaud = 4800;
  if (InCodeList("29, 30, 34, 37, 42, 99, 135, 140, 231", code)) s.reportBaud = 19200;
  if (code == 240) s.reportBaud = 57600;
  return s;
}

// The two lists share no code, so a device has at most one of the services, and a speed of 0 means
// neither.
Services ServicesOf(std::uint16_t code) {
  Services s;
  if (InCodeList("28, 38, 118, 134, 151, 176, 230", code)) {
    s.serialRecord = true;
    s.baud = 4800;
  } else if (InCodeList("12, 25, 27, 29, 30, 33, 36, 37, 40, 42, 61", code)) {
    s.defaults = true;
    s.baud = 19200;
  }
  return s;
}

std::span<const KindFacts> AllKinds() {
  return Kinds();
}

// Always yields a row: an unknown raw kind such as 0x9000 gets the 0x8004 row. Callers that must
// tell the difference use KindKnown.
const KindFacts& KindOf(std::uint32_t rawKind) {
  for (const KindFacts& k : Kinds())
    if (k.rawKind == rawKind) return k;
  return Kinds().back();
}

// The fallback row carries its own raw kind, so comparing it with the request exposes a fallback.
// 0x8004 itself counts as known.
bool KindKnown(std::uint32_t rawKind) {
  return KindOf(rawKind).rawKind == rawKind;
}

// The second processor is tested first, as its addresses start again from 0. For kind 0x2188B,
// block 1030 lies at 0x4000 + 6 * 128 = 0x4300. The block is not checked against the kind's
// counts.
FlashPlace ReadPlace(const KindFacts& k, std::uint32_t block) {
  if (k.readSecondFrom != 0 && block >= k.readSecondFrom)
    return {1, (block - k.readSecondFrom) * kFlashBlock};
  if (k.secondFrom != 0 && block >= k.secondFrom)
    return {0, k.secondBase + (block - k.secondFrom) * kFlashBlock};
  return {0, k.base + block * kFlashBlock};
}

// Differs from ReadPlace only in the limit for the second processor, so the two must be kept in
// step otherwise.
FlashPlace WritePlace(const KindFacts& k, std::uint32_t block) {
  if (k.writeSecondFrom != 0 && block >= k.writeSecondFrom)
    return {1, (block - k.writeSecondFrom) * kFlashBlock};
  if (k.secondFrom != 0 && block >= k.secondFrom)
    return {0, k.secondBase + (block - k.secondFrom) * kFlashBlock};
  return {0, k.base + block * kFlashBlock};
}

bool StartsAtBlock24(std::uint16_t code) {
  return code == 28 || code == 38 || code == 176 || code == 230;
}

std::uint32_t BlockValue(const CheckSeeds& s, std::uint32_t address,
                         std::span<const std::uint8_t> block) {
  // Starting from the address gives equal data at two places different values.
  std::uint32_t v = s.blockSeed ^ address;
  // Each byte is mixed in before the multiplication, which makes the order of the bytes count.
  // With both seeds' start at 0 and multiplier 3, bytes 1 and 2 give 1 * 3 = 3, then (3 ^ 2) * 3 =
  // 3.
  for (std::uint8_t b : block) v = (v ^ b) * s.blockMultiplier;
  // Products carry upwards only, so the high bits are folded back into the low ones at the end.
  return v ^ (v >> 15);
}

// Needs no product data. From address 0x8700, a first byte of 0x10 gives 0x8710; the masked bits
// 0x0700 move down to 0xE0 and make it 0x87F0, and the rotation gives 0x10FE0.
std::uint32_t RollingBlockValue(std::uint32_t address, std::span<const std::uint8_t> block) {
  std::uint32_t v = address;
  for (std::size_t k = 0; k < block.size(); ++k) {
    v += block[k];
    v ^= (v & 0x7F80u) >> 3;
    // Adds the byte's position within a cycle of seven, so the place of a byte counts beyond the
    // rotation.
    v += static_cast<std::uint32_t>(k % 7);
    v = Rol32(v);
  }
  return v;
}

void WholeImageValue::Add(std::uint32_t address, std::span<const std::uint8_t> block) {
  // The rotation makes the order of the blocks matter; a plain sum would not notice two swapped
  // block values. A running value of 1 and a block value of 5 give 2 + 5 = 7. There is no reset,
  // so each image needs a new object.
  value_ = Rol32(value_) + BlockValue(seeds_, address, block);
}

}  // namespace isp::devsim
