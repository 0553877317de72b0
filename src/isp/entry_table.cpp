/*
 * Ties a mapped device code to the dialogue that brings the device into ISP mode, and loads the
 * phrases, suffixes and commands which that dialogue sends. EntryRowFor walks a static table whose
 * code lists are compact text, read by CodeListHas; the instruction texts for the user are chosen
 * through the same list format. EntryCodes::Load reads the product data and checks it against the
 * table, so a missing or wrongly sized item fails at load with ProductDataError, not halfway
 * through a dialogue. Load therefore has to come before the Phrase, Suffix and Command lookups,
 * which expect their names to exist.
 */
#include "isp/entry_table.hpp"

#include <charconv>

#include "common/wrap.hpp"

namespace isp::isp_proto {
namespace {

using M = EntryMethod;

// The list format is single codes and inclusive "lo..hi" ranges, separated by commas. Spaces
// around an item are trimmed, but none may follow the two dots, because ToNumber would then read
// the upper end as 0.
constexpr const char* kUsbCodes = "131, 144, 154, 191, 39, 100, 41, 105, 141, 142, 165, 262";
constexpr const char* kPanelCodes = "159, 190, 193..207, 217, 225, 226, 294..299";
constexpr const char* kQueryCodes = "208, 210..214, 228, 233..238, 249..253, 300";
constexpr const char* kSealedCodes =
    "146..148, 152, 153, 169..175, 209, 215, 216, 220, 223, 224, 229, 241..248, 263..266";
// Adjacent literals are joined, so the comma that ends a piece matters: without it 126 and 128
// would fuse into 126128, and neither code would match.
constexpr const char* kCombinedCodes =
    "28, 38, 53..55, 67..85, 88..91, 93, 94, 95, 97, 101, 109, 111..115, 118..122, 124..126, "
    "128, 129, 132..134, 136, 143, 149..151, 176, 230, 239, 30199";

// Device codes, method, access-code family, entry speed, boot-loader speed,
// speed with RestartMode (0: the boot-loader speed), multi-attempt list,
// the other speed (code 51: 19200 or 57600 by the firmware its boot loader
// came with; 254 and 255, the generic 24 and 12 MHz entries, restart at
// 9600 or 19200 by their crystal).
const std::vector<EntryRow> kRows = {
    {"1, 58", M::TwoPhrases, "p1", 4800, 4800, 9600, {}, 0},
    {"2, 45", M::Service, "", 38400, 38400, 19200, {}, 0},
    {"3, 8", M::SpeedSearch, "p3", 19200, 28800, 28800, {}, 0},
    {"4, 44, 110", M::Service, "", 9600, 9600, 19200, {}, 0},
    {"5", M::PassPhrase, "p5", 19200, 9600, 0, {}, 0},
    {"6, 57", M::RandomPhrase, "p6", 4800, 4800, 9600, {}, 0},
    {"7", M::Challenge, "p7", 4800, 9600, 0, {}, 0},
    {"9", M::PassPhrase, "p9", 4800, 9600, 0, {}, 0},
    {"10", M::FixedNoWake, "p10", 9600, 19200, 0, {}, 0},
    {"11", M::ModemReset, "p11", 9600, 9600, 19200, {}, 0},
    {"12, 25, 27, 33, 36, 40, 61", M::Module, "g", 19200, 19200, 19200, {}, 0},
    {"29, 30, 37, 42", M::ModuleSpeedByte, "g_speed", 19200, 19200, 19200, {}, 0},
    {"13", M::PassPhrase, "p13", 19200, 19200, 0, {}, 0},
    {"14, 20", M::AddressScan, "s14", 4800, 57600, 19200, {}, 0},
    {"15", M::AddressScan, "s15", 4800, 57600, 19200, {}, 0},
    {"16", M::AddressScan, "s16", 4800, 28800, 9600, {}, 0},
    {"59, 60, 227", M::AddressScan, "s59", 4800, 115200, 0, {}, 0},
    {"17, 31, 32", M::PassPhrase, "tester", 57600, 57600, 19200, {}, 0},
    {"18", M::PassPhrase, "p18", 57600, 57600, 19200, {}, 0},
    {"19, 56, 104", M::ThreeTries, "p19", 4800, 4800, 9600, {}, 0},
    {"21, 52", M::MultiAttempt, "m21", 4800, 4800, 0, {{4800, 'N', "m21"}}, 0},
    {"22, 23", M::MultiAttempt, "m22", 38400, 38400, 4800, {{38400, 'N', "m22"}}, 0},
    {"35, 103, 127", M::MultiAttempt, "m35", 115200, 115200, 0, {{115200, 'N', "m35"}}, 0},
    {"102, 123", M::MultiAttempt, "m102", 115200, 115200, 0, {{115200, 'N', "m102"}}, 0},
    {"49",
     M::MultiAttempt,
     "m49",
     4800,
     4800,
     4800,
     {{4800, 'N', "m49"}, {19200, 'N', "m49_2"}},
     0},
    {"65", M::MultiAttempt, "m65", 9600, 9600, 19200, {{9600, 'N', "m65"}}, 0},
    {"92",
     M::MultiAttempt,
     "m92",
     19200,
     19200,
     19200,
     {{19200, 'E', "m92"}, {4800, 'E', "m92_2"}},
     0},
    {"24, 86", M::HexText, "hex24", 57600, 57600, 0, {}, 0},
    {"26, 137, 160, 162, 163, 232, 305", M::KeyAgreement, "k26", 115200, 115200, 0, {}, 0},
    {"51", M::KeyAgreement, "k51", 19200, 19200, 0, {}, 57600},
    {"63, 64", M::PassOrKey, "k63", 115200, 115200, 0, {}, 0},
    {"157, 158, 161, 218, 219, 256..259, 301..304",
     M::KeyAgreement,
     "k157",
     38400,
     115200,
     0,
     {},
     0},
    {"178", M::KeyAgreement, "k178", 115200, 115200, 0, {}, 0},
    {kSealedCodes, M::SealedEntry, "sealed", 19200, 115200, 0, {}, 0},
    {kCombinedCodes, M::Combined, "combined", 115200, 115200, 0, {}, 0},
    {"34, 99, 231", M::ViaSendCommand, "p34", 19200, 19200, 0, {}, 0},
    {"43, 87, 96, 98, 130", M::FixedReappear, "fix43", 115200, 115200, 0, {}, 0},
    {"116", M::FixedCommand, "fix116", 115200, 115200, 0, {}, 0},
    {"46", M::ByteByByte, "p46", 38400, 9600, 0, {}, 0},
    {"47, 48", M::PassPhrase, "p47", 19200, 9600, 0, {}, 0},
    {"50, 62", M::FixedThenFf, "fix50", 115200, 115200, 0, {}, 0},
    {"66", M::PassPhrase, "p66", 38400, 38400, 9600, {}, 0},
    {"117", M::OpenOnly, "", 115200, 115200, 0, {}, 0},
    {"135, 140", M::AlternatingSpeeds, "alt135", 19200, 115200, 0, {}, 0},
    {"240", M::FixedCommand, "fix240", 57600, 57600, 0, {}, 0},
    {"254, 255", M::PassPhrase, "p254", 4800, 4800, 9600, {}, 19200},
    {kUsbCodes, M::Usb, "", 0, 0, 0, {}, 0},
    {kPanelCodes, M::PanelRoute, "", 38400, 38400, 0, {}, 0},
    {"166..168", M::QueryReset, "reset166", 115200, 115200, 0, {}, 0},
    {"179", M::QueryReset, "reset179", 115200, 115200, 0, {}, 0},
    {kQueryCodes, M::Query, "", 115200, 115200, 0, {}, 0},
};

// Has static lifetime because EntryRowFor hands out a reference to it when a code matches no row.
const EntryRow kNoneRow{"", M::None, "", 0, 0, 0, {}, 0};

// Strips blanks only, not tabs, and returns a view into the caller's characters, so nothing is
// copied. Text of blanks alone becomes an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Reads the leading digits and stops at the first other character. No digits, or a number too
// large for unsigned, gives 0, since from_chars then leaves v untouched; a blank item between two
// commas would thus match code 0.
unsigned ToNumber(std::string_view s) {
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "0x" and an even number of hexadecimal digits.
ByteStr HexBytes(const std::string& text, const std::string& key) {
  // Builds the exception without throwing it, so that both checks below report the same text with
  // the key's name.
  auto bad = [&] {
    return ProductDataError("product data: key '" + key +
                            "': expected \"0x\" and an even number of hexadecimal digits");
  };
  // The length test stands first because the two character tests index into the text. At least one
  // byte is required: "0x" alone is refused, while "0x1A2B" has 6 characters and gives (6 - 2) / 2
  // = 2 bytes.
  if (text.size() < 4 || text[0] != '0' || text[1] != 'x' || text.size() % 2 != 0 ||
      (text.size() - 2) / 2 > ByteStr::kCapacity)
    throw bad();
  ByteStr out;
  for (std::size_t i = 2; i < text.size(); i += 2) {
    unsigned v = 0;
    auto r = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    // The pointer test catches a bad second digit: for "1G" from_chars succeeds with 1 and merely
    // stops early.
    if (r.ec != std::errc() || r.ptr != text.data() + i + 2) throw bad();
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Reads a whole section into a map by name. With hex set the values are "0x" texts turned into
// bytes, otherwise their characters are taken as they stand. One bad value throws and the entire
// section is lost.
std::map<std::string, ByteStr> TextMap(const ProductData& pd, const std::string& key, bool hex) {
  std::map<std::string, ByteStr> out;
  for (const auto& [name, value] : pd.StringMap(key)) {
    if (hex) {
      out[name] = HexBytes(value, key + "." + name);
    } else {
      // HexBytes makes its own capacity check; plain text needs this one before it becomes a
      // ByteStr.
      if (value.size() > ByteStr::kCapacity)
        throw ProductDataError("product data: key '" + key + "." + name + "': too long");
      out[name] = ByteStr(value);
    }
  }
  return out;
}

// Only the low 8 bits of both values are kept, so 0x1A5 would act as 0xA5.
ChallengeRule LoadRule(const ProductData& pd, const std::string& key) {
  ChallengeRule r;
  r.xorKey = static_cast<std::uint8_t>(pd.Hex32(key + ".xor"));
  r.add = static_cast<std::uint8_t>(pd.Hex32(key + ".add"));
  return r;
}

// A length of 0 means that any length will do, including an empty value; only the presence of the
// name is then checked.
void Require(const std::map<std::string, ByteStr>& m, const std::string& name,
             const std::string& section, std::size_t length = 0) {
  auto it = m.find(name);
  if (it == m.end())
    throw ProductDataError("product data: key 'entry." + section + "." + name + "': missing");
  if (length != 0 && it->second.size() != length)
    throw ProductDataError("product data: key 'entry." + section + "." + name + "': expected " +
                           std::to_string(length) + " bytes");
}

}  // namespace

// Takes one item per round and stops at the first match. For "159, 193..207" and code 200, the
// item 159 gives lo = hi = 159 and fails, then 193..207 gives lo 193 and hi 207 and matches. An
// empty list matches nothing.
bool CodeListHas(std::string_view list, std::uint16_t code) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    // The last item has no comma, and npos + 1 wraps to 0: without this case the list would never
    // get shorter and the loop would not end.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::size_t dots = item.find("..");
    unsigned lo = ToNumber(item.substr(0, dots));
    unsigned hi = dots == std::string_view::npos ? lo : ToNumber(item.substr(dots + 2));
    if (code >= lo && code <= hi) return true;
  }
  return false;
}

const std::vector<EntryRow>& EntryRows() {
  return kRows;
}

// The first matching row in table order wins, so a code listed in two rows would use the earlier
// one. An unknown code yields the row with method None instead of an error.
const EntryRow& EntryRowFor(std::uint16_t mappedCode) {
  for (const EntryRow& row : kRows)
    if (CodeListHas(row.codes, mappedCode)) return row;
  return kNoneRow;
}

// The divisor of a 115200 base: 9600 gives 12 and 38400 gives 3. Speed 0, as in the USB row, gives
// 1 to avoid dividing by zero, and a speed above 115200 gives 0.
std::uint16_t Divisor(std::uint32_t speed) {
  return speed == 0 ? 1 : static_cast<std::uint16_t>(115200 / speed);
}

// In restart mode a single line is picked, or none at all; otherwise the lines add up in the order
// in which the user has to act. firstPass counts only in restart mode.
std::vector<std::string> EntryInstructions(std::uint16_t code, bool restartMode, bool firstPass,
                                           const std::string& communicatorName) {
  static constexpr const char* kPower = "Power off and next power on the device";
  static constexpr const char* kStarting = "Starting ISP mode";
  if (restartMode) {
    // Tested before the code lists, so a repeated pass shows the same text for every code.
    if (!firstPass) return {"Restarting"};
    if (CodeListHas("159, 166..168, 179, 189, 190, 217, 225, 226, 294..299", code))
      return {kStarting};
    // An empty result is deliberate here and differs from the fallback text, which is for codes
    // that none of the lists holds.
    if (CodeListHas("193..208, 210..214, 228, 233..238, 249..253, 300", code)) return {};
    if (CodeListHas("26, 28..30, 34, 37..39, 42, 53..55, 63, 64, 67..85, 88..91, 93..95, 97, "
                    "99..102, 109, 111..113, 117..126, 128, 129, 132..137, 140, 143, 146..153, "
                    "157, 158, 160..163, 169..176, 178, 209, 215, 216, 218..220, 223, 224, "
                    "229..232, 239..248, 256..259, 263..266, 301..305",
                    code))
      return {kPower};
    return {"Waiting for ISP mode"};
  }
  // Code 4, for example, gives the line for service function 244 followed by the starting line.
  // The closing if/else adds a line in either case, so this branch never returns an empty list.
  std::vector<std::string> lines;
  if (code == 51) lines.emplace_back(kPower);
  if (code == 2 || code == 45)
    lines.emplace_back(
        "Enter service mode and run service functions  11, 12, 13, 15  in this order");
  if (CodeListHas("4, 44, 110", code))
    lines.emplace_back("Enter service mode and run service function 244");
  if (CodeListHas("53..55, 95, 129", code))
    lines.emplace_back("Enter service mode and run service function 09");
  if (code == 39 || code == 100)
    lines.push_back(communicatorName);
  else
    lines.emplace_back(kStarting);
  return lines;
}

// Transforms byte by byte, and the output is as long as the input. The order xor, add, rotate is
// part of the rule; changing it changes the answer.
ByteStr ChallengeRule::Apply(const ByteStr& in) const {
  ByteStr out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint8_t b = static_cast<std::uint8_t>(in[i] ^ xorKey);
    // The addend grows with the position and is cut to 8 bits: with add = 0xFE the first three
    // bytes use 0xFE, 0xFF and 0x00.
    AddByte(b, static_cast<std::uint8_t>(add + i));
    RolByte(b);
    out.push_back(b);
  }
  return out;
}

// Throws at the first item that is missing or malformed, so a caller gets either a complete set or
// none. Single values and their sizes come first, then the names that the rows of the table refer
// to.
EntryCodes EntryCodes::Load(const ProductData& pd) {
  EntryCodes c;
  std::string prompt = pd.String("devices.ready_prompt");
  if (prompt.size() != 1)
    throw ProductDataError("product data: key 'devices.ready_prompt': expected one character");
  c.readyPrompt = static_cast<std::uint8_t>(prompt[0]);
  c.readyRequest = pd.String("entry.ready_request");
  if (c.readyRequest.size() != 16)
    throw ProductDataError("product data: key 'entry.ready_request': expected 16 characters");
  c.readyTexts = pd.StringList("entry.ready_texts");
  if (c.readyTexts.size() != 4)
    throw ProductDataError("product data: key 'entry.ready_texts': expected four texts");
  for (const std::string& t : c.readyTexts)
    if (t.size() != 9)
      throw ProductDataError("product data: key 'entry.ready_texts': expected 9 characters each");
  // The range equals that of ReadyVariant, 0 to 3, and there are four ready texts.
  c.readySubstringVariant = static_cast<int>(pd.Integer("entry.ready_substring_variant"));
  if (c.readySubstringVariant < 0 || c.readySubstringVariant > 3)
    throw ProductDataError("product data: key 'entry.ready_substring_variant': expected 0..3");
  c.phrases = TextMap(pd, "entry.phrases", false);
  c.suffixes = TextMap(pd, "entry.suffixes", true);
  c.commands = TextMap(pd, "entry.commands", true);
  // The three-letter length is not checked here but in the AddressScan case below, and only for
  // families that the table uses.
  for (const auto& [k, v] : pd.StringMap("entry.scan_codes")) c.scanCodes[k] = v;
  for (const auto& [k, v] : pd.StringMap("entry.scan_answers")) c.scanAnswers[k] = v;
  c.separators = HexBytes(pd.String("entry.separators"), "entry.separators");
  if (c.separators.size() != 8)
    throw ProductDataError("product data: key 'entry.separators': expected 8 bytes");
  c.code7Rule = LoadRule(pd, "entry.challenge.code7");
  c.combinedRule = LoadRule(pd, "entry.challenge.combined");
  c.challengeMarker = pd.String("entry.challenge.marker");
  if (c.challengeMarker.size() != 3)
    throw ProductDataError("product data: key 'entry.challenge.marker': expected 3 letters");

  // Every family of the table has what its dialogue sends.
  for (const EntryRow& row : kRows) {
    const std::string f = row.family;
    // The names required here follow from the row's method and family. A new method that looks up
    // product data needs its own case, or a missing name would surface only when the lookup
    // throws.
    switch (row.method) {
      case M::PassPhrase:
      case M::SpeedSearch:
      case M::ModemReset:
      case M::ThreeTries:
      case M::ViaSendCommand:
      case M::ByteByByte:
      case M::PassOrKey:
      case M::KeyAgreement:
      case M::AlternatingSpeeds:
        Require(c.phrases, f, "phrases");
        Require(c.suffixes, f, "suffixes", 2);
        break;
      case M::TwoPhrases:
      case M::RandomPhrase:
        Require(c.phrases, f, "phrases");
        // Family p1 thus needs the phrases p1 and p1_alt, but only the one suffix p1.
        Require(c.phrases, f + "_alt", "phrases");
        Require(c.suffixes, f, "suffixes", 2);
        break;
      case M::MultiAttempt:
        Require(c.phrases, f, "phrases");
        // The attempts share the family's phrase and differ in the suffix: code 49 needs the
        // phrase m49 once, with the suffixes m49 for 4800 and m49_2 for 19200.
        for (const EntryAttempt& a : row.attempts) Require(c.suffixes, a.suffix, "suffixes", 2);
        break;
      case M::ModuleSpeedByte:
        Require(c.phrases, f, "phrases");
        Require(c.suffixes, f, "suffixes", 2);
        break;
      case M::Module:
        Require(c.phrases, f, "phrases");
        // Family g needs g_19200, g_9600 and g_4800, although its row names only the speed 19200.
        for (const char* s : {"_19200", "_9600", "_4800"})
          Require(c.suffixes, f + s, "suffixes", 2);
        break;
      case M::Challenge:
        Require(c.commands, f + "_request", "commands");
        Require(c.phrases, f, "phrases");
        Require(c.suffixes, f, "suffixes", 2);
        break;
      case M::FixedNoWake:
      case M::HexText:
      case M::FixedCommand:
      case M::FixedReappear:
      case M::FixedThenFf:
      case M::QueryReset:
        Require(c.commands, f, "commands");
        break;
      case M::AddressScan:
        // The count tests must precede the indexing, because operator[] on a map would insert an
        // empty entry for a missing name.
        if (!c.scanCodes.count(f) || !c.scanAnswers.count(f) || c.scanCodes[f].size() != 3 ||
            c.scanAnswers[f].size() != 3)
          throw ProductDataError("product data: key 'entry.scan_codes." + f +
                                 "': expected a three-letter code and answer");
        break;
      case M::SealedEntry:
        Require(c.phrases, f + "_1", "phrases");
        Require(c.phrases, f + "_2", "phrases");
        break;
      case M::Combined:
        // These names are fixed and not built from the row's family.
        for (const char* k : {"relay94", "relay95", "flood", "short_flood", "c199_third"})
          Require(c.commands, k, "commands");
        Require(c.phrases, "slow", "phrases", 14);
        Require(c.phrases, "interleaved", "phrases", 8);
        break;
      // Service, OpenOnly, Usb, PanelRoute and Query rows end here; nothing is required of the
      // product data for them.
      default:
        break;
    }
  }
  // The loop has already required m35 to exist for its own row; this adds the exact length of 14
  // bytes.
  Require(c.phrases, "m35", "phrases", 14);
  return c;
}

// Like Suffix and Command, throws std::out_of_range for an unknown name. The reference points into
// this object's map, so it must not outlive the EntryCodes.
const ByteStr& EntryCodes::Phrase(const std::string& name) const {
  return phrases.at(name);
}
const ByteStr& EntryCodes::Suffix(const std::string& name) const {
  return suffixes.at(name);
}
const ByteStr& EntryCodes::Command(const std::string& name) const {
  return commands.at(name);
}

// The CRC32 family outranks the image kind: kind 2 gives 3 with it and 2 without. Kinds above 2
// fall back to 0.
int EntryCodes::ReadyVariant(std::uint8_t imageKind, bool crc32Family) const {
  if (crc32Family) return 3;
  return imageKind <= 2 ? imageKind : 0;
}

}  // namespace isp::isp_proto
