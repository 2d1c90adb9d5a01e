// The share configuration file, byte by byte: a 512-byte header followed by
// 2048-byte password entries, each with fourteen 128-byte extension slots.
// All integers are little-endian. These layouts are shared with every other
// workstation that uses the share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "service/config/result_codes.h"

namespace murk::config {

// ---- ConfigHeader: offset 0, 512 bytes ------------------------------------
struct ConfigHeader {
  static constexpr std::size_t kSize = 512;
  static constexpr std::size_t kIdString = 0;  // "TAVR", no terminator
  static constexpr std::size_t kMajor = 4;
  static constexpr std::size_t kMinor = 5;
  static constexpr std::size_t kSType = 6;  // the share's data algorithm
  static constexpr std::size_t kGuid = 7;
  static constexpr std::size_t kRb = 23;         // backup-retain flag
  static constexpr std::size_t kEk = 24;         // scrambled ExtensionKey (V2.1+)
  static constexpr std::size_t kLaTime = 56;     // last activation, FILETIME
  static constexpr std::size_t kLaAddress = 64;  // and the IPv4 address that wrote it
  static constexpr std::size_t kGuidSize = 16;
  static constexpr std::size_t kEkSize = 32;
  static constexpr std::size_t kLaSize = 12;  // time (8) + address (4)
};

inline constexpr char kMagic[4] = {'T', 'A', 'V', 'R'};
inline constexpr std::uint8_t kMajorVersion = 2;
inline constexpr std::uint8_t kMaxMinorVersion = 1;
inline constexpr std::uint8_t kNewFileMinorVersion = 1;
// Version word = Major * 256 + Minor; at most this is a "V2.0" file.
inline constexpr std::uint16_t kVersionV20 = 0x200;
inline constexpr bool IsV20(std::uint16_t version_word) { return version_word <= kVersionV20; }
// The version word from the two bytes that field kFieldVersion gives.
inline constexpr std::uint16_t VersionWord(const std::uint8_t field[2]) {
  return static_cast<std::uint16_t>(field[0] | field[1] << 8);
}

// Header fields as numbered for field-wise reading.
enum HeaderField : int {
  kFieldIdString = 0,  // 4 bytes
  kFieldMajor = 1,     // 1
  kFieldMinor = 2,     // 1
  kFieldVersion = 3,   // 2: Minor, then Major (the version word little-endian)
  kFieldSType = 4,     // 1
  kFieldGuid = 5,      // 16
  kFieldRb = 6,        // 1
  kFieldEk = 7,        // 32
  kFieldLa = 8,        // 12
};

// ---- PasswordEntry: 2048 bytes each, from offset 512 -----------------------
struct PasswordEntry {
  static constexpr std::size_t kSize = 2048;
  static constexpr std::size_t kInUse = 0;
  static constexpr std::size_t kFlags = 1;
  static constexpr std::size_t kWrapMode = 2;
  static constexpr std::size_t kKeyLength = 3;
  static constexpr std::size_t kChecksum = 4;  // CRC-32 of the key bytes
  static constexpr std::size_t kKey = 8;
  static constexpr std::size_t kMaxKeyLength = 236;
  // Bytes 4 to 243 (checksum and key) are one CBC run; bytes 0 to 3 stay
  // plain, so that the key length can be read without the password.
  static constexpr std::size_t kWrapOffset = 4;
  static constexpr std::size_t kWrapLength = 240;
  static constexpr std::size_t kExtensions = 256;
  static constexpr std::size_t kExtensionSlots = 14;
};

inline constexpr std::uint8_t kFlagHasExtensions = 0x01;
inline constexpr std::uint8_t kFlagMaster = 0x02;
inline constexpr std::uint8_t kWrapBlowfishCbc = 1;

// ---- EntryExtension: 128 bytes, slot k at entry offset 256 + k * 128 -------
struct EntryExtension {
  static constexpr std::size_t kSize = 128;
  static constexpr std::size_t kType = 0;  // low 4 bits kind, bits 4-6 protection
  static constexpr std::size_t kLength = 1;
  static constexpr std::size_t kData = 2;
  static constexpr std::size_t kDataMax = 112;
};

inline constexpr std::uint8_t kExtensionKindFree = 0;
inline constexpr std::uint8_t kExtensionKindDescription = 1;
// The one extension the service writes: a description, protected.
inline constexpr std::uint8_t kExtensionDescription = 0x11;

inline constexpr std::uint8_t ExtensionKind(std::uint8_t type) { return type & 0x0F; }
inline constexpr bool ExtensionProtected(std::uint8_t type) {
  const unsigned protection = (type >> 4) & 0x07;
  return protection == 1 || protection == 2;
}

// File offset of entry n, counted from 0.
inline constexpr std::uint64_t EntryOffset(std::uint64_t n) {
  return ConfigHeader::kSize + n * PasswordEntry::kSize;
}

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The header check on the first `available` bytes of a file (logged):
// CFG_OK, CFG_ERR_HEADER_SHORT, CFG_ERR_NO_MAGIC, CFG_ERR_MAJOR or
// CFG_ERR_MINOR.
CfgResult CheckHeaderBytes(const std::uint8_t* data, std::size_t available);

// Copies header field `field` out of the first `available` bytes of a file.
// CFG_ERR_GENERAL for fewer than 512 bytes, an unknown field or a buffer
// smaller than the field.
CfgResult HeaderFieldFromBytes(const std::uint8_t* data, std::size_t available, int field,
                               std::uint8_t* buffer, std::size_t buffer_size);

// The version word of a header, or 0x200 (V2.0) when it cannot be read.
std::uint16_t VersionWordFromBytes(const std::uint8_t* data, std::size_t available);

}  // namespace murk::config
