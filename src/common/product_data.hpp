// Product data: every value the devices and the container format leave to
// the maker (scrambler seeds, device names, legacy checksums, captions,
// access codes of later layers). One JSON file, compiled into every program
// and replaceable at run time; see docs/product-data.md.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace isp {

// A malformed or incomplete product-data file. what() names the file, the
// key and the fault: "FILE: key 'a.b': expected ...".
class ProductDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FirmwareProductData {
  std::uint32_t keySeed = 0;
  std::uint32_t sumSeed = 0;
  // Display names by device code (the catalogued codes only).
  std::map<std::uint16_t, std::string> deviceNames;
  // Legacy tail checksums and their version values; the prototype marker.
  std::map<std::uint16_t, std::uint16_t> legacyTable;
  std::uint16_t legacyPrototype = 0;
  // Family captions by family name (RadioModules, GsmModules, ...).
  std::map<std::string, std::string> familyCaptions;
  // Wireless-keypad completeness: whether both codes are required, and
  // whether a complete keypad pair may clear an earlier family's mark.
  bool wirelessKeypadsRequireBoth = true;
  bool wirelessKeypadsMayClearIncomplete = false;
};

class ProductData {
 public:
  // The copy compiled into the program.
  static ProductData Embedded();
  // A regular file on disk of at most kMaxFileBytes; throws
  // ProductDataError. A syntax error is named by file, line and key, never
  // by the text around it.
  static ProductData LoadFile(const std::string& path);
  // Parses and validates a document; `source` names it in errors.
  static ProductData FromText(std::string_view text, const std::string& source);
  // The compiled-in copy, or the file named by --product-data FILE /
  // --product-data=FILE in args, or else by ISP_PRODUCT_DATA. Removes the
  // option from args. Throws ProductDataError.
  static ProductData Resolve(std::vector<std::string>& args);

  static constexpr const char* kEnvVar = "ISP_PRODUCT_DATA";
  // The largest product-data file read (the file must be a regular file).
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;
  static constexpr const char* kOption = "--product-data";

  const std::string& source() const { return source_; }
  const FirmwareProductData& firmware() const { return *firmware_; }

  // Generic access for the layers that read their own section. Keys are
  // dotted paths ("link.key"). Each throws ProductDataError naming the key
  // when it is missing or of the wrong type.
  bool Has(std::string_view key) const;
  std::string String(std::string_view key) const;
  std::int64_t Integer(std::string_view key) const;
  bool Boolean(std::string_view key) const;
  // A hexadecimal string "0x..." of at most 8 digits.
  std::uint32_t Hex32(std::string_view key) const;
  std::vector<std::string> StringList(std::string_view key) const;
  // Object members of a section, in file order, as key/text pairs (values
  // must be strings).
  std::vector<std::pair<std::string, std::string>> StringMap(std::string_view key) const;

  // The raw document text, for tools that copy it.
  const std::string& text() const { return *text_; }

 private:
  struct Doc;
  std::string source_;
  std::shared_ptr<const Doc> doc_;
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const FirmwareProductData> firmware_;
};

}  // namespace isp
