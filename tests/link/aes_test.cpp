/*
 * Checks the AES-128 block cipher against known vectors in both directions, then the rule that
 * fits a key of another length to 16 bytes, and last that a moved cipher still encrypts under its
 * key. Hex strings become byte vectors for keys and 16-byte blocks for data. Each test builds its
 * own cipher objects, so the tests do not depend on their order.
 */
#include "components/aes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace isp::components {
namespace {

// Takes two digits at a time. An odd last digit is dropped, because the loop needs i + 1 < size.
std::vector<std::uint8_t> Hex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The text must give at most 16 bytes, since std::copy does not check the end of the block. A
// shorter text leaves zeros behind it.
AesBlock Block(const std::string& s) {
  AesBlock b{};
  auto v = Hex(s);
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}

struct Fips197Case {
  const char* name;
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS-197 Appendix B (cipher example) and Appendix C.1 (AES-128 vector).
const Fips197Case kFips197[] = {
    {"AppendixB", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"AppendixC1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
};

TEST(Aes128, Fips197VectorsBothWays) {
  for (const auto& c : kFips197) {
    SCOPED_TRACE(c.name);
    Aes128 aes(Hex(c.key));
    EXPECT_EQ(aes.EncryptBlock(Block(c.plain)), Block(c.cipher));
    EXPECT_EQ(aes.DecryptBlock(Block(c.cipher)), Block(c.plain));
  }
}

TEST(Aes128, KeyTextIsCutOrPaddedTo16Bytes) {
  auto full = Hex("000102030405060708090a0b0c0d0e0f");
  auto longer = full;
  longer.push_back(0xAA);
  longer.push_back(0xBB);
  AesBlock plain = Block("00112233445566778899aabbccddeeff");
  // The extra AA BB must have no effect: the expected block is the Appendix C.1 result for the
  // first 16 bytes alone.
  EXPECT_EQ(Aes128(longer).EncryptBlock(plain), Block("69c4e0d86a7b0430d8cdb78070b4c55a"));

  std::vector<std::uint8_t> shortKey{'a', 'b', 'c'};
  std::vector<std::uint8_t> padded{'a', 'b', 'c'};
  padded.resize(16, 0x00);
  EXPECT_EQ(Aes128(shortKey).EncryptBlock(plain), Aes128(padded).EncryptBlock(plain));
  EXPECT_NE(Aes128(shortKey).EncryptBlock(plain), Aes128(full).EncryptBlock(plain));
  EXPECT_EQ(Aes128KeyFromText(shortKey), Block("61626300000000000000000000000000"));
}

TEST(Aes128, MovedCipherKeepsItsKey) {
  Aes128 a(Hex("2b7e151628aed2a6abf7158809cf4f3c"));
  Aes128 b(std::move(a));
  EXPECT_EQ(b.EncryptBlock(Block("3243f6a8885a308d313198a2e0370734")),
            Block("3925841d02dc09fbdc118597196a0b32"));
}

}  // namespace
}  // namespace isp::components
