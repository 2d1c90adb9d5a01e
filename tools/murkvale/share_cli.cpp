/*
 * Turns the location argument of a murkvale share command into a ShareTarget, and supplies the
 * option parsing and error printing that these commands share. A directory becomes a
 * DirectoryTarget, which reaches the configuration with no driver. A drive text goes through
 * ResolveDrive, which checks the session user, root, the user's groups and the drive's connection,
 * in that order, before it builds a DriveTarget. A DriveTarget takes on the session user's
 * identity from construction to destruction and registers it with the password reader, so that
 * reading can set it aside. Messages go to standard error as "murkvale <command>: <text>",
 * returning 2 for bad arguments and 1 for failures.
 */
#include "tools/murkvale/share_cli.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ntstatus.h"
#include "platform/redirector_client.h"
#include "support/clock.h"
#include "support/language.h"
#include "tools/murkvale/password_input.h"

namespace murk::tool {

namespace {

// A share root given as a directory: no driver holds it, so nothing needs
// suspending; the directory is made absolute once, so that the operations
// and messages name the same place whatever the working directory.
class DirectoryTarget final : public ShareTarget {
 public:
  // The root arrives already made absolute by realpath in ResolveShare, and both drive() and
  // shown() hand out this same text.
  explicit DirectoryTarget(std::string root)
      : root_(std::move(root)), context_{locator_, no_driver_, support::SystemClock()} {}
  const config::ConfigContext& context() const override { return context_; }
  const std::string& drive() const override { return root_; }
  const std::string& shown() const override { return root_; }

 private:
  std::string root_;
  config::DirectoryShareLocator locator_;
  config::NoDriverShareState no_driver_;
  // Declared after locator_ and no_driver_ so that both exist before the context is built from
  // references to them.
  config::ConfigContext context_;
};

}  // namespace

// Members are built in declaration order, so queries_ gets only the address of impersonation_,
// which is constructed right after it. The identity is registered first and taken on last, so the
// driver client and locator are built as the invoker.
DriveTarget::DriveTarget(std::string drive, uid_t uid, gid_t gid, std::vector<gid_t> groups)
    : drive_(std::move(drive)),
      uid_(uid),
      queries_(uid, &impersonation_),
      impersonation_(uid, gid, std::move(groups)),
      driver_(queries_, core::LogonIdForUser(uid), support::SystemClock(), impersonation_),
      locator_(queries_),
      context_{locator_, driver_, support::SystemClock()} {
  // Upper-cases the letter so that "x:" and "X:" give the same drive text to the operations and
  // messages. ResolveDrive has already checked the drive text, so index 0 exists.
  drive_[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(drive_[0])));
  SetTakenIdentity(&impersonation_);
  impersonation_.Impersonate();
}

// Undoes the constructor's last two steps in reverse order: it gives back the identity, then
// unregisters it.
DriveTarget::~DriveTarget() {
  impersonation_.RevertToSelf();
  ForgetTakenIdentity(&impersonation_);
}

bool DriveTarget::AtShareRoot() const {
  // The connection is "\\SERVER\SHARE": anything after the share's name
  // would be a subdirectory of it.
  std::string remote;
  if (!queries_.Connection(drive_, remote)) return false;
  // The shortest acceptable text is five characters, such as "\\a\b". For "\\srv\data", server_end
  // is 5, there is no further backslash, and 6 < 10 gives true. For "\\srv\data\sub", share_end +
  // 1 is 11, not 14, so it gives false. A lone trailing backslash, as in "\\srv\data\", still
  // counts as the root.
  if (remote.size() < 5 || remote.compare(0, 2, "\\\\") != 0) return false;
  const std::size_t server_end = remote.find('\\', 2);
  // A backslash at index 2 means an empty server name.
  if (server_end == std::string::npos || server_end == 2) return false;
  const std::size_t share_end = remote.find('\\', server_end + 1);
  return share_end == std::string::npos ? server_end + 1 < remote.size()
                                        : share_end + 1 == remote.size() && share_end > server_end + 1;
}

