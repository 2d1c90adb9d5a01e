/*
 * Administers a share's configuration file: initializing it, adding and deleting password entries,
 * deleting it, making and restoring backups, the activation stamp, and reading entries out. Every
 * public operation first builds a ShareStateBracket, so the driver's share is suspended while
 * files are touched. The operations that change files then take the WritersLock before opening
 * anything. Changing operations check the header through ConfigFile and close the file before
 * calling CreateBackup, which copies only when the header's retain-backup flag is set or force is
 * given. Read-outs go through LoadedConfig, which holds the whole file in memory. ConfigExists,
 * IsDirEmpty, BackupRetain and CreateBackup open brackets of their own, so inside a caller's
 * bracket they find the share already suspended and restore nothing at their end.
 */
#include "service/config/share_admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "driver/cipher/cipher.h"
#include "service/config/admin_texts.h"
#include "service/config/config_file.h"
#include "service/config/entry.h"
#include "service/config/extension_key.h"
#include "service/config/format.h"
#include "service/config/loaded_config.h"
#include "service/config/share_files.h"
#include "service/config/writers_lock.h"
#include "support/log.h"
#include "support/secret.h"

namespace murk::config {

using support::LogWrite;
using support::SecretText;

namespace {

// A std::string copy of the drive text, so that it can be handed to LogWrite through c_str.
std::string Text(std::string_view drive) { return std::string(drive); }

// Returns the last path component: "/a/b/c" gives "c", and a path without '/' comes back whole. It
// is used to log whichever of the two configuration names was actually opened.
std::string Basename(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads little-endian: the loop starts at p[7] and shifts it upwards, so p[0] ends up as the
// lowest byte, and {1,0,0,0,0,0,0,0} gives 1. This matches how WriteActivationStamp stores the
// time.
std::uint64_t Le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Takes the description up to its first zero byte or the extension's length, whichever comes
// first. strnlen keeps the read inside the extension when it carries no terminator.
std::string DescriptionText(const ExtensionData& extension) {
  const auto* begin = reinterpret_cast<const char*>(extension.data);
  return std::string(begin, strnlen(begin, extension.length));
}

// The header of a new configuration file: this version, the share's
// algorithm and backup-retain flag, a fresh random GUID, and the EK field
// with a new ExtensionKey (given back in `extension_key`) made from the
// password's entropy among other seeds. False with what to log in `failure`.
bool BuildNewHeader(std::uint8_t s_type, bool retain_backup, std::string_view password,
                    support::SeedSource& seeds, std::uint8_t (&header)[ConfigHeader::kSize],
                    SecretText& extension_key, const char*& failure) {
  // InitializeDrive hands in a zeroed header, so the fields not written here, the activation stamp
  // among them, start as zeros.
  std::memcpy(header + ConfigHeader::kIdString, kMagic, sizeof kMagic);
  header[ConfigHeader::kMajor] = kMajorVersion;
  header[ConfigHeader::kMinor] = kNewFileMinorVersion;
  header[ConfigHeader::kSType] = s_type;
  std::uint8_t* guid = header + ConfigHeader::kGuid;
  // Creation stops here when the kernel gives no random bytes; no other source is tried.
  if (!seeds.KernelRandom(guid, ConfigHeader::kGuidSize)) {
    failure = "Error: No random bytes";
    return false;
  }
  guid[7] = static_cast<std::uint8_t>((guid[7] & 0x0F) | 0x40);  // version 4 (Data3, high byte)
  guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80);  // variant (Data4[0])
  header[ConfigHeader::kRb] = retain_backup ? 1 : 0;
  // The plain ExtensionKey stays in `extension_key` for WriteFirstEntry; the header receives only
  // its scrambled form.
  if (!MakeExtensionKey(extension_key, password, seeds)) {
    failure = "Error: No random bytes";
    return false;
  }
  if (!ScrambleExtensionKey(extension_key.view(), header + ConfigHeader::kEk)) {
    failure = "Error: ExtensionKey not scrambled";
    return false;
  }
  return true;
}

// The first entry of a new file: a fresh share key wrapped under the
// password, flagged master, its description protected by the ExtensionKey.
// False with what to log in `failure` (nullptr when the lower layer has
// said it).
bool WriteFirstEntry(ConfigFile& file, std::string_view password, std::string_view extension_key,
                     const char* description, support::SeedSource& seeds, const char*& failure) {
  // Cleared first, so that a false return with nullptr tells the caller the lower layer has
  // already logged.
  failure = nullptr;
  std::uint8_t key[kShareKeyLength];
  const bool have_key = support::RandomBytes(key, sizeof key, password, seeds);
  EntryBuffer entry;
  const CfgResult wrapped = have_key
                               ? NewEntry(key, sizeof key, kWrapBlowfishCbc, password, true, entry)
                               : CFG_ERR_GENERAL;
  // The plain share key is wiped on every path, before either failure is reported. From here on
  // only the wrapped copy in `entry` holds it.
  platform::Wipe(key, sizeof key);
  if (!have_key) {
    failure = "Error: No random bytes";
    return false;
  }
  // A failed NewEntry leaves `failure` nullptr, because the lower layer has logged it.
  if (wrapped != CFG_OK) return false;
  // The description is added before the entry is written. When AddExtension fails, the && skips
  // WriteEntry, so no entry without its description reaches the file.
  return AddExtension(entry.span(), kExtensionDescription, extension_key,
                      reinterpret_cast<const std::uint8_t*>(description),
                      std::strlen(description)) == CFG_OK &&
         WriteEntry(file, entry.span()) == CFG_OK;
}

}  // namespace

// Keeps references only, so the context, seed source and address object must outlive the
// ShareAdmin.
ShareAdmin::ShareAdmin(const ConfigContext& context, support::SeedSource& seeds,
                       WorkstationAddress& address, support::Language language)
    : context_(context), seeds_(seeds), address_(address), language_(language) {}

// Gives the description of the first entry that InitializeDrive writes, in the language chosen at
// construction.
const char* ShareAdmin::MasterDescription() const {
  return AdminMessage(kTextMasterDescription, language_);
}

// ---- InitializeDrive --------------------------------------------------------

CfgResult ShareAdmin::InitializeDrive(std::string_view drive, std::string_view password,
                                      std::uint8_t s_type, bool force, bool retain_backup) {
  LogWrite("InitializeDrive");
  // Declared first, so it is destroyed last: the file, the writers lock and the secrets are all
  // released before the share is locked again.
  const ShareStateBracket bracket(context_, drive);
  const std::string shown = Text(drive);

  SecretText secret;
  // A password that cannot be held, or an empty one, is refused before any file of the share is
  // touched.
  if (!secret.Assign(password) || secret.empty()) {
    LogWrite("Error: No usable password");
    return CFG_ERR_GENERAL;
  }
  // Only algorithm numbers up to cipher::ALG_AES are accepted, because the value goes straight
  // into the header's S-Type byte.
  if (s_type > cipher::ALG_AES) {
    LogWrite("Error: Unknown algorithm (%u)", static_cast<unsigned>(s_type));
    return CFG_ERR_GENERAL;
  }

  WritersLock writers;
  // Taken before the existence check, so that two initializations cannot both find no file and
  // both create one.
  if (const CfgResult locked = writers.Take(bracket); locked != CFG_OK) return locked;

  // ConfigExists and IsDirEmpty open nested brackets of their own; these find the share suspended
  // and leave it so.
  if (ConfigExists(drive)) {
    LogWrite("Error: Allready init (%s)", shown.c_str());
    return CFG_ERR_ALREADY_INIT;
  }
  // -1 means the root could not be resolved, and 0 means a non-empty root, which only `force` lets
  // through.
  const int empty = IsDirEmpty(drive, true);
  if (empty == -1) {
    LogWrite("Error: -1");
    return CFG_ERR_GENERAL;
  }
  if (empty == 0 && !force) {
    LogWrite("Error: Root not empty (%s)", shown.c_str());
    return CFG_ERR_NOT_EMPTY;
  }

  ConfigFile file;
  bool created = false;
  // The current name is tried first, and the older one only when every attempt on the first has
  // failed. Each name gets kOpenAttempts tries with a sleep between tries but none after the last,
  // so with 3 attempts there are two sleeps per name.
  for (const char* name : {kConfigName, kOlderConfigName}) {
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
      const CreateAttempt outcome = CreateConfigFile(bracket, name, file);
      if (outcome == CreateAttempt::kCreated) {
        created = true;
        break;
      }
      // A file under this name that appeared after the ConfigExists check ends the initialization
      // at once, without retries and without touching that file.
      if (outcome == CreateAttempt::kExists) {
        LogWrite("Error: Allready init (2) (%s)", shown.c_str());
        return CFG_ERR_ALREADY_INIT;
      }
      if (attempt < kOpenAttempts) context_.clock.Sleep(kOpenRetryDelayMs);
    }
    if (created) break;
  }
  if (!created) {
    LogWrite("Error: CFG open failed (%s)", shown.c_str());
    return CFG_ERR_OPEN_RETRIES;
  }

