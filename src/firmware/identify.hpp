// The 64-byte identification record inside every image: its six formats,
// the identification text FileId that the rest of the system reads, the
// legacy identification of old images by a tail checksum, the language, and
// the version label and description shown to the user.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace isp::firmware {

inline constexpr std::size_t kRecordSize = 64;
inline constexpr std::uint8_t kUnknownLanguage = 255;

// Type byte of FileId (its second character).
enum IdType : std::uint8_t { kPrototype = 0, kUnknown = 1, kLegacyVersion = 2, kIdentified = 3 };

struct Identification {
  // Character 1: low byte of the record's device code; 2: the type;
  // 3..: the readable part.
  std::string fileId = std::string{'\0', static_cast<char>(kUnknown)} + "unknown";
  std::uint16_t deviceCode = 0;
  std::uint8_t language = kUnknownLanguage;

  IdType type() const { return static_cast<IdType>(static_cast<std::uint8_t>(fileId[1])); }
  // Characters 3..end.
  std::string_view readable() const { return std::string_view(fileId).substr(2); }
};

// Parses a record (64 bytes; a shorter text is treated as no record).
Identification IdentifyRecord(std::string_view record);

// The legacy checksum table (from product data).
struct LegacyTable {
  std::map<std::uint16_t, std::uint16_t> entries;
  std::uint16_t prototype = 0;
};

struct LegacyIdentification {
  Identification id;
  bool clock24 = true;
};

// IdentifyRecord first; then the legacy table by the image's tail checksum.
LegacyIdentification IdentifyLegacy(std::string_view record, std::uint16_t tailSum,
                                    const LegacyTable& table);
// The 16-bit tail checksum of a legacy image over the given bytes (the last
// 128 bytes of its payload).
std::uint16_t LegacyTailSum(std::span<const std::uint8_t> tail);
// The legacy search of a 32 KiB or 64 KiB image (whole payload).
LegacyIdentification IdentifyLegacyImage(std::span<const std::uint8_t> payload,
                                         const LegacyTable& table);

// Language index from language names in a text (the highest index whose
// name occurs wins), or `current` when none occurs.
std::uint8_t DetectLanguage(std::string_view text, std::uint8_t current);
// Name of a language index, empty for unknown.
std::string_view LanguageName(std::uint8_t index);

// " v1.23 2012-03-01 ..." (trailing blanks removed, one blank in front), or
// " ???" when the image is not identified.
std::string VersionLabel(const Identification& id);
// Catalog name, CR LF, version label; with the SIM300 correction for old
// SIM300/SIM900 module images.
std::string DescriptionText(const std::string& catalogName, const std::string& label,
                            const Identification& id);

}  // namespace isp::firmware
