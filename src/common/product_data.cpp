/*
 * Loads a JSON document, checks it and serves its values by dotted key. Embedded, LoadFile and
 * Resolve end in FromText, which parses the text, reads the firmware values at once through
 * ParseFirmware and keeps the tree for later lookups. Find walks the tree, Need turns an absent
 * key into an error, and HexAt and TextAt check type and form. The getters use the same helpers,
 * so a fault found at load time and one found at a later read are reported in the same form.
 */
#include "common/product_data.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

// The array comes with an explicit length because Embedded builds its view from pointer and size,
// not from a terminator.
extern const unsigned char isp_product_data_json_data[];
extern const std::size_t isp_product_data_json_size;

namespace isp {

using json = nlohmann::ordered_json;

// Defined here so that the header needs no JSON type. ProductData holds it by shared_ptr to const,
// so copies of a ProductData share one tree.
struct ProductData::Doc {
  json root;
};

namespace {

// Being noreturn, it lets callers use a value straight after the check that calls it, without an
// else branch.
[[noreturn]] void Fail(const std::string& source, std::string_view key, const std::string& fault) {
  throw ProductDataError(source + ": key '" + std::string(key) + "': " + fault);
}

// Takes one part of the path per round: "a.b" looks up "a" in the root and then "b" in what was
// found. The result is null when a part is absent or when the path leads through something that is
// not an object, so list elements cannot be reached this way.
const json* Find(const json& root, std::string_view key) {
  const json* node = &root;
  std::size_t start = 0;
  // With <= a trailing dot still gets its round: "a." asks for a member of "a" with an empty name
  // instead of quietly returning "a" itself.
  while (start <= key.size()) {
    std::size_t dot = key.find('.', start);
    std::string part(
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
    // Leaving here matters: npos + 1 wraps to 0, and the walk would start over from the node just
    // found.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return node;
}

// The reference points into root, so it holds only while that tree lives and is not changed.
const json& Need(const json& root, const std::string& source, std::string_view key) {
  const json* n = Find(root, key);
  if (!n) Fail(source, key, "missing");
  return *n;
}

// Accepts "0x" or "0X" followed by 1 to maxDigits digits in either case; the bare prefix fails the
// length test. The result has 32 bits, so maxDigits must not exceed 8, or the upper digits would
// be shifted out.
std::optional<std::uint32_t> ParseHex(const std::string& s, std::size_t maxDigits) {
  if (s.size() < 3 || s.size() > 2 + maxDigits || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
    return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 2; i < s.size(); ++i) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // Each digit moves the earlier ones up four bits: "0x1A" gives 1, then 1 * 16 + 10 = 26.
    v = (v << 4) | d;
  }
  return v;
}

// The digit limit also bounds the value: callers that pass 4 can cast the result to 16 bits
// without loss.
std::uint32_t HexAt(const json& n, const std::string& source, std::string_view key,
                    std::size_t digits) {
  if (!n.is_string()) Fail(source, key, "expected a hexadecimal string such as \"0x1A2B\"");
  auto v = ParseHex(n.get<std::string>(), digits);
  // The value is not quoted: the keys and seeds of the file are secrets,
  // and a malformed one is often the real one with a typing error.
  if (!v)
    Fail(source, key,
         "expected a hexadecimal string of at most " + std::to_string(digits) +
             " digits after \"0x\"; the value is not shown");
  return *v;
}

// The limit counts bytes, so a text with multi-byte characters reaches it sooner. An empty text
// passes; a caller that needs content tests for it, as the device names do.
std::string TextAt(const json& n, const std::string& source, std::string_view key) {
  if (!n.is_string()) Fail(source, key, "expected a text");
  std::string s = n.get<std::string>();
  if (s.size() > 255) Fail(source, key, "text longer than 255 bytes");
  return s;
}

// ParseFirmware requires a caption for each name listed here, so adding one makes documents
// without that caption fail to load.
constexpr const char* kFamiliesWithCaption[] = {
    "RadioModules",  "RadioModules915", "RadioModules865",     "WirelessKeypads",
    "BusExpanders2", "GsmModules",      "CommunicatorModules", "GprsModules"};

// Stops at the first fault by throwing; the structure is returned only after every check has
// passed, so no caller sees it half filled.
FirmwareProductData ParseFirmware(const json& root, const std::string& src) {
  FirmwareProductData f;
  f.keySeed = HexAt(Need(root, src, "container.key_seed"), src, "container.key_seed", 8);
  f.sumSeed = HexAt(Need(root, src, "container.sum_seed"), src, "container.sum_seed", 8);

  const json& names = Need(root, src, "catalog.device_names");
  if (!names.is_object()) Fail(src, "catalog.device_names", "expected an object of code: name");
  for (auto it = names.begin(); it != names.end(); ++it) {
    std::string key = "catalog.device_names." + it.key();
    char* end = nullptr;
    // Trailing text as in "12x" leaves end on the 'x' and is refused. A number too large for long
    // comes back as the type's limit and fails the range test.
    long code = std::strtol(it.key().c_str(), &end, 10);
    if (it.key().empty() || *end != '\0' || code < 1 || code > 65535)
      Fail(src, key, "expected a decimal device code 1..65535");
    std::string name = TextAt(it.value(), src, key);
    if (name.empty()) Fail(src, key, "empty name");
    f.deviceNames[static_cast<std::uint16_t>(code)] = name;
  }

  // Read before the entries because each checksum below is compared with it.
  f.legacyPrototype = static_cast<std::uint16_t>(
      HexAt(Need(root, src, "legacy_table.prototype"), src, "legacy_table.prototype", 4));
  const json& entries = Need(root, src, "legacy_table.entries");
  if (!entries.is_array())
    Fail(src, "legacy_table.entries", "expected a list of [checksum, value]");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string key = "legacy_table.entries[" + std::to_string(i) + "]";
    const json& e = entries[i];
    if (!e.is_array() || e.size() != 2) Fail(src, key, "expected [checksum, value]");
    auto sum = static_cast<std::uint16_t>(HexAt(e[0], src, key, 4));
    auto value = static_cast<std::uint16_t>(HexAt(e[1], src, key, 4));
    // Bits 12 to 14 must be clear and each of the low three hex digits at most 9; bit 15 is left
    // free for the flag. 0x8123 passes as flag plus 1, 2, 3, while 0x012A fails on its last digit
    // and 0x1123 on bit 12.
    if ((value & 0x7000) != 0 || ((value >> 8) & 0xF) > 9 || ((value >> 4) & 0xF) > 9 ||
        (value & 0xF) > 9)
      Fail(src, key, "value must hold three decimal digits and the 24 MHz flag");
    if (sum == f.legacyPrototype) Fail(src, key, "checksum is the prototype marker");
    // emplace keeps the first entry and reports false for a repeated checksum, which turns a
    // duplicate into an error instead of a silently dropped value.
    if (!f.legacyTable.emplace(sum, value).second) Fail(src, key, "checksum listed twice");
  }

  for (const char* fam : kFamiliesWithCaption) {
    std::string key = std::string("families.captions.") + fam;
    f.familyCaptions[fam] = TextAt(Need(root, src, key), src, key);
  }
  const json& both = Need(root, src, "families.wireless_keypads.require_both");
  const json& clear = Need(root, src, "families.wireless_keypads.may_clear_incomplete");
  if (!both.is_boolean())
    Fail(src, "families.wireless_keypads.require_both", "expected true or false");
  if (!clear.is_boolean())
    Fail(src, "families.wireless_keypads.may_clear_incomplete", "expected true or false");
  f.wirelessKeypadsRequireBoth = both.get<bool>();
  f.wirelessKeypadsMayClearIncomplete = clear.get<bool>();
  return f;
}

// Where a syntax error struck: its line (from 1) and the last key whose
// name was read before it. Only these are shown: the parser's own message
// quotes the text around the fault, which may be a secret value.
struct FaultPlace {
  std::size_t line = 1;
  // Stays empty when no string followed by a colon comes before the fault.
  std::string key;
};

// Scans the bytes before the fault without parsing them. A string counts as a key once a colon
// follows it with only blanks between: in {"a": 1, "b" x the fault at x is reported after key 'a',
// since "b" has no colon yet.
FaultPlace PlaceOf(std::string_view text, std::size_t byte) {
  FaultPlace place;
  // The parser can report a position past the last byte when the text breaks off, hence the clamp.
  const std::size_t end = std::min(byte, text.size());
  std::string last;  // the last complete string
  std::size_t lastEnd = std::string_view::npos;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (c == '\n') ++place.line;
    if (c == ':' && lastEnd != std::string_view::npos) {
      place.key = last;
      lastEnd = std::string_view::npos;
      continue;
    }
    if (c != '"') {
      // Anything but blanks after a string means that a later colon does not belong to it.
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') lastEnd = std::string_view::npos;
      continue;
    }
    std::string str;
    // Consumes the whole string here, so that colons and braces inside it are not taken for
    // structure. A backslash skips to the next character, which keeps an escaped quote from ending
    // the string. Only the first 64 bytes are kept, but the scan goes on to the closing quote.
    for (++i; i < end && text[i] != '"'; ++i) {
      if (text[i] == '\n') ++place.line;
      if (text[i] == '\\' && i + 1 < end) ++i;
      if (str.size() < 64) str.push_back(text[i]);
    }
    // The fault lies inside this string, so it is incomplete and cannot become the key.
    if (i >= end) break;
    last = std::move(str);
    lastEnd = i;
  }
  return place;
}

// Control characters become '?' so that a key cannot break up the error message. The cast to
// unsigned keeps bytes from 0x80 up, as in UTF-8 names, out of the comparison with 0x20.
std::string Printable(const std::string& key) {
  std::string out;
  for (char c : key) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
  return out;
}

}  // namespace

