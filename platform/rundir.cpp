/*
 * Resolves the run and drives directories from the environment, falling back to built-in defaults,
 * and builds the socket paths inside the run directory. It also creates directories one level at a
 * time and checks ownership and write bits. CheckRootControlDevice reuses CheckPrivateDirectory
 * for the socket's parent, then checks the socket itself and the connected peer.
 */
#include "platform/rundir.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace murk::platform {

std::string RunDirectory() {
  const char* dir = std::getenv("MURK_RUNDIR");
  if (dir == nullptr || *dir == '\0') return kDefaultRunDirectory;
  return dir;
}

std::string ControlDevicePath() { return RunDirectory() + "/" + kControlDeviceName; }

std::string RedirectorPath() { return RunDirectory() + "/" + kRedirectorName; }

std::string DrivesDirectory() {
  const char* dir = std::getenv("MURK_DRIVES");
  if (dir == nullptr || *dir == '\0') return kDefaultDrivesDirectory;
  return dir;
}

int EnsureDirectory(const std::string& path) {
  if (path.empty()) return ENOENT;
  // Each prefix that ends before a slash, then the whole path.
  std::size_t pos = 0;
  for (;;) {
    // Searching from pos + 1 skips a leading slash: for "/run/murkvale" the prefixes are "/run",
    // then the whole path once find returns npos.
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    // EEXIST is accepted even when a file holds the name; the stat below turns that into ENOTDIR.
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    if (pos == std::string::npos) break;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int CheckPrivateDirectory(const std::string& path, uid_t owner) {
  struct stat st;
  // lstat, so a symbolic link is not followed and fails as ENOTDIR.
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
  return 0;
}

int CheckRootControlDevice(const std::string& path, int connected_fd) {
  const std::size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (CheckPrivateDirectory(directory, 0) != 0) return EPERM;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return EPERM;
  }
  // The names may have changed since the connect; whoever listens now is
  // what counts.
  ucred peer{};
  socklen_t length = sizeof peer;
  // Even when every path check passed, a peer that is not uid 0 fails here.
  if (::getsockopt(connected_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
    return EPERM;
  }
  return 0;
}

}  // namespace murk::platform