  // From here on the file is ours: a failure takes it away again, so that
  // the share is left as uninitialised as it was, not blocked by a file
  // that opens for nobody.
  const std::string created_path = file.local_path();
  // Closes the file before unlinking it, using the path saved above, so the half-written file
  // disappears. A nullptr `what` means the failure was already logged further down.
  auto fail = [&](const char* what) {
    if (what != nullptr) LogWrite("%s", what);
    LogWrite("Error: InitializeDrive");
    file.Close();
    unlink(created_path.c_str());
    return CFG_ERR_GENERAL;
  };

  std::uint8_t header[ConfigHeader::kSize] = {};
  SecretText extension_key;
  const char* failure = nullptr;
  if (!BuildNewHeader(s_type, retain_backup, secret.view(), seeds_, header, extension_key, failure))
    return fail(failure);
  // Any write failure, here or in WriteFirstEntry, goes through fail and removes the file again.
  if (!file.WriteAt(0, header, sizeof header)) return fail(nullptr);
  if (!WriteFirstEntry(file, secret.view(), extension_key.view(), MasterDescription(), seeds_,
                       failure))
    return fail(failure);
  // Closed before the backup, so that CreateBackup copies the finished file.
  file.Close();

  // The backup's result is not checked, because the share is initialized either way. With force
  // false, CreateBackup copies only when the new header's retain-backup flag is set.
  CreateBackup(drive, false);
  LogWrite("OK: Init done");
  return CFG_OK;
}