ProductData ProductData::FromText(std::string_view text, const std::string& source) {
  ProductData pd;
  pd.source_ = source;
  auto doc = std::make_shared<Doc>();
  try {
    doc->root = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    // The parser counts bytes from 1, so byte 5 means that four bytes come before the fault. The
    // test for 0 keeps the subtraction from wrapping to a huge offset.
    const FaultPlace place = PlaceOf(text, e.byte == 0 ? 0 : e.byte - 1);
    throw ProductDataError(source + ": not valid JSON: line " + std::to_string(place.line) +
                           (place.key.empty() ? std::string(", before the first key")
                                              : ", after key '" + Printable(place.key) + "'"));
  } catch (const json::exception&) {
    // Numbers too large for any number type: the parser's message quotes
    // the text, so only the fault is named.
    throw ProductDataError(source + ": not valid JSON: a number out of range");
  }
  if (!doc->root.is_object()) throw ProductDataError(source + ": not a JSON object");
  // Validation throws out of this function, so a ProductData is handed out only with its firmware
  // values complete.
  pd.firmware_ = std::make_shared<FirmwareProductData>(ParseFirmware(doc->root, source));
  pd.doc_ = std::move(doc);
  // A copy is kept because the view belongs to the caller; LoadFile, for one, passes a local
  // string.
  pd.text_ = std::make_shared<std::string>(text);
  return pd;
}

