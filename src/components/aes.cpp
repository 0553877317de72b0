/*
 * Encrypts and decrypts single blocks with AES-128 through OpenSSL. The constructor turns a key
 * text into a key and prepares one context per direction; EncryptBlock and DecryptBlock pass
 * theirs to Run. An OpenSSL call that fails is reported as a runtime_error.
 */
#include "components/aes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace isp::components {

namespace {

// Lets CtxPtr free a context even when its set-up throws.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// A raw-block (ECB, no padding) context for one direction.
CtxPtr MakeContext(const AesBlock& key, bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("AES-128: cannot allocate a cipher context");
  // With padding on, decryption would hold back the last block, and the length check in Run would
  // fail.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    throw std::runtime_error("AES-128: cannot set up the cipher");
  return ctx;
}

AesBlock Run(EVP_CIPHER_CTX* ctx, const AesBlock& in) {
  AesBlock out{};
  int len = 0;
  // ECB without padding keeps no state between calls, so one context serves
  // every block.
  if (EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
      len != static_cast<int>(in.size()))
    throw std::runtime_error("AES-128: block operation failed");
  return out;
}

}  // namespace

struct Aes128::Impl {
  CtxPtr enc;
  CtxPtr dec;
};

// A short text is filled up with zero bytes; bytes beyond the key size are ignored.
AesBlock Aes128KeyFromText(std::span<const std::uint8_t> keyText) {
  AesBlock key{};
  std::copy_n(keyText.begin(), std::min(keyText.size(), key.size()), key.begin());
  return key;
}

Aes128::Aes128(std::span<const std::uint8_t> keyText) : impl_(std::make_unique<Impl>()) {
  AesBlock key = Aes128KeyFromText(keyText);
  try {
    impl_->enc = MakeContext(key, true);
    impl_->dec = MakeContext(key, false);
  } catch (...) {
    // The local key copy is wiped on both ways out. OPENSSL_cleanse is used because a plain memset
    // of a dying variable may be optimised away.
    OPENSSL_cleanse(key.data(), key.size());
    throw;
  }
  OPENSSL_cleanse(key.data(), key.size());
}

// These are defaulted here, where Impl is complete, as unique_ptr needs that to delete it. A
// moved-from object has no Impl and must not be used for blocks.
Aes128::~Aes128() = default;
Aes128::Aes128(Aes128&&) noexcept = default;
Aes128& Aes128::operator=(Aes128&&) noexcept = default;

AesBlock Aes128::EncryptBlock(const AesBlock& in) const {
  return Run(impl_->enc.get(), in);
}
AesBlock Aes128::DecryptBlock(const AesBlock& in) const {
  return Run(impl_->dec.get(), in);
}

}  // namespace isp::components
