// What the share commands of murkvale have in common: the share they work on,
// their options and results shown with the service's own messages. Passwords
// and answers are read by password_input.h.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/config/admin_texts.h"
#include "service/config/result_codes.h"
#include "service/config/share_access.h"
#include "service/core/driver_client.h"
#include "service/core/platform_drives.h"

namespace murk::tool {

// Descriptions are typed with up to 127 characters (112 are stored).
inline constexpr std::size_t kMaxDescriptionLength = 127;

// The share a command works on, as the configuration operations reach it.
class ShareTarget {
 public:
  virtual ~ShareTarget() = default;
  virtual const config::ConfigContext& context() const = 0;
  // What the operations are given: a drive text or the share root directory.
  virtual const std::string& drive() const = 0;
  // How messages name the share.
  virtual const std::string& shown() const = 0;
  // Whether the share is reached at its root (a drive connected to a
  // subdirectory of a share is not): initialising and resetting need it.
  virtual bool AtShareRoot() const { return true; }
};

// A connected drive of a logon session: its files are reached through the
// drive's mount, as the session's user, and the share's state in the driver
// is bracketed around every access to its configuration (the control device
// is root's; the requests name the session). The user's identity is taken
// on for as long as the target lives, except to open the control device and
// to read the invoker's own password file or terminal.
class DriveTarget final : public ShareTarget {
 public:
  DriveTarget(std::string drive, uid_t uid, gid_t gid, std::vector<gid_t> groups);
  ~DriveTarget() override;
  const config::ConfigContext& context() const override { return context_; }
  const std::string& drive() const override { return drive_; }
  const std::string& shown() const override { return drive_; }
  bool AtShareRoot() const override;

  core::DriverClient& driver() { return driver_; }
  core::RedirectorDriveQueries& queries() { return queries_; }
  uid_t uid() const { return uid_; }

 private:
  // Finds the drive's mount when asked, so a drive disconnected meanwhile
  // is not reached through a stale path.
  class MountLocator final : public config::ShareLocator {
   public:
    explicit MountLocator(core::RedirectorDriveQueries& queries) : queries_(queries) {}
    bool ShareRoot(std::string_view drive, std::string& directory) const override {
      return queries_.MountPoint(drive, directory);
    }

   private:
    core::RedirectorDriveQueries& queries_;
  };

  std::string drive_;
  uid_t uid_;
  mutable core::RedirectorDriveQueries queries_;
  core::UserImpersonation impersonation_;
  core::DriverClient driver_;
  MountLocator locator_;
  config::ConfigContext context_;
};

// The session a "--session USER" names (a user name or uid; empty: the
// caller's own). False after a message.
bool SessionUser(const std::string& command, const std::string& session, uid_t& uid);

// A connected drive of the session. Null after a message on standard error.
std::unique_ptr<DriveTarget> ResolveDrive(const std::string& command, const std::string& drive,
                                          const std::string& session);

// Resolves a location argument. A directory is a share root reachable on
// this host (or a copy of one) and is worked on without the driver. Drive
// texts ("X:", with `session` naming whose drive) need connected drives.
// Null after a message on standard error.
std::unique_ptr<ShareTarget> ResolveShare(const std::string& command, const std::string& location,
                                          const std::string& session);

// Options of a command: those in `with_value` take one ("--name VALUE" or
// "--name=VALUE"), those in `flags` none; anything else starting with "-" is
// refused. "--" ends the options.
struct ParsedArgs {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;
  bool Has(const std::string& flag) const { return flags.count(flag) != 0; }
  const std::string* Value(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};
bool ParseArgs(const std::string& command, int argc, char** argv, int first,
               const std::set<std::string>& with_value, const std::set<std::string>& flags,
               ParsedArgs& out);

// Prints "murkvale <command>: <text>" to standard error; returns 2 (bad
// arguments) or 1 (failed), as asked.
int Usage(const std::string& command, const std::string& text);
int Failed(const std::string& command, const std::string& text);
// A result code with its message in the user's language, its name and
// value; returns 1.
int FailedWith(const std::string& command, config::CfgResult code);
// An administration text in the user's language.
const char* Text(config::AdminText id);
// A text with its "%s" and "%u" places filled in order.
std::string Fill(const char* text, const std::vector<std::string>& values);

}  // namespace murk::tool
