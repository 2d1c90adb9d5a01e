// Hive files: each call reads the file; each change re-reads it under an
// exclusive advisory lock on "<hive>.lock", applies itself and replaces the
// file by rename, so readers never see half a file and two writers never lose
// each other's changes.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ntstatus.h"
#include "platform/registry/registry.h"

namespace murk::reg {
namespace {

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

class FileLock {
 public:
  explicit FileLock(const std::string& path, mode_t mode) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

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
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      out = HiveData();
      out.CreateKey("");
      return ERROR_SUCCESS;
    }
    last_error_ = path_ + ": " + std::strerror(errno);
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_BADDB;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      last_error_ = path_ + ": " + std::strerror(errno);
      ::close(fd);
      return ERROR_BADDB;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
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
  FileLock lock(path_ + ".lock", file_mode);
  if (!lock.ok()) {
    last_error_ = path_ + ".lock: " + std::strerror(errno);
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
  }
  HiveData hive;
  if (const auto rc = Load(hive); rc != ERROR_SUCCESS) return rc;  // never overwrite what we cannot read
  if (const auto rc = change(hive); rc != ERROR_SUCCESS) return rc;
  const std::string text = Serialize(hive, RootName());
  const std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode);
  if (fd < 0) {
    last_error_ = tmp + ": " + std::strerror(errno);
    return ERROR_CANTWRITE;
  }
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    // Keep the owner and mode an administrator gave the file.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) { /* not ours to keep: fine */ }
    ::fchmod(fd, st.st_mode & 07777);
  }
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    last_error_ = path_ + ": " + std::strerror(ok ? errno : saved);
    ::unlink(tmp.c_str());
    return ERROR_CANTWRITE;
  }
  const int dfd = ::open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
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
