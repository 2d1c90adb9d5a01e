/*
 * Turns a drive's activation, deactivation and removal into driver requests: activation gets key
 * and algorithm from the drive's loaded configuration, and removal finds this session's listed
 * record by its drive letter.
 */
#include "service/core/drive_activation.h"

#include "driver/cipher/cipher.h"
#include "service/config/loaded_config.h"

namespace murk::core {

using config::CFG_OK;
using config::CfgResult;

CfgResult ActivateDrive(DriverClient& driver, const config::ConfigContext& config,
                        std::string_view drive, const char* password) {
  // Without a password no configuration is read, and the share is registered locked, with no key.
  if (password == nullptr) return driver.AddShare(drive, nullptr, cipher::SHARE_LOCKED);
  config::ShareKeyRecord key;
  std::uint8_t s_type = 0;
  config::LoadedConfig loaded(config);
  const CfgResult found = loaded.FindPW(drive, password, key, s_type);
  // A failed lookup is the result, and nothing reaches the driver.
  if (found != CFG_OK) return found;
  return driver.AddShare(drive, &key, s_type);
}

CfgResult DeactivateDrive(DriverClient& driver, std::string_view drive, bool force) {
  return driver.DeactivateShare(drive, force);
}

CfgResult RemoveDrive(DriverClient& driver, std::string_view drive) {
  // A share root given as a directory has no driver record, so there is nothing to remove.
  if (!config::IsDriveText(drive)) return CFG_OK;
  std::vector<ListedShare> shares;
  const CfgResult listed = driver.ListShares(shares);
  if (listed != CFG_OK) return listed;  // the record may well be there
  const int bit = DriveBit(drive[0]);
  for (const ListedShare& share : shares) {
    // Letters compare by bit, so "x:" matches a record listed under X; only the first match is
    // removed.
    if (DriveBit(share.letter) == bit) return driver.RemoveShare(share.name);
  }
  return CFG_OK;
}

}  // namespace murk::core
