// The redirector's drive connections: per logon session, drive letter ->
// "\\SERVER\SHARE" and the mount that serves it, and the rules for who may
// connect what. What touches the system (the server map, the password
// database, the user's hive, mounts, free space) is behind RedirectorHost, so
// that the rules are tested without mounts or users.
//
// Requests of different sessions may run at once, on different threads;
// requests for one session must come one at a time (the redirector queues
// them per session, see UserWork), since a request works on its session's
// drives without holding a lock while it calls the host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/redirector_protocol.h"

namespace murk::frame {

namespace rd = platform::redirector;

struct SessionUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;  // as in the password database
  std::string home;
};

// A mounted drive; destroying it unmounts it (lazily when busy) and removes
// its mount point. At a stop, several are destroyed at once on threads of
// their own.
class MountedDrive {
 public:
  virtual ~MountedDrive() = default;
  virtual const std::string& mount_point() const = 0;
};

struct MountRequest {
  char letter = 0;
  const SessionUser* user = nullptr;
  std::string remote;       // "\\SERVER\SHARE", as the user gave it
  std::string backing_dir;  // where the server map says the share is
};

class RedirectorHost {
 public:
  virtual ~RedirectorHost() = default;

  // ERROR_NO_SUCH_LOGON_SESSION for a uid without a user.
  virtual std::uint32_t LookUpUser(uid_t uid, SessionUser& user) = 0;
  // The server map, read afresh: ERROR_BAD_NET_NAME when the share is not
  // mapped, ERROR_BAD_NETPATH when its entry is not an absolute directory
  // name.
  virtual std::uint32_t LookUpShare(const std::string& remote, std::string& backing_dir) = 0;
  // Whether the user can open the share's directory: ERROR_BAD_NETPATH when
  // it is gone, ERROR_ACCESS_DENIED when the user may not.
  virtual std::uint32_t CheckShare(const SessionUser& user, const std::string& backing_dir) = 0;
  virtual std::uint32_t DiskSpace(const SessionUser& user, const std::string& backing_dir,
                                  rd::DiskSpace& space) = 0;

  // The user's remembered connections (hive "Network\<letter>", "RemotePath").
  virtual std::uint32_t ReadRemembered(const SessionUser& user,
                                       std::map<char, std::string>& remembered) = 0;
  virtual std::uint32_t Remember(const SessionUser& user, char letter,
                                 const std::string& remote) = 0;
  virtual std::uint32_t Forget(const SessionUser& user, char letter) = 0;

  virtual std::uint32_t Mount(const MountRequest& request,
                              std::unique_ptr<MountedDrive>& mounted) = 0;
};

class RedirectorSessions {
 public:
  explicit RedirectorSessions(RedirectorHost& host) : host_(host) {}
  ~RedirectorSessions() { DisconnectAll(); }
  RedirectorSessions(const RedirectorSessions&) = delete;
  RedirectorSessions& operator=(const RedirectorSessions&) = delete;

  // `caller` is the peer's uid; `session` what the request names. Results
  // are Win32 errors.
  std::uint32_t Connect(uid_t caller, rd::LogonId session, char letter, const std::string& remote,
                        bool persistent);
  std::uint32_t Disconnect(uid_t caller, rd::LogonId session, char letter, bool forget);
  std::uint32_t List(uid_t caller, rd::LogonId session, rd::DriveList& list);
  std::uint32_t Query(uid_t caller, rd::LogonId session, char letter, rd::DriveInfo& info);
  std::uint32_t DiskSpace(uid_t caller, rd::LogonId session, char letter, rd::DiskSpace& space);
  std::uint32_t Restore(uid_t caller, rd::LogonId session, char letter);

  // Unmounts every drive of every session but those of `busy` (sessions
  // whose request still runs at stop: their drives are left to the system).
  void DisconnectAll(const std::vector<uid_t>& busy = {});

  // The session whose queue a request of `caller` for `session` belongs
  // in: the one it acts for where the caller may act for it, else the
  // caller's own (where it will be refused).
  static uid_t SessionOf(uid_t caller, rd::LogonId session);

  std::size_t DriveCount() const;

  // Runs one decoded request; the reply's error and payload.
  std::uint32_t Serve(uid_t caller, const rd::Request& request, std::vector<std::uint8_t>& payload);

 private:
  struct Drive {
    std::string remote;
    std::string backing_dir;
    std::unique_ptr<MountedDrive> mount;
  };
  using Session = std::map<char, Drive>;

  // The session a request acts for: the caller's own unless named; only
  // root may name another.
  std::uint32_t ResolveSession(uid_t caller, rd::LogonId session, uid_t& uid) const;
  std::uint32_t ConnectResolved(const SessionUser& user, char letter, const std::string& remote,
                                bool persistent);
  Drive* FindDrive(uid_t uid, char letter);

  RedirectorHost& host_;
  // Guards the map, not the sessions in it: each session is changed only
  // by its own requests, which come one at a time.
  mutable std::mutex lock_;
  std::map<uid_t, Session> sessions_;
};

}  // namespace murk::frame
