// The identification record's parsers: IdentifyRecord on the first 64
// bytes, IdentifyLegacy with a tail checksum from the input, the legacy
// search over the whole input as a payload, and the texts made from the
// result.
#include <cstdint>
#include <span>
#include <string_view>

#include "common/product_data.hpp"
#include "firmware/identify.hpp"

using namespace isp;
using namespace isp::firmware;

namespace {

void Use(const Identification& id) {
  if (id.fileId.size() < 2) __builtin_trap();
  (void)id.type();
  (void)id.readable();
  (void)LanguageName(id.language);
  std::string label = VersionLabel(id);
  (void)DescriptionText("NAME", label, id);
  (void)DetectLanguage(id.fileId, kUnknownLanguage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LegacyTable table = [] {
    const ProductData pd = ProductData::Embedded();
    return LegacyTable{{pd.firmware().legacyTable.begin(), pd.firmware().legacyTable.end()},
                       pd.firmware().legacyPrototype};
  }();
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view record = all.substr(0, kRecordSize);
  Use(IdentifyRecord(record));

  std::uint16_t tail = size >= 66 ? static_cast<std::uint16_t>(data[64] | (data[65] << 8)) : 0;
  Use(IdentifyLegacy(record, tail, table).id);
  // With a tail sum that is in the table, so that the table path is taken.
  if (!table.entries.empty()) {
    auto it = table.entries.begin();
    std::advance(it, tail % table.entries.size());
    Use(IdentifyLegacy(record, it->first, table).id);
  }
  Use(IdentifyLegacyImage(std::span(data, size), table).id);
  (void)DetectLanguage(all, kUnknownLanguage);
  return 0;
}
