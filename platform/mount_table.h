// The kernel's table of mounts as this process sees it, and what is done to
// mounts found there: FUSE connections cut through the fuse control file
// system, mounts detached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murk::platform {

struct MountEntry {
  std::string point;   // with the table's escapes undone
  std::string fstype;  // "fuse.murkvale", "tmpfs", ...
  std::string device;  // "major:minor" as the table gives it
  unsigned minor = 0;  // of a FUSE mount: the number of its connection

  // A FUSE mount, whose connection can be cut.
  bool fuse() const;
};

// The mount tables write blanks, tabs, newlines and backslashes in a field as
// a backslash and three octal digits. A backslash followed by anything else
// stands for itself.
std::string UnescapeMountField(std::string_view field);

// One line of /proc/<pid>/mountinfo. False, leaving `out` as it was, for a
// line that is not one.
bool ParseMountInfoLine(std::string_view line, MountEntry& out);

// Every entry of a mountinfo text, in its order; lines that are not entries
// are passed over.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// /proc/self/mountinfo, parsed; empty when it cannot be read.
std::vector<MountEntry> ListMounts();

// Whether something is mounted at exactly `point`.
bool IsMountPoint(std::string_view point);

// Whether `path` is `directory` or lies below it, compared by path
// components ("/a/bc" is not below "/a/b").
bool AtOrBelow(std::string_view path, std::string_view directory);

// The entries of `mounts` at or below `directory`, of type `fstype` unless
// that is empty.
std::vector<MountEntry> MountsBelow(const std::vector<MountEntry>& mounts, std::string_view directory,
                                    std::string_view fstype = {});

// Ends FUSE connection `connection` at once: requests in flight fail, its
// daemon sees the device go away. Needs the fuse control file system, which
// is mounted here when the system has not mounted it (root only).
void AbortFuseConnection(unsigned connection);

// Detaches `mounts` lazily without following links, the deepest first so
// that none hides another; each FUSE mount's connection is cut first, since
// a mount whose daemon hangs or is gone holds every process that touches it.
void DetachMounts(std::vector<MountEntry> mounts);

}  // namespace murk::platform
