/*
 * Holds a whole configuration file in memory as a byte image and answers the service's lookups
 * from it. Load reads the file into image_ after the header check. NextEntry walks image_ one
 * 2048-byte entry at a time from offset 512, and Release wipes and frees the image. CheckMaster,
 * FindEntryByDescription and FindPW each start with a fresh Load, walk the entries and end with
 * Release. The walks decipher entries in place inside image_, which is why the image is wiped and
 * not just freed.
 */
#include "service/config/loaded_config.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "service/config/config_file.h"
#include "service/config/extension_key.h"
#include "support/log.h"
#include "support/secret.h"

namespace murk::config {

using support::LogWrite;

ShareKeyRecord::~ShareKeyRecord() { Clear(); }

void ShareKeyRecord::Clear() {
  // FindPW calls this first, so a failed search leaves neither an earlier key nor its length
  // behind.
  platform::Wipe(&key_length, sizeof key_length);
  platform::Wipe(key, sizeof key);
}

LoadedConfig::LoadedConfig(const ConfigContext& context) : context_(context) {}

LoadedConfig::~LoadedConfig() { Release(); }

void LoadedConfig::Release() {
  // Wiped before the swap, because swapping with an empty vector frees the storage, and the freed
  // bytes would otherwise still hold deciphered entries.
  platform::Wipe(image_.data(), image_.size());
  std::vector<std::uint8_t>().swap(image_);
  cursor_ = 0;
}

CfgResult LoadedConfig::Load(std::string_view drive, bool from_backup) {
  LogWrite("Reading Config-File (B)");
  // Releasing first means any failure below leaves an empty image, for which NextEntry returns
  // nothing.
  Release();
  const ShareStateBracket bracket(context_, drive);
  ConfigFile file;
  const CfgResult opened =
      OpenConfigFile(bracket, from_backup ? ConfigFileRole::kBackup : ConfigFileRole::kConfig,
                     ConfigAccess::kRead, file);
  if (opened != CFG_OK) return opened;

  const std::int64_t length = file.Length();
  // A negative length, or one above kMaxConfigFileSize, is refused before it sizes the allocation.
  if (length < 0 || static_cast<std::uint64_t>(length) > kMaxConfigFileSize) {
    LogWrite("Error: Config file size not usable (%lld) (B)", static_cast<long long>(length));
    return CFG_ERR_GENERAL;
  }
  if (CheckHeader(file) != CFG_OK) {
    LogWrite("Error: Config not read (B)");
    return CFG_ERR_GENERAL;
  }
  image_.assign(static_cast<std::size_t>(length), 0);
  // Readers let others write: the file may have changed length since; the
  // image holds what could be read, within the length taken above.
  const std::int64_t got = file.ReadAt(0, image_.data(), image_.size());
  // Fewer than 512 bytes read means there is no usable header, even when the length taken earlier
  // was large enough.
  if (got < static_cast<std::int64_t>(ConfigHeader::kSize)) {
    LogWrite("Error: Config not read (B)");
    Release();
    return CFG_ERR_GENERAL;
  }
  // Shrinks to what was read, so a file that got shorter yields a shorter image and NextEntry
  // stops sooner.
  image_.resize(static_cast<std::size_t>(got));
  cursor_ = 0;
  LogWrite("OK: Config read (B)");
  return CFG_OK;
}

CfgResult LoadedConfig::LoadedHeaderField(int field, std::uint8_t* buffer,
                                          std::size_t buffer_size) const {
  return HeaderFieldFromBytes(image_.data(), image_.size(), field, buffer, buffer_size);
}

std::uint16_t LoadedConfig::version_word() const {
  return VersionWordFromBytes(image_.data(), image_.size());
}

bool LoadedConfig::ProtectionKey(std::string_view password, support::SecretText& key) const {
  return ChooseProtectionKey(
      version_word(), password,
      [this](std::uint8_t* ek) {
        // The EK bytes come from the loaded image, so this gives a key only while an image is
        // held.
        return LoadedHeaderField(kFieldEk, ek, ConfigHeader::kEkSize) == CFG_OK;
      },
      key);
}

std::optional<EntryBytes> LoadedConfig::NextEntry() {
  // Cursor 0 marks a fresh walk. With a 2560-byte image the first call returns offset 512; the
  // second stops because 2560 + 2048 > 2560. A trailing partial entry is never returned.
  if (cursor_ == 0) cursor_ = EntryOffset(0);
  const std::uint64_t offset = cursor_;
  // The cursor advances even on the failing call, so calls after the end keep returning nothing.
  cursor_ += PasswordEntry::kSize;
  if (offset + PasswordEntry::kSize > image_.size()) {
    LogWrite("Error: Returning NULL (B)");
    return std::nullopt;
  }
  LogWrite("OK: Returning entry (B)");
  return EntryBytes(image_.data() + offset, PasswordEntry::kSize);
}

CfgResult LoadedConfig::CheckMaster(std::string_view drive, std::string_view master_password,
                                    bool from_backup, EntryBuffer* out) {
  LogWrite("Checking master (B)");
  const CfgResult loaded = Load(drive, from_backup);
  if (loaded != CFG_OK) return loaded;

  CfgResult result = CFG_ERR_MASTER_WRONG;
  // V2.0 files hold the master in the first entry only; in V2.1+ files any entry carrying the
  // master flag may match.
  if (IsV20(version_word())) {
    const std::optional<EntryBytes> first = NextEntry();
    if (!first) {
      LogWrite("Error: Check failed (not found) V2.0 (B)");
      result = CFG_ERR_GENERAL;
    } else if (TestPassword(*first, master_password) == CFG_OK) {
      LogWrite("OK: Master found V2.0 (B)");
      if (out != nullptr) std::copy(first->begin(), first->end(), out->bytes);
      result = CFG_OK;
    } else {
      LogWrite("Error: Incorrect master V2.0 (B)");
    }
  } else {
    while (const std::optional<EntryBytes> entry = NextEntry()) {
      if (((*entry)[PasswordEntry::kFlags] & kFlagMaster) != 0 &&
          TestPassword(*entry, master_password) == CFG_OK) {
        LogWrite("OK: Master found V2.1+ (B)");
        if (out != nullptr) std::copy(entry->begin(), entry->end(), out->bytes);
        result = CFG_OK;
        break;
      }
    }
    if (result != CFG_OK) LogWrite("Error: Incorrect master V2.1+ (B)");
  }
  // Released on success and failure alike, which wipes the entries TestPassword deciphered.
  Release();
  return result;
}

namespace {

// strncmp over at most 112 characters of two C strings.
bool SameDescription(const std::uint8_t* stored, std::string_view wanted) {
  // The wanted text ends at its first NUL, as a C string would.
  const std::size_t end = wanted.find('\0');
  if (end != std::string_view::npos) wanted = wanted.substr(0, end);
  // Compares at most 112 bytes: wanted "ab" matches stored "ab" followed by a zero, but not stored
  // "abc", which differs at index 2.
  for (std::size_t i = 0; i < EntryExtension::kDataMax; ++i) {
    const std::uint8_t want = i < wanted.size() ? static_cast<std::uint8_t>(wanted[i]) : 0;
    if (stored[i] != want) return false;
    if (want == 0) return true;
  }
  return true;
}

}  // namespace

int LoadedConfig::FindEntryByDescription(std::string_view drive, std::string_view password,
                                         std::string_view description) {
  LogWrite("Getting entry with description (B)");
  if (Load(drive, false) != CFG_OK) {
    LogWrite("Error: No entry found (B)");
    return kNoEntryFound;
  }
  support::SecretText protection_key;
  // V2.0 files use the password itself. V2.1+ files need the EK field, and when the header cannot
  // give it the search ends with kExtensionKeyUnreadable.
  if (!ProtectionKey(password, protection_key)) {
    LogWrite("Error: EK not in header (B)");
    Release();
    return kExtensionKeyUnreadable;
  }

  int index = 0;
  int found = kNoEntryFound;
  // The stored text plus room for two terminating zeros.
  std::uint8_t text[EntryExtension::kDataMax + 2];
  while (const std::optional<EntryBytes> entry = NextEntry()) {
    ExtensionData extension;
    if (FindEntryExtension(*entry, kExtensionDescription, protection_key.view(), extension)) {
      // Reset for each match, so bytes of a longer earlier description cannot extend this one.
      std::memset(text, 0, sizeof text);
      std::memcpy(text, extension.data, extension.length);
      if (SameDescription(text, description)) {
        found = index;
        break;
      }
    }
    // Every entry walked is counted, including those without a description, so index is the
    // entry's position in the file, counted from 0.
    ++index;
  }
  platform::Wipe(text, sizeof text);
  if (found >= 0)
    LogWrite("OK: Entry found returning index (B)");
  else
    LogWrite("Error: No entry found (B)");
  Release();
  return found;
}

CfgResult LoadedConfig::FindPW(std::string_view drive, std::string_view password,
                               ShareKeyRecord& key, std::uint8_t& s_type) {
  LogWrite("FindPW (B)");
  key.Clear();
  s_type = 0;
  std::uint8_t version[2];
  // Version and S-type come from this same image, so they describe the file the entries are read
  // from.
  if (Load(drive, false) != CFG_OK ||
      LoadedHeaderField(kFieldVersion, version, sizeof version) != CFG_OK ||
      LoadedHeaderField(kFieldSType, &s_type, 1) != CFG_OK) {
    LogWrite("Error: Reading CFG (B)");
    Release();
    return CFG_ERR_GENERAL;
  }
  const bool v20 = IsV20(VersionWord(version));

  CfgResult result = CFG_ERR_PW_WRONG;
  while (const std::optional<EntryBytes> entry = NextEntry()) {
    // The first entry the password opens wins; later entries are not tested.
    if (TestPassword(*entry, password) != CFG_OK) continue;
    const std::uint8_t* e = entry->data();
    const std::size_t key_length =
        e[PasswordEntry::kKeyLength];  // at most 236 once the test passed
    if (v20) {
      // Older workstations copy the key as a C string.
      LogWrite("Info: V2.0 using short buffer (B)");
      std::size_t text_length = 0;
      // Bounded by 236 as well as by the first zero byte.
      while (text_length < PasswordEntry::kMaxKeyLength &&
             e[PasswordEntry::kKey + text_length] != 0)
        ++text_length;
      std::memcpy(key.key, e + PasswordEntry::kKey, text_length);
    } else {
      LogWrite("Info: V2.1+ using full buffer (B)");
      std::memcpy(key.key, e + PasswordEntry::kKey, key_length);
    }
    key.key_length = static_cast<std::uint32_t>(key_length);
    result = CFG_OK;
    break;
  }
  if (result != CFG_OK) {
    LogWrite("Error: WrongPW (B)");
    // s_type was filled before the search, so it is reset when no entry matched.
    s_type = 0;
  }
  Release();
  return result;
}

}  // namespace murk::config
