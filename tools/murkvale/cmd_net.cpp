// murkvale net: the server map (administrators) and the drive connections of
// a logon session (every user for their own; root for anyone's), as the
// familiar "net use" has them.
#include <pwd.h>
#include <sys/stat.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/ntstatus.h"
#include "platform/redirector_client.h"
#include "platform/registry/registry.h"
#include "tools/murkvale/commands.h"

namespace murk::tool {
namespace {

namespace rd = platform::redirector;

// Implements two subcommands. net map lists, sets or deletes string values under this machine
// registry key, each named by a \\SERVER\SHARE name and holding a directory. net use lists, adds
// or deletes the drive connections of one logon session through the redirector client calls. Each
// call's error code is turned into text by Why and printed with the number. Wrong arguments exit
// with 2, failed requests with 1.
constexpr char kServerMapKey[] = "Software\\Murkvale\\Servers";

const char kUsage[] =
    "usage: murkvale net map [\\\\SERVER\\SHARE DIR | \\\\SERVER\\SHARE /delete]\n"
    "       murkvale net use [--session=USER] [X: \\\\SERVER\\SHARE [/persistent:yes|no]]\n"
    "       murkvale net use [--session=USER] X: /delete\n";

// Prints the reason followed by the whole usage text, and returns 2 so callers can return it
// directly.
int BadArguments(const char* why) {
  std::fprintf(stderr, "murkvale net: %s\n%s", why, kUsage);
  return 2;
}

// Folds only ASCII A–Z, which is enough for option words such as /delete or /PERSISTENT:YES; every
// other byte must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Unknown codes fall back to a generic sentence; Failed prints the number next to it either way.
const char* Why(std::uint32_t error) {
  switch (error) {
    case ERROR_NO_NETWORK: return "the redirector is not running (start murkdrv)";
    case ERROR_BAD_NET_NAME: return "the network name cannot be found (see 'murkvale net map')";
    case ERROR_BAD_NETPATH: return "the share's directory cannot be reached";
    case ERROR_ALREADY_ASSIGNED: return "the drive letter is already in use";
    case ERROR_DEVICE_ALREADY_REMEMBERED:
      return "the drive letter has a remembered connection to another share";
    case ERROR_NOT_CONNECTED: return "there is no such connection";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_BAD_DEVICE: return "not a drive letter";
    case ERROR_INVALID_NAME: return "not a network name of the form \\\\SERVER\\SHARE";
    case ERROR_CANNOT_OPEN_PROFILE: return "the user's profile (registry hive) cannot be used";
    case ERROR_NO_SUCH_LOGON_SESSION: return "no such logon session";
    case ERROR_BUSY: return "too many requests at once, try again";
    case ERROR_NOT_SUPPORTED: return "drives cannot be mounted on this host";
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
    default: return "request failed";
  }
}

int Failed(const std::string& what, std::uint32_t error) {
  std::fprintf(stderr, "murkvale net use: %s: %s (error %" PRIu32 ")\n", what.c_str(),
               Why(error), error);
  return 1;
}

const char* StatusText(rd::DriveStatus status) {
  switch (status) {
    case rd::DriveStatus::kOk: return "OK";
    case rd::DriveStatus::kDisconnected: return "Disconnected";
    case rd::DriveStatus::kUnavailable: return "Unavailable";
  }
  // Reached only for a status value outside the three named ones.
  return "?";
}

// --- net map -------------------------------------------------------------

int MapList() {
  // Walks the values by index until the registry reports no more items, printing one line per
  // mapping.
  const reg::Hive machine = reg::Hive::Machine();
  for (std::uint32_t i = 0;; ++i) {
    reg::Value value;
    const std::uint32_t err = machine.EnumValue(kServerMapKey, i, value);
    // A key that is missing at index 0 means nothing has been mapped yet, so the list is empty
    // rather than an error.
    if (err == reg::ERROR_NO_MORE_ITEMS || (err == ERROR_FILE_NOT_FOUND && i == 0)) break;
    if (err != ERROR_SUCCESS) {
      // The hive's own error text is preferred; when it is empty, its path is printed instead.
      std::fprintf(stderr, "murkvale net map: %s (error %" PRIu32 ")\n",
                   machine.LastError().empty() ? machine.Path().c_str()
                                               : machine.LastError().c_str(),
                   err);
      return 1;
    }
    std::string dir = "(not text)";
    // Only non-empty string-typed values print as a directory; any other type shows "(not text)".
    if ((value.type == reg::REG_SZ || value.type == reg::REG_EXPAND_SZ) && !value.data.empty()) {
      dir.assign(value.data.begin(), value.data.end() - 1);
    }
    std::printf("%-32s %s\n", value.name.c_str(), dir.c_str());
  }
  return 0;
}

// A null directory deletes the mapping for remote. Otherwise the directory is resolved and stored
// as a REG_SZ value named by the remote name.
int MapWrite(const std::string& remote, const char* directory) {
  if (!rd::IsRemoteName(remote)) {
    return BadArguments(("'" + remote + "' is not of the form \\\\SERVER\\SHARE").c_str());
  }
  reg::Hive machine = reg::Hive::Machine();
  std::uint32_t err;
  if (directory == nullptr) {
    err = machine.DeleteValue(kServerMapKey, remote);
    // Deleting a name that is absent is reported as "not mapped" rather than as a registry error.
    if (err == ERROR_FILE_NOT_FOUND) {
      std::fprintf(stderr, "murkvale net map: %s is not mapped\n", remote.c_str());
      return 1;
    }
  } else {
    // Stored as the absolute, resolved name, so that what the map says does
    // not depend on where it was written from.
    char resolved[PATH_MAX];
    struct stat st;
    // realpath fails on paths that do not exist, and the stat check then rejects anything that is
    // not a directory, so only existing directories are stored.
    if (::realpath(directory, resolved) == nullptr || ::stat(resolved, &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "murkvale net map: %s: not a directory\n", directory);
      return 1;
    }
    reg::Value value;
    value.name = remote;
    value.type = reg::REG_SZ;
    value.data.assign(resolved, resolved + std::strlen(resolved));
    err = machine.SetValue(kServerMapKey, value);
  }
  if (err != ERROR_SUCCESS) {
    const char* why = err == ERROR_ACCESS_DENIED ? "access denied (administrators only)"
                                                 : machine.LastError().c_str();
    std::fprintf(stderr, "murkvale net map: cannot change %s: %s (error %" PRIu32 ")\n",
                 machine.Path().c_str(), why, err);
    return 1;
  }
  return 0;
}

int Map(int argc, char** argv) {
  if (argc == 2) return MapList();
  // /delete in the directory position is matched without regard to case before the word is taken
  // as a directory.
  if (argc == 4 && EqualNoCase(argv[3], "/delete")) return MapWrite(argv[2], nullptr);
  if (argc == 4) return MapWrite(argv[2], argv[3]);
  return BadArguments("wrong number of arguments");
}

// --- net use -------------------------------------------------------------

bool ParseSession(const char* text, rd::LogonId& session) {
  // Text of decimal digits below 0xFFFFFFFF becomes the session number directly (e.g. "1000" gives
  // 1000). Anything else, such as "-5" or "12ab", is looked up as a user name and gives that
  // user's uid. Empty text matches neither.
  if (*text == '\0') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // The first-character test rejects the leading spaces and signs that strtoull would otherwise
  // accept.
  if (*end == '\0' && text[0] >= '0' && text[0] <= '9' && v < 0xFFFFFFFFull) {
    session = v;
    return true;
  }
  if (const passwd* pw = ::getpwnam(text)) {
    session = pw->pw_uid;
    return true;
  }
  return false;
}

// An empty connection list is reported as a normal result, not as an error.
int UseList(rd::LogonId session) {
  rd::DriveList list;
  if (const std::uint32_t err = platform::NetUseEnum(list, session); err != ERROR_SUCCESS) {
    return Failed("list", err);
  }
  if (list.drives.empty()) {
    std::printf("There are no entries in the list.\n");
    return 0;
  }
  std::printf("%-13s%-10s%s\n", "Status", "Local", "Remote");
  std::printf("%s\n", std::string(60, '-').c_str());
  for (const rd::DriveEntry& d : list.drives) {
    // The letter and its colon are followed by eight spaces of padding, filling the 10-wide Local
    // column under the header.
    std::printf("%-13s%c:%-8s%s\n", StatusText(d.status), d.letter, "", d.remote.c_str());
  }
  return 0;
}

int Use(int argc, char** argv) {
  // Without --session the redirector acts on the caller's own session; the option is recognised
  // only as the first word after "use".
  rd::LogonId session = rd::kCallerSession;
  int a = 2;
  if (a < argc && std::strncmp(argv[a], "--session=", 10) == 0) {
    if (!ParseSession(argv[a] + 10, session)) {
      std::fprintf(stderr, "murkvale net use: %s: no such user\n", argv[a] + 10);
      return 2;
    }
    ++a;
  }
  // left counts the words after the optional session option: 0 lists, 2 with a delete switch
  // deletes, and 2 or 3 words add a connection.
  const int left = argc - a;
  if (left == 0) return UseList(session);
  char letter;
  if (!rd::ParseDriveText(argv[a], letter)) {
    return BadArguments((std::string("'") + argv[a] + "' is not a drive (X:)").c_str());
  }
  const std::string local = std::string(1, letter) + ":";
  // The delete switches are checked before the general argument check, so "X: /d" deletes instead
  // of being rejected as an option.
  if (left == 2 && (EqualNoCase(argv[a + 1], "/delete") || EqualNoCase(argv[a + 1], "/d"))) {
    if (const std::uint32_t err = platform::NetUseDel(local, true, session);
        err != ERROR_SUCCESS) {
      return Failed(local, err);
    }
    std::printf("%s was deleted successfully.\n", local.c_str());
    return 0;
  }
  // Any other second word that starts with / is refused here, so an option is never taken as a
  // remote name.
  if (left < 2 || left > 3 || argv[a + 1][0] == '/') return BadArguments("wrong arguments");
  const std::string remote = argv[a + 1];
  bool persistent = false;
  if (left == 3) {
    if (EqualNoCase(argv[a + 2], "/persistent:yes")) {
      persistent = true;
    } else if (!EqualNoCase(argv[a + 2], "/persistent:no")) {
      return BadArguments((std::string("unknown option '") + argv[a + 2] + "'").c_str());
    }
  }
  // The remote name is checked only after the options, so a bad option is reported first.
  if (!rd::IsRemoteName(remote)) {
    return BadArguments(("'" + remote + "' is not of the form \\\\SERVER\\SHARE").c_str());
  }
  if (const std::uint32_t err = platform::NetUseAdd(local, remote, persistent, session);
      err != ERROR_SUCCESS) {
    return Failed(local + " " + remote, err);
  }
  std::printf("The command completed successfully.\n");
  return 0;
}

}  // namespace

int CmdNet(int argc, char** argv) {
  // Only the first word chooses the subcommand; Map and Use read the rest of argv themselves.
  if (argc >= 2 && !std::strcmp(argv[1], "map")) return Map(argc, argv);
  if (argc >= 2 && !std::strcmp(argv[1], "use")) return Use(argc, argv);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace murk::tool
