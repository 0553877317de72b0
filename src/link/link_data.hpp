// The link's product data: the AES-128 link key of the encrypted entry
// messages, the scrambler's fixed addend, the key agreement's initial state
// and the fixed message of the device-109 agreement. Secrets: they are
// never printed, logged or put into error messages.
#pragma once

#include <cstdint>
#include <vector>

#include "common/product_data.hpp"
#include "components/aes.hpp"

namespace isp::link {

struct LinkProductData {
  components::AesBlock key{};                // link.key
  std::uint32_t scrambleAddend = 0;          // link.scramble_addend
  std::uint32_t agreementState = 0;          // link.agreement_state
  std::vector<std::uint8_t> code109Message;  // link.code109_message

  // Reads and validates the "link" section; throws ProductDataError naming
  // the key (never its value).
  static LinkProductData Load(const ProductData& pd);
};

}  // namespace isp::link
