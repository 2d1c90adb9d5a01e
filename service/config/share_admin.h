// Share administration: turning a share into an encrypted share, managing
// its passwords, keeping, creating and restoring its backup, stamping it as
// active on this workstation, and resetting it. Every operation works on the
// share that the context's locator finds for the drive text ("X:") or the
// share root directory it is given, runs inside that share's state bracket,
// logs its name first and returns a result code.
//
// Like the rest of the configuration code this runs on the service's one
// working thread; an instance keeps no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/result_codes.h"
#include "service/config/share_access.h"
#include "service/config/workstation_address.h"
#include "support/language.h"
#include "support/random_bytes.h"

namespace murk::config {

// A stamp younger than this counts as an activation that is still going on:
// the active workstation refreshes it every 60 seconds.
inline constexpr std::uint64_t kStillActivatedWindow = 1800000000ULL;  // 180 s in 100 ns
inline constexpr std::uint32_t kShareKeyLength = 128;

// The plain header fields of a configuration file, for tools and dialogs.
struct ShareHeaderInfo {
  std::uint16_t version_word = 0;
  std::uint8_t s_type = 0;
  std::uint8_t guid[16] = {};
  std::uint8_t retain_backup = 0;
  std::uint64_t activation_time = 0;  // FILETIME, 0 = never stamped
  std::uint8_t activation_address[4] = {};
  std::uint64_t file_length = 0;
};

// One entry position of a configuration file.
struct ShareEntryInfo {
  int index = 0;
  bool in_use = false;
  bool master = false;
  std::uint8_t wrap_mode = 0;
  std::uint8_t key_length = 0;
  bool has_description = false;  // found and readable under the key at hand
  std::string description;
};

class ShareAdmin {
 public:
  explicit ShareAdmin(const ConfigContext& context,
                      support::SeedSource& seeds = support::SystemSeedSource(),
                      WorkstationAddress& address = SystemWorkstationAddress(),
                      support::Language language = support::SystemLanguage());

  // Writes a new configuration file with a fresh share key wrapped under
  // `password` as the master entry. CFG_OK, CFG_ERR_OPEN_RETRIES,
  // CFG_ERR_ALREADY_INIT, CFG_ERR_NOT_EMPTY (the root holds files and `force`
  // is not given) or CFG_ERR_GENERAL. A failure after the file was created
  // removes it again, so that no header-only file blocks the next attempt.
  CfgResult InitializeDrive(std::string_view drive, std::string_view password,
                            std::uint8_t s_type, bool force, bool retain_backup);

  // Adds an entry for `new_password` holding the share key that the master
  // password unwraps. CFG_OK, CFG_ERR_OPEN_RETRIES, CFG_ERR_NOT_FOUND,
  // CFG_ERR_MASTER_WRONG, CFG_ERR_PW_EXISTS or CFG_ERR_GENERAL.
  CfgResult AddPW2QRV(std::string_view drive, std::string_view master_password,
                      std::string_view new_password, std::string_view description, bool master);

  // Zeroes the entry at `index`. CFG_OK, CFG_ERR_OPEN_RETRIES,
  // CFG_ERR_NOT_FOUND or CFG_ERR_GENERAL (also for an index that names no
  // entry of the file).
  CfgResult DelPassword(std::string_view drive, int index);

  // Deletes the configuration file under both names, and the backup when
  // asked. CFG_OK when either name was deleted, else CFG_ERR_GENERAL with the
  // errno value in `system_error` (when given).
  CfgResult DeleteCFG(std::string_view drive, bool also_backup, int* system_error = nullptr);

  // Copies the configuration file to the backup, replacing it; without
  // `force` only when the file asks for its backup to be kept.
  CfgResult CreateBackup(std::string_view drive, bool force);

  // Copies the backup to the configuration file. Refused (CFG_ERR_GENERAL)
  // while a configuration file exists under either name.
  CfgResult RestoreBackup(std::string_view drive);

  // 1 when the file's RB flag is set, else 0; the version word goes to
  // `version_word` (512 when the header cannot be read).
  int BackupRetain(std::string_view drive, std::uint16_t* version_word = nullptr);

  // Stamps the configuration with the current time and this workstation's
  // address. Failures are logged only.
  void WriteActivationStamp(std::string_view drive);

  // 1 when another activation is recent (and when the file cannot be opened
  // or its header is bad), 0 otherwise; the stamped address goes to
  // `address` (zero when none was read).
  int StillActivated(std::string_view drive, std::uint8_t address[4]);

  // 1 when a configuration file exists under either name.
  int ConfigExists(std::string_view drive);
  int BackupExists(std::string_view drive);
  // The backup's last-write date in the locale's short date form, or empty.
  std::string BackupDate(std::string_view drive);

  // 1 empty, 0 not empty, -1 error. With `ignore_own_files` the
  // configuration and backup names do not count.
  int IsDirEmpty(std::string_view drive, bool ignore_own_files);

  // Reads the header and lists every entry position. Descriptions of V2.1+
  // files are read under the share's ExtensionKey, those of V2.0 files under
  // `password` (none without one). CFG_OK or what loading the file gave.
  CfgResult ReadShareInfo(std::string_view drive, std::string_view password,
                          ShareHeaderInfo& header, std::vector<ShareEntryInfo>& entries);

  // Checks a master password against the configuration (or the backup) and
  // gives the description of the entry it opened. CFG_OK,
  // CFG_ERR_MASTER_WRONG or what loading the file gave.
  CfgResult CheckMaster(std::string_view drive, std::string_view master_password,
                        bool from_backup, std::string* description);

  // The description of a share's first master entry (string 50).
  const char* MasterDescription() const;

 private:
  const ConfigContext& context_;
  support::SeedSource& seeds_;
  WorkstationAddress& address_;
  support::Language language_;
};

}  // namespace murk::config
