// The devices' access codes that the simulated devices need beyond the
// link's secrets: section "devices" of product data (docs/product-data.md),
// and the entry dialogues' codes of section "entry", read as the tool reads them.
#pragma once

#include <array>
#include <cstdint>

#include "common/product_data.hpp"
#include "firmware/check_values.hpp"
#include "isp/entry_table.hpp"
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
  // The encrypted entry messages' link key and the key agreement's initial
  // scrambler state (section "link"). Secrets: never printed or logged.
  components::AesBlock linkKey{};
  std::uint32_t agreementState = 0;
  // Seeds of the read-back check values (section "readback").
  firmware::ReadbackParams readback;
  // Entry phrases, suffixes, fixed commands, readiness request and texts.
  isp_proto::EntryCodes entry;
  // The running firmware's check of a serial-number write: the response it
  // expects to its challenge (section "services", serial_response): XOR
  // with the mask, multiply and add modulo 2^32, rotate left.
  struct Response {
    std::uint32_t mask = 0;
    std::uint32_t multiplier = 1;
    std::uint32_t addend = 0;
    unsigned rotate = 0;
    std::uint32_t operator()(std::uint32_t challenge) const;
  } serialResponse;

  // Reads sections "devices", "link", "readback", "entry" and "services"; throws ProductDataError
  // naming the key (never a secret's value).
  static DeviceAccessCodes Load(const ProductData& pd);
};

}  // namespace isp::devsim
