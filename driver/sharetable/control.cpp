#include "driver/sharetable/control.h"

#include <new>
#include <string>

#include "platform/control_protocol.h"

namespace murk::sharetable {
namespace {

namespace share_record = control::share_record;
namespace deactivate_record = control::deactivate_record;

// A name sent as bare UTF-16: the units before index `nul_index` (where the
// driver puts its terminator) and before any NUL of their own. An odd last
// byte is never part of a unit.
std::u16string NameBefore(std::span<const std::uint8_t> input, std::size_t nul_index) {
  const std::size_t units = std::min(nul_index, input.size() / 2);
  std::u16string name;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t unit = static_cast<char16_t>(input[2 * i] | input[2 * i + 1] << 8);
    if (unit == u'\0') break;
    name.push_back(unit);
  }
  return name;
}

// Reads a ShareRecord of exactly ShareRecordSize(NameChars) bytes. The name
// is the record's NameChars units up to the first NUL; `name` holds it and
// `params` points into it and into `record` (the key area).
// STATUS_INSUFFICIENT_RESOURCES when the name cannot be held.
NTSTATUS DecodeShareRecord(std::span<const std::uint8_t> record, ShareParams& params,
                           std::u16string& name) {
  using namespace share_record;
  const std::uint8_t* p = record.data();
  const std::uint32_t name_chars = control::ReadU32(p + kNameChars);
  name.clear();
  try {
    for (std::uint32_t i = 0; i < name_chars; ++i) {
      const char16_t unit = static_cast<char16_t>(p[kName + 2 * i] | p[kName + 2 * i + 1] << 8);
      if (unit == u'\0') break;
      name.push_back(unit);
    }
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  params.BytesPerSector = control::ReadU32(p + kBytesPerSector);
  params.BytesPerCluster = control::ReadU32(p + kBytesPerCluster);
  params.KeyArea = p + kKeyArea;
  params.Algorithm = static_cast<std::int32_t>(control::ReadU32(p + kAlgorithm));
  params.Name = name;
  params.TailIndex = control::ReadU32(p + kTailIndex);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ControlDevice::Open() {
  std::lock_guard<std::mutex> guard(lock_);
  if (state_ != CLOSED) return STATUS_DEVICE_ALREADY_ATTACHED;
  state_ = OPENED;
  return STATUS_SUCCESS;
}

void ControlDevice::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = CLEANING_UP;
  state_ = CLOSED;
}

ControlDeviceState ControlDevice::State() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

NTSTATUS ControlDispatcher::DeviceControl(std::uint32_t code, std::span<const std::uint8_t> input,
                                          std::uint32_t output_capacity,
                                          std::vector<std::uint8_t>& output) {
  output.clear();
  NTSTATUS status;
  try {
    status = Dispatch(code, input, output_capacity, output);
  } catch (const std::bad_alloc&) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NT_SUCCESS(status)) output.clear();
  return status;
}

NTSTATUS ControlDispatcher::Dispatch(std::uint32_t code, std::span<const std::uint8_t> input,
                                     std::uint32_t output_capacity,
                                     std::vector<std::uint8_t>& output) {
  const bool has_input = !input.empty();
  switch (code) {
    case control::IOCTL_QRV_START_FILTERING:
      if (!has_input) return STATUS_INVALID_PARAMETER;
      return filters_.StartFiltering(NameBefore(input, input.size() / 2));

    case control::IOCTL_QRV_STOP_FILTERING: {
      if (!has_input) return STATUS_INVALID_PARAMETER;
      // The terminator goes on the last unit sent, so a name sent without its
      // NUL loses its last character. A lone byte holds no unit at all.
      const std::size_t units = input.size() / 2;
      return filters_.StopFiltering(NameBefore(input, units == 0 ? 0 : units - 1));
    }

    case control::IOCTL_QRV_GET_VERSION: {
      if (output_capacity < control::kDriverVersionSize) return STATUS_INVALID_PARAMETER;
      // Only a caller that states its own version learns ours; the content of
      // its statement is not read.
      const std::uint16_t major = has_input ? control::kDriverVersionMajor : 0;
      const std::uint16_t minor = has_input ? control::kDriverVersionMinor : 0;
      output = {static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(major >> 8),
                static_cast<std::uint8_t>(minor), static_cast<std::uint8_t>(minor >> 8)};
      return STATUS_SUCCESS;
    }

    case control::IOCTL_QRV_ADD_SHARE:
    case control::IOCTL_QRV_SET_SHARE_STATE: {
      if (input.size() <= share_record::kFixedSize) return STATUS_INVALID_PARAMETER;
      // The record is read only within the size its own NameChars gives; a
      // shorter input would be read beyond its end.
      const std::uint64_t size =
          control::ShareRecordSize(control::ReadU32(input.data() + share_record::kNameChars));
      if (input.size() < size) return STATUS_INVALID_PARAMETER;
      ShareParams params;
      std::u16string name;
      if (const NTSTATUS s = DecodeShareRecord(input.first(size), params, name); !NT_SUCCESS(s)) {
        return s;
      }
      if (code == control::IOCTL_QRV_ADD_SHARE) return table_.Add(params);
      return table_.SetState(params.Name, params.Algorithm);
    }

    case control::IOCTL_QRV_REMOVE_SHARE:
      if (!has_input) return STATUS_INVALID_PARAMETER;
      table_.Remove(NameBefore(input, input.size() / 2));
      return STATUS_SUCCESS;

    case control::IOCTL_QRV_LIST_SHARES:
      if (output_capacity == 0) return STATUS_INVALID_PARAMETER;
      return table_.List(output_capacity, output);

    case control::IOCTL_QRV_RESET_SHARES:
      table_.Reset();
      return STATUS_SUCCESS;

    case control::IOCTL_QRV_DEACTIVATE_SHARE: {
      if (input.size() <= deactivate_record::kShareRecord) return STATUS_INVALID_PARAMETER;
      if (output_capacity < 1) return STATUS_INVALID_PARAMETER;
      // Force alone passes the first check, but the embedded record's
      // NameChars must be there to be read.
      if (input.size() < deactivate_record::kFixedSize) return STATUS_INVALID_PARAMETER;
      const std::span<const std::uint8_t> record = input.subspan(deactivate_record::kShareRecord);
      const std::uint64_t size =
          control::DeactivateRecordSize(control::ReadU32(record.data() + share_record::kNameChars));
      if (input.size() < size) return STATUS_INVALID_PARAMETER;
      ShareParams params;
      std::u16string name;
      const NTSTATUS decoded =
          DecodeShareRecord(record.first(size - deactivate_record::kShareRecord), params, name);
      if (!NT_SUCCESS(decoded)) return decoded;
      const bool force = input[deactivate_record::kForce] == 1;
      open_files_.OnDeactivateRequest();
      bool busy = false;
      const NTSTATUS status = table_.Deactivate(params, force, open_files_, &busy);
      if (NT_SUCCESS(status)) output = {static_cast<std::uint8_t>(busy ? 1 : 0)};
      return status;
    }

    default:  // unknown codes, and functions 3 and 5, which this driver lacks
      return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace murk::sharetable
