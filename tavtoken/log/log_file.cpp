#include "tavtoken/log/log_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/rundir.h"

namespace murk::tavtoken {
namespace {

constexpr std::size_t kMaxPathLength = 259;
constexpr std::size_t kMaxDirectoryLength = 248;

std::string StripTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string PathIn(const std::string& dir, uid_t session) {
  std::string path = StripTrailingSlashes(dir);
  if (path != "/") path += '/';
  path += "tavtoken_" + std::to_string(session) + ".log";
  return path.size() > kMaxPathLength ? std::string() : path;
}

// "tavtoken_<decimal>.log": the only names a writer opens, whatever the
// shared area says.
bool IsLogFileName(const std::string& name) {
  static constexpr char kHead[] = "tavtoken_";
  static constexpr char kTail[] = ".log";
  const std::size_t head = sizeof kHead - 1;
  const std::size_t tail = sizeof kTail - 1;
  if (name.size() <= head + tail || name.compare(0, head, kHead) != 0 ||
      name.compare(name.size() - tail, tail, kTail) != 0) {
    return false;
  }
  for (std::size_t i = head; i < name.size() - tail; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool Trusted(const struct stat& st, uid_t writer) {
  if (st.st_uid != 0 && st.st_uid != writer) return false;
  // A sticky directory (/tmp) lets others add names but not move ours.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

bool LogDirectoryUsable(const std::string& dir, uid_t writer) {
  if (dir.empty() || dir[0] != '/') return false;
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return false;
  const std::string real = resolved;
  struct stat st {};
  // The directory itself: nobody else may add or replace names in it.
  if (::lstat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != writer) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  // Every directory above it: nobody else may move it away.
  for (std::size_t slash = real.rfind('/'); slash != std::string::npos && slash > 0;
       slash = real.rfind('/', slash - 1)) {
    const std::string parent = real.substr(0, slash);
    if (::lstat(parent.c_str(), &st) != 0 || !Trusted(st, writer)) return false;
  }
  return ::lstat("/", &st) == 0 && Trusted(st, writer);
}

std::string ChooseLogFilePath(const std::string& log_dir, uid_t session) {
  const uid_t writer = ::geteuid();
  if (!log_dir.empty() && log_dir.size() <= kMaxDirectoryLength &&
      LogDirectoryUsable(log_dir, writer)) {
    std::string path = PathIn(log_dir, session);
    if (!path.empty()) return path;
  }
  const std::string run = platform::RunDirectory();
  if (LogDirectoryUsable(run, writer)) return PathIn(run, session);
  return {};
}

namespace {

// The log's path with its directory resolved, after the checks; "" when
// they fail. Opening the resolved path leaves no link between the check and
// the open for anybody to swap.
std::string CheckedLogPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || !IsLogFileName(path.substr(slash + 1))) return {};
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  if (!LogDirectoryUsable(dir, ::geteuid())) return {};
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return {};
  std::string checked = resolved;
  if (checked != "/") checked += '/';
  return checked + path.substr(slash + 1);
}

}  // namespace

int OpenLogFile(const std::string& logical_path) {
  const std::string path = CheckedLogPath(logical_path);
  if (path.empty()) {
    errno = EPERM;
    return -1;
  }
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = true;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kLogFileMode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  // Whatever the umask of the process that happens to create it.
  if (created) ::fchmod(fd, kLogFileMode);
  return fd;
}

bool RotateLogFile(const std::string& logical_path) {
  const std::string path = CheckedLogPath(logical_path);
  return !path.empty() && ::rename(path.c_str(), (path + ".bak").c_str()) == 0;
}

}  // namespace murk::tavtoken
