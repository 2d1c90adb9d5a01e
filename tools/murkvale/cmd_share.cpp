// murkvale share: initialising a share, managing its passwords, backing it
// up, restoring and resetting it, and looking into its configuration, with
// the same operations and the same checks as the service's dialogs.
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <ctime>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"
#include "service/config/config_file.h"
#include "service/config/loaded_config.h"
#include "service/config/share_admin.h"
#include "support/clock.h"
#include "support/hex.h"
#include "support/language.h"
#include "tools/murkvale/commands.h"
#include "tools/murkvale/password_input.h"
#include "tools/murkvale/share_cli.h"

namespace murk::tool {
namespace {

using config::CFG_OK;
using config::CfgResult;
using config::ShareAdmin;
using support::SecretText;

// Implements the share subcommands, each of which prepares an Invocation (parsing options and
// resolving exactly one share) before it does anything else. The steps then run in a fixed order.
// First come checks that need no password: whether the share is initialised, whether the path is
// the share root, and whether the directory is empty. Next the master or user password is read and
// verified. Only after that does a ShareAdmin or LoadedConfig call change or read the
// configuration. Every message is prefixed with the command name. Wrong usage exits with 2 and
// failures with 1. This empty set is passed by commands that take no flag options.
const std::set<std::string> kNoFlags;

// The share and options of one command.
struct Invocation {
  // Command words used as the prefix of every message and usage line.
  std::string command;
  ParsedArgs args;
  // Null until Prepare resolves the share; every later helper dereferences it, so they run only
  // after Prepare returned true.
  std::unique_ptr<ShareTarget> share;
  int status = 0;  // set when preparing failed
};

// On false, in.status holds the exit code to return: 2 for unparsable options, Usage's result for
// a wrong number of shares, and 1 when the share cannot be resolved.
bool Prepare(Invocation& in, int argc, char** argv, int first, std::set<std::string> values,
             const std::set<std::string>& flags) {
  // Every command accepts these two value options, so callers list only their own.
  values.insert("--session");
  values.insert("--password-file");
  if (!ParseArgs(in.command, argc, argv, first, values, flags, in.args)) {
    in.status = 2;
    return false;
  }
  if (in.args.positional.size() != 1) {
    in.status = Usage(in.command, "give exactly one share: a drive (X:) or its root directory");
    return false;
  }
  const std::string* session = in.args.Value("--session");
  // A missing --session is passed as an empty string.
  in.share = ResolveShare(in.command, in.args.positional[0], session ? *session : "");
  if (!in.share) {
    in.status = 1;
    return false;
  }
  return true;
}

// A new ShareAdmin is built from the resolved share's context on every call.
ShareAdmin Admin(const Invocation& in) { return ShareAdmin(in.share->context()); }

// Asks for the master password and checks it against the configuration (or
// its backup), as the master-password dialog does.
bool MasterPassword(Invocation& in, bool from_backup, SecretText& password,
                    std::string* description) {
  // The password comes from --password-file if given, otherwise from a prompt. A wrong password is
  // cleared from memory before returning, and its result becomes the exit status. from_backup
  // checks it against the backup instead of the configuration, and description, when not null,
  // receives the matching entry's description.
  if (!ReadPassword(in.command, in.args.Value("--password-file"), "Master password: ",
                    config::kTextEnterMasterPassword, password)) {
    in.status = 1;
    return false;
  }
  const CfgResult checked =
      Admin(in).CheckMaster(in.share->drive(), password.view(), from_backup, description);
  if (checked != CFG_OK) {
    password.Clear();
    in.status = FailedWith(in.command, checked);
    return false;
  }
  return true;
}

bool Initialized(Invocation& in) {
  // Sets status 1 with the not-initialised text when the share has no configuration.
  if (Admin(in).ConfigExists(in.share->drive())) return true;
  in.status = Failed(in.command, Text(config::kTextNotInitialized));
  return false;
}

// Texts from a share file shown on a terminal: control characters would let
// a crafted file move the cursor or rewrite what the user sees.
std::string Printable(const std::string& text) {
  std::string out = text;
  // Bytes from 0x80 upwards are kept, so multibyte UTF-8 passes through unchanged; only C0
  // controls and DEL become '?'.
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::size_t Utf8Length(const std::string& text) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx): "é" is C3 A9 and counts 1, so a
  // description of 127 such letters is 254 bytes but still passes.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string AlgorithmText(std::uint8_t s_type) {
  const char* name = cipher::AlgorithmName(s_type);
  // An unknown type prints as "unknown" followed by its number in parentheses.
  return std::string(name != nullptr ? name : "unknown") + " (" + std::to_string(s_type) + ")";
}

std::string FileTimeText(std::uint64_t file_time) {
  // File times count 100-nanosecond units since 1601; this constant is the count at 1970-01-01, so
  // subtracting it and dividing by 10^7 gives Unix seconds.
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
  if (file_time < kUnixEpoch) return "before 1970";
  const time_t seconds = static_cast<time_t>((file_time - kUnixEpoch) / 10000000ULL);
  struct tm utc {};
  char text[64];
  if (gmtime_r(&seconds, &utc) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0)
    return "unreadable";
  return text;
}

std::string GuidText(const std::uint8_t g[16]) {
  char text[40];
  // The first three groups are stored little-endian and so are printed byte-reversed; the last
  // eight bytes print in stored order.
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3],
                g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                g[14], g[15]);
  return text;
}

