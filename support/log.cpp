#include "support/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fd_io.h"
#include "support/debug_output.h"

namespace murk::support {
namespace {

struct LogSettings {
  std::mutex lock;  // serialises writers of this copy and guards the texts
  std::atomic<std::uint32_t> level{0};
  std::uint32_t max_size_mb = kLogDefaultMaxSizeMb;
  std::string path = kLogDefaultPath;
  std::string source = kLogDefaultSource;
};

LogSettings& Settings() {
  static LogSettings settings;
  return settings;
}

std::string CutText(const char* text) {
  std::string value(text);
  if (value.size() > kLogMaxTextLength) value.resize(kLogMaxTextLength);
  return value;
}

int OpenForAppend(const std::string& path) {
  return platform::OpenFd(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640).release();
}

// Opens the log and holds an exclusive flock on it. The plug-in carries its
// own copy of this library and other programs may append too; the lock keeps
// their lines whole and lets only one of them rotate. A writer that waited
// while another rotated holds the old file, now the backup, so it checks that
// its descriptor is still the file at the path and reopens otherwise.
int OpenLocked(const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = OpenForAppend(path);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    struct stat by_fd {};
    struct stat by_path {};
    if (rc != 0 || fstat(fd, &by_fd) != 0) return fd;  // unlocked is still better than silent
    if (stat(path.c_str(), &by_path) == 0 && by_path.st_dev == by_fd.st_dev &&
        by_path.st_ino == by_fd.st_ino) {
      return fd;
    }
    close(fd);
  }
  return OpenForAppend(path);
}

__attribute__((format(printf, 1, 0))) std::string FormatMessage(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return {};
  if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, needed);
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(needed));
  return text;
}

std::string LinePrefix(const std::string& source) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d.%03d - ", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
  return prefix + source + " - ";
}

}  // namespace

std::uint64_t LogRotationThreshold(std::uint32_t max_size_mb) {
  return static_cast<std::uint64_t>(max_size_mb) << 20;
}

void LogConfigure(std::uint32_t level, std::uint32_t max_size_mb, const char* path,
                  const char* source_name) {
  LogSettings& settings = Settings();
  std::lock_guard<std::mutex> guard(settings.lock);
  settings.max_size_mb = max_size_mb;
  if (path != nullptr) settings.path = CutText(path);
  if (source_name != nullptr) settings.source = CutText(source_name);
  settings.level.store(level);
}

void LogWrite(const char* format, ...) {
  LogSettings& settings = Settings();
  if (settings.level.load(std::memory_order_relaxed) == 0) return;

  std::lock_guard<std::mutex> guard(settings.lock);
  if (settings.level.load() == 0 || settings.path.empty() || format == nullptr) return;

  int fd = OpenLocked(settings.path);
  if (fd < 0) return;

  off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) size = 0;
  if (static_cast<std::uint64_t>(size) >= LogRotationThreshold(settings.max_size_mb)) {
    // The old descriptor keeps its lock until the new file is open, so no
    // other writer rotates the fresh file in between.
    const std::string backup = settings.path + ".bak";
    unlink(backup.c_str());
    rename(settings.path.c_str(), backup.c_str());
    const int fresh = OpenLocked(settings.path);
    close(fd);
    fd = fresh;
    if (fd < 0) return;
    size = lseek(fd, 0, SEEK_END);
    if (size < 0) size = 0;
  }

  va_list args;
  va_start(args, format);
  std::string line = LinePrefix(settings.source) + FormatMessage(format, args);
  va_end(args);
  line += "\r\n";

  if (platform::WriteAll(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    // Echo what the file now holds from where this line began.
    char echo[kLogEchoLength + 1];
    const ssize_t got = pread(fd, echo, kLogEchoLength, size);
    if (got > 0) {
      echo[got] = '\0';
      OutputDebugText(echo);
    }
  }
  close(fd);
}

}  // namespace murk::support
