// The redirector's dealings with this host: the server map in the machine
// hive, users from the password database, their remembered connections in
// their own hives, and drives as FUSE mounts below $MURK_DRIVES.
//
// Whatever is done in a user's files (their hive, the share's directory) is
// done with the user's file-system identity, so that a link the user planted
// leads nowhere the user could not go anyway. The mount points are made by
// root in directories only root can change: the user may enter their own
// directory ($MURK_DRIVES/<user>, root's, mode 0700, with an access-control
// entry giving the user read and search) but cannot replace what is in it.
#pragma once

#include <string>

#include "driver/drive/drive_mount.h"
#include "driver/redirector/redirector_sessions.h"

namespace murk::frame {

// Machine hive key of the server map: value "\\SERVER\SHARE" (REG_SZ) = the
// directory where the share is reachable on this host.
inline constexpr char kServerMapKey[] = "Software\\Murkvale\\Servers";
// User hive key of a remembered connection: "Network\<letter>", value
// "RemotePath".
inline constexpr char kNetworkKey[] = "Network";
inline constexpr char kRemotePathValue[] = "RemotePath";

// Makes $MURK_DRIVES (mode 0755) and checks that only root can change it.
// 0 or an errno value (EPERM: it is not root's, or others may write to it).
int PrepareDrivesRoot(const std::string& drives_root);

class SystemRedirectorHost final : public RedirectorHost {
 public:
  SystemRedirectorHost(std::string drives_root, DriveServices& services);

  std::uint32_t LookUpUser(uid_t uid, SessionUser& user) override;
  std::uint32_t LookUpShare(const std::string& remote, std::string& backing_dir) override;
  std::uint32_t CheckShare(const SessionUser& user, const std::string& backing_dir) override;
  std::uint32_t DiskSpace(const SessionUser& user, const std::string& backing_dir,
                          rd::DiskSpace& space) override;
  std::uint32_t ReadRemembered(const SessionUser& user,
                               std::map<char, std::string>& remembered) override;
  std::uint32_t Remember(const SessionUser& user, char letter, const std::string& remote) override;
  std::uint32_t Forget(const SessionUser& user, char letter) override;
  std::uint32_t Mount(const MountRequest& request, std::unique_ptr<MountedDrive>& mounted) override;

 private:
  // $MURK_DRIVES/<user>, opened without following links. -1 and *error.
  int OpenUserDirectory(const SessionUser& user, std::uint32_t* error);

  const std::string drives_root_;
  DriveServices& services_;
};

}  // namespace murk::frame
