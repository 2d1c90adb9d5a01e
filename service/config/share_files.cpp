/*
 * Implements the share root's file helpers with POSIX calls. Both copy directions go through
 * ReadSource, which opens only a regular file no larger than kMaxConfigFileSize and reads it whole
 * into memory before any target is opened. WriteWhole then writes it and fsyncs it. The backup is
 * truncated and rewritten in place, while a restored configuration must be newly created.
 * RootIsEmpty lists the root with readdir, and ShortLocalDate formats a date through a locale
 * object built for each call.
 */
#include "service/config/share_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/fd_io.h"
#include "service/config/config_file.h"
#include "service/config/writers_lock.h"
#include "support/log.h"

namespace murk::config {

using platform::OpenFd;
using platform::ReadAll;
using platform::UniqueFd;
using platform::WriteAll;
using support::LogWrite;

namespace {

// Opens a share file for copying: an existing regular file only, so that a
// FIFO or device planted under the name can neither hang nor feed the copy.
UniqueFd OpenSource(const std::string& path, struct stat& st) {
  UniqueFd fd = OpenFd(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd.valid()) return fd;
  // This size check only turns away a file that is already too large when opened; ReadWhole checks
  // the bound again because the file can grow between this fstat and the reads.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileSize)
    return UniqueFd();
  return fd;
}

bool ReadWhole(int fd, std::vector<std::uint8_t>& data) {
  data.clear();
  std::uint8_t chunk[8192];
  // A read shorter than the chunk is taken as end of file, so a file of exactly 8192 bytes takes
  // one more read that returns 0.
  for (;;) {
    int error = 0;
    const ssize_t n = ReadAll(fd, chunk, sizeof chunk, &error);
    if (error != 0) return false;
    // The bound is checked before appending, so data never holds more than kMaxConfigFileSize
    // bytes.
    if (data.size() + static_cast<std::size_t>(n) > kMaxConfigFileSize) return false;
    data.insert(data.end(), chunk, chunk + n);
    if (static_cast<std::size_t>(n) < sizeof chunk) return true;
  }
}

bool WriteWhole(int fd, const std::vector<std::uint8_t>& data) {
  if (WriteAll(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return false;
  // A copy is reported as written only after fsync has succeeded, not merely when the bytes
  // reached the page cache.
  return fsync(fd) == 0;
}

// The whole source file, or false.
bool ReadSource(const std::string& path, std::vector<std::uint8_t>& data, mode_t& mode) {
  struct stat st {};
  const UniqueFd fd = OpenSource(path, st);
  if (!fd.valid()) return false;
  const bool ok = ReadWhole(fd.get(), data);
  // Only the read and write bits carry over to a copy that gets created, so execute, setuid and
  // sticky bits are dropped. The mode is set even when reading failed, but callers use it only on
  // success.
  mode = st.st_mode & 0666;
  return ok;
}

}  // namespace

bool ShareFileExists(const std::string& root, const char* name) {
  struct stat st {};
  // lstat is used so that a dangling symbolic link still counts as a name that is there.
  return lstat((root + "/" + name).c_str(), &st) == 0;
}

bool CopyToBackup(const std::string& root, const char* source_name) {
  std::vector<std::uint8_t> data;
  mode_t mode = 0;
  if (!ReadSource(root + "/" + source_name, data, mode)) return false;
  const std::string target = root + "/" + kBackupName;
  // O_NOFOLLOW refuses a symbolic link under the backup name. Without O_EXCL an existing backup is
  // truncated and keeps its own mode; the mode passed in applies only when the file is created.
  const UniqueFd fd =
      OpenFd(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (!fd.valid()) return false;
  struct stat st {};
  // A target that opened but is not a regular file gets no bytes written.
  return fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && WriteWhole(fd.get(), data);
}

bool CopyFromBackup(const std::string& root, const char* target_name, bool& target_exists) {
  target_exists = false;
  std::vector<std::uint8_t> data;
  mode_t mode = 0;
  if (!ReadSource(root + "/" + kBackupName, data, mode)) return false;
  const std::string target = root + "/" + target_name;
  // O_EXCL makes creation fail when the name exists, so a configuration already present is never
  // overwritten. EEXIST is read straight after the failed open, before another call can change
  // errno.
  UniqueFd fd = OpenFd(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  if (!fd.valid()) {
    target_exists = errno == EEXIST;
    return false;
  }
  const bool ok = WriteWhole(fd.get(), data);
  // The descriptor is closed before the cut-short file is unlinked.
  fd.reset();
  // A cut-short configuration would pass for an initialised share that
  // opens for nobody.
  if (!ok) unlink(target.c_str());
  return ok;
}

int RootIsEmpty(const std::string& root, bool ignore_own_files) {
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) {
    // A root that cannot be listed, or that is not there, is no empty share.
    LogWrite("FindFirstFile LastError is %i", errno);
    return -1;
  }
  int result = 1;
  for (;;) {
    // errno is cleared before every readdir because a null return means either the end of the
    // listing or an error, and only errno tells them apart.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        LogWrite("FindNextFile LastError is %i", errno);
        result = -1;
      }
      break;
    }
    const char* name = entry->d_name;
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
    // The writers' lock (and its clock probes) come and go with every
    // change; they never make a share root hold files.
    if (!std::strncmp(name, kWritersLockName, std::strlen(kWritersLockName))) continue;
    // Own names compare without regard to case, so an upper-case spelling of the backup name is
    // ignored as well.
    if (ignore_own_files && (!strcasecmp(name, kConfigName) || !strcasecmp(name, kOlderConfigName) ||
                             !strcasecmp(name, kBackupName)))
      continue;
    // One other name is enough to make the root not empty, so the listing stops here.
    result = 0;
    break;
  }
  closedir(dir);
  return result;
}

std::string ShortLocalDate(std::time_t when) {
  struct tm local {};
  if (localtime_r(&when, &local) == nullptr) return {};
  locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  // When the environment names no usable locale, the C locale's date form is used instead.
  if (locale == static_cast<locale_t>(0)) locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return {};
  char text[128];
  // strftime_l returns 0 when the text does not fit in 128 bytes, and that gives an empty string.
  const std::size_t length = strftime_l(text, sizeof text, "%x", &local, locale);
  freelocale(locale);
  return std::string(text, length);
}

}  // namespace murk::config
