/*
 * Serves the redirector's host requests. Users come from the password database and group list,
 * shares from the machine hive's server map, and remembered connections from each user's own hive.
 * Checks of share access and disk space, and every hive access, run under a ScopedFsIdentity of
 * the user. Mount builds a root-owned per-user directory below drives_root_, with an
 * access-control list that lets the user in, and makes a letter directory inside it. It then
 * starts a DriveMount there and hands back a SystemMountedDrive, which unmounts and removes that
 * letter directory when it is destroyed.
 */
#include "driver/redirector/redirector_host.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/daemon/debug_print.h"
#include "platform/fd_io.h"
#include "platform/identity.h"
#include "platform/ntstatus.h"
#include "platform/registry/registry.h"
#include "platform/rundir.h"

namespace murk::frame {
namespace {

using platform::OpenFd;
using platform::UniqueFd;

// errno from opening or statting a share's directory as a Win32 error. Anything other than access
// or memory trouble counts as a bad network path.
std::uint32_t PathError(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_BAD_NETPATH;  // gone, not a directory, a dangling link, ...
  }
}

// errno from DriveMount::Start as a Win32 error. Codes not listed here become a general failure.
std::uint32_t MountError(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return ERROR_BAD_NETPATH;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
      return ERROR_BUSY;
    case ENODEV:
    case ENOSYS:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

std::uint32_t RegistryToWin32(std::uint32_t err) {
  // A damaged or unwritable hive is the user's profile that cannot be used.
  return err == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_CANNOT_OPEN_PROFILE;
}

// The name becomes a path component below drives_root_, in OpenUserDirectory and in the mount
// point. An empty name, ".", ".." or one with a slash would therefore name some other directory.
bool UsableUserName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The access-control list of a user's drive directory: its owner root may
// do anything, the user may read and search, nobody else anything. Written
// as the kernel's extended-attribute form (little-endian, entries in tag
// order).
std::vector<std::uint8_t> UserDirectoryAcl(uid_t uid) {
  // Layout: a 4-byte version, then 8-byte entries of tag, permission and id, 44 bytes in all. For
  // uid 1000 the named-user entry is the bytes 02 00 05 00 E8 03 00 00.
  std::vector<std::uint8_t> acl;
  const auto put16 = [&](std::uint16_t v) {
    acl.push_back(static_cast<std::uint8_t>(v));
    acl.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) acl.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                          kOther = 0x20;
  constexpr std::uint32_t kUndefined = 0xFFFFFFFF;
  put32(kVersion);
  const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    put16(tag);
    put16(perm);
    put32(id);
  };
  // Permission 7 is read, write and search; 5 is read and search. Entries that name nobody carry
  // the undefined id.
  entry(kUserObj, 7, kUndefined);
  entry(kUser, 5, uid);
  entry(kGroupObj, 0, kUndefined);
  // The mask of 5 caps the named user's entry, so the user can never gain write access through it.
  entry(kMask, 5, kUndefined);
  entry(kOther, 0, kUndefined);
  return acl;
}

reg::Hive UserHive(const SessionUser& user) {
  // The daemon's own user is found where its environment says, like any
  // program's; everyone else's where their home directory says.
  if (user.uid == ::geteuid()) return reg::Hive::User();
  return reg::Hive::UserAt(user.home + "/.config");
}

// For example, 'H' gives "Network\H".
std::string NetworkKey(char letter) { return std::string(kNetworkKey) + "\\" + letter; }

// Owns the running mount and a descriptor of the user's directory. The mount point is removed
// through that descriptor rather than by path.
class SystemMountedDrive final : public MountedDrive {
 public:
  SystemMountedDrive(std::unique_ptr<DriveMount> mount, int user_dir_fd, char letter)
      : mount_(std::move(mount)), user_dir_fd_(user_dir_fd), letter_{letter, '\0'} {}
  ~SystemMountedDrive() override {
    const std::string point = mount_->spec().mount_point;
    // Unmounting comes first, because a directory that is still a mount point cannot be removed.
    mount_.reset();
    // The mount point goes with the drive; if something still holds it,
    // the next connection of the letter finds and uses it.
    if (::unlinkat(user_dir_fd_.get(), letter_, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      DebugPrint(kDebugErrors, "Redirector: cannot remove mount point \"%s\": %s\n",
                 point.c_str(), std::strerror(errno));
    }
  }
  const std::string& mount_point() const override { return mount_->spec().mount_point; }

 private:
  std::unique_ptr<DriveMount> mount_;
  UniqueFd user_dir_fd_;
  // One-character, NUL-terminated name of the mount point inside the user's directory.
  char letter_[2];
};

}  // namespace

int PrepareDrivesRoot(const std::string& drives_root) {
  // A relative root would depend on the daemon's working directory.
  if (drives_root.empty() || drives_root[0] != '/') return EINVAL;
  if (const int err = platform::EnsureDirectory(drives_root); err != 0) return err;
  // Users' mount points are made in here as root: nobody else may rename or
  // replace what is in it.
  return platform::CheckPrivateDirectory(drives_root, ::geteuid());
}

SystemRedirectorHost::SystemRedirectorHost(std::string drives_root, DriveServices& services)
    : drives_root_(std::move(drives_root)), services_(services) {}

std::uint32_t SystemRedirectorHost::LookUpUser(uid_t uid, SessionUser& user) {
  // sysconf may return -1, so 16384 is used then. On ERANGE the buffer doubles, 16384, 32768 and
  // so on, and it stops growing once it reaches 1 MiB.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  int err;
  while ((err = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (err != 0 || found == nullptr || !UsableUserName(pw.pw_name)) {
    return ERROR_NO_SUCH_LOGON_SESSION;
  }
  user.uid = pw.pw_uid;
  user.gid = pw.pw_gid;
  user.name = pw.pw_name;
  user.home = pw.pw_dir;
  // When 32 entries are too few, getgrouplist fails and sets n to the count it needs; a user in 40
  // groups is retried with 40. A count that does not grow, or one above 65536, ends the lookup.
  int count = 32;
  user.groups.assign(static_cast<std::size_t>(count), 0);
  for (;;) {
    int n = count;
    if (::getgrouplist(pw.pw_name, pw.pw_gid, user.groups.data(), &n) >= 0) {
      user.groups.resize(static_cast<std::size_t>(n));
      break;
    }
    if (n <= count || n > 65536) return ERROR_NO_SUCH_LOGON_SESSION;
    count = n;
    user.groups.assign(static_cast<std::size_t>(count), 0);
  }
  return ERROR_SUCCESS;
}

std::uint32_t SystemRedirectorHost::LookUpShare(const std::string& remote,
                                                std::string& backing_dir) {
  const reg::Hive machine = reg::Hive::Machine();
  reg::Value value;
  const std::uint32_t err = machine.QueryValue(kServerMapKey, remote, value);
  if (err == ERROR_FILE_NOT_FOUND) return ERROR_BAD_NET_NAME;
  if (err != ERROR_SUCCESS) {
    DebugPrint(kDebugErrors, "Redirector: server map: %s\n", machine.LastError().c_str());
    return err;
  }
  if ((value.type != reg::REG_SZ && value.type != reg::REG_EXPAND_SZ) || value.data.empty()) {
    DebugPrint(kDebugErrors, "Redirector: server map entry %s is not text\n", remote.c_str());
    return ERROR_BAD_NETPATH;
  }
  // Hive text includes its terminating NUL, and the emptiness check above guarantees there is a
  // byte to drop.
  std::string dir(value.data.begin(), value.data.end() - 1);  // without the terminator
  if (value.type == reg::REG_EXPAND_SZ) dir = reg::ExpandEnvironment(dir);
  // The check runs after expansion, since expanding can yield a relative path or one with an
  // embedded NUL.
  if (dir.empty() || dir[0] != '/' || dir.find('\0') != std::string::npos) {
    DebugPrint(kDebugErrors, "Redirector: server map entry %s is not an absolute directory\n",
               remote.c_str());
    return ERROR_BAD_NETPATH;
  }
  backing_dir = std::move(dir);
  return ERROR_SUCCESS;
}

std::uint32_t SystemRedirectorHost::CheckShare(const SessionUser& user,
                                               const std::string& backing_dir) {
  // The directory is opened as the user, so the result reflects what the user may reach, links
  // included.
  platform::ScopedFsIdentity as_user(user.uid, user.gid, user.groups);
  if (!as_user.ok()) return ERROR_ACCESS_DENIED;
  if (!OpenFd(backing_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC).valid()) return PathError(errno);
  return ERROR_SUCCESS;
}

std::uint32_t SystemRedirectorHost::DiskSpace(const SessionUser& user,
                                              const std::string& backing_dir,
                                              rd::DiskSpace& space) {
  platform::ScopedFsIdentity as_user(user.uid, user.gid, user.groups);
  if (!as_user.ok()) return ERROR_ACCESS_DENIED;
  struct statvfs vfs;
  if (::statvfs(backing_dir.c_str(), &vfs) != 0) return PathError(errno);
  // f_blocks and f_bavail count units of f_frsize, and f_bsize is used only when that is zero. For
  // example, 1000 available units of 4096 bytes give 4096000 free bytes. f_bavail counts what
  // unprivileged users may use.
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  space.free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
  space.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
  return ERROR_SUCCESS;
}

std::uint32_t SystemRedirectorHost::ReadRemembered(const SessionUser& user,
                                                   std::map<char, std::string>& remembered) {
  remembered.clear();
  // Another user's hive lies under their home directory, so a missing or relative home leaves no
  // hive to open.
  if (user.uid != ::geteuid() && (user.home.empty() || user.home[0] != '/')) {
    return ERROR_CANNOT_OPEN_PROFILE;
  }
  const reg::Hive hive = UserHive(user);
  platform::ScopedFsIdentity as_user(user.uid, user.gid, user.groups);
  if (!as_user.ok()) return ERROR_ACCESS_DENIED;
  for (std::uint32_t i = 0;; ++i) {
    std::string name;
    const std::uint32_t err = hive.EnumKey(kNetworkKey, i, name);
    // A Network key that does not exist on the first enumeration means nothing is remembered; that
    // is not an error.
    if (err == reg::ERROR_NO_MORE_ITEMS || (err == ERROR_FILE_NOT_FOUND && i == 0)) break;
    if (err != ERROR_SUCCESS) {
      DebugPrint(kDebugErrors, "Redirector: user hive of uid %u: %s\n",
                 static_cast<unsigned>(user.uid), hive.LastError().c_str());
      return RegistryToWin32(err);
    }
    char letter;
    // Only keys that parse as a drive, for example "H" tried as "H:", count. Other keys and values
    // that are not text are skipped.
    if (!rd::ParseDriveText(name + ":", letter)) continue;  // not a drive's key
    reg::Value value;
    if (hive.QueryValue(NetworkKey(name[0]), kRemotePathValue, value) != ERROR_SUCCESS ||
        (value.type != reg::REG_SZ && value.type != reg::REG_EXPAND_SZ) || value.data.empty()) {
      continue;
    }
    remembered[letter].assign(value.data.begin(), value.data.end() - 1);
  }
  return ERROR_SUCCESS;
}

std::uint32_t SystemRedirectorHost::Remember(const SessionUser& user, char letter,
                                             const std::string& remote) {
  if (user.uid != ::geteuid() && (user.home.empty() || user.home[0] != '/')) {
    return ERROR_CANNOT_OPEN_PROFILE;
  }
  reg::Hive hive = UserHive(user);
  platform::ScopedFsIdentity as_user(user.uid, user.gid, user.groups);
  if (!as_user.ok()) return ERROR_ACCESS_DENIED;
  reg::Value value;
  value.name = kRemotePathValue;
  value.type = reg::REG_SZ;
  value.data.assign(remote.begin(), remote.end());
  const std::uint32_t err = hive.SetValue(NetworkKey(letter), value);
  if (err != ERROR_SUCCESS) {
    DebugPrint(kDebugErrors, "Redirector: user hive of uid %u: %s (error %u)\n",
               static_cast<unsigned>(user.uid), hive.LastError().c_str(),
               static_cast<unsigned>(err));
  }
  return RegistryToWin32(err);
}

std::uint32_t SystemRedirectorHost::Forget(const SessionUser& user, char letter) {
  if (user.uid != ::geteuid() && (user.home.empty() || user.home[0] != '/')) {
    return ERROR_CANNOT_OPEN_PROFILE;
  }
  reg::Hive hive = UserHive(user);
  platform::ScopedFsIdentity as_user(user.uid, user.gid, user.groups);
  if (!as_user.ok()) return ERROR_ACCESS_DENIED;
  const std::uint32_t err = hive.DeleteTree(NetworkKey(letter));
  // Forgetting a letter that was never remembered succeeds.
  if (err == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (err != ERROR_SUCCESS) {
    DebugPrint(kDebugErrors, "Redirector: user hive of uid %u: %s (error %u)\n",
               static_cast<unsigned>(user.uid), hive.LastError().c_str(),
               static_cast<unsigned>(err));
  }
  return RegistryToWin32(err);
}

int SystemRedirectorHost::OpenUserDirectory(const SessionUser& user, std::uint32_t* error) {
  *error = ERROR_GEN_FAILURE;
  const UniqueFd root = OpenFd(drives_root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!root.valid()) {
    DebugPrint(kDebugErrors, "Redirector: \"%s\": %s\n", drives_root_.c_str(),
               std::strerror(errno));
    return -1;
  }
  // The directory is made by root, mode 0700; one that already exists is reused and then checked.
  if (::mkdirat(root.get(), user.name.c_str(), 0700) != 0 && errno != EEXIST) {
    DebugPrint(kDebugErrors, "Redirector: cannot make \"%s/%s\": %s\n", drives_root_.c_str(),
               user.name.c_str(), std::strerror(errno));
    return -1;
  }
  UniqueFd dir = platform::OpenFdAt(root.get(), user.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0) {
    DebugPrint(kDebugErrors, "Redirector: \"%s/%s\" is not a directory: %s\n",
               drives_root_.c_str(), user.name.c_str(), std::strerror(errno));
    return -1;
  }
  // An existing directory that is not owned by root:root is handed back to root.
  if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(dir.get(), 0, 0) != 0) return -1;
  // For a user, the access-control list below sets the permission bits.
  if ((user.uid == 0 || (st.st_mode & 07000) != 0) && (st.st_mode & 07777) != 0700 &&
      ::fchmod(dir.get(), 0700) != 0) {
    return -1;
  }
  if (user.uid == 0) {
    // Root needs no access-control entry, so any old one goes. ENODATA (there was none) and
    // EOPNOTSUPP (no ACL support) count as done.
    if (::fremovexattr(dir.get(), "system.posix_acl_access") != 0 && errno != ENODATA &&
        errno != EOPNOTSUPP) {
      return -1;
    }
  } else {
    const std::vector<std::uint8_t> acl = UserDirectoryAcl(user.uid);
    if (::fsetxattr(dir.get(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      const int err = errno;
      DebugPrint(kDebugErrors,
                 "Redirector: cannot let %s into \"%s/%s\": %s (the drives directory needs a "
                 "file system with POSIX ACLs)\n",
                 user.name.c_str(), drives_root_.c_str(), user.name.c_str(), std::strerror(err));
      // Only missing ACL support is reported as such; any other failure stays a general one.
      if (err == EOPNOTSUPP) *error = ERROR_NOT_SUPPORTED;
      return -1;
    }
  }
  *error = ERROR_SUCCESS;
  // The caller takes ownership of the descriptor.
  return dir.release();
}

std::uint32_t SystemRedirectorHost::Mount(const MountRequest& request,
                                          std::unique_ptr<MountedDrive>& mounted) {
  const SessionUser& user = *request.user;
  std::uint32_t error;
  UniqueFd user_dir(OpenUserDirectory(user, &error));
  if (!user_dir.valid()) return error;

  const char letter[2] = {request.letter, '\0'};
  if (::mkdirat(user_dir.get(), letter, 0700) != 0 && errno != EEXIST) {
    DebugPrint(kDebugErrors, "Redirector: cannot make mount point %s/%s/%s: %s\n",
               drives_root_.c_str(), user.name.c_str(), letter, std::strerror(errno));
    return ERROR_GEN_FAILURE;
  }
  struct stat dir_st, point_st;
  // The mount point must be a real directory owned by root. It is statted without following links,
  // so a link planted there is refused.
  if (::fstat(user_dir.get(), &dir_st) != 0 ||
      ::fstatat(user_dir.get(), letter, &point_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(point_st.st_mode) || point_st.st_uid != 0) {
    DebugPrint(kDebugErrors, "Redirector: %s/%s/%s is not a mount point of ours\n",
               drives_root_.c_str(), user.name.c_str(), letter);
    return ERROR_GEN_FAILURE;
  }
  // Something mounted there already (a mount that survived its daemon and
  // could not be cleaned) is not mounted over.
  if (point_st.st_dev != dir_st.st_dev) return ERROR_ALREADY_ASSIGNED;

  DriveSpec spec;
  spec.letter = request.letter;
  spec.uid = user.uid;
  spec.gid = user.gid;
  spec.unc = request.remote;
  spec.backing_dir = request.backing_dir;
  // For example, drives root "/d", user "u" and letter 'H' give "/d/u/H".
  spec.mount_point = drives_root_ + "/" + user.name + "/" + letter;
  // The redirector's name of the share root: the remote name keeps one of
  // its two leading backslashes.
  const std::string share_name = std::string("\\;") + request.letter + ":" +
                                 rd::LogonIdText(user.uid) + request.remote.substr(1);
  if (!rd::Utf8ToUtf16(share_name, spec.share_name)) return ERROR_INVALID_NAME;

  int err = 0;
  std::unique_ptr<DriveMount> mount = DriveMount::Start(spec, services_, &err);
  if (!mount) {
    DebugPrint(kDebugErrors, "Redirector: mounting %s at \"%s\" failed: %s\n",
               request.remote.c_str(), spec.mount_point.c_str(), std::strerror(err));
    ::unlinkat(user_dir.get(), letter, AT_REMOVEDIR);
    return MountError(err);
  }
  // The user directory's descriptor passes to the drive, which needs it to remove the mount point
  // later.
  mounted = std::make_unique<SystemMountedDrive>(std::move(mount), user_dir.release(),
                                                 request.letter);
  return ERROR_SUCCESS;
}

}  // namespace murk::frame
