// Password entries in memory: making one, testing a password against it, and
// its extension slots. All work on a 2048-byte entry buffer; nothing reads or
// writes outside it, whatever the entry holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "service/config/format.h"
#include "service/config/result_codes.h"

namespace murk::config {

using EntryBytes = std::span<std::uint8_t, PasswordEntry::kSize>;
using ConstEntryBytes = std::span<const std::uint8_t, PasswordEntry::kSize>;

// An entry that is wiped when it goes out of scope: deciphered entries hold
// the share key in plain.
struct EntryBuffer {
  EntryBuffer() = default;
  ~EntryBuffer();
  EntryBuffer(const EntryBuffer&) = delete;
  EntryBuffer& operator=(const EntryBuffer&) = delete;
  EntryBytes span() { return EntryBytes(bytes, PasswordEntry::kSize); }
  ConstEntryBytes span() const { return ConstEntryBytes(bytes, PasswordEntry::kSize); }
  void Clear();

  std::uint8_t bytes[PasswordEntry::kSize] = {};
};

// Wraps `key` (cut to 236 bytes) under `password`: in use, master flag if
// asked, wrap mode, key length, CRC-32 and key, bytes 4 to 243 enciphered.
// CFG_ERR_MODE for a wrap mode other than Blowfish CBC (1), CFG_ERR_GENERAL
// for an empty password.
CfgResult NewEntry(const std::uint8_t* key, std::size_t key_length, std::uint8_t wrap_mode,
                   std::string_view password, bool master, EntryBuffer& out);

// Deciphers bytes 4 to 243 in place and checks the key's CRC-32.
// CFG_ERR_MODE when the wrap mode is not 1 (free slots included; the entry
// is left alone), CFG_ERR_PW_WRONG when the checksum does not match, for an
// empty password, and for a key length above 236, which no writer makes.
CfgResult TestPassword(EntryBytes entry, std::string_view password);

// Puts data into the first free extension slot, enciphering it under
// `protection_key` when the type asks for protection, and marks the entry as
// having extensions. CFG_ERR_GENERAL when no slot is free, or when a
// protected extension is asked for with an empty protection key.
CfgResult AddExtension(EntryBytes entry, std::uint8_t type, std::string_view protection_key,
                       const std::uint8_t* data, std::size_t length);

struct ExtensionData {
  std::uint8_t* data = nullptr;  // inside the entry
  std::size_t length = 0;        // at most 112
};

// Finds the first slot whose type byte equals `type` and, when it is
// protected, deciphers its data in place. False when the entry has no
// extensions, no slot matches, or a protected slot meets an empty key.
bool FindEntryExtension(EntryBytes entry, std::uint8_t type, std::string_view protection_key,
                        ExtensionData& out);

}  // namespace murk::config