bool SessionUser(const std::string& command, const std::string& session, uid_t& uid) {
  if (session.empty()) {
    uid = ::getuid();
    return true;
  }
  // The reentrant lookups write their strings into this fixed buffer. If a lookup fails for any
  // reason, found stays null and the user is reported as missing.
  passwd entry {};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A text made only of digits is always taken as a uid, never as a name, so "1000" looks up uid
  // 1000.
  const bool numeric = session.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(session.c_str(), &end, 10);
    // The bound keeps the cast to uid_t from wrapping: a value of 0xFFFFFFFF or more, or one that
    // overflows strtoul, is reported as an unknown user.
    if (errno == 0 && value < 0xFFFFFFFFul &&
        getpwuid_r(static_cast<uid_t>(value), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
      uid = found->pw_uid;
      return true;
    }
  } else if (getpwnam_r(session.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
             found != nullptr) {
    uid = found->pw_uid;
    return true;
  }
  Failed(command, "no such user: " + session);
  return false;
}

std::unique_ptr<DriveTarget> ResolveDrive(const std::string& command, const std::string& drive,
                                          const std::string& session) {
  // The checks run from cheapest to costliest. The root check comes after the user lookup, so an
  // unknown --session name is reported even to a caller who is not root.
  if (!config::IsDriveText(drive)) {
    Usage(command, "'" + drive + "' is not a drive (X:)");
    return nullptr;
  }
  uid_t uid = 0;
  if (!SessionUser(command, session, uid)) return nullptr;
  if (::geteuid() != 0) {
    Failed(command, "drive " + drive +
                        ": the driver's control device is root's, so the drive forms run as "
                        "root (with --session USER for a user's drive); give the share's "
                        "directory to work on it without the driver");
    return nullptr;
  }
  gid_t gid = 0;
  std::vector<gid_t> groups;
  // The gid and groups are fetched here so that the DriveTarget can take on the full identity, not
  // just the uid.
  if (!core::UserImpersonation::LookUp(uid, gid, groups)) {
    Failed(command, "no such user: " + std::to_string(uid));
    return nullptr;
  }
  std::string target;
  // Asked on behalf of `uid`, since each session has its own drives. ERROR_NO_NETWORK is singled
  // out because it means the redirector is not answering at all, not that this drive is missing.
  const std::uint32_t error = platform::QueryDosDevice(drive, target, uid);
  if (error == ERROR_NO_NETWORK) {
    Failed(command, "drive " + drive +
                        " cannot be reached: murkdrv is not running (its redirector does not "
                        "answer)");
    return nullptr;
  }
  if (error != ERROR_SUCCESS) {
    Failed(command, "drive " + drive + " is not connected (murkvale net use " + drive +
                        " \\\\SERVER\\SHARE); error " + std::to_string(error));
    return nullptr;
  }
  return std::make_unique<DriveTarget>(drive, uid, gid, std::move(groups));
}

std::unique_ptr<ShareTarget> ResolveShare(const std::string& command, const std::string& location,
                                          const std::string& session) {
  // A drive text always wins, so a directory literally named "X:" cannot be given this way.
  if (config::IsDriveText(location)) return ResolveDrive(command, location, session);
  if (!session.empty()) {
    Failed(command, "--session applies to drives, not to a directory");
    return nullptr;
  }
  // realpath fails for a missing path. An empty location is caught first and reported as ENOENT,
  // because no call has set errno for it.
  char resolved[PATH_MAX];
  struct stat st {};
  if (location.empty() || ::realpath(location.c_str(), resolved) == nullptr ||
      ::stat(resolved, &st) != 0) {
    Failed(command, location + ": " + std::strerror(location.empty() ? ENOENT : errno));
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    Failed(command, location + ": not a directory (give the share's root directory)");
    return nullptr;
  }
  return std::make_unique<DirectoryTarget>(resolved);
}

bool ParseArgs(const std::string& command, int argc, char** argv, int first,
               const std::set<std::string>& with_value, const std::set<std::string>& flags,
               ParsedArgs& out) {
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is too short to be an option, so it stays positional.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    const std::size_t equals = arg.find('=');
    // Only long options split at '=': "--alg=aes" gives the name "--alg" and the value "aes". A
    // short option keeps any '=' in its name.
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
      has_value = true;
    }
    if (with_value.count(arg)) {
      if (!has_value) {
        if (i + 1 >= argc) {
          Usage(command, arg + " needs a value");
          return false;
        }
        // The next argument is taken as the value even when it starts with "-". If an option is
        // given more than once, the last value wins.
        value = argv[++i];
      }
      out.values[arg] = value;
    } else if (flags.count(arg) && !has_value) {
      out.flags.insert(arg);
    } else {
      Usage(command, "unknown option '" + std::string(argv[i]) + "'");
      return false;
    }
  }
  return true;
}

int Usage(const std::string& command, const std::string& text) {
  std::fprintf(stderr, "murkvale %s: %s\n", command.c_str(), text.c_str());
  return 2;
}

int Failed(const std::string& command, const std::string& text) {
  std::fprintf(stderr, "murkvale %s: %s\n", command.c_str(), text.c_str());
  return 1;
}

int FailedWith(const std::string& command, config::CfgResult code) {
  // A code with no message or name still prints, as "murkvale cmd:  (result, 0x…)".
  const char* message = config::CfgResultMessage(code, support::SystemLanguage());
  const char* name = config::CfgResultName(code);
  std::fprintf(stderr, "murkvale %s: %s (%s, 0x%X)\n", command.c_str(),
               message != nullptr ? message : "", name != nullptr ? name : "result",
               static_cast<unsigned>(code));
  return 1;
}

const char* Text(config::AdminText id) {
  const char* text = config::AdminMessage(id, support::SystemLanguage());
  return text != nullptr ? text : "";
}

// Placeholders are filled from left to right: Fill("Entry %u deleted.", {"1"}) gives "Entry 1
// deleted.". Once the values run out, any remaining "%s" or "%u" is copied as it stands, and a '%'
// before any other character is kept.
std::string Fill(const char* text, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'u') && next < values.size()) {
      out += values[next++];
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace murk::tool