// ---- AddPW2QRV --------------------------------------------------------------

CfgResult ShareAdmin::AddPW2QRV(std::string_view drive, std::string_view master_password,
                                std::string_view new_password, std::string_view description,
                                bool master) {
  LogWrite("AddPW2QRV");
  const ShareStateBracket bracket(context_, drive);
  // Only the new password must be non-empty; an empty master password simply fails SearchMaster
  // below.
  SecretText master_secret;
  SecretText new_secret;
  if (!master_secret.Assign(master_password) || !new_secret.Assign(new_password) ||
      new_secret.empty()) {
    LogWrite("Error: No usable password");
    return CFG_ERR_GENERAL;
  }
  WritersLock writers;
  if (const CfgResult locked = writers.Take(bracket); locked != CFG_OK) return locked;
  std::string root;
  // The result is ignored because the root only feeds the log texts; a failed lookup leaves it
  // empty.
  context_.locator.ShareRoot(drive, root);

  ConfigFile file;
  const CfgResult opened = OpenConfigFile(bracket, ConfigFileRole::kConfig, ConfigAccess::kWrite, file);
  if (opened == CFG_ERR_NOT_FOUND) {
    LogWrite("Error: Opening CFG (file not found) (%s)", ShownPath(drive, root, kConfigName).c_str());
    return opened;
  }
  if (opened != CFG_OK) {
    LogWrite("Error: Opening CFG (maxretires) (%s)", ShownPath(drive, root, kConfigName).c_str());
    return opened;
  }
  if (CheckHeader(file) != CFG_OK) {
    LogWrite("Error: AddPW2QRV");
    return CFG_ERR_GENERAL;
  }
  // V2.0 files protect descriptions under the master password itself. Later versions use the
  // ExtensionKey, which the lambda reads from the header's EK field.
  const std::uint16_t version = ReadVersionWord(file);
  SecretText protection;
  if (!ChooseProtectionKey(
          version, master_secret.view(),
          [&file](std::uint8_t* ek) {
            return ReadHeaderField(file, kFieldEk, ek, ConfigHeader::kEkSize) == CFG_OK;
          },
          protection)) {
    LogWrite("Error: AddPW2QRV");
    return CFG_ERR_GENERAL;
  }

  EntryBuffer master_entry;
  // SearchMaster both checks the master password and yields the deciphered master entry, whose
  // share key the new entry copies.
  if (SearchMaster(file, version, master_secret.view(), &master_entry) != CFG_OK)
    return CFG_ERR_MASTER_WRONG;

  // Any entry, master or not, that the new password opens already exists:
  // two entries for one password would make deleting one of them pointless.
  for (std::uint64_t offset = EntryOffset(0); offset + PasswordEntry::kSize <= kMaxConfigFileSize;
       offset += PasswordEntry::kSize) {
    EntryBuffer probe;
    // Reading starts at entry 0 and runs until a short read marks the file's end, or until the
    // next entry would pass kMaxConfigFileSize. Each slot is tested, free ones included.
    const std::int64_t got = file.ReadAt(offset, probe.bytes, PasswordEntry::kSize);
    if (got < 0) {
      // Adding without having seen every entry could add a duplicate.
      LogWrite("Error: Reading entry failed");
      return CFG_ERR_GENERAL;
    }
    if (got != static_cast<std::int64_t>(PasswordEntry::kSize)) break;
    if (TestPassword(probe.span(), new_secret.view()) == CFG_OK) {
      LogWrite("Error: Password already exists");
      return CFG_ERR_PW_EXISTS;
    }
  }

  EntryBuffer entry;
  // KeyLength is one byte of the master entry, so the new entry wraps exactly the master's key
  // length, at most 255 bytes.
  const std::size_t key_length = master_entry.bytes[PasswordEntry::kKeyLength];
  if (NewEntry(master_entry.bytes + PasswordEntry::kKey, key_length, kWrapBlowfishCbc,
               new_secret.view(), master, entry) != CFG_OK) {
    LogWrite("Error: AddPW2QRV");
    return CFG_ERR_GENERAL;
  }
  // Cut at the first zero byte, as a C string would end, so that DescriptionText reads back the
  // same text.
  const std::size_t end = description.find('\0');
  if (end != std::string_view::npos) description = description.substr(0, end);
  if (AddExtension(entry.span(), kExtensionDescription, protection.view(),
                   reinterpret_cast<const std::uint8_t*>(description.data()),
                   description.size()) != CFG_OK ||
      WriteEntry(file, entry.span()) != CFG_OK) {
    LogWrite("Error: AddPW2QRV");
    return CFG_ERR_GENERAL;
  }
  file.Close();

  CreateBackup(drive, false);
  LogWrite("OK: AddPW2QRV");
  return CFG_OK;
}

