// SHA-1 (FIPS 180-1). The service uses it only to condense seed records into
// random bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace murk::support {

inline constexpr std::size_t kSha1DigestSize = 20;

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void Update(const void* data, std::size_t length);
  // Writes the digest; the object starts over afterwards.
  void Final(std::uint8_t digest[kSha1DigestSize]);

 private:
  void Reset();
  void Compress(const std::uint8_t block[64]);

  std::uint32_t state_[5];
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t total_bytes_ = 0;
};

void Sha1Digest(const void* data, std::size_t length, std::uint8_t digest[kSha1DigestSize]);

}  // namespace murk::support
