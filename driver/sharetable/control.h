// The driver's control device: who may hold it open, and what each control
// code does with its input. DeviceControl is pure request handling (code,
// input bytes, output capacity in; status and output bytes out), so any
// channel can carry it and tests and fuzzers can drive it directly.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "driver/sharetable/share_table.h"
#include "platform/ntstatus.h"

namespace murk::sharetable {

enum ControlDeviceState : std::int32_t {
  OPENED = 0,
  CLOSED = 1,
  CLEANING_UP = 2,
};

// The one-open rule: the device admits a single handle at a time.
class ControlDevice {
 public:
  // An open: STATUS_SUCCESS when the device was closed (it is then opened),
  // otherwise STATUS_DEVICE_ALREADY_ATTACHED.
  NTSTATUS Open();
  // The close of the handle that Open admitted.
  void Close();
  ControlDeviceState State() const;

 private:
  mutable std::mutex lock_;
  ControlDeviceState state_ = CLOSED;
};

// Switches filtering of a redirector, named as a device, on and off.
class FilterControl {
 public:
  virtual ~FilterControl() = default;
  // The status of enabling filtering on the named device.
  virtual NTSTATUS StartFiltering(std::u16string_view device_name) = 0;
  // STATUS_SUCCESS, or STATUS_INVALID_PARAMETER when the driver is not
  // attached to the named device.
  virtual NTSTATUS StopFiltering(std::u16string_view device_name) = 0;
};

class ControlDispatcher {
 public:
  ControlDispatcher(ShareTable& table, FilterControl& filters, OpenFileCheck& open_files)
      : table_(table), filters_(filters), open_files_(open_files) {}

  // Serves one device-control request. An empty `input` counts as no input
  // buffer, an `output_capacity` of 0 as no output buffer. `output` receives
  // the reply's bytes (never more than `output_capacity`; none on failure).
  NTSTATUS DeviceControl(std::uint32_t code, std::span<const std::uint8_t> input,
                         std::uint32_t output_capacity, std::vector<std::uint8_t>& output);

 private:
  NTSTATUS Dispatch(std::uint32_t code, std::span<const std::uint8_t> input,
                    std::uint32_t output_capacity, std::vector<std::uint8_t>& output);

  ShareTable& table_;
  FilterControl& filters_;
  OpenFileCheck& open_files_;
};

}  // namespace murk::sharetable
