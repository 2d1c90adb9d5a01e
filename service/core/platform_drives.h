// The real answers behind the service core's drive questions: the
// redirector of murkdrv for a logon session (a user, by uid), and the
// identity switch to that user for file access.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/identity.h"
#include "service/core/drive_queries.h"

namespace murk::core {

class UserImpersonation;

// QueryDosDevice and GetDiskFreeSpace of the redirector, for the session of
// user `uid`. The requests name the session, so they are made as the
// process itself: with `identity` given, a user identity it has taken on is
// set aside for each request (the redirector's socket need not be
// reachable for the user).
class RedirectorDriveQueries final : public DriveQueries {
 public:
  explicit RedirectorDriveQueries(std::uint32_t uid, UserImpersonation* identity = nullptr)
      : uid_(uid), identity_(identity) {}
  bool QueryDosDevice(std::string_view drive, std::string& target) override;
  bool GetDiskFreeSpace(std::string_view drive, std::uint32_t& sectors_per_cluster,
                        std::uint32_t& bytes_per_sector) override;
  // The directory where the drive is mounted while it is connected.
  bool MountPoint(std::string_view drive, std::string& mount_point);
  // The drive's connection ("\\SERVER\SHARE"); false when not connected.
  bool Connection(std::string_view drive, std::string& remote);

 private:
  std::uint32_t uid_;
  UserImpersonation* identity_;
};

// Acting as a user for file access: the calling thread's file-system
// identity becomes the user's (uid, primary gid, supplementary groups) while
// impersonating, and root's again in between. Switching to root itself does
// nothing. A switch that does not take ends the process, as the interface
// demands: going on as root would touch files with rights that are not the
// user's.
class UserImpersonation final : public Impersonation {
 public:
  UserImpersonation(uid_t uid, gid_t gid, std::vector<gid_t> groups);
  ~UserImpersonation() override;
  // The user's gid and groups from the password and group databases; false
  // when the user is unknown.
  static bool LookUp(uid_t uid, gid_t& gid, std::vector<gid_t>& groups);

  void RevertToSelf() override;
  void Impersonate() override;
  bool impersonating() const { return identity_.has_value(); }

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
  std::optional<platform::ScopedFsIdentity> identity_;
};

}  // namespace murk::core
