/*
 * Builds, tests and extends 2048-byte password entries held in caller buffers. NewEntry fills an
 * EntryBuffer, then enciphers the checksum-plus-key run under a key derived from the password.
 * TestPassword deciphers that run in place and compares the stored CRC-32 with one recomputed over
 * the key bytes. AddExtension and FindEntryExtension work on the fourteen 128-byte slots from
 * offset 256, enciphering or deciphering a slot's whole 112-byte data area when its type byte asks
 * for protection. The deciphering calls change the buffer they are given, so callers hand them
 * copies or images they wipe afterwards.
 */
#include "service/config/entry.h"

#include <cstring>

#include "service/config/crc32.h"
#include "service/config/password_key.h"
#include "support/log.h"
#include "platform/wipe.h"

namespace murk::config {

using support::LogWrite;

EntryBuffer::~EntryBuffer() { Clear(); }

void EntryBuffer::Clear() { platform::Wipe(bytes, sizeof bytes); }

CfgResult NewEntry(const std::uint8_t* key, std::size_t key_length, std::uint8_t wrap_mode,
                   std::string_view password, bool master, EntryBuffer& out) {
  // Cleared first so that an early return never leaves bytes of an earlier entry in out.
  out.Clear();
  if (wrap_mode != kWrapBlowfishCbc) return CFG_ERR_MODE;
  PasswordKey password_key;
  if (!password_key.Derive(password)) return CFG_ERR_GENERAL;
  // Over-long keys are cut, not rejected: a 300-byte key is stored as its first 236 bytes, and
  // byte 3 records 236.
  if (key_length > PasswordEntry::kMaxKeyLength) key_length = PasswordEntry::kMaxKeyLength;

  std::uint8_t* e = out.bytes;
  e[PasswordEntry::kInUse] = 1;
  e[PasswordEntry::kFlags] = master ? kFlagMaster : 0;
  e[PasswordEntry::kWrapMode] = wrap_mode;
  e[PasswordEntry::kKeyLength] = static_cast<std::uint8_t>(key_length);
  if (key_length != 0) std::memcpy(e + PasswordEntry::kKey, key, key_length);
  // The checksum covers only the key_length plain key bytes, not the padding after them. It is
  // taken before enciphering; TestPassword recomputes it the same way after deciphering.
  StoreLe32(e + PasswordEntry::kChecksum, Crc32(e + PasswordEntry::kKey, key_length));
  password_key.Encrypt(e + PasswordEntry::kWrapOffset, PasswordEntry::kWrapLength);
  return CFG_OK;
}

CfgResult TestPassword(EntryBytes entry, std::string_view password) {
  LogWrite("Starting testpw");
  std::uint8_t* e = entry.data();
  // A free slot has wrap mode 0, so it is turned away here before any deciphering and is left
  // untouched.
  if (e[PasswordEntry::kWrapMode] != kWrapBlowfishCbc) {
    LogWrite("Error: Unsupported mode");
    return CFG_ERR_MODE;
  }
  PasswordKey password_key;
  if (!password_key.Derive(password)) {
    LogWrite("Error: Test failed");
    return CFG_ERR_PW_WRONG;
  }
  // Deciphering is done in place and is not undone when the check below fails; after a wrong
  // password these 240 bytes stay scrambled in the caller's buffer.
  password_key.Decrypt(e + PasswordEntry::kWrapOffset, PasswordEntry::kWrapLength);
  const std::size_t key_length = e[PasswordEntry::kKeyLength];
  // Byte 3 lies outside the enciphered run, so it is bounded by 236 before it sizes the CRC over
  // the key area.
  if (key_length <= PasswordEntry::kMaxKeyLength &&
      Crc32(e + PasswordEntry::kKey, key_length) == LoadLe32(e + PasswordEntry::kChecksum)) {
    LogWrite("OK: Test passed");
    return CFG_OK;
  }
  LogWrite("Error: Test failed");
  return CFG_ERR_PW_WRONG;
}

CfgResult AddExtension(EntryBytes entry, std::uint8_t type, std::string_view protection_key,
                       const std::uint8_t* data, std::size_t length) {
  LogWrite("Generating new extension");
  std::uint8_t* e = entry.data();
  std::uint8_t* slot = nullptr;
  for (std::size_t k = 0; k < PasswordEntry::kExtensionSlots; ++k) {
    std::uint8_t* candidate = e + PasswordEntry::kExtensions + k * EntryExtension::kSize;
    // Only the low four bits decide whether a slot is free, so a slot with type byte 0x10 or 0x20
    // also counts as free and is overwritten.
    if (ExtensionKind(candidate[EntryExtension::kType]) == kExtensionKindFree) {
      slot = candidate;
      break;
    }
  }
  if (slot == nullptr) {
    LogWrite("Error: No space for extension");
    return CFG_ERR_GENERAL;
  }
  PasswordKey password_key;
  // The slot search comes first, so a full entry reports no space even when the protection key is
  // empty. Unprotected types never derive a key.
  if (ExtensionProtected(type) && !password_key.Derive(protection_key)) {
    LogWrite("Error: No protection key for extension");
    return CFG_ERR_GENERAL;
  }
  if (length > EntryExtension::kDataMax) length = EntryExtension::kDataMax;
  // The whole slot is reset so that bytes from an earlier, longer extension do not survive behind
  // the new data.
  std::memset(slot, 0, EntryExtension::kSize);
  slot[EntryExtension::kType] = type;
  slot[EntryExtension::kLength] = static_cast<std::uint8_t>(length);
  if (length != 0) std::memcpy(slot + EntryExtension::kData, data, length);
  // The full 112-byte area is enciphered whatever the length, matching the span FindEntryExtension
  // deciphers; type 0x11 has protection value 1, so it takes this path.
  if (ExtensionProtected(type))
    password_key.Encrypt(slot + EntryExtension::kData, EntryExtension::kDataMax);
  // Byte 1 is outside the enciphered run, so FindEntryExtension can test this flag without a key.
  e[PasswordEntry::kFlags] |= kFlagHasExtensions;
  LogWrite("OK: Extension generated");
  return CFG_OK;
}

bool FindEntryExtension(EntryBytes entry, std::uint8_t type, std::string_view protection_key,
                        ExtensionData& out) {
  LogWrite("Getting entry's extension (B)");
  out = {};
  std::uint8_t* e = entry.data();
  if ((e[PasswordEntry::kFlags] & kFlagHasExtensions) == 0) {
    LogWrite("Error: No extensions found (B)");
    return false;
  }
  for (std::size_t k = 0; k < PasswordEntry::kExtensionSlots; ++k) {
    std::uint8_t* slot = e + PasswordEntry::kExtensions + k * EntryExtension::kSize;
    // The whole type byte must match: an unprotected description, 0x01, is not found when asking
    // for 0x11.
    if (slot[EntryExtension::kType] != type) continue;
    if (ExtensionProtected(type)) {
      PasswordKey password_key;
      if (!password_key.Derive(protection_key)) {
        LogWrite("Error: No protection key for extension (B)");
        return false;
      }
      // Each successful call deciphers again, so the data reads as plain text only after exactly
      // one such call on this buffer.
      password_key.Decrypt(slot + EntryExtension::kData, EntryExtension::kDataMax);
    }
    // The length byte of a foreign file may say anything; the data area has
    // 112 bytes.
    std::size_t length = slot[EntryExtension::kLength];
    if (length > EntryExtension::kDataMax) length = EntryExtension::kDataMax;
    // out.data points into the entry and stays valid only as long as that buffer does.
    out.data = slot + EntryExtension::kData;
    out.length = length;
    return true;
  }
  LogWrite("Error: Searched Extension not found (B)");
  return false;
}

}  // namespace murk::config
