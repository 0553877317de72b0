// AES-128 over byte strings of any length, in place: full blocks in CBC mode
// whose initial vector is the encryption of the zero block, and a short tail
// XORed with the encryption of the last chaining block (residual-block
// termination). The ciphertext is exactly as long as the plaintext.
#pragma once

#include <cstdint>
#include <span>

#include "components/aes.hpp"

namespace isp::link {

void EncryptBuffer(std::span<std::uint8_t> data, const components::Aes128& cipher);
void DecryptBuffer(std::span<std::uint8_t> data, const components::Aes128& cipher);

// keyText is cut to 16 bytes or padded with zero bytes.
void EncryptBuffer(std::span<std::uint8_t> data, std::span<const std::uint8_t> keyText);
void DecryptBuffer(std::span<std::uint8_t> data, std::span<const std::uint8_t> keyText);

}  // namespace isp::link
