/*
 * Reads the kernel's mount table for this process from /proc/self/mountinfo, turns each line into
 * a MountEntry, and acts on chosen entries. ListMounts reads the whole text first and hands it to
 * ParseMountInfo, which splits it into lines for ParseMountInfoLine; that in turn undoes the
 * table's octal escapes with UnescapeMountField. MountsBelow filters a parsed list by path
 * component and type, and DetachMounts then cuts each FUSE entry's connection through the fuse
 * control directory before lazily detaching all of them, deepest path first.
 */
#include "platform/mount_table.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/fd_io.h"

namespace murk::platform {

namespace {

// Each connection has a directory here named by its number, holding the "abort" file that
// AbortFuseConnection writes.
constexpr char kFuseControl[] = "/sys/fs/fuse/connections";

bool OctalDigit(char c) { return c >= '0' && c <= '7'; }

// The next blank-separated field of `rest`, taken off it; empty at its end.
std::string_view NextField(std::string_view& rest) {
  // Only the blank separates fields; a tab, newline or backslash in a field arrives escaped, so it
  // cannot split one. For example, rest "  ab cd" gives "ab" and leaves " cd".
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  // find gives npos for the last field, so the end is clamped to the view's size.
  const std::size_t end = std::min(rest.find(' '), rest.size());
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

bool ParseNumber(std::string_view text, unsigned& out) {
  // Nine decimal digits at most keep the value at or below 999999999, which fits an unsigned of 32
  // bits, so the loop cannot overflow. An eleven-digit minor is refused here.
  if (text.empty() || text.size() > 9) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  out = value;
  return true;
}

}  // namespace

// Both the type prefix "fuse" and a device whose major number is 0 are required, so a fuse-typed
// mount with any other major number is not treated as a cuttable connection.
bool MountEntry::fuse() const { return fstype.compare(0, 4, "fuse") == 0 && device.compare(0, 2, "0:") == 0; }

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three octal digits of a byte's value: the first is at most 3.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        OctalDigit(field[i + 2]) && OctalDigit(field[i + 3])) {
      // Each digit gives three bits. For example, "\040" becomes 0<<6 | 4<<3 | 0 = 32, a blank.
      out += static_cast<char>((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 | (field[i + 3] - '0'));
      // Together with the loop's own increment, this skips the backslash and all three digits.
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool ParseMountInfoLine(std::string_view line, MountEntry& out) {
  // id parent major:minor root point options [optional...] - fstype source super-options
  std::string_view rest = line;
  // These are id, parent, major:minor, root and mount point. Only the device field and the point
  // are used afterwards.
  std::string_view fields[5];
  for (auto& field : fields) {
    field = NextField(rest);
    if (field.empty()) return false;
  }
  const std::size_t colon = fields[2].find(':');
  unsigned major = 0;
  unsigned minor = 0;
  // A missing major (":5") or missing minor fails ParseNumber, because ParseNumber refuses an
  // empty text.
  if (colon == std::string_view::npos || !ParseNumber(fields[2].substr(0, colon), major) ||
      !ParseNumber(fields[2].substr(colon + 1), minor))
    return false;
  // The optional fields end at a lone "-".
  for (;;) {
    const std::string_view field = NextField(rest);
    if (field.empty()) return false;
    if (field == "-") break;
  }
  // Only the type right after "-" is kept; the source and super-options that follow are ignored.
  const std::string_view fstype = NextField(rest);
  if (fstype.empty()) return false;
  // `out` is written only after every check has passed, so a refused line leaves it as it was.
  out.point = UnescapeMountField(fields[4]);
  out.fstype = UnescapeMountField(fstype);
  // The device is kept exactly as written, without unescaping.
  out.device = std::string(fields[2]);
  out.minor = minor;
  return true;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    // A final line without a newline runs to the end of the text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    MountEntry entry;
    // Lines that fail to parse, including empty ones, are dropped without a trace.
    if (ParseMountInfoLine(text.substr(0, end), entry)) out.push_back(std::move(entry));
    // Clamping keeps the step inside the text when the last line has no newline.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

std::vector<MountEntry> ListMounts() {
  const UniqueFd fd = OpenFd("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (!fd.valid()) return {};
  // The table is produced as it is read; it ends with a read that gives
  // nothing.
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ReadAll(fd.get(), chunk, sizeof chunk);
    // A read error also ends the loop, and whatever text was read before it is still parsed.
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return ParseMountInfo(text);
}

bool IsMountPoint(std::string_view point) {
  // The table is read afresh on every call, and the point must match the unescaped entry exactly.
  for (const MountEntry& m : ListMounts())
    if (m.point == point) return true;
  return false;
}

bool AtOrBelow(std::string_view path, std::string_view directory) {
  while (directory.size() > 1 && directory.back() == '/') directory.remove_suffix(1);
  if (path.compare(0, directory.size(), directory) != 0) return false;
  // "/a/bc" shares the prefix "/a/b", but the next character is 'c' rather than '/', so it is
  // refused.
  return path.size() == directory.size() || directory == "/" || path[directory.size()] == '/';
}

std::vector<MountEntry> MountsBelow(const std::vector<MountEntry>& mounts, std::string_view directory,
                                    std::string_view fstype) {
  std::vector<MountEntry> out;
  // An empty directory would match every absolute path in AtOrBelow (path[0] is '/'), so it
  // selects nothing instead.
  if (directory.empty()) return out;
  for (const MountEntry& m : mounts)
    if ((fstype.empty() || m.fstype == fstype) && AtOrBelow(m.point, directory)) out.push_back(m);
  return out;
}

void AbortFuseConnection(unsigned connection) {
  const std::string abort_file = std::string(kFuseControl) + "/" + std::to_string(connection) + "/abort";
  // The control file system is mounted only when the abort file is not writable and nothing is
  // mounted at the control directory. A failed mount is ignored, and the open below then fails
  // silently.
  if (::access(abort_file.c_str(), W_OK) != 0 && !IsMountPoint(kFuseControl))
    ::mount("fusectl", kFuseControl, "fusectl", 0, nullptr);
  const UniqueFd fd = OpenFd(abort_file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd.valid()) (void)WriteAll(fd.get(), "1", 1);
}

// `mounts` is taken by value, so the sort reorders only this copy.
void DetachMounts(std::vector<MountEntry> mounts) {
  for (const MountEntry& m : mounts)
    if (m.fuse()) AbortFuseConnection(m.minor);
  // A longer point is sorted first, so "/r/d/u/M" (8 characters) is detached before "/r/d" (4).
  // The stable sort keeps table order among points of equal length.
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const MountEntry& a, const MountEntry& b) { return a.point.size() > b.point.size(); });
  // Results are ignored, so a mount that cannot be detached is passed over.
  for (const MountEntry& m : mounts) ::umount2(m.point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

}  // namespace murk::platform
