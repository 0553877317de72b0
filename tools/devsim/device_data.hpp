// The devices' access codes that the simulated boot loaders need beyond the
// link's secrets: section "devices" of product data (docs/product-data.md).
#pragma once

#include <array>
#include <cstdint>

#include "common/product_data.hpp"
#include "firmware/check_values.hpp"
#include "link/link_data.hpp"

namespace isp::devsim {

struct DeviceAccessCodes {
  // The answer of the oldest boot loaders to "Y": three ASCII digits and
  // their 8-bit sum.
  std::array<std::uint8_t, 4> oldIdentAnswer{};
  // The boot loaders' readiness prompt, one printable character.
  std::uint8_t readyPrompt = 0;
  // The link scrambler's fixed addend (section "link").
  std::uint32_t scrambleAddend = 0;
  // Seeds of the read-back check values (section "readback").
  firmware::ReadbackParams readback;

  // Reads sections "devices", "link" and "readback"; throws ProductDataError naming the
  // key (never a secret's value).
  static DeviceAccessCodes Load(const ProductData& pd);
};

}  // namespace isp::devsim
