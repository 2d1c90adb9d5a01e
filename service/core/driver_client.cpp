#include "service/core/driver_client.h"

#include <algorithm>
#include <cstring>

#include "driver/cipher/cipher.h"
#include "platform/control_protocol.h"
#include "platform/device_io.h"
#include "platform/ntstatus.h"
#include "service/core/system_error.h"
#include "support/log.h"
#include "platform/wipe.h"

namespace murk::core {

using config::CFG_ERR_FILES_OPEN;
using config::CFG_ERR_GENERAL;
using config::CFG_OK;
using config::CfgResult;
using support::LogWrite;

namespace {

// Wipes a request buffer that carried a key, whatever happens to it.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() { platform::Wipe(bytes.data(), bytes.size()); }
};

// The name as a share record carries it.
control::ShareRecord NamedRecord(const WideShareName& name) {
  control::ShareRecord record;
  record.Name = name.name;
  record.TailIndex = name.tail_index;
  return record;
}

}  // namespace

DriverClient::DriverClient(DriveQueries& drives, LogonId session, support::Clock& clock,
                           Impersonation& impersonation)
    : drives_(drives), session_(session), clock_(clock), impersonation_(impersonation) {}

bool DriverClient::Request(std::uint32_t code, const void* input, std::uint32_t input_length,
                           void* output, std::uint32_t output_capacity, std::uint32_t* returned,
                           std::uint32_t& error, bool& opened) {
  for (int attempt = 1;; ++attempt) {
    // The device is root's: the service opens it as itself and sends the
    // request as the user again.
    impersonation_.RevertToSelf();
    platform::ControlDeviceHandle device;
    opened = device.Open();
    error = opened ? ERROR_SUCCESS : platform::GetLastError();
    impersonation_.Impersonate();
    if (!opened) return false;
    const bool ok =
        device.IoControl(code, input, input_length, output, output_capacity, returned);
    error = ok ? ERROR_SUCCESS : platform::GetLastError();
    impersonation_.RevertToSelf();
    device.Close();
    impersonation_.Impersonate();
    if (ok || error != ERROR_DEVICE_ALREADY_ATTACHED || attempt == kDeviceBusyAttempts) {
      platform::SetLastError(error);
      return ok;
    }
    clock_.Sleep(kDeviceBusyDelayMs);
  }
}

bool DriverClient::SimpleRequest(std::uint32_t code, const std::vector<std::uint8_t>& input,
                                 void* output, std::uint32_t output_capacity,
                                 const char* failure_log) {
  std::uint32_t error = ERROR_SUCCESS;
  bool opened = false;
  std::uint32_t returned = 0;
  const bool ok = Request(code, input.empty() ? nullptr : input.data(),
                          static_cast<std::uint32_t>(input.size()), output, output_capacity,
                          &returned, error, opened);
  if (!opened) {
    LogWrite("ERROR opening device...\n%s", SystemErrorText(error));
  } else if (!ok) {
    LogWrite("%s%s", failure_log, SystemErrorText(error));
  } else if (output_capacity > 0 && returned < output_capacity) {
    // Every answer the service relies on has a fixed size.
    LogWrite("%s%s", failure_log, SystemErrorText(ERROR_INVALID_DATA));
    return false;
  }
  return ok;
}

bool DriverClient::AttachToRedirector() {
  std::vector<std::uint8_t> input;
  for (const char* c = kRedirectorDevice;; ++c) {  // UTF-16 with its terminator
    input.push_back(static_cast<std::uint8_t>(*c));
    input.push_back(0);
    if (*c == '\0') break;
  }
  return SimpleRequest(control::IOCTL_QRV_START_FILTERING, input, nullptr, 0,
                       "ERROR attaching to device...\n");
}

std::uint32_t DriverClient::DriverVersion() {
  const std::uint8_t ours[4] = {kServiceProtocolMajor & 0xFF, kServiceProtocolMajor >> 8,
                                kServiceProtocolMinor & 0xFF, kServiceProtocolMinor >> 8};
  std::uint8_t reply[4] = {};
  std::uint32_t returned = 0;
  std::uint32_t error = ERROR_SUCCESS;
  bool opened = false;
  const bool ok = Request(control::IOCTL_QRV_GET_VERSION, ours, sizeof ours, reply,
                          sizeof reply, &returned, error, opened);
  if (!opened) {
    LogWrite("Error opening device %X, getting version", error);
    return 0;
  }
  if (!ok || returned < sizeof reply) {
    LogWrite("Error DeviceIoControl %X, getting version", ok ? ERROR_INVALID_DATA : error);
    return 0;
  }
  const std::uint32_t version =
      static_cast<std::uint32_t>(reply[0] | reply[1] << 8) << 16 | (reply[2] | reply[3] << 8);
  LogWrite("Driver version %X", version);
  return version;
}

