/*
 * Keeps the connected drives of every session in sessions_, keyed by uid and then by letter, with
 * lock_ guarding only that map. Serve checks each request's flags and fields, and each operation
 * resolves the session to a uid through ResolveSession before it acts. The work itself goes
 * through host_: users, remembered connections, share lookups and mounts. Host calls and unmounts
 * run without lock_ held. Drives are taken out of the map under the lock and destroyed after it is
 * released, so a slow unmount holds up no other session. An empty session is erased, so every uid
 * in sessions_ has at least one drive.
 */
#include "driver/redirector/redirector_sessions.h"

#include <exception>
#include <thread>
#include <utility>

#include "driver/daemon/debug_print.h"
#include "platform/ntstatus.h"

namespace murk::frame {
namespace {

// Only upper-case letters are accepted; 'h' is a bad device.
bool ValidLetter(char letter) { return letter >= 'A' && letter <= 'Z'; }

// Remote names compare as the server map's value names do: ASCII letters
// without regard to case.
bool SameRemote(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// kCallerSession means the caller's own uid. Root may name any uid; any other caller may name only
// their own.
std::uint32_t RedirectorSessions::ResolveSession(uid_t caller, rd::LogonId session,
                                                 uid_t& uid) const {
  if (session == rd::kCallerSession) {
    uid = caller;
    return ERROR_SUCCESS;
  }
  // Only root acts for others; anyone else learns nothing about a session
  // that is not theirs, not even whether it exists.
  if (caller != 0 && session != caller) return ERROR_ACCESS_DENIED;
  // uid_t's all-ones value is no user (it means "unchanged" to the system).
  if (session >= static_cast<uid_t>(-1)) return ERROR_NO_SUCH_LOGON_SESSION;
  uid = static_cast<uid_t>(session);
  return ERROR_SUCCESS;
}

// Follows the same rules as ResolveSession but never fails: wherever ResolveSession would refuse,
// the caller's own uid is returned.
uid_t RedirectorSessions::SessionOf(uid_t caller, rd::LogonId session) {
  if (session == rd::kCallerSession || caller != 0 || session >= static_cast<uid_t>(-1)) {
    return caller;
  }
  return static_cast<uid_t>(session);
}

// The pointer is used after the lock is released. std::map keeps it valid until that entry is
// erased.
RedirectorSessions::Drive* RedirectorSessions::FindDrive(uid_t uid, char letter) {
  std::lock_guard g(lock_);
  const auto s = sessions_.find(uid);
  if (s == sessions_.end()) return nullptr;
  const auto d = s->second.find(letter);
  return d == s->second.end() ? nullptr : &d->second;
}

std::size_t RedirectorSessions::DriveCount() const {
  std::lock_guard g(lock_);
  std::size_t n = 0;
  for (const auto& [uid, session] : sessions_) n += session.size();
  return n;
}

std::uint32_t RedirectorSessions::Connect(uid_t caller, rd::LogonId session, char letter,
                                          const std::string& remote, bool persistent) {
  uid_t uid;
  if (const std::uint32_t err = ResolveSession(caller, session, uid); err != ERROR_SUCCESS) {
    return err;
  }
  if (!ValidLetter(letter)) return ERROR_BAD_DEVICE;
  if (!rd::IsRemoteName(remote)) return ERROR_INVALID_NAME;
  // Checked before any host work, so an occupied letter costs no user lookup or hive read.
  if (FindDrive(uid, letter) != nullptr) return ERROR_ALREADY_ASSIGNED;
  SessionUser user;
  if (const std::uint32_t err = host_.LookUpUser(uid, user); err != ERROR_SUCCESS) return err;
  return ConnectResolved(user, letter, remote, persistent);
}

std::uint32_t RedirectorSessions::ConnectResolved(const SessionUser& user, char letter,
                                                  const std::string& remote, bool persistent) {
  // A drive remembered for another share keeps its letter: connecting it
  // elsewhere would silently change what the next logon restores.
  std::map<char, std::string> remembered;
  // An unreadable hive counts as nothing remembered, unless the connection is to be persistent.
  const bool remembered_read = host_.ReadRemembered(user, remembered) == ERROR_SUCCESS;
  const auto known = remembered.find(letter);
  // If H: is remembered as "\\SRV\A", connecting H: to "\\srv\a" is allowed and already
  // remembered, while connecting it to "\\SRV\B" is refused.
  const bool already_remembered = known != remembered.end() && SameRemote(known->second, remote);
  if (known != remembered.end() && !already_remembered) return ERROR_DEVICE_ALREADY_REMEMBERED;
  if (persistent && !remembered_read) return ERROR_CANNOT_OPEN_PROFILE;

  std::string backing_dir;
  if (const std::uint32_t err = host_.LookUpShare(remote, backing_dir); err != ERROR_SUCCESS) {
    return err;
  }
  if (const std::uint32_t err = host_.CheckShare(user, backing_dir); err != ERROR_SUCCESS) {
    return err;
  }
  MountRequest request;
  request.letter = letter;
  request.user = &user;
  request.remote = remote;
  request.backing_dir = backing_dir;
  std::unique_ptr<MountedDrive> mount;
  if (const std::uint32_t err = host_.Mount(request, mount); err != ERROR_SUCCESS) return err;

  // A persistent connection that could not be remembered is no persistent
  // connection: the caller hears so and the drive is not left connected.
  if (persistent && !already_remembered) {
    if (host_.Remember(user, letter, remote) != ERROR_SUCCESS) {
      DebugPrint(kDebugErrors, "Redirector: cannot remember %c: for uid %u\n", letter,
                 static_cast<unsigned>(user.uid));
      return ERROR_CANNOT_OPEN_PROFILE;
    }
  }
  std::unique_lock g(lock_);
  // operator[] creates the session and drive entries when they are missing.
  Drive& drive = sessions_[user.uid][letter];
  drive.remote = remote;
  drive.backing_dir = std::move(backing_dir);
  drive.mount = std::move(mount);
  // The lock is released before logging. The reference stays valid because std::map nodes do not
  // move.
  g.unlock();
  DebugPrint(kDebugAttach, "Redirector: %c: of uid %u connected to %s at \"%s\"\n", letter,
             static_cast<unsigned>(user.uid), remote.c_str(), drive.mount->mount_point().c_str());
  return ERROR_SUCCESS;
}

std::uint32_t RedirectorSessions::Disconnect(uid_t caller, rd::LogonId session, char letter,
                                             bool forget) {
  uid_t uid;
  if (const std::uint32_t err = ResolveSession(caller, session, uid); err != ERROR_SUCCESS) {
    return err;
  }
  if (!ValidLetter(letter)) return ERROR_BAD_DEVICE;
  Drive* drive = FindDrive(uid, letter);
  bool forgotten = false;
  if (forget) {
    SessionUser user;
    std::map<char, std::string> remembered;
    if (host_.LookUpUser(uid, user) == ERROR_SUCCESS) {
      const std::uint32_t read = host_.ReadRemembered(user, remembered);
      // The hive is changed only when the letter is really remembered, so forgetting a drive that
      // was never remembered does not touch it.
      if (read == ERROR_SUCCESS && remembered.count(letter) != 0) {
        // Forgotten before the drive goes, so that a failure leaves both as
        // they were.
        if (host_.Forget(user, letter) != ERROR_SUCCESS) return ERROR_CANNOT_OPEN_PROFILE;
        forgotten = true;
      } else if (read != ERROR_SUCCESS && drive == nullptr) {
        return ERROR_CANNOT_OPEN_PROFILE;
      }
    }
  }
  // Forgetting a remembered letter that is not connected counts as success.
  if (drive == nullptr) return forgotten ? ERROR_SUCCESS : ERROR_NOT_CONNECTED;
  std::unique_ptr<MountedDrive> mount;
  {
    std::lock_guard g(lock_);
    Session& drives = sessions_[uid];
    mount = std::move(drives[letter].mount);
    drives.erase(letter);
    // Removing an emptied session keeps sessions_ to uids that have drives.
    if (drives.empty()) sessions_.erase(uid);
  }
  mount.reset();  // unmounts, without holding up other sessions
  DebugPrint(kDebugAttach, "Redirector: %c: of uid %u disconnected\n", letter,
             static_cast<unsigned>(uid));
  return ERROR_SUCCESS;
}

std::uint32_t RedirectorSessions::List(uid_t caller, rd::LogonId session, rd::DriveList& list) {
  uid_t uid;
  if (const std::uint32_t err = ResolveSession(caller, session, uid); err != ERROR_SUCCESS) {
    return err;
  }
  list.session = uid;
  list.drives.clear();
  SessionUser user;
  // If the user lookup fails, connected drives are still listed, but as disconnected, and nothing
  // remembered is shown.
  const bool have_user = host_.LookUpUser(uid, user) == ERROR_SUCCESS;
  std::map<char, std::string> remembered;
  if (have_user) host_.ReadRemembered(user, remembered);

  std::map<char, rd::DriveEntry> entries;
  std::map<char, std::string> backing;
  {
    std::lock_guard g(lock_);
    if (const auto s = sessions_.find(uid); s != sessions_.end()) {
      for (const auto& [letter, drive] : s->second) {
        rd::DriveEntry& e = entries[letter];
        e.letter = letter;
        e.remote = drive.remote;
        backing[letter] = drive.backing_dir;
      }
    }
  }
  // Reachability is checked outside the lock, since CheckShare goes to the file system.
  for (const auto& [letter, dir] : backing) {
    const bool reachable = have_user && host_.CheckShare(user, dir) == ERROR_SUCCESS;
    entries[letter].status = reachable ? rd::DriveStatus::kOk : rd::DriveStatus::kDisconnected;
  }
  // If H: is connected and remembered and K: is only remembered, H: stays kOk with remembered set
  // and K: is added as kUnavailable.
  for (const auto& [letter, remote] : remembered) {
    auto [it, added] = entries.try_emplace(letter);
    rd::DriveEntry& e = it->second;
    e.remembered = true;
    if (added) {
      e.letter = letter;
      e.remote = remote;
      e.status = rd::DriveStatus::kUnavailable;
    }
  }
  // The map's order makes the list sorted by letter.
  for (auto& [letter, e] : entries) list.drives.push_back(std::move(e));
  return ERROR_SUCCESS;
}

std::uint32_t RedirectorSessions::Query(uid_t caller, rd::LogonId session, char letter,
                                        rd::DriveInfo& info) {
  uid_t uid;
  if (const std::uint32_t err = ResolveSession(caller, session, uid); err != ERROR_SUCCESS) {
    return err;
  }
  if (!ValidLetter(letter)) return ERROR_BAD_DEVICE;
  // A letter that is neither connected nor remembered still succeeds, with the default state.
  info = {};
  info.session = uid;
  info.letter = letter;
  if (const Drive* drive = FindDrive(uid, letter)) {
    info.state = rd::DriveState::kConnected;
    info.remote = drive->remote;
    info.mount_point = drive->mount->mount_point();
    return ERROR_SUCCESS;
  }
  SessionUser user;
  std::map<char, std::string> remembered;
  if (host_.LookUpUser(uid, user) == ERROR_SUCCESS &&
      host_.ReadRemembered(user, remembered) == ERROR_SUCCESS) {
    if (const auto r = remembered.find(letter); r != remembered.end()) {
      info.state = rd::DriveState::kRemembered;
      info.remote = r->second;
    }
  }
  return ERROR_SUCCESS;
}

std::uint32_t RedirectorSessions::DiskSpace(uid_t caller, rd::LogonId session, char letter,
                                            rd::DiskSpace& space) {
  uid_t uid;
  if (const std::uint32_t err = ResolveSession(caller, session, uid); err != ERROR_SUCCESS) {
    return err;
  }
  if (!ValidLetter(letter)) return ERROR_BAD_DEVICE;
  const Drive* drive = FindDrive(uid, letter);
  if (drive == nullptr) return ERROR_PATH_NOT_FOUND;
  SessionUser user;
  if (const std::uint32_t err = host_.LookUpUser(uid, user); err != ERROR_SUCCESS) return err;
  return host_.DiskSpace(user, drive->backing_dir, space);
}

std::uint32_t RedirectorSessions::Restore(uid_t caller, rd::LogonId session, char letter) {
  uid_t uid;
  if (const std::uint32_t err = ResolveSession(caller, session, uid); err != ERROR_SUCCESS) {
    return err;
  }
  if (!ValidLetter(letter)) return ERROR_BAD_DEVICE;
  SessionUser user;
  if (const std::uint32_t err = host_.LookUpUser(uid, user); err != ERROR_SUCCESS) return err;
  std::map<char, std::string> remembered;
  if (host_.ReadRemembered(user, remembered) != ERROR_SUCCESS) return ERROR_CANNOT_OPEN_PROFILE;
  const auto r = remembered.find(letter);
  if (r == remembered.end()) return ERROR_NOT_CONNECTED;
  if (const Drive* drive = FindDrive(uid, letter)) {
    // A letter already connected to its remembered share is restored already. One connected
    // elsewhere keeps its connection.
    return SameRemote(drive->remote, r->second) ? ERROR_SUCCESS : ERROR_ALREADY_ASSIGNED;
  }
  // A remembered name that is not a remote name (a hand-edited hive) is
  // refused like any other.
  if (!rd::IsRemoteName(r->second)) return ERROR_BAD_NET_NAME;
  // Not persistent: the connection is remembered already, so the hive is left as it is.
  return ConnectResolved(user, letter, r->second, false);
}

// Sessions of uids in busy stay connected; every other session is taken out of the map under the
// lock and unmounted afterwards.
void RedirectorSessions::DisconnectAll(const std::vector<uid_t>& busy) {
  std::map<uid_t, Session> taken;
  {
    std::lock_guard g(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      bool left = false;
      for (const uid_t b : busy) left = left || b == it->first;
      if (left) {
        ++it;
        continue;
      }
      taken.insert(sessions_.extract(it++));
    }
  }
  // All at once: each drive waits a bounded time for its serving threads,
  // and a stop must not add those waits up.
  std::vector<std::thread> going;
  for (auto& [uid, session] : taken) {
    for (auto& [letter, drive] : session) {
      DebugPrint(kDebugAttach, "Redirector: %c: of uid %u disconnected at stop\n", letter,
                 static_cast<unsigned>(uid));
      try {
        // The mount moves into its own thread, so all unmounts wait in parallel.
        going.emplace_back([mount = std::move(drive.mount)]() mutable { mount.reset(); });
      } catch (const std::exception&) {
        drive.mount.reset();  // no thread to be had: here, then
      }
    }
  }
  // Every unmount has finished before DisconnectAll returns.
  for (std::thread& t : going) t.join();
}

// Each code accepts only its own flag bits and fields; anything extra is an invalid parameter. A
// reply payload is encoded only on success, and stays empty otherwise.
std::uint32_t RedirectorSessions::Serve(uid_t caller, const rd::Request& request,
                                        std::vector<std::uint8_t>& payload) {
  payload.clear();
  const bool has_remote = !request.remote.empty();
  switch (request.code) {
    case rd::kConnect:
      // Flags of exactly kConnectPersistent, or 0, are accepted. Any other bit set is refused.
      if ((request.flags & ~rd::kConnectPersistent) != 0) return ERROR_INVALID_PARAMETER;
      return Connect(caller, request.session, request.letter, request.remote,
                     (request.flags & rd::kConnectPersistent) != 0);
    case rd::kDisconnect:
      if ((request.flags & ~rd::kDisconnectUpdateProfile) != 0 || has_remote) {
        return ERROR_INVALID_PARAMETER;
      }
      return Disconnect(caller, request.session, request.letter,
                        (request.flags & rd::kDisconnectUpdateProfile) != 0);
    case rd::kList: {
      // Listing covers a whole session, so a letter is refused as well.
      if (request.flags != 0 || request.letter != 0 || has_remote) return ERROR_INVALID_PARAMETER;
      rd::DriveList list;
      const std::uint32_t err = List(caller, request.session, list);
      if (err == ERROR_SUCCESS) rd::EncodeDriveList(list, payload);
      return err;
    }
    case rd::kQueryDrive: {
      if (request.flags != 0 || has_remote) return ERROR_INVALID_PARAMETER;
      rd::DriveInfo info;
      const std::uint32_t err = Query(caller, request.session, request.letter, info);
      if (err == ERROR_SUCCESS) rd::EncodeDriveInfo(info, payload);
      return err;
    }
    case rd::kDiskSpace: {
      if (request.flags != 0 || has_remote) return ERROR_INVALID_PARAMETER;
      rd::DiskSpace space;
      const std::uint32_t err = DiskSpace(caller, request.session, request.letter, space);
      if (err == ERROR_SUCCESS) rd::EncodeDiskSpace(space, payload);
      return err;
    }
    case rd::kRestore:
      if (request.flags != 0 || has_remote) return ERROR_INVALID_PARAMETER;
      return Restore(caller, request.session, request.letter);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace murk::frame
