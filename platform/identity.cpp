#include "platform/identity.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace murk::platform {

ScopedFsIdentity::ScopedFsIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  // Groups first: once the fs uid is a user's, changing groups still works
  // (it needs the real capability, not the fs one), but doing it first keeps
  // the thread from ever holding the user's uid with root's groups.
  if (::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) != 0) return;
  ::syscall(SYS_setfsgid, gid);
  ::syscall(SYS_setfsuid, uid);
  ok_ = CurrentFsUid() == uid && CurrentFsGid() == gid;
}

ScopedFsIdentity::~ScopedFsIdentity() {
  ::syscall(SYS_setfsuid, 0);
  ::syscall(SYS_setfsgid, 0);
  ::syscall(SYS_setgroups, 0, nullptr);
}

// setfsuid with an invalid id changes nothing and returns the current one.
uid_t CurrentFsUid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t CurrentFsGid() { return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

}  // namespace murk::platform
