// The configuration image: one whole configuration (or backup) file read into
// memory, and the operations that read a share's file that way: checking a
// master password, finding an entry by its description, and FindPW, which
// yields the share key for a password.
//
// Not thread-safe: the service runs all configuration work on its one
// working thread and keeps one LoadedConfig.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "service/config/entry.h"
#include "service/config/format.h"
#include "service/config/result_codes.h"
#include "service/config/share_access.h"
#include "support/secret.h"

namespace murk::config {

// The share key as FindPW delivers it: the 32-bit key length, then the key
// bytes (what activation copies into the driver request). Wiped when it goes.
struct ShareKeyRecord {
  ShareKeyRecord() = default;
  ~ShareKeyRecord();
  ShareKeyRecord(const ShareKeyRecord&) = delete;
  ShareKeyRecord& operator=(const ShareKeyRecord&) = delete;
  void Clear();

  std::uint32_t key_length = 0;
  std::uint8_t key[PasswordEntry::kMaxKeyLength] = {};
};

// Find by description: nothing matched, or the EK field could not be read.
inline constexpr int kNoEntryFound = -1;
inline constexpr int kExtensionKeyUnreadable = -2;

class LoadedConfig {
 public:
  explicit LoadedConfig(const ConfigContext& context = DefaultConfigContext());
  ~LoadedConfig();
  LoadedConfig(const LoadedConfig&) = delete;
  LoadedConfig& operator=(const LoadedConfig&) = delete;

  // Reads the drive's configuration file (or its backup) into the image,
  // replacing what it held. CFG_OK, CFG_ERR_OPEN_RETRIES, CFG_ERR_NOT_FOUND
  // or CFG_ERR_GENERAL (header check failed, file unreadable or larger than
  // kMaxConfigFileSize).
  CfgResult Load(std::string_view drive, bool from_backup);
  // A header field of the image, as ReadHeaderField.
  CfgResult LoadedHeaderField(int field, std::uint8_t* buffer, std::size_t buffer_size) const;
  // The image's version word, or 0x200 (V2.0) when none is loaded.
  std::uint16_t version_word() const;
  // The key for the descriptions of the loaded file (ChooseProtectionKey),
  // `password` serving for V2.0 files. False, `key` empty, when the EK field
  // cannot be read.
  bool ProtectionKey(std::string_view password, support::SecretText& key) const;
  // The next whole entry of the image (free slots included), starting with
  // the first; none once the next would run past the end.
  std::optional<EntryBytes> NextEntry();
  // Wipes and frees the image.
  void Release();

  bool loaded() const { return !image_.empty(); }
  std::size_t length() const { return image_.size(); }

  // Checks a master password against the loaded file and releases it.
  // CFG_OK (the deciphered master entry in `out` when given),
  // CFG_ERR_MASTER_WRONG, CFG_ERR_GENERAL for a V2.0 file without entries,
  // or what Load returned.
  CfgResult CheckMaster(std::string_view drive, std::string_view master_password, bool from_backup,
                        EntryBuffer* out);

  // The index of the first entry whose description extension equals
  // `description` (compared up to 112 characters), kNoEntryFound, or
  // kExtensionKeyUnreadable. V2.0 descriptions are read under `password`,
  // V2.1+ under the share's ExtensionKey.
  int FindEntryByDescription(std::string_view drive, std::string_view password,
                             std::string_view description);

  // The share key and S-Type for a password: CFG_OK, CFG_ERR_PW_WRONG or
  // CFG_ERR_GENERAL. V2.0 files yield the key as a zero-terminated text
  // (bytes after a zero byte are not copied), V2.1+ files exactly KeyLength
  // bytes; the reported length is KeyLength either way.
  CfgResult FindPW(std::string_view drive, std::string_view password, ShareKeyRecord& key,
                   std::uint8_t& s_type);

 private:
  const ConfigContext& context_;
  std::vector<std::uint8_t> image_;
  std::uint64_t cursor_ = 0;  // file offset of the next entry; 0 = not started
};

}  // namespace murk::config