// ---- DelPassword ------------------------------------------------------------

CfgResult ShareAdmin::DelPassword(std::string_view drive, int index) {
  LogWrite("DelPassword");
  const ShareStateBracket bracket(context_, drive);
  WritersLock writers;
  if (const CfgResult locked = writers.Take(bracket); locked != CFG_OK) return locked;
  std::string root;
  context_.locator.ShareRoot(drive, root);

  ConfigFile file;
  // Opened as a reader first, only to check the header of whichever configuration name exists.
  const CfgResult opened =
      OpenConfigFile(bracket, ConfigFileRole::kConfig, ConfigAccess::kRead, file, OpenWording::kCfg);
  if (opened != CFG_OK) return opened;
  // Keeps the path that actually opened, so the writer below returns to the same file even when it
  // carries the older name.
  const std::string path = file.local_path();
  const std::string shown = ShownPath(drive, root, Basename(path).c_str());
  if (CheckHeader(file) != CFG_OK) {
    LogWrite("Error: Incorrect header (%s)", shown.c_str());
    return CFG_ERR_GENERAL;
  }
  file.Close();

  // Back to the file just checked, as a writer. Bounded like every other
  // open: a writer that keeps the file must not hang the service.
  for (int attempt = 1;; ++attempt) {
    const OpenAttempt reopened = TryOpenConfigPath(bracket, path, ConfigAccess::kWrite, file);
    if (reopened == OpenAttempt::kOpened) break;
    // A file that vanished since the first open is reported as not found, without any retry.
    if (reopened == OpenAttempt::kNotFound) {
      LogWrite("Error: CFG not found (2) (%s)", shown.c_str());
      return CFG_ERR_NOT_FOUND;
    }
    // Returns after kOpenAttempts failed tries, without sleeping after the last one.
    if (attempt == kOpenAttempts) {
      LogWrite("Error: CFG open failed (%s)", shown.c_str());
      return CFG_ERR_OPEN_RETRIES;
    }
    context_.clock.Sleep(kOpenRetryDelayMs);
  }
  // The file may have been replaced between the two opens.
  if (CheckHeader(file) != CFG_OK) {
    LogWrite("Error: Incorrect header (%s)", shown.c_str());
    return CFG_ERR_GENERAL;
  }
  // Only a whole entry of the file is zeroed: an index beyond it would
  // otherwise grow the file or write before its entries.
  const std::int64_t length = file.Length();
  // For index 2, the slot must end (EntryOffset(2) + kSize) no later than the file's length. A
  // negative index, or a length that cannot be read, fails the same way.
  if (index < 0 || length < 0 ||
      EntryOffset(static_cast<std::uint64_t>(index)) + PasswordEntry::kSize >
          static_cast<std::uint64_t>(length)) {
    LogWrite("Error: No entry at index %d (%s)", index, shown.c_str());
    return CFG_ERR_GENERAL;
  }
  // Zeroing the slot rather than removing it keeps every later entry at its offset. The other
  // entries' indices, as ReadShareInfo numbers them, therefore stay valid.
  const std::uint8_t zero[PasswordEntry::kSize] = {};
  if (!file.WriteAt(EntryOffset(static_cast<std::uint64_t>(index)), zero, sizeof zero)) {
    LogWrite("Error: Writing entry failed");
    return CFG_ERR_GENERAL;
  }
  file.Close();

  CreateBackup(drive, false);
  LogWrite("OK: deleted");
  return CFG_OK;
}

