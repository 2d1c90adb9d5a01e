#include "platform/identity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace murk::platform {

namespace {
struct ThreadIdentity {
  bool known = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
thread_local ThreadIdentity current;
}  // namespace

ScopedFsIdentity::ScopedFsIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  current.known = false;
  // Groups first: once the fs uid is a user's, changing groups still works
  // (it needs the real capability, not the fs one), but doing it first keeps
  // the thread from ever holding the user's uid with root's groups.
  if (::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) != 0) return;
  ::syscall(SYS_setfsgid, gid);
  ::syscall(SYS_setfsuid, uid);
  ok_ = CurrentFsUid() == uid && CurrentFsGid() == gid;
}

ScopedFsIdentity::~ScopedFsIdentity() {
  current.known = false;
  ::syscall(SYS_setfsuid, 0);
  ::syscall(SYS_setfsgid, 0);
  ::syscall(SYS_setgroups, 0, nullptr);
}

bool ActAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  ThreadIdentity& t = current;
  if (t.known && t.uid == uid && t.gid == gid && t.groups == groups) return true;
  const bool groups_change = !t.known || t.groups != groups;
  t.known = false;
  // As above: groups before the ids.
  if (groups_change && ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) != 0)
    return false;
  ::syscall(SYS_setfsgid, gid);
  ::syscall(SYS_setfsuid, uid);
  if (CurrentFsUid() != uid || CurrentFsGid() != gid) return false;
  t.known = true;
  t.uid = uid;
  t.gid = gid;
  t.groups = groups;
  return true;
}

// setfsuid with an invalid id changes nothing and returns the current one.
uid_t CurrentFsUid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t CurrentFsGid() { return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

}  // namespace murk::platform