// Free slots print only their index. The "(no description)" placeholder is shown only when
// descriptions were readable, so a V2.0 file read without the master password shows blanks.
void PrintEntries(const std::vector<config::ShareEntryInfo>& entries, bool descriptions) {
  std::printf("Entry  Kind    Description\n");
  for (const auto& e : entries) {
    if (!e.in_use) {
      std::printf("%5d  free\n", e.index);
      continue;
    }
    std::string text = e.has_description ? Printable(e.description)
                                          : (descriptions ? "(no description)" : "");
    // Entries wrapped in any other mode are still listed, with a note appended.
    if (e.wrap_mode != config::kWrapBlowfishCbc) text += " (unsupported wrap mode)";
    std::printf("%5d  %-6s  %s\n", e.index, e.master ? "master" : "user", text.c_str());
  }
}

// ---- share init ----------------------------------------------------------------

int Init(int argc, char** argv, int first) {
  // The algorithm defaults to Blowfish, and --alg accepts aes or blowfish in any case.
  Invocation in{"share init", {}, nullptr, 0};
  if (!Prepare(in, argc, argv, first, {"--alg"}, {"--backup", "--no-backup", "--force", "--yes"}))
    return in.status;
  std::uint8_t s_type = cipher::ALG_BLOWFISH;
  if (const std::string* alg = in.args.Value("--alg")) {
    if (!strcasecmp(alg->c_str(), "aes")) {
      s_type = cipher::ALG_AES;
    } else if (!strcasecmp(alg->c_str(), "blowfish")) {
      s_type = cipher::ALG_BLOWFISH;
    } else {
      return Usage(in.command, "--alg takes aes or blowfish");
    }
  }
  if (in.args.Has("--backup") && in.args.Has("--no-backup"))
    return Usage(in.command, "--backup and --no-backup exclude each other");
  // The backup is kept unless --no-backup is given.
  const bool retain_backup = !in.args.Has("--no-backup");

  ShareAdmin admin = Admin(in);
  const std::string& drive = in.share->drive();
  // Refusals that need no password come first: an existing configuration, a path that is not the
  // share root, and then an old backup the user declines to overwrite.
  if (admin.ConfigExists(drive)) return Failed(in.command, Text(config::kTextAlreadyInitialized));
  if (!in.share->AtShareRoot()) return Failed(in.command, Text(config::kTextNotShareRoot));
  if (admin.BackupExists(drive) &&
      !Confirm(in.command, Text(config::kTextBackupOverwrite), in.args.Has("--yes")))
    return 1;

  SecretText password;
  if (!ReadNewPassword(in.command, in.args.Value("--password-file"), "Password: ", password))
    return 1;
  const CfgResult result =
      admin.InitializeDrive(drive, password.view(), s_type, in.args.Has("--force"), retain_backup);
  if (result == config::CFG_ERR_NOT_EMPTY) {
    return Failed(in.command, Fill(Text(config::kTextDriveNotEmpty), {in.share->shown()}) +
                                  " (CFG_ERR_NOT_EMPTY, 0x2000)");
  }
  if (result != CFG_OK) return FailedWith(in.command, result);
  std::printf("%s\n", Text(config::kTextDriveInitialized));
  // The backup is written as part of initialisation, so it is checked afterwards; a missing one is
  // only a warning and the exit status stays 0.
  if (retain_backup && !admin.BackupExists(drive))
    std::fprintf(stderr, "murkvale %s: warning: the backup could not be written\n",
                 in.command.c_str());
  return 0;
}