// ---- DeleteCFG --------------------------------------------------------------

CfgResult ShareAdmin::DeleteCFG(std::string_view drive, bool also_backup, int* system_error) {
  LogWrite("DeleteCFG");
  const ShareStateBracket bracket(context_, drive);
  // Cleared first, so callers see 0 on success and on a failed lock.
  if (system_error != nullptr) *system_error = 0;
  WritersLock writers;
  if (const CfgResult locked = writers.Take(bracket); locked != CFG_OK) return locked;
  std::string root;
  // An unknown drive reports ENOENT as its system error.
  if (!context_.locator.ShareRoot(drive, root)) {
    LogWrite("Error: DeleteFile");
    if (system_error != nullptr) *system_error = ENOENT;
    return CFG_ERR_GENERAL;
  }
  bool deleted = false;
  // Both names are tried even after one is removed, so a share holding both loses both. Tracing
  // the error: EACCES then ENOENT keeps EACCES; ENOENT then EACCES ends with EACCES; ENOENT twice
  // reports ENOENT.
  int error = 0;
  for (const char* name : {kConfigName, kOlderConfigName}) {
    if (unlink((root + "/" + name).c_str()) == 0) {
      deleted = true;
    } else if (error == 0 || error == ENOENT) {
      error = errno;  // the more telling error wins over "not found"
    }
  }
  if (!deleted) {
    LogWrite("Error: DeleteFile");
    if (system_error != nullptr) *system_error = error;
    return CFG_ERR_GENERAL;
  }
  // A missing backup is no failure, and any other failure to delete it is only logged. The call
  // still reports CFG_OK once a configuration is gone.
  if (also_backup && unlink((root + "/" + kBackupName).c_str()) != 0 && errno != ENOENT)
    LogWrite("Error: DeleteFile (%s)", ShownPath(drive, root, kBackupName).c_str());
  LogWrite("OK: CFG deleted");
  return CFG_OK;
}