bool DriverClient::SectorAndCluster(std::string_view drive, std::uint32_t& bytes_per_sector,
                                    std::uint32_t& bytes_per_cluster) {
  std::uint32_t sectors_per_cluster = 0;
  bytes_per_sector = 0;
  bytes_per_cluster = 0;
  // The sector size becomes the length of every file header on the share:
  // a length the drives would refuse, or an answer that did not come, must
  // not reach the driver.
  if (!drives_.GetDiskFreeSpace(drive, sectors_per_cluster, bytes_per_sector) ||
      !io::ValidHeaderLength(bytes_per_sector) ||
      sectors_per_cluster == 0 || sectors_per_cluster > 0xFFFFFFFFu / bytes_per_sector) {
    LogWrite("Error: GetDiskFreeSpace (%s)", std::string(drive).c_str());
    return false;
  }
  bytes_per_cluster = bytes_per_sector * sectors_per_cluster;
  return true;
}

bool DriverClient::DriveRecord(std::string_view drive, control::ShareRecord& record) {
  WideShareName name;
  const std::string share_name = GetShareName(drives_, drive);
  if (!ToWideShareName(share_name, name)) {
    LogWrite("Error: Share name not usable (%s)", share_name.c_str());
    return false;
  }
  record = NamedRecord(name);
  return SectorAndCluster(drive, record.BytesPerSector, record.BytesPerCluster);
}

CfgResult DriverClient::AddShare(std::string_view drive, const config::ShareKeyRecord* key,
                                 std::int32_t algorithm) {
  // A key longer than the request carries (written by another workstation)
  // is sent as its first 128 bytes: no transform reads more than 56 key
  // bytes, so the key schedule, and every byte encrypted with it, is the
  // same as every other workstation's.
  std::uint32_t key_length = key != nullptr ? key->key_length : 0;
  if (key_length > cipher::kMaxKeyBytes) {
    LogWrite("Info: Key of %u bytes, its first %u sent to the driver (%s)", key_length,
             static_cast<unsigned>(cipher::kMaxKeyBytes), std::string(drive).c_str());
    key_length = static_cast<std::uint32_t>(cipher::kMaxKeyBytes);
  }
  control::ShareRecord record;
  if (!DriveRecord(drive, record)) return CFG_ERR_GENERAL;
  record.Algorithm = algorithm;
  if (key != nullptr) {
    record.KeyLength = key_length;
    std::copy(key->key, key->key + key_length, record.Key.begin());
  }
  WipedBytes input{control::EncodeShareRecord(record)};
  platform::Wipe(record.Key.data(), record.Key.size());
  return SimpleRequest(control::IOCTL_QRV_ADD_SHARE, input.bytes, nullptr, 0,
                       "ERROR adding share...\n")
             ? CFG_OK
             : CFG_ERR_GENERAL;
}

