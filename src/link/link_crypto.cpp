/*
 * Encrypts and decrypts a buffer in place, carrying one 16-byte chaining block from each full
 * block to the next and into the tail. The key-text overloads build a cipher for the call and
 * forward to the others. Nothing is kept between calls, so a message has to be passed whole.
 */
#include "link/link_crypto.hpp"

#include <algorithm>

namespace isp::link {

namespace {

using components::AesBlock;
constexpr std::size_t kBlock = 16;

AesBlock Load(std::span<const std::uint8_t> bytes) {
  AesBlock b{};
  std::copy_n(bytes.begin(), kBlock, b.begin());
  return b;
}

void XorInto(std::span<std::uint8_t> target, const AesBlock& with) {
  for (std::size_t i = 0; i < target.size(); ++i) target[i] ^= with[i];
}

}  // namespace

void EncryptBuffer(std::span<std::uint8_t> data, const components::Aes128& cipher) {
  AesBlock chain = cipher.EncryptBlock(AesBlock{});
  std::size_t full = data.size() / kBlock * kBlock;
  for (std::size_t at = 0; at < full; at += kBlock) {
    auto block = data.subspan(at, kBlock);
    AesBlock p = Load(block);
    XorInto(p, chain);
    chain = cipher.EncryptBlock(p);
    std::copy(chain.begin(), chain.end(), block.begin());
  }
  // For 20 bytes, full is 16 and the last 4 are XORed with the first 4 bytes of the encrypted
  // chain.
  if (full < data.size()) XorInto(data.subspan(full), cipher.EncryptBlock(chain));
}

void DecryptBuffer(std::span<std::uint8_t> data, const components::Aes128& cipher) {
  AesBlock chain = cipher.EncryptBlock(AesBlock{});
  std::size_t full = data.size() / kBlock * kBlock;
  for (std::size_t at = 0; at < full; at += kBlock) {
    auto block = data.subspan(at, kBlock);
    AesBlock q = Load(block);
    AesBlock p = cipher.DecryptBlock(q);
    XorInto(p, chain);
    std::copy(p.begin(), p.end(), block.begin());
    // q still holds the ciphertext just overwritten in the buffer; the next block is chained to
    // that, not to the plaintext.
    chain = q;
  }
  // EncryptBlock here too, because a second XOR with the same bytes undoes the first.
  if (full < data.size()) XorInto(data.subspan(full), cipher.EncryptBlock(chain));
}

void EncryptBuffer(std::span<std::uint8_t> data, std::span<const std::uint8_t> keyText) {
  EncryptBuffer(data, components::Aes128(keyText));
}

void DecryptBuffer(std::span<std::uint8_t> data, std::span<const std::uint8_t> keyText) {
  DecryptBuffer(data, components::Aes128(keyText));
}

}  // namespace isp::link
