// A connected drive: a FUSE mount served by murkdrv whose lower layer is the
// directory where the server share is reachable. Every operation runs with
// the caller's identity on the backing directory; the filter (share lookup,
// headers, transforms) sits between the FUSE operations and that directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "driver/drive/filter_switch.h"
#include "driver/io/name_cache.h"
#include "driver/io/open_files.h"
#include "driver/sharetable/share_table.h"

namespace murk::frame {

struct DriveSpec {
  char letter = 'X';             // upper case
  uid_t uid = 0;                 // the logon session's user: only they and root may enter
  gid_t gid = 0;
  std::u16string share_name;     // "\;X:00000000000003E8\SERVER\SHARE", as the redirector names the root
  std::string unc;               // "\\SERVER\SHARE"
  std::string backing_dir;       // where the share is reachable on this host
  std::string mount_point;       // $MURK_DRIVES/<user>/<letter>, created by the caller
};

// What all drives of the daemon share.
struct DriveServices {
  sharetable::ShareTable& table;
  io::NameCache& names;
  const FilterSwitch& filter;
  // The files open on active shares through any drive, with the nonce each
  // has now: one file, one nonce, whichever drive a handle came through.
  io::OpenFiles open_files{};
};

class DriveMount {
 public:
  // Mounts the drive and serves it on threads of its own. nullptr and an
  // errno value in *error when the backing directory cannot be opened or the
  // mount fails.
  static std::unique_ptr<DriveMount> Start(const DriveSpec& spec, DriveServices& services, int* error);
  // Unmounts (lazily when the mount is busy) and waits for the serving
  // threads; open handles are forgotten from the name cache. A serving
  // thread that does not end within kStopLimit (stuck in a call on a
  // backing directory that does not answer, such as a user's own FUSE mount
  // inside the share) is left to itself with what it uses, which is then
  // never freed (counted by Abandoned()), while its handles are forgotten
  // by the daemon's name cache and open-files table: a disconnect or a stop
  // must not hang on it. Either way the share table's entry for the drive's
  // share name (its key, when active) is taken out.
  ~DriveMount();
  DriveMount(const DriveMount&) = delete;
  DriveMount& operator=(const DriveMount&) = delete;

  const DriveSpec& spec() const;
  // Threads serving the drive, and requests among them waiting for a lock.
  unsigned serving_threads() const;
  unsigned lock_waits() const;
  // Of those, the ones whose owners the lock table knows as waiting: a wait
  // counts there a moment after its request has begun to wait here.
  unsigned lock_waiters() const;

  // Mounts of ours left behind by a daemon that died: "murkvale" FUSE mounts
  // below `drives_root`, detached. Returns how many were found.
  static int CleanStaleMounts(const std::string& drives_root);

  static constexpr std::chrono::seconds kStopLimit{4};
  // A user who has had this many drives given up (see ~DriveMount) gets no
  // further drive (EBUSY) until the daemon restarts: each keeps what it
  // held.
  static constexpr unsigned kMaxAbandonedPerUser = 4;
  // Drives whose serving threads were left running at their end.
  static unsigned Abandoned();

  struct State;

 private:
  explicit DriveMount(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace murk::frame
