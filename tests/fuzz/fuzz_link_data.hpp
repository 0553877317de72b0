// Link product data of the fuzz targets and their seeds (values of their
// own, not the product's).
#pragma once

#include <cstdint>

#include "link/link_data.hpp"

namespace isp::fuzz {

inline link::LinkProductData FuzzLinkData() {
  link::LinkProductData d;
  for (std::size_t i = 0; i < d.key.size(); ++i) d.key[i] = static_cast<std::uint8_t>(0x30 + 7 * i);
  d.scrambleAddend = 0x2468ACE1;
  d.agreementState = 0x13579BDF;
  d.code109Message = {0x10, 0x20, 0x30};
  return d;
}

}  // namespace isp::fuzz