// Runs through the same parsing and checks as a file, so it can throw ProductDataError too.
ProductData ProductData::Embedded() {
  std::string_view text(reinterpret_cast<const char*>(isp_product_data_json_data),
                        isp_product_data_json_size);
  return FromText(text, "built-in product data");
}

ProductData ProductData::LoadFile(const std::string& path) {
  std::error_code ec;
  // The overload with an error code does not throw. A missing file passes both type tests below
  // and is reported when the open fails.
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(st))
    throw ProductDataError(path + ": cannot be read (a directory)");
  // A device or a pipe could block the program or never end: only a
  // regular file is read, and of it at most kMaxFileBytes.
  if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
    throw ProductDataError(path + ": cannot be read (not a regular file)");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ProductDataError(path + ": cannot be read");
  // One byte more than the limit is requested, so that a file of exactly 1048576 bytes passes
  // while a longer one yields 1048577 and is refused, without reading the rest.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail bit, which is normal here; gcount tells
  // how much was read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes)
    throw ProductDataError(path + ": cannot be read (larger than " + std::to_string(kMaxFileBytes) +
                           " bytes)");
  return FromText(text, path);
}

// An option in args wins over the environment variable, and the last of several options wins over
// earlier ones. Once a file is named, a failure to load it is thrown on and the built-in copy does
// not step in.
ProductData ProductData::Resolve(std::vector<std::string>& args) {
  std::optional<std::string> path;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    const std::string opt = kOption;
    if (a == opt) {
      if (i + 1 >= args.size()) throw ProductDataError(opt + ": a file name must follow");
      path = args[i + 1];
      // The path was copied before this erase, which moves the next argument into slot i; that is
      // why i is not advanced.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else if (a.rfind(opt + "=", 0) == 0) {
      // "--product-data=" with nothing after it still sets a path, an empty one, and so goes to
      // LoadFile rather than to the environment.
      path = a.substr(opt.size() + 1);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (!path) {
    // A variable that is set but empty counts as not set.
    if (const char* env = std::getenv(kEnvVar); env && *env) path = env;
  }
  return path ? LoadFile(*path) : Embedded();
}

// Tells only that the key is present; a getter can still throw because the value has the wrong
// type.
bool ProductData::Has(std::string_view key) const {
  return Find(doc_->root, key) != nullptr;
}

std::string ProductData::String(std::string_view key) const {
  return TextAt(Need(doc_->root, source_, key), source_, key);
}

std::int64_t ProductData::Integer(std::string_view key) const {
  const json& n = Need(doc_->root, source_, key);
  if (!n.is_number_integer()) Fail(source_, key, "expected a whole number");
  // The parser stores non-negative numbers as unsigned, and one above INT64_MAX would come out
  // negative from the signed read. A value written as 3.0 is a floating-point number and was
  // refused above.
  if (n.is_number_unsigned() && n.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    Fail(source_, key, "number too large");
  return n.get<std::int64_t>();
}

bool ProductData::Boolean(std::string_view key) const {
  const json& n = Need(doc_->root, source_, key);
  if (!n.is_boolean()) Fail(source_, key, "expected true or false");
  return n.get<bool>();
}

std::uint32_t ProductData::Hex32(std::string_view key) const {
  return HexAt(Need(doc_->root, source_, key), source_, key, 8);
}

std::vector<std::string> ProductData::StringList(std::string_view key) const {
  const json& n = Need(doc_->root, source_, key);
  if (!n.is_array()) Fail(source_, key, "expected a list of texts");
  std::vector<std::string> out;
  // The index goes into the key, so an error names the element, as in "a.b[2]".
  for (std::size_t i = 0; i < n.size(); ++i)
    out.push_back(TextAt(n[i], source_, std::string(key) + "[" + std::to_string(i) + "]"));
  return out;
}

std::vector<std::pair<std::string, std::string>> ProductData::StringMap(
    std::string_view key) const {
  const json& n = Need(doc_->root, source_, key);
  if (!n.is_object()) Fail(source_, key, "expected an object of texts");
  // Pairs in a vector keep the order that ordered_json preserves; a std::map would sort them by
  // key.
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = n.begin(); it != n.end(); ++it)
    out.emplace_back(it.key(), TextAt(it.value(), source_, std::string(key) + "." + it.key()));
  return out;
}

}  // namespace isp