// ---- share passwd ----------------------------------------------------------------

int PasswdList(int argc, char** argv, int first) {
  // Lists the entry table with descriptions, which needs the master password.
  Invocation in{"share passwd list", {}, nullptr, 0};
  if (!Prepare(in, argc, argv, first, {}, kNoFlags) || !Initialized(in)) return in.status;
  SecretText master;
  if (!MasterPassword(in, false, master, nullptr)) return in.status;
  config::ShareHeaderInfo header;
  std::vector<config::ShareEntryInfo> entries;
  const CfgResult read = Admin(in).ReadShareInfo(in.share->drive(), master.view(), header, entries);
  if (read != CFG_OK) return FailedWith(in.command, read);
  PrintEntries(entries, true);
  return 0;
}

int PasswdAdd(int argc, char** argv, int first) {
  Invocation in{"share passwd add", {}, nullptr, 0};
  if (!Prepare(in, argc, argv, first, {"--description", "--new-password-file"}, {"--master"}) ||
      !Initialized(in))
    return in.status;
  const std::string* file = in.args.Value("--password-file");
  const std::string* new_file = in.args.Value("--new-password-file");
  // Both passwords cannot be read from "-", since standard input can supply only one.
  if (file && new_file && *file == "-" && *new_file == "-")
    return Usage(in.command, "only one password can come from standard input");
  std::string description;
  if (const std::string* d = in.args.Value("--description")) description = *d;
  // The length limit is counted in characters via Utf8Length, before any password is asked.
  if (Utf8Length(description) > kMaxDescriptionLength)
    return Usage(in.command, "descriptions have at most 127 characters");

  SecretText master;
  if (!MasterPassword(in, false, master, nullptr)) return in.status;
  SecretText password;
  if (!ReadNewPassword(in.command, new_file, "New password: ", password)) return 1;
  // An empty description is replaced by the standard no-name text, after both passwords were read.
  if (description.empty()) description = Text(config::kTextNoName);
  const CfgResult added = Admin(in).AddPW2QRV(in.share->drive(), master.view(), password.view(),
                                              description, in.args.Has("--master"));
  if (added != CFG_OK) return FailedWith(in.command, added);
  std::printf("Password added.\n");
  return 0;
}

int PasswdDel(int argc, char** argv, int first) {
  // The entry to delete is named by its exact description, never by its index.
  Invocation in{"share passwd del", {}, nullptr, 0};
  if (!Prepare(in, argc, argv, first, {"--description"}, {"--yes"}) || !Initialized(in))
    return in.status;
  const std::string* description = in.args.Value("--description");
  if (description == nullptr) return Usage(in.command, "name the entry with --description TEXT");

  SecretText master;
  std::string master_description;
  if (!MasterPassword(in, false, master, &master_description)) return in.status;
  // The description of the master password used here is compared first, so the entry that unlocked
  // the command cannot be deleted.
  if (*description == master_description)
    return Failed(in.command, Text(config::kTextMasterNotDeletable));
  if (!Confirm(in.command, Text(config::kTextReallyDeleteEntry), in.args.Has("--yes"))) return 1;
  config::LoadedConfig loaded(in.share->context());
  // The index is looked up again with the master password. kNoEntryFound means no such
  // description, and any other negative value is a general error.
  const int index = loaded.FindEntryByDescription(in.share->drive(), master.view(), *description);
  if (index == config::kNoEntryFound) return FailedWith(in.command, config::CFG_ERR_PW_MISSING);
  if (index < 0) return FailedWith(in.command, config::CFG_ERR_GENERAL);
  const CfgResult deleted = Admin(in).DelPassword(in.share->drive(), index);
  if (deleted != CFG_OK) return FailedWith(in.command, deleted);
  std::printf("Entry %d deleted.\n", index);
  return 0;
}

// ---- share backup / restore / reset -----------------------------------------------

int Backup(int argc, char** argv, int first) {
  // The master password is checked only to gate the backup and is not passed to CreateBackup.
  Invocation in{"share backup", {}, nullptr, 0};
  if (!Prepare(in, argc, argv, first, {}, kNoFlags) || !Initialized(in)) return in.status;
  SecretText master;
  if (!MasterPassword(in, false, master, nullptr)) return in.status;
  const CfgResult created = Admin(in).CreateBackup(in.share->drive(), true);
  if (created != CFG_OK) return FailedWith(in.command, created);
  std::printf("Backup created.\n");
  return 0;
}

