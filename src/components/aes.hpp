// AES-128 block cipher (FIPS-197): one key, single 16-byte blocks in both
// directions. The modes of use are built on top of this by the callers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace isp::components {

using AesBlock = std::array<std::uint8_t, 16>;

// Any key text becomes a 16-byte key: longer texts are cut to their first 16
// bytes, shorter ones are padded with zero bytes.
AesBlock Aes128KeyFromText(std::span<const std::uint8_t> keyText);

class Aes128 {
 public:
  // keyText is turned into a key by Aes128KeyFromText. Throws
  // std::runtime_error when the cipher cannot be set up.
  explicit Aes128(std::span<const std::uint8_t> keyText);
  ~Aes128();
  Aes128(Aes128&&) noexcept;
  Aes128& operator=(Aes128&&) noexcept;
  Aes128(const Aes128&) = delete;
  Aes128& operator=(const Aes128&) = delete;

  AesBlock EncryptBlock(const AesBlock& in) const;
  AesBlock DecryptBlock(const AesBlock& in) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace isp::components
