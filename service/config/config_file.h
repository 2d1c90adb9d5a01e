// The configuration file of a share on disk: finding and opening it the way
// every workstation does, and the primitives that work on an open file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "service/config/entry.h"
#include "service/config/format.h"
#include "service/config/result_codes.h"
#include "service/config/share_access.h"

namespace murk::config {

// File names in a share root. The current name ends in a blank; readers and
// writers try it first and the older name second.
inline constexpr char kConfigName[] = ".murk.ini ";
inline constexpr char kOlderConfigName[] = ".murk.ini";
inline constexpr char kBackupName[] = "murk.bak";

inline constexpr int kOpenAttempts = 4;
inline constexpr std::uint32_t kOpenRetryDelayMs = 500;

// No share has a configuration file of this size (it would hold some 8000
// passwords); anything larger is not read, so that a damaged or hostile file
// cannot make the service allocate or scan without bound.
inline constexpr std::uint64_t kMaxConfigFileSize = 16u << 20;

// Writers lock this one byte, far beyond any configuration data, so that the
// lock keeps other writers out without keeping any reader from the data on
// servers whose byte-range locks are mandatory.
inline constexpr std::uint64_t kWriterLockOffset = 0x40000000;

enum class ConfigFileRole { kConfig, kBackup };

// Readers read and let others read and write. Writers read and write, open
// with write-through, and hold the writers' lock, so that a second writer,
// on this host or another, meets a sharing violation and retries.
enum class ConfigAccess { kRead, kWrite };

// The two wordings of the open failures that the operations use.
enum class OpenWording {
  kFile,  // "Error: File not found (%s)", "Error: Max. open retries reached (%s)"
  kCfg,   // "Error: CFG not found (%s)", "Error: CFG open failed (%s)"
};

// One attempt at opening a given path, or at creating a new file.
enum class OpenAttempt { kOpened, kNotFound, kFailed };
enum class CreateAttempt { kCreated, kExists, kFailed };

class ConfigFile {
 public:
  ConfigFile() = default;
  ~ConfigFile() { Close(); }
  ConfigFile(ConfigFile&& other) noexcept;
  ConfigFile& operator=(ConfigFile&& other) noexcept;
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  bool writable() const { return writable_; }
  const std::string& local_path() const { return local_path_; }

  // Closing also drops the writers' lock.
  void Close();
  // The current length, or -1.
  std::int64_t Length() const;
  // Reads up to `length` bytes at `offset`, fewer only at the end of the
  // file; the count, or -1 on a read error.
  std::int64_t ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t length) const;
  // Writes all `length` bytes at `offset` (writers only).
  bool WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t length);
  // The open file's status (its last-write time, say); false when not open.
  bool Stat(struct stat& out) const;

 private:
  friend CfgResult OpenConfigFile(const ShareStateBracket&, ConfigFileRole, ConfigAccess,
                                  ConfigFile&, OpenWording);
  friend OpenAttempt TryOpenConfigPath(const ShareStateBracket&, const std::string&,
                                       ConfigAccess, ConfigFile&);
  friend CreateAttempt CreateConfigFile(const ShareStateBracket&, const char*, ConfigFile&);
  int fd_ = -1;
  bool writable_ = false;
  std::string local_path_;
};

// The path of a share file as the log shows it: "\\?\X:\<name>" for a drive,
// the local path for a share root given as a directory.
std::string ShownPath(std::string_view drive, const std::string& root, const char* name);

// Opens the configuration file (current name, then older name) or the backup
// (its one name) of the bracket's drive: 4 attempts 500 ms apart on the
// context's clock for any failure except "not found". CFG_ERR_NOT_FOUND when
// no name exists, CFG_ERR_OPEN_RETRIES when a file exists but could not be
// opened within the attempts (even if the other name then was not found:
// reporting such a share as uninitialised would invite writing a new file
// over it). Only existing files are opened. Declare the bracket before the
// file, so that the file is closed before the share's state is restored.
CfgResult OpenConfigFile(const ShareStateBracket& share, ConfigFileRole role, ConfigAccess access,
                         ConfigFile& out, OpenWording wording = OpenWording::kFile);

// One attempt at opening the file at `local_path` (a path that an earlier
// OpenConfigFile of the same bracket reported), with the sharing and locking
// of `access`; nothing is logged. For operations that must come back to the
// very file they have just read rather than to whichever name exists now.
OpenAttempt TryOpenConfigPath(const ShareStateBracket& share, const std::string& local_path,
                              ConfigAccess access, ConfigFile& out);

// One attempt at creating `name` in the bracket's share root as a new,
// empty file open for writing: exclusively (kExists when any file or link is
// there already), write-through and with the writers' lock, so that a
// second workstation initialising the same share at the same moment meets
// either the existing name or the lock. Nothing is logged.
CreateAttempt CreateConfigFile(const ShareStateBracket& share, const char* name, ConfigFile& out);

// Reads 512 bytes at offset 0 and checks them: CFG_OK, CFG_ERR_HEADER_SHORT,
// CFG_ERR_NO_MAGIC, CFG_ERR_MAJOR or CFG_ERR_MINOR.
CfgResult CheckHeader(const ConfigFile& file);

// CFG_OK, or CFG_ERR_GENERAL (also when fewer than 512 bytes can be read).
CfgResult ReadHeaderField(const ConfigFile& file, int field, std::uint8_t* buffer,
                          std::size_t buffer_size);

// The version word, or 0x200 (V2.0) when it cannot be read.
std::uint16_t ReadVersionWord(const ConfigFile& file);

// Finds the master entry of an open file: V2.0 its first entry, V2.1+ the
// first master-flagged entry that passes the test. CFG_OK with the
// deciphered entry in `out` (when given), or CFG_ERR_MASTER_WRONG, also when
// a read fails before the end of the file (the search ends there; logged).
CfgResult SearchMaster(const ConfigFile& file, std::uint16_t version_word,
                       std::string_view master_password, EntryBuffer* out);

// Writes a new entry: into the first free entry position after the first,
// or at the end; the first position is never reused. An end that cuts an
// entry short is rounded up to the next entry position so that the new entry
// lands where readers look for it. CFG_ERR_GENERAL for a file that is not
// open for writing, shorter than a header, larger than kMaxConfigFileSize,
// or that cannot be read or written.
CfgResult WriteEntry(ConfigFile& file, ConstEntryBytes entry);

}  // namespace murk::config