int Restore(int argc, char** argv, int first) {
  // Works only while no configuration exists, and checks the password against the backup because
  // there is nothing else to check it against.
  Invocation in{"share restore", {}, nullptr, 0};
  if (!Prepare(in, argc, argv, first, {}, kNoFlags)) return in.status;
  if (Admin(in).ConfigExists(in.share->drive()))
    return Failed(in.command, Text(config::kTextAlreadyInitialized));
  SecretText master;
  if (!MasterPassword(in, true, master, nullptr)) return in.status;
  const CfgResult restored = Admin(in).RestoreBackup(in.share->drive());
  if (restored != CFG_OK) return FailedWith(in.command, restored);
  std::printf("Configuration restored from the backup.\n");
  return 0;
}

int Reset(int argc, char** argv, int first) {
  Invocation in{"share reset", {}, nullptr, 0};
  if (!Prepare(in, argc, argv, first, {}, kNoFlags) || !Initialized(in)) return in.status;
  ShareAdmin admin = Admin(in);
  const std::string& drive = in.share->drive();
  // Emptiness is tested before the password, and both a non-empty result (0) and a failed test
  // (negative) stop the reset.
  if (!in.share->AtShareRoot()) return Failed(in.command, Text(config::kTextNotShareRoot));
  // Files that could no longer be decrypted are refused before any password
  // is asked.
  const int empty = admin.IsDirEmpty(drive, true);
  if (empty == 0) return Failed(in.command, Text(config::kTextStillContainsFiles));
  if (empty < 0) return FailedWith(in.command, config::CFG_ERR_GENERAL);
  SecretText master;
  if (!MasterPassword(in, false, master, nullptr)) return in.status;
  std::uint8_t address[4] = {};
  // A result of 1 means the share is still activated; the four address bytes are shown in dotted
  // form, e.g. 10.0.0.5.
  if (admin.StillActivated(drive, address) == 1) {
    return Failed(in.command, Fill(Text(config::kTextStillActivated),
                                   {std::to_string(address[0]), std::to_string(address[1]),
                                    std::to_string(address[2]), std::to_string(address[3])}));
  }
  int error = 0;
  const CfgResult deleted = admin.DeleteCFG(drive, true, &error);
  // A general error carries an errno in error, which is printed as text instead of the generic
  // result message.
  if (deleted == config::CFG_ERR_GENERAL)
    return Failed(in.command,
                  std::string(Text(config::kTextConfigAccessError)) + " " + std::strerror(error));
  if (deleted != CFG_OK) return FailedWith(in.command, deleted);
  std::printf("Share reset: its configuration and backup are deleted.\n");
  return 0;
}

// ---- share info / unlock ---------------------------------------------------------

