// AES-128 on Windows through the system's CNG provider (BCrypt): the same
// single-block operations as the libcrypto build, ECB without padding.
// Compiled into isp_components in place of aes.cpp.
#include <windows.h>
// needs windows.h first
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "components/aes.hpp"

namespace isp::components {

namespace {

// Negative NTSTATUS values are warnings and errors; success and informational codes are zero or
// above.
bool Ok(NTSTATUS s) {
  return s >= 0;
}

}  // namespace

// Owns both handles. They start as null, so a setup that stops halfway releases just what it
// opened.
struct Aes128::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  ~Impl() {
    // The key goes first, as it was created from the provider closed after it.
    if (key != nullptr) ::BCryptDestroyKey(key);
    if (alg != nullptr) ::BCryptCloseAlgorithmProvider(alg, 0);
  }
  AesBlock Run(const AesBlock& in, bool encrypt) const {
    // The CNG calls take a non-const input pointer, hence the copy.
    AesBlock src = in;
    AesBlock out{};
    ULONG n = 0;
    // ECB keeps no state between calls: one key object serves every block.
    const NTSTATUS s =
        encrypt ? ::BCryptEncrypt(key, src.data(), static_cast<ULONG>(src.size()), nullptr, nullptr,
                                  0, out.data(), static_cast<ULONG>(out.size()), &n, 0)
                : ::BCryptDecrypt(key, src.data(), static_cast<ULONG>(src.size()), nullptr, nullptr,
                                  0, out.data(), static_cast<ULONG>(out.size()), &n, 0);
    // Success alone is not enough: a full block must have been written.
    if (!Ok(s) || n != out.size()) throw std::runtime_error("AES-128: block operation failed");
    return out;
  }
};

// Text longer than 16 bytes is cut and shorter text is filled with zeros: 5 bytes leave the last
// 11 zero.
AesBlock Aes128KeyFromText(std::span<const std::uint8_t> keyText) {
  AesBlock key{};
  std::copy_n(keyText.begin(), std::min(keyText.size(), key.size()), key.begin());
  return key;
}

Aes128::Aes128(std::span<const std::uint8_t> keyText) : impl_(std::make_unique<Impl>()) {
  AesBlock key = Aes128KeyFromText(keyText);
  // The chain stops at the first failing step, but the throw waits until the local key copy is
  // wiped.
  const bool ok =
      Ok(::BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_AES_ALGORITHM, nullptr, 0)) &&
      Ok(::BCryptSetProperty(impl_->alg, BCRYPT_CHAINING_MODE,
                             reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                             sizeof(BCRYPT_CHAIN_MODE_ECB), 0)) &&
      Ok(::BCryptGenerateSymmetricKey(impl_->alg, &impl_->key, nullptr, 0, key.data(),
                                      static_cast<ULONG>(key.size()), 0));
  ::SecureZeroMemory(key.data(), key.size());
  if (!ok) throw std::runtime_error("AES-128: cannot set up the cipher");
}

// Defaulted here, where Impl is a complete type that can be deleted.
Aes128::~Aes128() = default;
// A moved-from object has no Impl: it may be destroyed or assigned to, but not used for a block.
Aes128::Aes128(Aes128&&) noexcept = default;
Aes128& Aes128::operator=(Aes128&&) noexcept = default;

AesBlock Aes128::EncryptBlock(const AesBlock& in) const {
  return impl_->Run(in, true);
}
AesBlock Aes128::DecryptBlock(const AesBlock& in) const {
  return impl_->Run(in, false);
}

}  // namespace isp::components
