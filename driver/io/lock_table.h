// The POSIX locks of one drive's lock owners on the server files, in server
// coordinates (positions already shifted past any header).
//
// POSIX locks belong to a process, not to the handle the kernel sends them
// through: a child that inherited the descriptor and closes it must not
// release its parent's locks, and two processes sharing one handle must
// exclude each other. So each owner's locks on a file are held by a server
// description of its own, opened again from the handle's. It is closed when
// the owner unlocks the whole file, which every close of a descriptor of a
// process does (the libfuse flush), and at the latest when a handle it was
// used through is released: the kernel's owner for open-file-description
// locks is the open file, which sends no unlock when it goes.
//
// Server descriptions lock for the description, not for the process, so the
// server finds no deadlock among the owners: two that wait for each other
// would wait for ever. The ranges each description has been granted are
// kept here, with the waits going on, and a wait that would close a cycle
// is refused with EDEADLK, as on a local file system.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace murk::io {

// How a lock request that has to wait (F_SETLKW) waits.
struct LockWait {
  // Retries with pauses growing from 5 to 200 ms instead of blocking in the
  // server's call: a network file system may not let a signal end a
  // blocking lock request.
  bool poll = false;
  // Whether the requester has been interrupted or the drive is going; the
  // wait then ends with EINTR.
  std::function<bool()> interrupted;
};

// The ranges one owner holds on a file, both ends included: disjoint, by
// first byte; the last byte and the kind of lock of each.
using HeldRanges = std::map<off_t, std::pair<off_t, short>>;

// The bytes a lock request covers on the server, both ends included. The
// kernel sends every range from the start of the file (SEEK_SET); false
// for any other, and for a range that is empty or out of bounds.
bool LockRangeOf(const struct flock& l, off_t* first, off_t* last);
// Whether any of `held` keeps a lock of `type` on first..last from being
// granted: an overlap where either is a write lock.
bool LockConflicts(const HeldRanges& held, off_t first, off_t last, short type);
// What a granted request leaves its owner holding: first..last becomes
// `type` (nothing for F_UNLCK), whatever the owner held there before, as a
// POSIX lock replaces its owner's own locks in its range.
void ApplyLock(HeldRanges& held, off_t first, off_t last, short type);

// What the table keeps of one open handle. The table's lock guards it:
// `dev` and `ino` once the table has filled them in, and `used`.
struct LockHandle {
  int fd = -1;    // the handle's own server descriptor (never holds a lock)
  dev_t dev = 0;  // the server file; 0 and 0 until known
  ino_t ino = 0;
  // The descriptions used through the handle: (owner, serial).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
};

class LockTable {
 public:
  LockTable() = default;
  // Closes every description still open, which releases what it holds.
  ~LockTable();
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;

  // A lock request (F_GETLK, F_SETLK, F_SETLKW) of `owner`, the kernel's
  // lock owner, through `handle`, with `lock` in server coordinates; an
  // F_GETLK answer comes back in `lock`, in server coordinates too.
  int Lock(LockHandle& handle, int cmd, struct flock* lock, std::uint64_t owner, const LockWait& wait = {});

  // Owners whose waits the table knows now: the waits a request that would
  // close a cycle finds.
  std::size_t Waiters() const;

  // No one locks through `handle` any more: the descriptions used through
  // it are closed, unless a request of their owner through another handle
  // still uses one (then it goes when that ends).
  void Released(LockHandle& handle);

  // The server descriptions open now.
  std::size_t Descriptions();

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    std::uint64_t owner;
    bool operator<(const Key& o) const {
      return dev != o.dev ? dev < o.dev : ino != o.ino ? ino < o.ino : owner < o.owner;
    }
  };
  struct Range {
    off_t first = 0;
    off_t last = 0;
    short type = F_UNLCK;
  };
  struct File {
    int fd = -1;             // the owner's server description
    std::uint64_t serial = 0;
    unsigned busy = 0;       // requests using it now
    bool unlocked = false;   // unlocked in full while busy
    HeldRanges held;         // what the description holds, as granted
  };
  // An owner waiting for a lock: what it waits for.
  struct Waiter {
    Key key;
    Range range;
  };
  // The server's answer to `cmd` on the description `fd`, waiting as `wait` says.
  static int Request(int fd, int cmd, struct flock* lock, const LockWait& wait);
  void CloseLocked(std::map<Key, File>::iterator it);
  // Whether `key`'s owner waiting for `range` would close a cycle of owners
  // of this drive, each waiting for a lock another holds.
  bool WouldDeadlockLocked(const Key& key, const Range& range) const;

  mutable std::mutex lock_;
  std::map<Key, File> files_;
  std::vector<Waiter> waiters_;
  std::uint64_t serial_ = 0;
};

}  // namespace murk::io