CfgResult DriverClient::RemoveShare(std::u16string_view listed_name) {
  std::vector<std::uint8_t> input;
  for (const char16_t c : listed_name) {
    input.push_back(static_cast<std::uint8_t>(c));
    input.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return SimpleRequest(control::IOCTL_QRV_REMOVE_SHARE, input, nullptr, 0,
                       "ERROR removing share...\n")
             ? CFG_OK
             : CFG_ERR_GENERAL;
}

CfgResult DriverClient::ListShares(std::vector<ListedShare>& shares) {
  shares.clear();
  std::vector<std::uint8_t> reply;
  std::uint32_t returned = 0;
  std::uint32_t error = ERROR_SUCCESS;
  bool opened = false;
  for (std::uint32_t size = kListStartSize;; size += kListStartSize) {
    reply.assign(size, 0);
    if (Request(control::IOCTL_QRV_LIST_SHARES, nullptr, 0, reply.data(), size, &returned,
                error, opened))
      break;
    if (!opened) {
      LogWrite("ERROR opening device...\n%s", SystemErrorText(error));
      return CFG_ERR_GENERAL;
    }
    if (error != ERROR_INSUFFICIENT_BUFFER || size + kListStartSize > kListSizeLimit) {
      LogWrite("ERROR listing shares...\n%s", SystemErrorText(error));
      return CFG_ERR_GENERAL;
    }
  }
  std::vector<control::ShareListRecord> records;
  if (!control::DecodeShareList({reply.data(), returned}, records)) {
    LogWrite("ERROR listing shares...\n%s", SystemErrorText(ERROR_INVALID_DATA));
    return CFG_ERR_GENERAL;
  }
  for (auto& record : records) {
    char letter = 0;
    if (!RecordOfSession(record.Name, session_, letter)) continue;
    shares.push_back({record.Algorithm, std::move(record.Name), letter});
  }
  return CFG_OK;
}

CfgResult DriverClient::ResetShares() {
  return SimpleRequest(control::IOCTL_QRV_RESET_SHARES, {}, nullptr, 0,
                       "ERROR reseting shares...\n")
             ? CFG_OK
             : CFG_ERR_GENERAL;
}

CfgResult DriverClient::ChangeStateQRVDrive(std::u16string_view name, std::int32_t state) {
  WideShareName wide;
  wide.name = name;
  const std::size_t colon = wide.name.find(u':');
  const std::size_t slash =
      colon == std::u16string::npos ? colon : wide.name.find(u'\\', colon);
  wide.tail_index =
      static_cast<std::uint32_t>(slash == std::u16string::npos ? wide.name.size() : slash);
  control::ShareRecord record = NamedRecord(wide);
  record.Algorithm = state;
  return SimpleRequest(control::IOCTL_QRV_SET_SHARE_STATE,
                       control::EncodeShareRecord(record), nullptr, 0,
                       "ERROR changing share state...\n")
             ? CFG_OK
             : CFG_ERR_GENERAL;
}

CfgResult DriverClient::DeactivateShare(std::string_view drive, bool force) {
  control::ShareRecord record;
  if (!DriveRecord(drive, record)) return CFG_ERR_GENERAL;
  record.Algorithm = cipher::SHARE_LOCKED;
  std::uint8_t busy = 0;
  if (!SimpleRequest(control::IOCTL_QRV_DEACTIVATE_SHARE,
                     control::EncodeDeactivateRecord(force, record), &busy, 1,
                     "ERROR deactivating share...\n"))
    return CFG_ERR_GENERAL;
  return busy != 0 ? CFG_ERR_FILES_OPEN : CFG_OK;
}

std::int32_t DriverClient::ChangeShareState(std::string_view drive, std::int32_t state) {
  const std::string shown(drive);
  LogWrite("ChangeShareState DriveLetter=%s, State=%i", shown.c_str(), state);
  // A share root given as a directory has no driver entry.
  if (!config::IsDriveText(drive)) return cipher::SHARE_LOCKED;
  std::vector<ListedShare> shares;
  ListShares(shares);
  const int bit = DriveBit(drive[0]);
  const auto record = std::find_if(shares.begin(), shares.end(),
                                   [&](const ListedShare& s) { return DriveBit(s.letter) == bit; });
  if (record == shares.end()) return cipher::SHARE_LOCKED;
  // Only the bracket's own two steps are made: a locked share is suspended,
  // a suspended one locked again. An active share is left as it is (the
  // driver never transforms the configuration files, and suspending it
  // would let the user's own files pass untransformed meanwhile). Nor is a
  // share that changed hands during the bracket touched: locking an active
  // one would cut its user off, and giving a locked one an algorithm back
  // would have it encrypt with a key schedule it does not hold.
  const bool suspend = record->state == cipher::SHARE_LOCKED && state == cipher::SHARE_SUSPENDED;
  const bool lock_again =
      record->state == cipher::SHARE_SUSPENDED && state == cipher::SHARE_LOCKED;
  if (suspend || lock_again) ChangeStateQRVDrive(record->name, state);
  return record->state;
}

std::uint32_t DriverClient::Mask(bool active_only) {
  std::vector<ListedShare> shares;
  ListShares(shares);
  std::uint32_t mask = 0;
  for (const ListedShare& s : shares) {
    if (active_only && (s.state == cipher::SHARE_LOCKED || s.state == cipher::SHARE_SUSPENDED))
      continue;
    const int bit = DriveBit(s.letter);
    if (bit >= 0) mask |= 1u << bit;
  }
  return mask;
}

std::uint32_t DriverClient::ActiveDriveMask() { return Mask(true); }
std::uint32_t DriverClient::RegisteredDriveMask() { return Mask(false); }

}  // namespace murk::core
