/*
 * Computes the response to a device's challenge from four parameters and loads one such parameter
 * set for each of the two guarded writes, refusing values outside their range.
 */
#include "update/service_codes.hpp"

namespace isp::update {

std::uint32_t ResponseFunction::operator()(std::uint32_t challenge) const {
  const std::uint32_t v = (challenge ^ mask) * multiplier + addend;
  const unsigned r = rotate % 32;
  // Rotation 0 is handled apart because shifting a 32-bit value by 32 is undefined. With rotate 8,
  // v = 0x12345678 gives 0x34567812.
  return r == 0 ? v : (v << r) | (v >> (32 - r));
}

ResponseFunction ResponseFunction::Load(const ProductData& pd, const std::string& key) {
  ResponseFunction f;
  f.mask = pd.Hex32(key + ".xor");
  f.multiplier = pd.Hex32(key + ".multiplier");
  f.addend = pd.Hex32(key + ".addend");
  const std::int64_t rotate = pd.Integer(key + ".rotate");
  if (rotate < 0 || rotate > 31)
    throw ProductDataError("product data: key '" + key + ".rotate': expected 0..31");
  // An even multiplier would map several challenges to one response.
  if ((f.multiplier & 1) == 0)
    throw ProductDataError("product data: key '" + key + ".multiplier': expected an odd value");
  f.rotate = static_cast<unsigned>(rotate);
  return f;
}

ServiceCodes ServiceCodes::Load(const ProductData& pd) {
  ServiceCodes c;
  c.region = ResponseFunction::Load(pd, "services.region_response");
  c.serial = ResponseFunction::Load(pd, "services.serial_response");
  return c;
}

}  // namespace isp::update