// ---- Backups ----------------------------------------------------------------

CfgResult ShareAdmin::CreateBackup(std::string_view drive, bool force) {
  LogWrite("CreateBackup");
  const ShareStateBracket bracket(context_, drive);
  WritersLock writers;
  if (const CfgResult locked = writers.Take(bracket); locked != CFG_OK) return locked;
  // BackupRetain opens its own nested bracket and returns 0 for a clear flag and for an unreadable
  // file alike. Either way nothing is copied, yet the result is CFG_OK.
  if (!force && BackupRetain(drive) == 0) {
    LogWrite("OK: Backup created");
    return CFG_OK;
  }
  std::string root;
  // The current name is copied first, and the older name only when that copy fails.
  if (context_.locator.ShareRoot(drive, root) &&
      (CopyToBackup(root, kConfigName) || CopyToBackup(root, kOlderConfigName))) {
    LogWrite("OK: Backup created");
    return CFG_OK;
  }
  LogWrite("Error: Backup failed (CopyFile)");
  return CFG_ERR_GENERAL;
}

CfgResult ShareAdmin::RestoreBackup(std::string_view drive) {
  LogWrite("RestoreBackup");
  const ShareStateBracket bracket(context_, drive);
  WritersLock writers;
  if (const CfgResult locked = writers.Take(bracket); locked != CFG_OK) return locked;
  std::string root;
  if (!context_.locator.ShareRoot(drive, root)) {
    LogWrite("Error: Restore failed (CopyFile)");
    return CFG_ERR_GENERAL;
  }
  // A restore never goes over a configuration: written under the other
  // name it would either be shadowed by the existing file (a restore that
  // reports success and changes nothing) or shadow it.
  if (ShareFileExists(root, kConfigName) || ShareFileExists(root, kOlderConfigName)) {
    LogWrite("Error: CFG exists (%s)", Text(drive).c_str());
    LogWrite("Error: Restore failed (CopyFile)");
    return CFG_ERR_GENERAL;
  }
  bool exists = false;
  // The older name is tried only when the first copy failed and left `exists` false.
  if (CopyFromBackup(root, kConfigName, exists) ||
      (!exists && CopyFromBackup(root, kOlderConfigName, exists))) {
    LogWrite("OK: Backup restored");
    return CFG_OK;
  }
  LogWrite("Error: Restore failed (CopyFile)");
  return CFG_ERR_GENERAL;
}

int ShareAdmin::BackupRetain(std::string_view drive, std::uint16_t* version_word) {
  LogWrite("Checking for BackupRetain");
  const ShareStateBracket bracket(context_, drive);
  // A file that cannot be opened or whose header fails reports the V2.0 version word and 0.
  std::uint16_t version = kVersionV20;
  int result = 0;
  ConfigFile file;
  if (OpenConfigFile(bracket, ConfigFileRole::kConfig, ConfigAccess::kRead, file) == CFG_OK &&
      CheckHeader(file) == CFG_OK) {
    version = ReadVersionWord(file);
    std::uint8_t rb = 0;
    // Any nonzero retain-backup byte counts as set.
    if (ReadHeaderField(file, kFieldRb, &rb, 1) == CFG_OK && rb != 0) {
      LogWrite("OK: BR true");
      result = 1;
    }
  }
  if (version_word != nullptr) *version_word = version;
  return result;
}

