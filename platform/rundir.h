// Where the daemons' sockets live: $MURK_RUNDIR, or /run/murkvale. Tests and
// side-by-side instances move it with the environment variable.
#pragma once

#include <string>

namespace murk::platform {

inline constexpr char kDefaultRunDirectory[] = "/run/murkvale";
// The control device's socket inside the run directory ("\\.\TavQrv").
inline constexpr char kControlDeviceName[] = "TavQrv";

// $MURK_RUNDIR when set and not empty, else kDefaultRunDirectory.
std::string RunDirectory();

// RunDirectory() + "/TavQrv".
std::string ControlDevicePath();

// Creates `path` and any missing parents (mode 0755, as /run's own
// directories are). 0, or the errno value of the step that failed; ENOTDIR
// when something other than a directory is in the way.
int EnsureDirectory(const std::string& path);

}  // namespace murk::platform
