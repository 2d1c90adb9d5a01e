/*
 * Answers the drive queries through the redirector client for one user's session, and switches the
 * thread's file-system identity to that user. Each redirector query runs inside an AsSelf, which
 * sets aside an identity the shared UserImpersonation has taken on and restores it when the query
 * returns. UserImpersonation keeps that identity as an optional scoped object: present while
 * impersonating, reset when back to the process's own.
 */
#include "service/core/platform_drives.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/ntstatus.h"
#include "platform/redirector_client.h"
#include "support/log.h"

namespace murk::core {

namespace rd = platform::redirector;

namespace {

// The process's own identity for one redirector request.
class AsSelf {
 public:
  // Only an identity that is impersonating is recorded, so the destructor restores exactly what
  // was set aside and never starts an impersonation that was off.
  explicit AsSelf(UserImpersonation* identity)
      : identity_(identity != nullptr && identity->impersonating() ? identity : nullptr) {
    if (identity_ != nullptr) identity_->RevertToSelf();
  }
  ~AsSelf() {
    if (identity_ != nullptr) identity_->Impersonate();
  }
  AsSelf(const AsSelf&) = delete;
  AsSelf& operator=(const AsSelf&) = delete;

 private:
  UserImpersonation* identity_;
};

}  // namespace

bool RedirectorDriveQueries::QueryDosDevice(std::string_view drive, std::string& target) {
  target.clear();
  AsSelf self(identity_);
  return platform::QueryDosDevice(drive, target, uid_) == ERROR_SUCCESS;
}

bool RedirectorDriveQueries::GetDiskFreeSpace(std::string_view drive,
                                              std::uint32_t& sectors_per_cluster,
                                              std::uint32_t& bytes_per_sector) {
  platform::DiskFreeSpace space;
  // The volume is asked for by its root, so "X:" becomes "X:\".
  const std::string root = std::string(drive) + "\\";
  AsSelf self(identity_);
  if (platform::GetDiskFreeSpace(root, space, uid_) != ERROR_SUCCESS) return false;
  sectors_per_cluster = space.sectors_per_cluster;
  bytes_per_sector = space.bytes_per_sector;
  return true;
}

bool RedirectorDriveQueries::MountPoint(std::string_view drive, std::string& mount_point) {
  mount_point.clear();
  char letter = 0;
  if (!rd::ParseDriveText(drive, letter)) return false;
  rd::DriveInfo info;
  AsSelf self(identity_);
  // A drive that is known but not connected, or connected without a mount point, counts as having
  // none.
  if (platform::QueryDrive(letter, info, uid_) != ERROR_SUCCESS ||
      info.state != rd::DriveState::kConnected || info.mount_point.empty())
    return false;
  mount_point = info.mount_point;
  return true;
}

bool RedirectorDriveQueries::Connection(std::string_view drive, std::string& remote) {
  remote.clear();
  AsSelf self(identity_);
  return platform::WNetGetConnection(drive, remote, uid_) == ERROR_SUCCESS;
}

UserImpersonation::UserImpersonation(uid_t uid, gid_t gid, std::vector<gid_t> groups)
    : uid_(uid), gid_(gid), groups_(std::move(groups)) {}

UserImpersonation::~UserImpersonation() { RevertToSelf(); }

bool UserImpersonation::LookUp(uid_t uid, gid_t& gid, std::vector<gid_t>& groups) {
  groups.clear();
  passwd entry {};
  passwd* found = nullptr;
  // The entry's strings must fit 16384 bytes; a larger entry makes getpwuid_r fail, and so the
  // lookup.
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  gid = entry.pw_gid;
  int count = 32;
  for (int attempt = 0; attempt < 8; ++attempt) {
    groups.resize(static_cast<std::size_t>(count));
    int n = count;
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      return true;
    }
    // When n reports a larger need, that size is tried next; otherwise the array doubles, 32, 64,
    // 128 and so on.
    count = n > count ? n : count * 2;
  }
  // After eight short tries the user keeps only the primary group.
  groups.assign(1, entry.pw_gid);
  return true;
}

void UserImpersonation::RevertToSelf() { identity_.reset(); }

void UserImpersonation::Impersonate() {
  // uid 0 is the process itself, and an identity already held is not taken on twice.
  if (uid_ == 0 || identity_) return;
  identity_.emplace(uid_, gid_, groups_);
  if (!identity_->ok()) {
    support::LogWrite("Error: cannot act as user %u", static_cast<unsigned>(uid_));
    std::fprintf(stderr, "murkvale: cannot take on the identity of user %u; stopping\n",
                 static_cast<unsigned>(uid_));
    // _Exit ends at once, with no destructors or exit handlers running under the process's own
    // identity.
    std::_Exit(70);
  }
}

}  // namespace murk::core
