// The product-data loader on arbitrary text: either a loaded document or a
// ProductDataError; any other exception or fault is a finding. A loaded
// document is read through the generic accessors.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/product_data.hpp"

using namespace isp;

namespace {

template <typename F>
void Try(F&& f) {
  try {
    f();
  } catch (const ProductDataError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    ProductData pd = ProductData::FromText(text, "fuzz.json");
    (void)pd.firmware();
    for (std::string_view key :
         {"firmware", "firmware.key_seed", "link", "link.key", "a", "a.b", "a.b.c", "", "."}) {
      (void)pd.Has(key);
      Try([&] { (void)pd.String(key); });
      Try([&] { (void)pd.Integer(key); });
      Try([&] { (void)pd.Boolean(key); });
      Try([&] { (void)pd.Hex32(key); });
      Try([&] { (void)pd.StringList(key); });
      Try([&] { (void)pd.StringMap(key); });
    }
  } catch (const ProductDataError&) {
  }
  return 0;
}
