// The writers' lock of a share: a directory made in the share root for as
// long as an administration operation changes the share's files. Making a
// directory is the one step that is atomic between workstations on every
// kind of share: byte-range locks do not cross some network clients at all,
// and some turn an exclusive file create into a plain one. So two
// administrators changing one share at the same moment take turns,
// wherever they sit.
//
// Its file "owner" says who took it ("host=", "pid="). A lock whose holder has
// gone is stale: on the holder's own host when its process no longer runs,
// from another host when the file is older than kStaleWritersLockSeconds by
// the server's clock. A stale lock is taken over; docs/config-file.md says
// what remains when two workstations take over one stale lock at once.
#pragma once

#include <string>
#include <string_view>

#include "service/config/result_codes.h"
#include "service/config/share_access.h"

namespace murk::config {

inline constexpr char kWritersLockName[] = ".murk.lck";
inline constexpr int kStaleWritersLockSeconds = 60;

// Held for the lifetime of the object. Operations nested in one another on
// the same share (an entry added, then the backup refreshed) share the lock
// of the outermost; like the rest of the configuration code this is used
// from one working thread.
class WritersLock {
 public:
  WritersLock() = default;
  ~WritersLock() { Release(); }
  WritersLock(const WritersLock&) = delete;
  WritersLock& operator=(const WritersLock&) = delete;

  // Takes the lock of the bracket's share: kOpenAttempts attempts
  // kOpenRetryDelayMs apart on the context's clock while another writer
  // holds it. CFG_ERR_OPEN_RETRIES when it stayed held (logged with who
  // holds it). CFG_OK when taken, and also, without a lock, when the file
  // cannot be created at all (no such root, a read-only share): the
  // operation then fails on its own terms, or goes on under the byte-range
  // lock alone where only the root is closed to this writer (logged).
  CfgResult Take(const ShareStateBracket& share);
  void Release();
  bool held() const { return !root_.empty(); }

 private:
  std::string root_;
};

}  // namespace murk::config
