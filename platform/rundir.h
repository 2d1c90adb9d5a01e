// Where the daemons' sockets live: $MURK_RUNDIR, or /run/murkvale; where the
// connected drives are mounted: $MURK_DRIVES, or /media/murkvale. Tests and
// side-by-side instances move them with the environment variables.
#pragma once

#include <sys/types.h>

#include <string>

namespace murk::platform {

inline constexpr char kDefaultRunDirectory[] = "/run/murkvale";
// The control device's socket inside the run directory ("\\.\TavQrv").
inline constexpr char kControlDeviceName[] = "TavQrv";
// The redirector's socket inside the run directory: drive connections and
// the drive queries of every user.
inline constexpr char kRedirectorName[] = "redirector";
inline constexpr char kDefaultDrivesDirectory[] = "/media/murkvale";

// $MURK_RUNDIR when set and not empty, else kDefaultRunDirectory.
std::string RunDirectory();

// RunDirectory() + "/TavQrv".
std::string ControlDevicePath();

// RunDirectory() + "/redirector".
std::string RedirectorPath();

// $MURK_DRIVES when set and not empty, else kDefaultDrivesDirectory.
std::string DrivesDirectory();

// Creates `path` and any missing parents (mode 0755, as /run's own
// directories are). 0, or the errno value of the step that failed; ENOTDIR
// when something other than a directory is in the way.
int EnsureDirectory(const std::string& path);

// Whether `path` (not followed if it is a link) is a directory of `owner`
// that nobody else may write to: what a daemon puts its sockets or mount
// points in, and what a client trusts with a key. 0, ENOTDIR, EPERM (another
// owner, or writable by its group or by others), or lstat's errno.
int CheckPrivateDirectory(const std::string& path, uid_t owner);

// Whether the control device a client running as root has just connected
// to at `path` is root's: the socket and its directory belong to root and
// nobody else may write to them, and root serves it. A directory a user can
// write to could hold a socket of the user's, which would collect every key
// sent to it. 0, or EPERM.
int CheckRootControlDevice(const std::string& path, int connected_fd);

}  // namespace murk::platform