// ---- Activation stamp -------------------------------------------------------

void ShareAdmin::WriteActivationStamp(std::string_view drive) {
  const ShareStateBracket bracket(context_, drive);
  WritersLock writers;
  ConfigFile file;
  // Nothing is returned: every failure, the writers lock included, is only logged.
  if (writers.Take(bracket) != CFG_OK ||
      OpenConfigFile(bracket, ConfigFileRole::kConfig, ConfigAccess::kWrite, file) != CFG_OK ||
      CheckHeader(file) != CFG_OK) {
    LogWrite("Error: Activation stamp not written (%s)", Text(drive).c_str());
    return;
  }
  // Stamp layout: eight bytes of file time, lowest byte first (Le64 reads it back), then the four
  // IPv4 address bytes that IPv4 fills at offset 8.
  std::uint8_t stamp[ConfigHeader::kLaSize];
  const std::uint64_t now = context_.clock.SystemTimeAsFileTime();
  for (int i = 0; i < 8; ++i) stamp[i] = static_cast<std::uint8_t>(now >> (8 * i));
  address_.IPv4(stamp + 8);
  if (!file.WriteAt(ConfigHeader::kLaTime, stamp, sizeof stamp))
    LogWrite("Error: Activation stamp not written (%s)", Text(drive).c_str());
}

int ShareAdmin::StillActivated(std::string_view drive, std::uint8_t address[4]) {
  LogWrite("StillActivated");
  const ShareStateBracket bracket(context_, drive);
  // Cleared first, so every early return hands back 0.0.0.0.
  std::memset(address, 0, 4);
  ConfigFile file;
  // A file that cannot be read might be in use anywhere: say so rather than
  // let a reset go ahead.
  if (OpenConfigFile(bracket, ConfigFileRole::kConfig, ConfigAccess::kRead, file) != CFG_OK ||
      CheckHeader(file) != CFG_OK)
    return 1;
  // A V2.0 file has no stamp; nor, to this check, has a header that cannot
  // be read again.
  if (IsV20(ReadVersionWord(file))) return 0;
  std::uint8_t stamp[ConfigHeader::kLaSize];
  if (ReadHeaderField(file, kFieldLa, stamp, sizeof stamp) != CFG_OK) return 1;
  std::memcpy(address, stamp + 8, 4);
  const std::uint64_t now = context_.clock.SystemTimeAsFileTime();
  // Clamped at 0 so the subtraction cannot wrap. With now 1000 and a window of 300, `since` is
  // 700: a stamp at 800 counts as still activated, one at 700 does not.
  const std::uint64_t since = now > kStillActivatedWindow ? now - kStillActivatedWindow : 0;
  return Le64(stamp) > since ? 1 : 0;
}

// ---- Existence, backup date, empty root ---------------------------------------

int ShareAdmin::ConfigExists(std::string_view drive) {
  const ShareStateBracket bracket(context_, drive);
  std::string root;
  // An unknown drive counts as having no configuration; a file under either name counts as one.
  if (!context_.locator.ShareRoot(drive, root)) return 0;
  return ShareFileExists(root, kConfigName) || ShareFileExists(root, kOlderConfigName) ? 1 : 0;
}

int ShareAdmin::BackupExists(std::string_view drive) {
  const ShareStateBracket bracket(context_, drive);
  std::string root;
  if (!context_.locator.ShareRoot(drive, root)) return 0;
  return ShareFileExists(root, kBackupName) ? 1 : 0;
}

std::string ShareAdmin::BackupDate(std::string_view drive) {
  const ShareStateBracket bracket(context_, drive);
  ConfigFile file;
  struct stat st {};
  // No backup, or a failed stat, gives an empty string.
  if (OpenConfigFile(bracket, ConfigFileRole::kBackup, ConfigAccess::kRead, file) != CFG_OK ||
      !file.Stat(st))
    return {};
  file.Close();
  // Uses the backup's modification time in whole seconds.
  return ShortLocalDate(st.st_mtim.tv_sec);
}

