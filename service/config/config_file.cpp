/*
 * Opens, creates and works on a share's configuration file through a ConfigFile that owns one
 * descriptor, records whether it was opened for writing, and remembers its path. OpenConfigFile
 * resolves the share root and tries each candidate name with retries. TryOpenConfigPath and
 * CreateConfigFile make one attempt each. All three close whatever the ConfigFile held before they
 * start. The header, search and write helpers then work on an open ConfigFile through ReadAt,
 * WriteAt and Length, by absolute offset.
 */
#include "service/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/fd_io.h"
#include "support/log.h"

namespace murk::config {

using platform::OpenFd;
using platform::UniqueFd;
using support::LogWrite;

// The source is left with fd -1 and writable false, so its destructor's Close neither unlocks nor
// closes the descriptor that now belongs here.
ConfigFile::ConfigFile(ConfigFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      writable_(std::exchange(other.writable_, false)),
      local_path_(std::move(other.local_path_)) {}

ConfigFile& ConfigFile::operator=(ConfigFile&& other) noexcept {
  if (this != &other) {
    // Closing first releases this object's own lock and descriptor; taking over without it would
    // leak them.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    writable_ = std::exchange(other.writable_, false);
    local_path_ = std::move(other.local_path_);
  }
  return *this;
}

void ConfigFile::Close() {
  if (fd_ >= 0 && writable_) {
    // Give the writers' lock back explicitly rather than by the close: on a
    // network file system or a drive mount the unlock then reaches the
    // server with the lock's own owner, at once.
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    unlock.l_start = static_cast<off_t>(kWriterLockOffset);
    unlock.l_len = 1;
    // Tries the open-file-description unlock first, as TakeWriterLock does for locking; if that
    // call fails, the classic record unlock is sent instead. Failures of both are ignored, and the
    // close below follows either way.
    if (fcntl(fd_, F_OFD_SETLK, &unlock) != 0) fcntl(fd_, F_SETLK, &unlock);
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  writable_ = false;
}

std::int64_t ConfigFile::Length() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

std::int64_t ConfigFile::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
  if (fd_ < 0) return -1;
  int error = 0;
  // Any error counts, even after some bytes were read: the partial count is dropped and -1 is
  // returned.
  const ssize_t done = platform::PreadAll(fd_, out, length, static_cast<off_t>(offset), &error);
  return error != 0 ? -1 : static_cast<std::int64_t>(done);
}

bool ConfigFile::WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
  if (fd_ < 0 || !writable_) return false;
  return platform::PwriteAll(fd_, data, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
}

bool ConfigFile::Stat(struct stat& out) const { return fd_ >= 0 && fstat(fd_, &out) == 0; }

std::string ShownPath(std::string_view drive, const std::string& root, const char* name) {
  if (IsDriveText(drive)) return std::string("\\\\?\\") + std::string(drive) + "\\" + name;
  return root + "/" + name;
}

namespace {

enum class OpenOutcome { kOpened, kNotFound, kFailed };

// Takes the writers' lock without waiting. Open-file-description locks
// conflict between two opens in one process as well as between processes,
// like the sharing modes they stand for; kernels without them get classic
// record locks.
bool TakeWriterLock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(kWriterLockOffset);
  lock.l_len = 1;
  // Any error other than EINVAL returns false at once without waiting; this includes a conflicting
  // lock held by another writer. Only EINVAL, which a kernel without OFD locks gives, leads to the
  // record-lock fallback.
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno != EINVAL) return false;
  lock.l_pid = 0;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

OpenOutcome TryOpen(const std::string& path, ConfigAccess access, int& fd_out) {
  fd_out = -1;
  // Non-blocking so that a FIFO planted under the name cannot hang us; it is
  // refused below.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // O_DSYNC makes each write reach storage before it returns, which is the write-through that
  // writers need; readers open read-only.
  flags |= access == ConfigAccess::kWrite ? (O_RDWR | O_DSYNC) : O_RDONLY;
  UniqueFd fd = OpenFd(path.c_str(), flags);
  if (!fd.valid())
    return (errno == ENOENT || errno == ENOTDIR) ? OpenOutcome::kNotFound : OpenOutcome::kFailed;
  struct stat st {};
  // A FIFO, directory or device under the name is refused. The UniqueFd closes the descriptor on
  // this and every other early return.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return OpenOutcome::kFailed;
  if (access == ConfigAccess::kWrite && !TakeWriterLock(fd.get())) return OpenOutcome::kFailed;
  // Blocking mode is restored only after the type check and the lock, so that later reads and
  // writes wait normally.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  fd_out = fd.release();
  return OpenOutcome::kOpened;
}

void LogNotFound(OpenWording wording, const std::string& shown) {
  if (wording == OpenWording::kCfg)
    LogWrite("Error: CFG not found (%s)", shown.c_str());
  else
    LogWrite("Error: File not found (%s)", shown.c_str());
}

void LogRetriesExhausted(OpenWording wording, const std::string& shown) {
  if (wording == OpenWording::kCfg)
    LogWrite("Error: CFG open failed (%s)", shown.c_str());
  else
    LogWrite("Error: Max. open retries reached (%s)", shown.c_str());
}

}  // namespace

CfgResult OpenConfigFile(const ShareStateBracket& share, ConfigFileRole role, ConfigAccess access,
                         ConfigFile& out, OpenWording wording) {
  // Closing first means that a failed open leaves out closed, rather than still holding an earlier
  // file or its lock.
  out.Close();
  const ConfigContext& context = share.context();
  const std::string_view drive = share.drive();

  const char* const config_names[] = {kConfigName, kOlderConfigName};
  const char* const backup_names[] = {kBackupName};
  const std::span<const char* const> names = role == ConfigFileRole::kBackup
                                                 ? std::span<const char* const>(backup_names)
                                                 : std::span<const char* const>(config_names);

  std::string root;
  // Without a root there is nothing to try. The log then shows the drive in place of the root,
  // together with the first name.
  if (!context.locator.ShareRoot(drive, root)) {
    LogNotFound(wording, ShownPath(drive, std::string(drive), names[0]));
    return CFG_ERR_NOT_FOUND;
  }

  bool retries_exhausted = false;
  for (const char* name : names) {
    const std::string local = root + "/" + name;
    // Attempts run from 1 to kOpenAttempts, with a sleep only between them: 4 attempts and 3
    // sleeps of 500 ms, about 1.5 s at most per name.
    for (int attempt = 1;; ++attempt) {
      int fd = -1;
      const OpenOutcome outcome = TryOpen(local, access, fd);
      if (outcome == OpenOutcome::kOpened) {
        out.fd_ = fd;
        out.writable_ = access == ConfigAccess::kWrite;
        out.local_path_ = local;
        return CFG_OK;
      }
      if (outcome == OpenOutcome::kNotFound) {
        LogNotFound(wording, ShownPath(drive, root, name));
        break;
      }
      if (attempt == kOpenAttempts) {
        LogRetriesExhausted(wording, ShownPath(drive, root, name));
        retries_exhausted = true;
        break;
      }
      context.clock.Sleep(kOpenRetryDelayMs);
    }
  }
  return retries_exhausted ? CFG_ERR_OPEN_RETRIES : CFG_ERR_NOT_FOUND;
}

// The bracket is not used here. No root lookup, retry or log happens, and local_path is used as
// given.
OpenAttempt TryOpenConfigPath(const ShareStateBracket&, const std::string& local_path,
                              ConfigAccess access, ConfigFile& out) {
  out.Close();
  int fd = -1;
  switch (TryOpen(local_path, access, fd)) {
    case OpenOutcome::kOpened:
      out.fd_ = fd;
      out.writable_ = access == ConfigAccess::kWrite;
      out.local_path_ = local_path;
      return OpenAttempt::kOpened;
    case OpenOutcome::kNotFound:
      return OpenAttempt::kNotFound;
    case OpenOutcome::kFailed:
      break;
  }
  return OpenAttempt::kFailed;
}

CreateAttempt CreateConfigFile(const ShareStateBracket& share, const char* name, ConfigFile& out) {
  out.Close();
  std::string root;
  if (!share.context().locator.ShareRoot(share.drive(), root)) return CreateAttempt::kFailed;
  const std::string local = root + "/" + name;
  // The mode leaves the rest to the umask and the share's own permissions:
  // every user of the share needs to read the file, and those who manage
  // passwords to write it. A link planted under the name counts as the name
  // being taken.
  UniqueFd fd = OpenFd(local.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_DSYNC | O_CLOEXEC | O_NOCTTY, 0666);
  // With O_CREAT | O_EXCL, any existing entry, including a dangling symbolic link, fails with
  // EEXIST and gives kExists; other errors give kFailed.
  if (!fd.valid()) return errno == EEXIST ? CreateAttempt::kExists : CreateAttempt::kFailed;
  if (!TakeWriterLock(fd.get())) {
    fd.reset();
    // This call created the file empty, so it is removed again rather than left as an empty file
    // under the name.
    unlink(local.c_str());
    return CreateAttempt::kFailed;
  }
  out.fd_ = fd.release();
  out.writable_ = true;
  out.local_path_ = local;
  return CreateAttempt::kCreated;
}

CfgResult CheckHeader(const ConfigFile& file) {
  std::uint8_t header[ConfigHeader::kSize];
  const std::int64_t got = file.ReadAt(0, header, sizeof header);
  return CheckHeaderBytes(header, got < 0 ? 0 : static_cast<std::size_t>(got));
}

CfgResult ReadHeaderField(const ConfigFile& file, int field, std::uint8_t* buffer,
                          std::size_t buffer_size) {
  std::uint8_t header[ConfigHeader::kSize];
  const std::int64_t got = file.ReadAt(0, header, sizeof header);
  if (got != static_cast<std::int64_t>(ConfigHeader::kSize)) {
    LogWrite("Error: ReadFile returned to few data for header");
    return CFG_ERR_GENERAL;
  }
  return HeaderFieldFromBytes(header, ConfigHeader::kSize, field, buffer, buffer_size);
}

std::uint16_t ReadVersionWord(const ConfigFile& file) {
  std::uint8_t version[2];
  // Any failure to read the field falls back to kVersionV20, so a damaged header is searched the
  // V2.0 way, first entry only.
  if (ReadHeaderField(file, kFieldVersion, version, sizeof version) != CFG_OK) return kVersionV20;
  return VersionWord(version);
}

CfgResult SearchMaster(const ConfigFile& file, std::uint16_t version_word,
                       std::string_view master_password, EntryBuffer* out) {
  LogWrite("Searching for master");
  EntryBuffer entry;
  if (IsV20(version_word)) {
    const std::int64_t got = file.ReadAt(EntryOffset(0), entry.bytes, PasswordEntry::kSize);
    if (got == static_cast<std::int64_t>(PasswordEntry::kSize) &&
        TestPassword(entry.span(), master_password) == CFG_OK) {
      LogWrite("OK: Master found V2.0");
      if (out != nullptr) std::copy(entry.bytes, entry.bytes + PasswordEntry::kSize, out->bytes);
      return CFG_OK;
    }
    if (got < 0) LogWrite("Error: Reading entry failed");
    LogWrite("Error: Incorrect master V2.0");
    return CFG_ERR_MASTER_WRONG;
  }
  // The bound stops the scan at kMaxConfigFileSize even for a larger file. The scan ends earlier
  // at the first short read, which is the end of the file.
  for (std::uint64_t offset = EntryOffset(0); offset + PasswordEntry::kSize <= kMaxConfigFileSize;
       offset += PasswordEntry::kSize) {
    const std::int64_t got = file.ReadAt(offset, entry.bytes, PasswordEntry::kSize);
    if (got < 0) {
      LogWrite("Error: Reading entry failed");
      break;
    }
    if (got != static_cast<std::int64_t>(PasswordEntry::kSize)) break;
    // The flag is checked first, so TestPassword runs only on entries marked as master; the first
    // one that passes wins.
    if ((entry.bytes[PasswordEntry::kFlags] & kFlagMaster) != 0 &&
        TestPassword(entry.span(), master_password) == CFG_OK) {
      LogWrite("OK: Master found V2.1+");
      if (out != nullptr) std::copy(entry.bytes, entry.bytes + PasswordEntry::kSize, out->bytes);
      return CFG_OK;
    }
  }
  LogWrite("Error: Incorrect master V2.1+");
  return CFG_ERR_MASTER_WRONG;
}

CfgResult WriteEntry(ConfigFile& file, ConstEntryBytes entry) {
  if (!file.is_open() || !file.writable()) {
    LogWrite("Error: Config file not open for writing");
    return CFG_ERR_GENERAL;
  }
  const std::int64_t length = file.Length();
  // A file shorter than a header, or past the size limit, gets no entry, so the arithmetic below
  // never underflows or scans without bound.
  if (length < static_cast<std::int64_t>(ConfigHeader::kSize) ||
      static_cast<std::uint64_t>(length) > kMaxConfigFileSize) {
    LogWrite("Error: Config file size not usable for entries (%lld)",
             static_cast<long long>(length));
    return CFG_ERR_GENERAL;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(length);
  // Rounds the entry area up. With 2.5 entries' worth of bytes after the header, this gives 3, so
  // the fallback position is EntryOffset(3), past the cut entry.
  const std::uint64_t entries_rounded_up =
      (size - ConfigHeader::kSize + PasswordEntry::kSize - 1) / PasswordEntry::kSize;
  std::uint64_t position = EntryOffset(entries_rounded_up);
  // Reads only the first byte of each entry, where zero means free. The scan stops at the first
  // zero, and that position is used unless it is entry 0; in that case the write goes to the
  // rounded-up end. A partial last entry is scanned too, because its offset is below size.
  for (std::uint64_t i = 0; EntryOffset(i) < size; ++i) {
    std::uint8_t in_use = 0;
    if (file.ReadAt(EntryOffset(i), &in_use, 1) != 1) {
      LogWrite("Error: Reading entry failed");
      return CFG_ERR_GENERAL;
    }
    if (in_use != 0) continue;
    if (i != 0) position = EntryOffset(i);
    break;
  }
  if (!file.WriteAt(position, entry.data(), PasswordEntry::kSize)) {
    LogWrite("Error: Writing entry failed");
    return CFG_ERR_GENERAL;
  }
  return CFG_OK;
}

}  // namespace murk::config
