#include "driver/redirector/redirectors.h"

#include <new>

#include "driver/daemon/debug_print.h"
#include "driver/sharetable/upcase.h"

namespace murk::frame {
namespace {

using sharetable::Upcase;

bool IsOurs(std::u16string_view name) {
  if (name.size() != kLanmanRedirector.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (sharetable::UpcaseUnit(name[i]) != sharetable::UpcaseUnit(kLanmanRedirector[i])) {
      return false;
    }
  }
  return true;
}

// Appends `name` unless the list already contains it (case-insensitive
// substring) or it does not fit.
void AddName(std::u16string& list, std::u16string_view name, std::size_t capacity) {
  if (Upcase(list).find(Upcase(name)) != std::u16string::npos) return;
  const std::size_t separator = list.empty() ? 0 : 2;
  if (list.size() + separator + name.size() > capacity) return;
  if (separator != 0) list += u", ";
  list += name;
}

}  // namespace

Redirectors::Redirectors(Attach attach) {
  if (attach == Attach::kAtStart) {
    std::lock_guard<std::mutex> guard(lock_);
    AttachLocked();
  }
}

void Redirectors::AttachLocked() {
  // The first name of the list is the device below, as the object manager
  // names it.
  device_names_ = kLanmanRedirector;
  attached_ = true;
  DebugPrint(kDebugAttach, "SpyAttachToFileSystemDevice:         Attaching to file system   %p "
             "\"\\Device\\LanmanRedirector\"\n", static_cast<const void*>(this));
}

bool Redirectors::Attached() const {
  std::lock_guard<std::mutex> guard(lock_);
  return attached_;
}

NTSTATUS Redirectors::StartFiltering(std::u16string_view device_name) {
  // A bare name would first be tried under "\DosDevices\"; this daemon's
  // redirector has no name there, so only the full device name reaches it.
  if (device_name.empty() || device_name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  if (!IsOurs(device_name)) return STATUS_OBJECT_NAME_NOT_FOUND;
  {
    std::lock_guard<std::mutex> guard(lock_);
    try {
      if (!attached_) AttachLocked();
    } catch (const std::bad_alloc&) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    filtering_.store(true, std::memory_order_release);
    // The lists only name the device for debug output; a name that cannot be
    // added for want of memory does not undo the switch.
    try {
      AddName(device_names_, device_name, kDeviceNamesCapacity);
      AddName(user_names_, device_name, kUserNamesCapacity);
    } catch (const std::bad_alloc&) {
    }
  }
  listeners_.Notify();
  return STATUS_SUCCESS;
}

NTSTATUS Redirectors::StopFiltering(std::u16string_view device_name) {
  if (!IsOurs(device_name)) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!attached_) return STATUS_INVALID_PARAMETER;
    filtering_.store(false, std::memory_order_release);
  }
  listeners_.Notify();
  return STATUS_SUCCESS;
}

std::u16string Redirectors::DeviceNames() const {
  std::lock_guard<std::mutex> guard(lock_);
  return device_names_;
}

std::u16string Redirectors::UserNames() const {
  std::lock_guard<std::mutex> guard(lock_);
  return user_names_;
}

}  // namespace murk::frame
