// The access codes of the services that talk to a device after (or around)
// its update: the response functions of the guarded writes (the region
// write of the ISP module and the serial-number write of the running
// firmware). Both sides of each exchange use the same parameters; they are
// product data (section "services").
#pragma once

#include <cstdint>
#include <string>

#include "common/product_data.hpp"

namespace isp::update {

// A fixed transformation of a 32-bit challenge into a 32-bit response:
// XOR with a mask, multiply and add (modulo 2^32), then rotate left.
struct ResponseFunction {
  std::uint32_t mask = 0;
  std::uint32_t multiplier = 1;
  std::uint32_t addend = 0;
  unsigned rotate = 0;  // 0..31

  std::uint32_t operator()(std::uint32_t challenge) const;

  // Reads <key>.xor, <key>.multiplier, <key>.addend and <key>.rotate;
  // throws ProductDataError naming the key.
  static ResponseFunction Load(const ProductData& pd, const std::string& key);
};

struct ServiceCodes {
  ResponseFunction region;  // services.region_response
  ResponseFunction serial;  // services.serial_response

  static ServiceCodes Load(const ProductData& pd);
};

}  // namespace isp::update
