// The demo firmware of a bus expander that the expander tests put in the
// packed set and in the simulated expanders' flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/product_data.hpp"
#include "demo.hpp"
#include "firmware/check_values.hpp"
#include "firmware/container.hpp"
#include "firmware/image_layout.hpp"

namespace isp::testsupport {

inline constexpr std::uint32_t kExpanderCodeBytes = 16 * firmware::kBlockSize;

// A kind-1 expander image: 16 blocks of code, the whole-image value and a
// format-5 identification record.
inline std::vector<std::uint8_t> MakeExpanderImage(std::uint16_t code, const std::string& version,
                                                   std::uint32_t seed, const ProductData& pd) {
  pack::DemoSpec spec;
  spec.kind = 1;
  spec.codeLength = kExpanderCodeBytes;
  spec.format = 5;
  spec.record.deviceCode = code;
  spec.record.version = version;
  spec.record.date = "2025-06-02";
  spec.record.description = "Bus expander ENGLISH";
  spec.seed = seed;
  return pack::BuildDemoImage(spec, firmware::ReadbackParams::Load(pd)).payload;
}

}  // namespace isp::testsupport
