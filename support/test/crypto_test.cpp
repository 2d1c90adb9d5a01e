// SHA-1 and DES against the published vectors of their standards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/des.h"
#include "support/hex.h"
#include "support/sha1.h"

namespace murk::support {
namespace {

// Decodes a hex string into bytes; the vector is sized at half the string length.
std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  std::size_t n = 0;
  EXPECT_TRUE(HexDecode(hex, out.data(), out.size(), n)) << hex;
  return out;
}

std::string Hex(const std::uint8_t* data, std::size_t length) { return HexEncode(data, length); }

// FIPS 180-1 appendices A and B, the million-'a' message of appendix C, and
// two common extra messages.
TEST(Sha1, PublishedVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "A49B2446A02C645BF419F995B67091253A04A259"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (const Case& c : cases) {
    // Only the first 20 characters go into the trace, so a failure on the million-byte case does
    // not print the whole message.
    SCOPED_TRACE(c.message.substr(0, 20));
    std::uint8_t digest[kSha1DigestSize];
    Sha1Digest(c.message.data(), c.message.size(), digest);
    EXPECT_EQ(Hex(digest, sizeof digest), c.digest);
  }
}

// Feeding a message in two pieces, split anywhere (across block and padding
// boundaries), gives the digest of the whole.
TEST(Sha1, IncrementalUpdatesMatchOneShot) {
  std::string message;
  // 150 bytes span three 64-byte blocks, and the split points run from 0 to 150 inclusive, so one
  // piece is empty at each end.
  for (int i = 0; i < 150; ++i) message.push_back(static_cast<char>('A' + i % 26));
  std::uint8_t whole[kSha1DigestSize];
  Sha1Digest(message.data(), message.size(), whole);
  for (std::size_t split = 0; split <= message.size(); ++split) {
    Sha1 sha;
    sha.Update(message.data(), split);
    sha.Update(message.data() + split, message.size() - split);
    std::uint8_t digest[kSha1DigestSize];
    sha.Final(digest);
    ASSERT_EQ(0, std::memcmp(digest, whole, sizeof digest)) << "split " << split;
  }
  // After Final the object starts over.
  Sha1 sha;
  // Reuses the object after Final; a correct "abc" digest below shows Reset cleared both the state
  // and the byte count left over from "xyz".
  sha.Update("xyz", 3);
  std::uint8_t ignored[kSha1DigestSize];
  sha.Final(ignored);
  sha.Update("abc", 3);
  std::uint8_t digest[kSha1DigestSize];
  sha.Final(digest);
  EXPECT_EQ(Hex(digest, sizeof digest), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

// FIPS 81 (ECB sample), NBS SP 500-20 (initial-permutation, variable-key and
// permutation-operation tests) and the common textbook example.
TEST(Des, PublishedBlockVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto key = Bytes(c.key);
    const auto plain = Bytes(c.plain);
    // Each case builds a fresh key schedule, encrypts the plain block, then decrypts the result
    // and expects the original block back.
    const Des des(key.data());
    std::uint8_t out[8];
    des.EncryptBlock(plain.data(), out);
    EXPECT_EQ(Hex(out, 8), c.cipher);
    std::uint8_t back[8];
    des.DecryptBlock(out, back);
    EXPECT_EQ(Hex(back, 8), c.plain);
  }
}

// Parity bits do not take part in the key.
TEST(Des, ParityBitsIgnored) {
  const auto key = Bytes("133457799BBCDFF1");
  std::uint8_t flipped[8];
  // Flips the lowest bit of each key byte. DES treats that bit as parity, so both keys must give
  // the same cipher block.
  for (int i = 0; i < 8; ++i) flipped[i] = key[i] ^ 1;
  const auto plain = Bytes("0123456789ABCDEF");
  std::uint8_t a[8], b[8];
  Des(key.data()).EncryptBlock(plain.data(), a);
  Des(flipped).EncryptBlock(plain.data(), b);
  EXPECT_EQ(Hex(a, 8), Hex(b, 8));
}

// FIPS 81, 8-bit cipher feedback sample.
TEST(Des, Cfb8PublishedVector) {
  const auto key = Bytes("0123456789ABCDEF");
  const auto iv = Bytes("1234567890ABCDEF");
  std::string text = "Now is the time for all ";
  std::vector<std::uint8_t> data(text.begin(), text.end());
  const Des des(key.data());
  // Encrypts in place with 8-bit cipher feedback, one byte at a time. Decrypting with the same key
  // and IV must restore the original text.
  DesCfb8Encrypt(des, iv.data(), data.data(), data.size());
  EXPECT_EQ(Hex(data.data(), data.size()), "F31FDA07011462EE187F43D80A7CD9B5B0D290DA6E5B9A87");
  DesCfb8Decrypt(des, iv.data(), data.data(), data.size());
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

TEST(Hex, EncodeAndDecode) {
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(HexEncode(bytes, 4), "000FA5FF");
  struct Case {
    const char* text;
    bool ok;
    std::size_t length;
  };
  // "0011223344" is valid hex but decodes to 5 bytes, one more than the 4-byte output, so it must
  // fail.
  const Case cases[] = {
      {"000FA5FF", true, 4}, {"000fa5ff", true, 4}, {"", true, 0},
      {"ABC", false, 0},     {"0G", false, 0},      {"0011223344", false, 0},  // over capacity 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint8_t out[4] = {};
    // 99 is a sentinel: every case expects n to be overwritten, with 0 on failure.
    std::size_t n = 99;
    EXPECT_EQ(HexDecode(c.text, out, sizeof out, n), c.ok);
    EXPECT_EQ(n, c.length);
    // Only the full four-byte decodes are compared with the source bytes.
    if (c.ok && c.length == 4) {
      EXPECT_EQ(0, std::memcmp(out, bytes, 4));
    }
  }
}

}  // namespace
}  // namespace murk::support
