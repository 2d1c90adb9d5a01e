// Acting as a user for file-system access: the calling thread's file-system
// uid, gid and supplementary groups are switched, and only its own (the raw
// per-thread system calls, not the process-wide C library wrappers), so the
// daemon's other threads keep serving other users meanwhile.
#pragma once

#include <sys/types.h>

#include <vector>

namespace murk::platform {

class ScopedFsIdentity {
 public:
  // Switches to (uid, gid, groups); back to root when destroyed.
  ScopedFsIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
  ~ScopedFsIdentity();
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;

  // False when the switch failed; the thread then still acts as root and the
  // caller must refuse the operation.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// For a thread that serves one request after another, each as its requester:
// switches the calling thread's file-system identity to (uid, gid, groups)
// and leaves it so. Only what differs from the thread's last switch is
// changed; a thread that has not switched yet, or whose last switch failed,
// is switched in full, whatever it inherited. False when the switch failed:
// the caller must refuse the request.
bool ActAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

// The file-system identity the calling thread has now (for tests).
uid_t CurrentFsUid();
gid_t CurrentFsGid();

}  // namespace murk::platform
