// The service's side of the driver's control device: every request the
// service sends, with its log texts, and the share state as the
// configuration operations bracket it. Each request opens the device, sends
// one request and closes it again, as the user of the session except for
// the open itself. A failed request is CFG_ERR_GENERAL (0 for the version
// and attach calls) after its log line; keys cross only inside the add
// request and are wiped from every buffer that held them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/io/file_header.h"
#include "platform/control_protocol.h"
#include "service/config/loaded_config.h"
#include "service/config/result_codes.h"
#include "service/config/share_access.h"
#include "service/core/drive_queries.h"
#include "service/core/share_name.h"
#include "support/clock.h"

namespace murk::core {

// The control device admits one handle at a time. A request that finds it
// taken is repeated for about a second: a bracket whose second half were
// lost to a momentarily busy device would leave a locked share suspended.
inline constexpr int kDeviceBusyAttempts = 20;
inline constexpr std::uint32_t kDeviceBusyDelayMs = 50;

// The list buffer starts at 4096 bytes and grows by 4096 while the new size
// stays at most 0x4FFF.
inline constexpr std::uint32_t kListStartSize = 4096;
inline constexpr std::uint32_t kListSizeLimit = 0x4FFF;

// The service's protocol version, sent with the version query.
inline constexpr std::uint16_t kServiceProtocolMajor = 2;
inline constexpr std::uint16_t kServiceProtocolMinor = 1;

// A share record of the driver's list that belongs to this session.
struct ListedShare {
  std::int32_t state = 0;
  std::u16string name;  // exactly as listed
  char letter = 0;      // upper case
};

class DriverClient final : public config::ShareStateControl {
 public:
  DriverClient(DriveQueries& drives, LogonId session, support::Clock& clock = support::SystemClock(),
               Impersonation& impersonation = NoImpersonation());

  // Switches filtering on for the redirector. True on success.
  bool AttachToRedirector();
  // The driver's protocol version as Major * 65536 + Minor, 0 on failure.
  std::uint32_t DriverVersion();

  // Registers the drive's share with a key (`key` given) or locked (`key`
  // null, `algorithm` -1). CFG_OK or CFG_ERR_GENERAL. A key longer than the
  // 128 bytes a request carries is sent as its first 128 bytes (the same key
  // schedule), with a log line that says so.
  config::CfgResult AddShare(std::string_view drive, const config::ShareKeyRecord* key,
                             std::int32_t algorithm);
  // Removes the share of a listed record, named exactly as listed.
  config::CfgResult RemoveShare(std::u16string_view listed_name);
  // This session's records. CFG_ERR_GENERAL (and none) when the list fails
  // or does not fit 16384 bytes.
  config::CfgResult ListShares(std::vector<ListedShare>& shares);
  // Only tests call it yet; its caller is the service, which empties the table when it starts.
  config::CfgResult ResetShares();
  // Sets the state of the share named `name` (ChangeStateQRVDrive).
  config::CfgResult ChangeStateQRVDrive(std::u16string_view name, std::int32_t state);
  // Replaces the drive's share by a locked one unless files are open on it
  // (CFG_ERR_FILES_OPEN) and `force` is not given.
  config::CfgResult DeactivateShare(std::string_view drive, bool force);

  // The bracket: a locked record is suspended (-2 asked) and a suspended one
  // locked again (-1 asked); any other record is left as it is. The previous
  // state, or -1 when the drive has no record of this session.
  std::int32_t ChangeShareState(std::string_view drive, std::int32_t state) override;

  // Drive letters (bit 0 = A) of this session's records whose state is
  // neither locked nor suspended, and of all its records.
  std::uint32_t ActiveDriveMask();
  std::uint32_t RegisteredDriveMask();

  DriveQueries& drives() { return drives_; }
  LogonId session() const { return session_; }

 private:
  // One request through a handle of its own, repeated while the device is
  // taken; false with the error in `error`, `opened` false when the device
  // could not be opened. Logs nothing.
  bool Request(std::uint32_t code, const void* input, std::uint32_t input_length, void* output,
               std::uint32_t output_capacity, std::uint32_t* returned, std::uint32_t& error,
               bool& opened);
  // A request whose failure is logged as "ERROR opening device...\n" or
  // `failure_log`, each followed by the error's text; an answer shorter than
  // `output_capacity` counts as a failure.
  bool SimpleRequest(std::uint32_t code, const std::vector<std::uint8_t>& input, void* output,
                     std::uint32_t output_capacity, const char* failure_log);
  bool SectorAndCluster(std::string_view drive, std::uint32_t& bytes_per_sector,
                        std::uint32_t& bytes_per_cluster);
  // The record of the drive's share with its name and the volume's geometry;
  // false after a log line when either cannot be had.
  bool DriveRecord(std::string_view drive, control::ShareRecord& record);
  std::uint32_t Mask(bool active_only);

  DriveQueries& drives_;
  LogonId session_;
  support::Clock& clock_;
  Impersonation& impersonation_;
};

}  // namespace murk::core
