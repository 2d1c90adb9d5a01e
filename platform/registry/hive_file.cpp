// Hive files: each call reads the file; each change re-reads it under an
// exclusive advisory lock on "<hive>.lock", applies itself and replaces the
// file by rename, so readers never see half a file and two writers never lose
// each other's changes.
//
// A user's hive lies in a directory the user controls, and a root service
// reads and writes it for them: whatever the user put there must neither
// stall the service nor lead it to another file. So every file of a hive is
// opened without following a final symbolic link and without waiting, and is
// used only if it is a regular file; the lock is waited for only so long.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/fd_io.h"
#include "platform/ntstatus.h"
#include "platform/registry/registry.h"

namespace murk::reg {
namespace {

using platform::OpenFd;
using platform::UniqueFd;

bool MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return true;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash), mode)) return false;
  return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// Opens `path` only if it is a regular file, never following a final
// symbolic link and never waiting (a FIFO would wait for a writer that never
// comes). Looking before opening keeps device nodes from being opened at
// all; looking again at what was opened closes the gap in between. On
// failure returns an invalid descriptor with `why` set and errno telling: ENOENT (no file, and
// none created), ELOOP (a symbolic link), EINVAL (another kind of file), or
// what open or fstat said.
UniqueFd OpenRegular(const std::string& path, int flags, mode_t mode, struct stat& st, std::string& why) {
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = path + ": is " + FileKind(st.st_mode) + ", not a regular file";
    errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return UniqueFd();
  }
  UniqueFd fd = OpenFd(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (!fd.valid()) {
    const int e = errno;
    why = path + ": " + (e == ELOOP ? std::string("is a symbolic link, not a regular file") : std::strerror(e));
    errno = e;
    return fd;
  }
  if (::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    why = path + ": " + std::strerror(e);
    fd.reset();
    errno = e;
    return fd;
  }
  if (!S_ISREG(st.st_mode)) {
    why = path + ": is " + FileKind(st.st_mode) + ", not a regular file";
    fd.reset();
    errno = EINVAL;
  }
  return fd;
}

// The writers' lock, waited for at most kLockWaitMilliseconds. flock has no
// timeout, so the wait polls: a writer holds the lock for milliseconds, and
// one that holds it for longer must not hold up the caller with it.
class FileLock {
 public:
  enum class State { kHeld, kBusy, kFailed };

  FileLock(const std::string& path, mode_t mode, std::string& why) {
    struct stat st;
    fd_ = OpenRegular(path, O_RDWR | O_CREAT, mode, st, why);
    if (!fd_.valid()) {
      error_ = errno;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMilliseconds);
    for (;;) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        state_ = State::kHeld;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        why = path + ": " + std::strerror(errno);
        state_ = State::kFailed;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", kLockWaitMilliseconds / 1000.0);
        why = path + ": held by another writer for more than " + seconds + " s";
        state_ = State::kBusy;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    error_ = errno;
    fd_.reset();
  }
  // Closing (the descriptor's holder going) releases the lock.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  State state() const { return state_; }
  int error() const { return error_; }  // errno of a failure

 private:
  UniqueFd fd_;
  State state_ = State::kFailed;
  int error_ = 0;
};

// Creates the temporary file a change is written to. The writers' lock is
// held, so a file of this name is left from a writer that died: it goes. It
// is never opened as it is, for it may be anything its directory's owner
// made it, a link to another file included.
UniqueFd CreateTemporary(const std::string& tmp, mode_t mode, std::string& why) {
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd = OpenFd(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd.valid()) return fd;
    if (errno != EEXIST || attempt == 2 || (::unlink(tmp.c_str()) != 0 && errno != ENOENT)) {
      why = tmp + ": " + std::strerror(errno);
      return fd;
    }
  }
}

}  // namespace

Hive::Hive(std::string path, Root root) : path_(std::move(path)), root_(root) {}

Hive Hive::Machine() {
  const char* etc = std::getenv("MURK_ETCDIR");
  return Hive(std::string(etc && *etc ? etc : "/etc/murkvale") + "/machine.reg", Root::LocalMachine);
}

Hive Hive::UserAt(const std::string& config_home) {
  return Hive(config_home + "/murkvale/user.reg", Root::CurrentUser);
}

Hive Hive::User() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return UserAt(xdg);
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir;
  }
  return UserAt(h + "/.config");
}

