// murkvale activate, deactivate and status: a drive's share registered in
// the driver with its key, replaced by a locked one, and the session's
// drives with the state the driver holds for each.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"
#include "platform/ntstatus.h"
#include "platform/redirector_client.h"
#include "service/config/share_admin.h"
#include "service/core/drive_activation.h"
#include "tools/murkvale/commands.h"
#include "tools/murkvale/password_input.h"
#include "tools/murkvale/share_cli.h"

namespace murk::tool {
namespace {

using config::CFG_OK;
using config::CfgResult;

// The drive a command names, from its only positional argument.
std::unique_ptr<DriveTarget> Drive(const std::string& command, const ParsedArgs& args,
                                   int& status) {
  // Exactly one positional drive is accepted. A wrong count sets status to Usage's return value
  // and a failed lookup sets it to 1, so a caller returns status whenever the pointer is null.
  if (args.positional.size() != 1) {
    status = Usage(command, "give exactly one drive (X:)");
    return nullptr;
  }
  const std::string* session = args.Value("--session");
  auto target = ResolveDrive(command, args.positional[0], session ? *session : "");
  if (!target) status = 1;
  return target;
}

// Maps a drive's first character to its bit in the driver's drive masks. A letter that DriveBit
// rejects with a negative value gives 0, which matches no mask bit, so every mask test on that
// drive is false. For example, a DriveBit of 12 gives 0x1000.
std::uint32_t Bit(const std::string& drive) {
  const int bit = core::DriveBit(drive[0]);
  return bit < 0 ? 0 : 1u << bit;
}

// Locked and suspended are checked first. Any other value is taken as the algorithm of an active
// share, and one that AlgorithmName does not know shows as "active (unknown)".
std::string StateText(std::int32_t state) {
  if (state == cipher::SHARE_LOCKED) return "locked";
  if (state == cipher::SHARE_SUSPENDED) return "suspended";
  const char* name = cipher::AlgorithmName(state);
  return std::string("active (") + (name != nullptr ? name : "unknown") + ")";
}

}  // namespace

int CmdActivate(int argc, char** argv) {
  const std::string command = "activate";
  ParsedArgs args;
  // A parse failure ends with status 2; a bad drive ends with 1 or with Usage's status.
  if (!ParseArgs(command, argc, argv, 1, {"--session", "--password-file"}, {}, args)) return 2;
  int status = 0;
  auto target = Drive(command, args, status);
  if (!target) return status;
  const std::string& drive = target->drive();
  core::DriverClient& driver = target->driver();
  // Filtering must be on before a share is registered; switching it on
  // again changes nothing.
  if (!driver.AttachToRedirector()) {
    Failed(command, "the driver does not switch filtering on for the redirector");
    return FailedWith(command, config::CFG_ERR_GENERAL);
  }
  config::ShareAdmin admin(target->context());
  if (!admin.ConfigExists(drive)) return Failed(command, Text(config::kTextNotInitialized));
  // An already active drive counts as success and is left as it is, so no password is asked for.
  if (driver.ActiveDriveMask() & Bit(drive)) {
    std::printf("Drive %s is already active.\n", drive.c_str());
    return 0;
  }
  // A share with a configuration is known to be encrypted: registered
  // locked first, so that a wrong password leaves nothing reachable in
  // plain form.
  if (!(driver.RegisteredDriveMask() & Bit(drive))) {
    // A null password registers the share locked. This step is skipped for a drive that is already
    // registered, such as one left locked by deactivate.
    const CfgResult locked = core::ActivateDrive(driver, target->context(), drive, nullptr);
    if (locked != CFG_OK) return FailedWith(command, locked);
  }
  support::SecretText password;
  if (!ReadPassword(command, args.Value("--password-file"), "Password: ",
                    config::kTextEnterPassword, password))
    return 1;
  const CfgResult activated =
      core::ActivateDrive(driver, target->context(), drive, password.c_str());
  // The password is cleared right after its one use, before any result is reported.
  password.Clear();
  if (activated != CFG_OK) return FailedWith(command, activated);
  // The stamp is written only after activation with the password succeeded.
  admin.WriteActivationStamp(drive);
  std::printf("Drive %s activated.\n", drive.c_str());
  return 0;
}

int CmdDeactivate(int argc, char** argv) {
  const std::string command = "deactivate";
  ParsedArgs args;
  if (!ParseArgs(command, argc, argv, 1, {"--session"}, {"--force"}, args)) return 2;
  int status = 0;
  auto target = Drive(command, args, status);
  if (!target) return status;
  const std::string& drive = target->drive();
  core::DriverClient& driver = target->driver();
  // Deactivating a drive that is not active is an error, whereas activate reports an already
  // active drive as success.
  if (!(driver.ActiveDriveMask() & Bit(drive)))
    return Failed(command, "drive " + drive + " is not active");
  // With --force, DeactivateDrive is asked to go ahead despite open files. Without it, open files
  // come back as CFG_ERR_FILES_OPEN, which is reported below with a hint.
  const CfgResult result = core::DeactivateDrive(driver, drive, args.Has("--force"));
  if (result == config::CFG_ERR_FILES_OPEN) {
    Failed(command, std::string(Text(config::kTextFilesOpenDeactivate)) +
                        " (CFG_ERR_FILES_OPEN, 0x4000)");
    std::fprintf(stderr, "murkvale %s: give --force to deactivate it anyway\n", command.c_str());
    return 1;
  }
  if (result != CFG_OK) return FailedWith(command, result);
  std::printf("Drive %s deactivated: its share is locked.\n", drive.c_str());
  return 0;
}

int CmdStatus(int argc, char** argv) {
  const std::string command = "status";
  ParsedArgs args;
  if (!ParseArgs(command, argc, argv, 1, {"--session"}, {}, args)) return 2;
  if (!args.positional.empty()) return Usage(command, "takes no drive; lists them all");
  const std::string* session = args.Value("--session");
  uid_t uid = 0;
  // The session's user is resolved before the root check, so a bad --session is reported even when
  // the caller is not root.
  if (!SessionUser(command, session ? *session : "", uid)) return 1;
  if (::geteuid() != 0)
    return Failed(command, "the driver's control device is root's: run as root (with --session "
                           "USER for a user's drives)");
  platform::redirector::DriveList drives;
  // Lists the redirector's connections for uid. ERROR_NO_NETWORK is taken to mean that the daemon
  // is not running.
  const std::uint32_t listed = platform::NetUseEnum(drives, uid);
  if (listed == ERROR_NO_NETWORK)
    return Failed(command, "murkdrv is not running (its redirector does not answer)");
  if (listed != ERROR_SUCCESS)
    return Failed(command, "the session's drives cannot be listed: error " + std::to_string(listed));
  core::RedirectorDriveQueries queries(uid);
  core::DriverClient driver(queries, core::LogonIdForUser(uid));
  std::vector<core::ListedShare> shares;
  if (driver.ListShares(shares) != CFG_OK)
    return Failed(command, "the driver's share list cannot be read");

  // Columns are padded to 6, 32 and 13 characters; a longer remote name pushes the later columns
  // to the right.
  std::printf("%-6s %-32s %-13s %s\n", "Drive", "Connection", "Status", "Share");
  std::uint32_t shown = 0;
  for (const auto& d : drives.drives) {
    const char* connection = d.status == platform::redirector::DriveStatus::kOk ? "OK"
                             : d.status == platform::redirector::DriveStatus::kDisconnected
                                 ? "Disconnected"
                                 : "Unavailable";
    std::string state = "not registered";
    for (const auto& s : shares) {
      // Letters are compared through DriveBit, so the case of the letter does not matter as long
      // as DriveBit maps both to one bit. When several shares match, the last one's state is
      // shown.
      if (core::DriveBit(s.letter) == core::DriveBit(d.letter)) state = StateText(s.state);
    }
    const std::string text = std::string(1, d.letter) + ":";
    std::printf("%-6s %-32s %-13s %s\n", text.c_str(), d.remote.c_str(), connection,
                state.c_str());
    // shown collects the bit of each connected drive, so the loop below prints only the shares
    // that have no connection.
    shown |= Bit(text);
  }
  // Records of drives that are no longer connected.
  for (const auto& s : shares) {
    const std::string text = std::string(1, s.letter) + ":";
    if (shown & Bit(text)) continue;
    // A driver record with no connected drive gets "-" for both the remote name and the
    // connection.
    std::printf("%-6s %-32s %-13s %s\n", text.c_str(), "-", "-", StateText(s.state).c_str());
  }
  return 0;
}

}  // namespace murk::tool
