/*
 * Computes SHA-1 digests with a streaming hasher. Update copies input into a 64-byte buffer and
 * hands each full block to Compress, which mixes it into the five-word state. Final appends the
 * standard padding through Update itself, so padding blocks take the same path as message bytes,
 * then writes the state out big-endian and calls Reset, leaving the object ready for a new
 * message. The buffer, the state and the per-block word schedule are wiped once they are no longer
 * needed. Sha1Digest wraps one Update and one Final for a whole buffer.
 */
#include "support/sha1.h"

#include <cstring>

#include "platform/wipe.h"

namespace murk::support {
namespace {

// Callers pass only 1, 5 and 30, so the right shift is always between 2 and 31 bits.
inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Sha1::Sha1() { Reset(); }

// The buffer holds the tail of a seed record, which carries password bytes.
Sha1::~Sha1() {
  platform::Wipe(buffer_, sizeof buffer_);
  platform::Wipe(state_, sizeof state_);
}

void Sha1::Reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xEFCDAB89;
  state_[2] = 0x98BADCFE;
  state_[3] = 0x10325476;
  state_[4] = 0xC3D2E1F0;
  buffered_ = 0;
  total_bytes_ = 0;
}

// Loads the block as sixteen big-endian words, expands them to eighty, and runs eighty rounds in
// four groups of twenty, each with its own mixing function and constant.
void Sha1::Compress(const std::uint8_t block[64]) {
  std::uint32_t w[80];
  for (int t = 0; t < 16; ++t) {
    w[t] = static_cast<std::uint32_t>(block[4 * t]) << 24 |
           static_cast<std::uint32_t>(block[4 * t + 1]) << 16 |
           static_cast<std::uint32_t>(block[4 * t + 2]) << 8 | block[4 * t + 3];
  }
  for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const std::uint32_t temp = Rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  platform::Wipe(w, sizeof w);
}

void Sha1::Update(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  total_bytes_ += length;
  while (length > 0) {
    // Takes whichever is smaller: the input left or the room left in the buffer. For example, with
    // 50 bytes buffered and 30 arriving, 14 fill the block, it is compressed, and the remaining 16
    // start the next block.
    const std::size_t take = length < 64 - buffered_ ? length : 64 - buffered_;
    std::memcpy(buffer_ + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    length -= take;
    if (buffered_ == 64) {
      Compress(buffer_);
      buffered_ = 0;
    }
  }
}

void Sha1::Final(std::uint8_t digest[kSha1DigestSize]) {
  // Captured before padding, because the padding bytes below also go through Update and raise
  // total_bytes_.
  const std::uint64_t bit_length = total_bytes_ * 8;
  const std::uint8_t pad = 0x80;
  Update(&pad, 1);
  const std::uint8_t zero = 0;
  while (buffered_ != 56) Update(&zero, 1);
  std::uint8_t length_bytes[8];
  for (int i = 0; i < 8; ++i)
    length_bytes[i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
  // These eight bytes fill the block to 64, so Update compresses it and buffered_ returns to zero
  // before the state is read.
  Update(length_bytes, 8);
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
  }
  platform::Wipe(buffer_, sizeof buffer_);
  Reset();
}

void Sha1Digest(const void* data, std::size_t length, std::uint8_t digest[kSha1DigestSize]) {
  Sha1 sha;
  sha.Update(data, length);
  sha.Final(digest);
}

}  // namespace murk::support
