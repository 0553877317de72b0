/*
 * Checks encryption and decryption in place for buffers of any length. Full 16-byte blocks are
 * chained as in CBC, and a shorter tail is XORed with a cipher block, so the length never changes.
 * Expected values are built from single-block encryptions, and a round trip covers further
 * lengths.
 */
#include "link/link_crypto.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace isp::link {
namespace {

using components::Aes128;
using components::AesBlock;
using Bytes = std::vector<std::uint8_t>;

const Bytes kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// The step of 5 is odd, so the first 256 bytes all differ and a swapped or repeated block would
// show.
Bytes Plain(std::size_t n) {
  Bytes b;
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(0x30 + i * 5));
  return b;
}

AesBlock Xor(AesBlock a, const AesBlock& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  return a;
}

AesBlock First16(const Bytes& b) {
  AesBlock out{};
  std::copy_n(b.begin(), 16, out.begin());
  return out;
}

TEST(EncryptBuffer, EmptyBufferStaysEmpty) {
  Bytes data;
  EncryptBuffer(data, kKey);
  DecryptBuffer(data, kKey);
  EXPECT_TRUE(data.empty());
}

TEST(EncryptBuffer, FullBlockIsCbcFromTheEncryptedZeroBlock) {
  Aes128 aes(kKey);
  AesBlock iv = aes.EncryptBlock(AesBlock{});
  Bytes data = Plain(16);
  EncryptBuffer(data, aes);
  EXPECT_EQ(First16(data), aes.EncryptBlock(Xor(First16(Plain(16)), iv)));
}

// The four tail bytes use the first four bytes of the encrypted c1; the other twelve are not
// needed.
TEST(EncryptBuffer, TailIsXoredWithTheEncryptedLastBlock) {
  Aes128 aes(kKey);
  Bytes data = Plain(20);
  EncryptBuffer(data, aes);
  ASSERT_EQ(data.size(), 20u);
  AesBlock c1 = aes.EncryptBlock(Xor(First16(Plain(20)), aes.EncryptBlock(AesBlock{})));
  EXPECT_EQ(First16(data), c1);
  AesBlock pad = aes.EncryptBlock(c1);
  for (std::size_t i = 16; i < 20; ++i) EXPECT_EQ(data[i], Plain(20)[i] ^ pad[i - 16]) << i;
}

// The lengths lie around block edges; 47 is two blocks and a 15-byte tail. Length 0 skips the
// inequality, since an empty buffer cannot change.
TEST(EncryptBuffer, RoundTripsAnyLength) {
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 20u, 32u, 47u, 255u}) {
    SCOPED_TRACE(n);
    Bytes data = Plain(n);
    EncryptBuffer(data, kKey);
    if (n > 0) {
      EXPECT_NE(data, Plain(n));
    }
    DecryptBuffer(data, kKey);
    EXPECT_EQ(data, Plain(n));
  }
}

TEST(EncryptBuffer, ChainingCarriesIntoLaterBlocks) {
  // Equal plaintext blocks give different ciphertext blocks.
  Bytes data(32, 0x41);
  EncryptBuffer(data, kKey);
  EXPECT_NE(Bytes(data.begin(), data.begin() + 16), Bytes(data.begin() + 16, data.end()));
}

}  // namespace
}  // namespace isp::link