int ShareAdmin::IsDirEmpty(std::string_view drive, bool ignore_own_files) {
  LogWrite("IsDirEmpty");
  const ShareStateBracket bracket(context_, drive);
  std::string root;
  if (!context_.locator.ShareRoot(drive, root)) {
    // For an unknown drive the log shows ENOENT's number; nothing was looked up on disk.
    LogWrite("FindFirstFile LastError is %i", ENOENT);
    return -1;
  }
  return RootIsEmpty(root, ignore_own_files);
}

// ---- Reading a share's entries ------------------------------------------------

CfgResult ShareAdmin::ReadShareInfo(std::string_view drive, std::string_view password,
                                    ShareHeaderInfo& header, std::vector<ShareEntryInfo>& entries) {
  // Outputs are reset first, so a failed Load leaves them empty.
  header = ShareHeaderInfo{};
  entries.clear();
  LoadedConfig config(context_);
  const CfgResult loaded = config.Load(drive, false);
  if (loaded != CFG_OK) return loaded;

  std::uint8_t version[2] = {};
  std::uint8_t la[ConfigHeader::kLaSize] = {};
  // Results are ignored: a field that cannot be read keeps its zero. A missing LA field, for
  // example, reports time 0 and address 0.0.0.0.
  config.LoadedHeaderField(kFieldVersion, version, sizeof version);
  config.LoadedHeaderField(kFieldSType, &header.s_type, 1);
  config.LoadedHeaderField(kFieldGuid, header.guid, sizeof header.guid);
  config.LoadedHeaderField(kFieldRb, &header.retain_backup, 1);
  config.LoadedHeaderField(kFieldLa, la, sizeof la);
  header.version_word = VersionWord(version);
  header.activation_time = Le64(la);
  std::memcpy(header.activation_address, la + 8, 4);
  header.file_length = config.length();

  // Without a key (a V2.1+ header without its EK field) the entries are
  // still listed, their descriptions not.
  SecretText protection;
  // The result is ignored; an empty key only means that descriptions are left out.
  config.ProtectionKey(password, protection);

  int index = 0;
  while (const std::optional<EntryBytes> entry = config.NextEntry()) {
    ShareEntryInfo info;
    // Counted over every slot, free ones too, so `index` is the slot number DelPassword takes.
    info.index = index++;
    info.in_use = (*entry)[PasswordEntry::kInUse] != 0;
    info.master = ((*entry)[PasswordEntry::kFlags] & kFlagMaster) != 0;
    info.wrap_mode = (*entry)[PasswordEntry::kWrapMode];
    info.key_length = (*entry)[PasswordEntry::kKeyLength];
    ExtensionData extension;
    if (!protection.empty() &&
        FindEntryExtension(*entry, kExtensionDescription, protection.view(), extension)) {
      info.has_description = true;
      info.description = DescriptionText(extension);
    }
    entries.push_back(std::move(info));
  }
  // Wipes the image before returning, so no deciphered bytes outlive the call.
  config.Release();
  return CFG_OK;
}

CfgResult ShareAdmin::CheckMaster(std::string_view drive, std::string_view master_password,
                                  bool from_backup, std::string* description) {
  LoadedConfig config(context_);
  EntryBuffer master;
  // LoadedConfig::CheckMaster releases the file after checking, which is why the protection key
  // below needs a second Load.
  const CfgResult checked = config.CheckMaster(drive, master_password, from_backup, &master);
  if (checked != CFG_OK || description == nullptr) return checked;
  description->clear();
  SecretText protection;
  // If the reload fails, the description stays empty while the result stays CFG_OK.
  if (config.Load(drive, from_backup) == CFG_OK) {
    config.ProtectionKey(master_password, protection);
    config.Release();
  }
  ExtensionData extension;
  if (!protection.empty() &&
      FindEntryExtension(master.span(), kExtensionDescription, protection.view(), extension))
    *description = DescriptionText(extension);
  return CFG_OK;
}

}  // namespace murk::config
