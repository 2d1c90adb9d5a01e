// The calls about network drives that the design makes of Windows, answered
// by the redirector in murkdrv over its socket ($MURK_RUNDIR/redirector).
// Each call is one request on a connection of its own and returns a Win32
// error code (ERROR_SUCCESS on success); ERROR_NO_NETWORK when murkdrv does
// not serve the socket.
//
// Every call answers for a logon session: by default the caller's own (the
// daemon identifies the caller by its socket credentials); root may name any
// session, anyone else only their own (ERROR_ACCESS_DENIED otherwise).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redirector_protocol.h"

namespace murk::platform {

using redirector::kCallerSession;
using redirector::LogonId;

// net use X: \\SERVER\SHARE [/persistent:yes]. `local` is the drive text "X:".
std::uint32_t NetUseAdd(std::string_view local, std::string_view remote, bool persistent,
                        LogonId session = kCallerSession);
// net use X: /delete: disconnects the drive and, with `forget`, also forgets
// its remembered connection. ERROR_NOT_CONNECTED when neither exists.
std::uint32_t NetUseDel(std::string_view local, bool forget, LogonId session = kCallerSession);
// The session's connected and remembered drives, by letter.
std::uint32_t NetUseEnum(redirector::DriveList& list, LogonId session = kCallerSession);

// "X:" -> "\Device\LanmanRedirector\;X:<logon id>\SERVER\SHARE".
// ERROR_FILE_NOT_FOUND for a drive that is not connected.
std::uint32_t QueryDosDevice(std::string_view device_name, std::string& target,
                             LogonId session = kCallerSession);
// Bit 0 is A:, for every connected drive.
// Only tests call it yet; its caller is the service, which goes over a session's drives.
std::uint32_t GetLogicalDrives(std::uint32_t& mask, LogonId session = kCallerSession);
// "X:\" or "X:" -> DRIVE_REMOTE for a connected drive, DRIVE_NO_ROOT_DIR
// otherwise (and for anything that is not a drive root).
std::uint32_t GetDriveType(std::string_view root_path, std::uint32_t& type,
                           LogonId session = kCallerSession);
// "X:" -> "\\SERVER\SHARE". A remembered connection that is not connected
// gives its name with ERROR_CONNECTION_UNAVAIL; no connection at all
// ERROR_NOT_CONNECTED; a name that is not a drive ERROR_BAD_DEVICE.
std::uint32_t WNetGetConnection(std::string_view local_name, std::string& remote_name,
                                LogonId session = kCallerSession);
// Connects the drive (u"X:") to its remembered connection again. Success
// when it already is; ERROR_NOT_CONNECTED when nothing is remembered for it.
// Only tests call it yet; its caller is the service, which restores a session's drives at logon.
std::uint32_t WNetRestoreConnectionW(std::u16string_view device, LogonId session = kCallerSession);

struct DiskFreeSpace {
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t free_clusters = 0;
  std::uint32_t total_clusters = 0;
};
// Every network drive has 512 bytes per sector and 8 sectors per cluster:
// the file header's length follows from them and other workstations use the
// same. Cluster counts beyond 32 bits are reported as 0xFFFFFFFF.
std::uint32_t GetDiskFreeSpace(std::string_view root_path, DiskFreeSpace& space,
                               LogonId session = kCallerSession);

// "\\?\X:\DIR\NAME" -> "$MURK_DRIVES/<user>/X/DIR/NAME", the file inside the
// drive's mount. ERROR_PATH_NOT_FOUND when the drive is not connected,
// ERROR_INVALID_NAME for a path that is not of that form or has a "." or
// ".." component or an empty one.
// Only tests call it yet; its caller is the service, which is handed files by drive path.
std::uint32_t DrivePathToMountPath(std::string_view path, std::string& mount_path,
                                   LogonId session = kCallerSession);

// The daemon's answer about one drive, for callers that need several of the
// above at once.
std::uint32_t QueryDrive(char letter, redirector::DriveInfo& info,
                         LogonId session = kCallerSession);

}  // namespace murk::platform
