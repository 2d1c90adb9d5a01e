// The share cipher suite: the data transforms of an encrypted share and the
// block ciphers behind them. Pure computation; no state beyond the AES tables,
// which the first AES key schedule builds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ntstatus.h"

namespace murk::cipher {

// The share's algorithm or state, as carried by share entries, requests and
// the configuration header ("S-Type").
enum ShareAlgorithm : std::int32_t {
  ALG_NONE = 0,
  ALG_STANDARD = 1,
  ALG_BLOWFISH = 2,
  ALG_IDEA = 3,
  ALG_AES = 4,
  SHARE_LOCKED = -1,
  SHARE_SUSPENDED = -2,
};

// "NONE", "STANDARD", ... for 0..4; nullptr for anything else.
const char* AlgorithmName(std::int32_t algorithm);

inline constexpr std::size_t kKeyContextSize = 4168;
inline constexpr std::size_t kKeyAreaSize = 132;  // KeyLength (u32 LE) + Key[128]
inline constexpr std::size_t kMaxKeyBytes = 128;
inline constexpr std::size_t kBlowfishMaxKey = 56;
inline constexpr std::size_t kFileNonceSize = 8;

struct BlowfishKey {
  std::uint32_t P[18];
  std::uint32_t S[4][256];
};

struct IdeaKey {
  std::uint16_t encrypt[52];
  std::uint16_t unused[12];
  std::uint16_t decrypt[52];  // from word 64 on
};

struct AesKey {
  std::uint32_t rounds;               // 10, 12 or 14
  std::uint32_t words[60];            // FIPS-197 w[], big-endian words
  std::uint8_t bytes[240];  // the same round keys as bytes, for the AES instructions
};

// One share's key schedule: the slot inside every share entry.
union alignas(8) KeyContext {
  std::uint8_t raw[kKeyContextSize];
  std::uint8_t standard[kKeyAreaSize];  // ALG_STANDARD: the request's key area, copied
  BlowfishKey blowfish;
  IdeaKey idea;
  AesKey aes;
};
static_assert(sizeof(KeyContext) == kKeyContextSize);
static_assert(sizeof(BlowfishKey) == kKeyContextSize);
static_assert(sizeof(IdeaKey) == 116 * 2);

// Builds the key context for `algorithm` from a request's 132-byte key area
// (bytes 0-3 KeyLength little-endian, bytes 4-131 Key). ALG_NONE, SHARE_LOCKED
// and SHARE_SUSPENDED build nothing; an unknown algorithm or a schedule error
// (AES key shorter than 16 bytes, Blowfish key of length 0) gives
// STATUS_INVALID_PARAMETER. The context is zeroed first in every case.
NTSTATUS BuildKeyContext(KeyContext& ctx, std::int32_t algorithm, const std::uint8_t* key_area);

// Wipes key material so that it does not linger in freed memory.
void WipeKeyContext(KeyContext& ctx);

// Transforms `length` bytes in place. `offset` is the logical file position of
// the first byte, `nonce` the file's 8-byte FileNonce (only its first byte is
// used). Returns STATUS_SUCCESS, or STATUS_UNSUCCESSFUL for an unknown
// algorithm (buffer unchanged). Encryption and decryption differ only for
// ALG_STANDARD. Any number of calls may run at once on one context.
NTSTATUS encrypt(std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                 const KeyContext& ctx, std::int32_t algorithm, const std::uint8_t* nonce);
NTSTATUS decrypt(std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                 const KeyContext& ctx, std::int32_t algorithm, const std::uint8_t* nonce);

// ---- Blowfish --------------------------------------------------------------

// Standard key schedule over `length` key bytes taken cyclically. The driver
// passes min(KeyLength, 56); the configuration file passes the whole
// password. Returns false for an empty key.
bool BlowfishSchedule(BlowfishKey& key, const std::uint8_t* bytes, std::size_t length);
void BlowfishEncrypt(const BlowfishKey& key, std::uint32_t& left, std::uint32_t& right);
void BlowfishDecrypt(const BlowfishKey& key, std::uint32_t& left, std::uint32_t& right);

// Driver (counter block) convention: left = bytes 0-3, right = bytes 4-7, each
// little-endian.
void BlowfishEncryptBlockDriver(const BlowfishKey& key, std::uint8_t block[8]);

// Configuration-file convention: w0 = bytes 0-3, w1 = bytes 4-7, little-endian;
// left = w1, right = w0 (standard Blowfish on the block read as one
// little-endian 64-bit number).
void BlowfishEncryptBlockConfig(const BlowfishKey& key, std::uint8_t block[8]);
void BlowfishDecryptBlockConfig(const BlowfishKey& key, std::uint8_t block[8]);
// CBC in the configuration-file convention over whole blocks; `length` must be
// a multiple of 8 (returns false otherwise, data unchanged).
bool BlowfishCbcEncryptConfig(const BlowfishKey& key, const std::uint8_t iv[8], std::uint8_t* data,
                              std::size_t length);
bool BlowfishCbcDecryptConfig(const BlowfishKey& key, const std::uint8_t iv[8], std::uint8_t* data,
                              std::size_t length);

// ---- IDEA ------------------------------------------------------------------

// Standard schedule from the first 16 key bytes: 52 encryption subkeys and
// their decryption inverses.
void IdeaSchedule(IdeaKey& key, const std::uint8_t bytes[16]);
void IdeaEncryptBlock(const IdeaKey& key, const std::uint8_t in[8], std::uint8_t out[8]);
void IdeaDecryptBlock(const IdeaKey& key, const std::uint8_t in[8], std::uint8_t out[8]);

// ---- AES -------------------------------------------------------------------

// FIPS-197 encryption schedule; bits must be 128, 192 or 256 (else false).
bool AesSchedule(AesKey& key, const std::uint8_t* bytes, unsigned bits);
void AesEncryptBlock(const AesKey& key, const std::uint8_t in[16], std::uint8_t out[16]);

// ---- Implementation selection ----------------------------------------------
// The processor paths are chosen at run time. Tests and benchmarks narrow the
// set to run every path against the same vectors.

enum CpuFeature : unsigned {
  kCpuAesNi = 1u << 0,   // AES instructions on 128-bit registers
  kCpuVaes = 1u << 1,    // AES instructions on 256-bit registers (with AVX2)
  kCpuAvx2 = 1u << 2,    // 256-bit integer SIMD
};

// What this processor offers.
unsigned CpuFeaturesAvailable();
// Restricts the paths in use to `mask` & available; returns the previous mask.
unsigned SetCpuFeatures(unsigned mask);
unsigned CpuFeaturesInUse();

}  // namespace murk::cipher