const char* Hive::RootName() const {
  return root_ == Root::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::uint32_t Hive::Load(HiveData& out) const {
  std::string why;
  struct stat st;
  UniqueFd fd = OpenRegular(path_, O_RDONLY, 0, st, why);
  if (!fd.valid()) {
    const int e = errno;
    if (e == ENOENT) {
      out = HiveData();
      return ERROR_SUCCESS;
    }
    last_error_ = why;
    return e == EACCES || e == ELOOP ? ERROR_ACCESS_DENIED : ERROR_BADDB;
  }
  const auto too_large = [&] {
    last_error_ = path_ + ":1: the file is larger than " + std::to_string(kMaxHiveBytes >> 20) +
                  " MiB, the most a hive file may hold";
    return ERROR_BADDB;
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxHiveBytes) return too_large();
  // The size may change while the file is read: reading one byte past the
  // bound is what tells.
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (text.size() <= kMaxHiveBytes) {
    const std::size_t want = std::min(sizeof buf, kMaxHiveBytes + 1 - text.size());
    int error = 0;
    const ssize_t n = platform::ReadAll(fd.get(), buf, want, &error);
    if (error != 0) {
      last_error_ = path_ + ": " + std::strerror(error);
      return ERROR_BADDB;
    }
    text.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < want) break;
  }
  fd.reset();
  if (text.size() > kMaxHiveBytes) return too_large();
  ParseError err;
  if (!Parse(text, RootName(), out, err)) {
    last_error_ = path_ + ":" + std::to_string(err.line) + ": " + err.message;
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

template <typename F>
std::uint32_t Hive::Modify(F&& change) {
  // The machine hive is readable by everyone; a user hive by its owner only.
  const bool machine = root_ == Root::LocalMachine;
  const mode_t file_mode = machine ? 0644 : 0600;
  if (!MakeDirs(DirOf(path_), machine ? 0755 : 0700)) {
    last_error_ = DirOf(path_) + ": " + std::strerror(errno);
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
  }
  std::string why;
  FileLock lock(path_ + ".lock", file_mode, why);
  if (lock.state() != FileLock::State::kHeld) {
    last_error_ = why;
    if (lock.state() == FileLock::State::kBusy) return ERROR_LOCK_VIOLATION;
    return lock.error() == EACCES || lock.error() == ELOOP ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
  }
  HiveData hive;
  if (const auto rc = Load(hive); rc != ERROR_SUCCESS) return rc;  // never overwrite what we cannot read
  if (const auto rc = change(hive); rc != ERROR_SUCCESS) return rc;
  // Nothing is written that could not be read back.
  std::string text;
  if (!Serialize(hive, RootName(), kMaxHiveBytes, text)) {
    last_error_ = path_ + ": the changed hive would be larger than " + std::to_string(kMaxHiveBytes >> 20) +
                  " MiB, the most a hive file may hold; nothing was changed";
    return ERROR_CANTWRITE;
  }
  const std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
  UniqueFd fd = CreateTemporary(tmp, file_mode, why);
  if (!fd.valid()) {
    last_error_ = why;
    return ERROR_CANTWRITE;
  }
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Keep the owner and mode an administrator gave the file.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) { /* not ours to keep: fine */ }
    ::fchmod(fd.get(), st.st_mode & 07777);
  }
  bool ok = platform::WriteAll(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ok && ::fsync(fd.get()) == 0;
  const int saved = errno;
  fd.reset();
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    last_error_ = path_ + ": " + std::strerror(ok ? errno : saved);
    ::unlink(tmp.c_str());
    return ERROR_CANTWRITE;
  }
  if (const UniqueFd dir = OpenFd(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir.valid())
    ::fsync(dir.get());
  return ERROR_SUCCESS;
}

std::uint32_t Hive::OpenKey(const std::string& key) const {
  std::string k;
  if (!NormaliseKeyPath(key, k)) return ERROR_INVALID_PARAMETER;
  HiveData hive;
  if (const auto rc = Load(hive); rc != ERROR_SUCCESS) return rc;
  return hive.HasKey(k) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

std::uint32_t Hive::CreateKey(const std::string& key) {
  std::string k;
  if (!NormaliseKeyPath(key, k)) return ERROR_INVALID_PARAMETER;
  return Modify([&](HiveData& h) {
    if (!h.HasKey(k)) h.CreateKey(k);
    return ERROR_SUCCESS;
  });
}

std::uint32_t Hive::QueryValue(const std::string& key, const std::string& name, Value& out) const {
  std::string k;
  if (!NormaliseKeyPath(key, k)) return ERROR_INVALID_PARAMETER;
  HiveData hive;
  if (const auto rc = Load(hive); rc != ERROR_SUCCESS) return rc;
  const auto* node = hive.Find(k);
  if (!node) return ERROR_FILE_NOT_FOUND;
  const std::string nf = HiveData::Fold(name);
  for (const auto& v : node->values) {
    if (HiveData::Fold(v.name) == nf) {
      out = v;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

std::uint32_t Hive::SetValue(const std::string& key, Value v) {
  std::string k;
  if (!NormaliseKeyPath(key, k)) return ERROR_INVALID_PARAMETER;
  if (const auto rc = NormaliseValue(v); rc != ERROR_SUCCESS) return rc;
  return Modify([&](HiveData& h) {
    if (!h.HasKey(k)) h.CreateKey(k);
    auto* node = h.Find(k);
    const std::string nf = HiveData::Fold(v.name);
    for (auto& existing : node->values) {
      if (HiveData::Fold(existing.name) == nf) {
        existing.type = v.type;
        existing.data = v.data;
        return ERROR_SUCCESS;
      }
    }
    node->values.push_back(v);
    return ERROR_SUCCESS;
  });
}

std::uint32_t Hive::DeleteValue(const std::string& key, const std::string& name) {
  std::string k;
  if (!NormaliseKeyPath(key, k)) return ERROR_INVALID_PARAMETER;
  return Modify([&](HiveData& h) -> std::uint32_t {
    auto* node = h.Find(k);
    if (!node) return ERROR_FILE_NOT_FOUND;
    const std::string nf = HiveData::Fold(name);
    for (auto it = node->values.begin(); it != node->values.end(); ++it) {
      if (HiveData::Fold(it->name) == nf) {
        node->values.erase(it);
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

std::uint32_t Hive::DeleteKey(const std::string& key) {
  std::string k;
  if (!NormaliseKeyPath(key, k)) return ERROR_INVALID_PARAMETER;
  if (k.empty()) return ERROR_ACCESS_DENIED;
  return Modify([&](HiveData& h) -> std::uint32_t {
    if (!h.HasKey(k)) return ERROR_FILE_NOT_FOUND;
    if (!h.SubKeys(k).empty()) return ERROR_KEY_HAS_CHILDREN;
    h.DeleteTree(k);
    return ERROR_SUCCESS;
  });
}

std::uint32_t Hive::DeleteTree(const std::string& key) {
  std::string k;
  if (!NormaliseKeyPath(key, k)) return ERROR_INVALID_PARAMETER;
  if (k.empty()) return ERROR_ACCESS_DENIED;
  return Modify([&](HiveData& h) -> std::uint32_t {
    return h.DeleteTree(k) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

std::uint32_t Hive::EnumKey(const std::string& key, std::uint32_t index, std::string& name) const {
  std::string k;
  if (!NormaliseKeyPath(key, k)) return ERROR_INVALID_PARAMETER;
  HiveData hive;
  if (const auto rc = Load(hive); rc != ERROR_SUCCESS) return rc;
  if (!hive.HasKey(k)) return ERROR_FILE_NOT_FOUND;
  const auto subs = hive.SubKeys(k);
  if (index >= subs.size()) return ERROR_NO_MORE_ITEMS;
  name = subs[index];
  return ERROR_SUCCESS;
}

std::uint32_t Hive::EnumValue(const std::string& key, std::uint32_t index, Value& out) const {
  std::string k;
  if (!NormaliseKeyPath(key, k)) return ERROR_INVALID_PARAMETER;
  HiveData hive;
  if (const auto rc = Load(hive); rc != ERROR_SUCCESS) return rc;
  const auto* node = hive.Find(k);
  if (!node) return k.empty() ? ERROR_NO_MORE_ITEMS : ERROR_FILE_NOT_FOUND;
  if (index >= node->values.size()) return ERROR_NO_MORE_ITEMS;
  out = node->values[index];
  return ERROR_SUCCESS;
}

}  // namespace murk::reg
