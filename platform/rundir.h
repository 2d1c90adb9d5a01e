// Where the daemons' sockets live: $MURK_RUNDIR, or /run/murkvale; where the
// connected drives are mounted: $MURK_DRIVES, or /media/murkvale. Tests and
// side-by-side instances move them with the environment variables.
#pragma once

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

}  // namespace murk::platform