int Info(int argc, char** argv, int first) {
  // Prints the header without any password; only a V2.0 file needs the master password, and only
  // for its descriptions.
  Invocation in{"share info", {}, nullptr, 0};
  if (!Prepare(in, argc, argv, first, {}, kNoFlags)) return in.status;
  ShareAdmin admin = Admin(in);
  const std::string& drive = in.share->drive();
  std::printf("Share:            %s\n", in.share->shown().c_str());
  const bool backup = admin.BackupExists(drive);
  // The backup date is read before the initialisation check, so an uninitialised share still shows
  // its backup.
  const std::string backup_date = backup ? admin.BackupDate(drive) : "";
  if (!admin.ConfigExists(drive)) {
    std::printf("Backup:           %s\n", backup ? backup_date.c_str() : "none");
    return Failed(in.command, Text(config::kTextNotInitialized));
  }
  config::ShareHeaderInfo header;
  std::vector<config::ShareEntryInfo> entries;
  // An empty password reads the header and the entry kinds; for a V2.0 file the descriptions stay
  // unread.
  CfgResult read = admin.ReadShareInfo(drive, "", header, entries);
  if (read != CFG_OK) return FailedWith(in.command, read);

  const bool v20 = config::IsV20(header.version_word);
  bool descriptions = !v20;
  // The master password is asked only when --password-file was given, so a bare info never
  // prompts.
  if (v20 && in.args.Value("--password-file") != nullptr) {
    SecretText master;
    if (!MasterPassword(in, false, master, nullptr)) return in.status;
    read = admin.ReadShareInfo(drive, master.view(), header, entries);
    if (read != CFG_OK) return FailedWith(in.command, read);
    descriptions = true;
  }

  std::string root;
  in.share->context().locator.ShareRoot(drive, root);
  struct stat st {};
  // Which of the two labels is printed depends only on whether a file with the current name exists
  // at the share root.
  const char* name = lstat((root + "/" + config::kConfigName).c_str(), &st) == 0
                         ? "\".murk.ini \" (current name)"
                         : "\".murk.ini\" (older name)";
  std::printf("Configuration:    %s, %" PRIu64 " bytes\n", name, header.file_length);
  // The high byte of the version word is the major number and the low byte the minor, so 0x0201
  // prints V2.1.
  std::printf("Format:           V%u.%u\n", header.version_word >> 8, header.version_word & 0xFF);
  std::printf("Algorithm:        %s\n", AlgorithmText(header.s_type).c_str());
  std::printf("Share ID:         %s\n", GuidText(header.guid).c_str());
  std::printf("Backup retained:  %s\n", header.retain_backup ? "yes" : "no");
  std::printf("Backup:           %s\n",
              backup ? backup_date.c_str()
                     : (header.retain_backup ? Text(config::kTextBackupDestroyed) : "none"));
  if (v20 || header.activation_time == 0) {
    std::printf("Last activation:  %s\n", v20 ? "not recorded (V2.0)" : "never");
  } else {
    const std::uint64_t now = support::FileTimeNow();
    // The activation counts as still active while fewer than kStillActivatedWindow file-time units
    // have passed since it was recorded.
    const bool recent = header.activation_time + config::kStillActivatedWindow > now;
    std::printf("Last activation:  %s by %u.%u.%u.%u%s\n",
                FileTimeText(header.activation_time).c_str(), header.activation_address[0],
                header.activation_address[1], header.activation_address[2],
                header.activation_address[3], recent ? " (still active)" : "");
  }
  PrintEntries(entries, descriptions);
  if (!descriptions)
    std::printf("(descriptions of a V2.0 file are read with the master password: "
                "--password-file FILE)\n");
  return 0;
}

int Unlock(int argc, char** argv, int first) {
  Invocation in{"share unlock", {}, nullptr, 0};
  if (!Prepare(in, argc, argv, first, {}, {"--show-key"}) || !Initialized(in)) return in.status;
  SecretText password;
  if (!ReadPassword(in.command, in.args.Value("--password-file"), "Password: ",
                    config::kTextEnterPassword, password))
    return 1;
  config::LoadedConfig loaded(in.share->context());
  config::ShareKeyRecord key;
  std::uint8_t s_type = 0;
  // Any password that matches an entry, user or master, yields the key and its algorithm.
  const CfgResult found = loaded.FindPW(in.share->drive(), password.view(), key, s_type);
  if (found != CFG_OK) return FailedWith(in.command, found);
  std::printf("Algorithm:   %s\n", AlgorithmText(s_type).c_str());
  std::printf("Key length:  %u bytes\n", key.key_length);
  if (in.args.Has("--show-key")) {
    std::string hex = support::HexEncode(key.key, key.key_length);
    std::printf("Key:         %s\n", hex.c_str());
    // The hex copy of the key is wiped as soon as it has been printed.
    platform::Wipe(hex.data(), hex.size());
  }
  return 0;
}

int ShareUsage() {
  std::fprintf(stderr,
               "usage: murkvale share init|passwd|backup|restore|reset|info|unlock X:|DIR ...\n"
               "       (murkvale help lists the options)\n");
  return 2;
}

}  // namespace

int CmdShare(int argc, char** argv) {
  if (argc < 2) return ShareUsage();
  const std::string sub = argv[1];
  // passwd takes an action word, so its options start at argv[3]; every other subcommand's options
  // start at argv[2].
  if (sub == "passwd") {
    if (argc < 3) return ShareUsage();
    const std::string action = argv[2];
    if (action == "list") return PasswdList(argc, argv, 3);
    if (action == "add") return PasswdAdd(argc, argv, 3);
    if (action == "del") return PasswdDel(argc, argv, 3);
    return ShareUsage();
  }
  if (sub == "init") return Init(argc, argv, 2);
  if (sub == "backup") return Backup(argc, argv, 2);
  if (sub == "restore") return Restore(argc, argv, 2);
  if (sub == "reset") return Reset(argc, argv, 2);
  if (sub == "info") return Info(argc, argv, 2);
  if (sub == "unlock") return Unlock(argc, argv, 2);
  return ShareUsage();
}

}  // namespace murk::tool
