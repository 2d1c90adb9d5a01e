// Activating, deactivating and removing a drive's share in the driver: what
// the activation dialog, the reconnection at logon and the tools do.
#pragma once

#include <string_view>

#include "service/config/result_codes.h"
#include "service/config/share_access.h"
#include "service/core/driver_client.h"

namespace murk::core {

// With a password: FindPW on the drive's configuration (inside its bracket,
// through `config`) supplies key and algorithm, and its failure is the
// result; without one (`password` null) the share is registered locked.
// Then the add request: CFG_OK or CFG_ERR_GENERAL.
config::CfgResult ActivateDrive(DriverClient& driver, const config::ConfigContext& config,
                                std::string_view drive, const char* password);

// CFG_OK, CFG_ERR_FILES_OPEN (files open and `force` not given) or
// CFG_ERR_GENERAL.
config::CfgResult DeactivateDrive(DriverClient& driver, std::string_view drive, bool force);

// Removes this session's record for the drive's letter; CFG_OK also when
// there is none, CFG_ERR_GENERAL when the list cannot be read.
// Only tests call it yet; its caller is the service, when a drive is disconnected.
config::CfgResult RemoveDrive(DriverClient& driver, std::string_view drive);

}  // namespace murk::core
