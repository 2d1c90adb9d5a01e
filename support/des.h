// DES (FIPS 46) and its 8-bit cipher-feedback mode. The service needs DES only
// for the scrambling transform; bits are numbered as in the standard, bit 1
// being the most significant bit of byte 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace murk::support {

class Des {
 public:
  Des() = default;
  explicit Des(const std::uint8_t key[8]) { SetKey(key); }
  ~Des();
  Des(const Des&) = delete;
  Des& operator=(const Des&) = delete;

  // The low bit of every key byte is a parity bit and is ignored.
  void SetKey(const std::uint8_t key[8]);
  void EncryptBlock(const std::uint8_t in[8], std::uint8_t out[8]) const;
  void DecryptBlock(const std::uint8_t in[8], std::uint8_t out[8]) const;

 private:
  std::uint64_t Crypt(std::uint64_t block, bool decrypt) const;
  std::uint64_t subkeys_[16] = {};
};

// CFB with 8-bit feedback, in place: each byte is XORed with the first byte of
// the enciphered shift register, and the cipher-text byte is shifted in from
// the right.
void DesCfb8Encrypt(const Des& des, const std::uint8_t iv[8], std::uint8_t* data,
                    std::size_t length);
void DesCfb8Decrypt(const Des& des, const std::uint8_t iv[8], std::uint8_t* data,
                    std::size_t length);

}  // namespace murk::support
