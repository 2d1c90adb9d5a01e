#include "driver/io/lock_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

namespace murk::io {
namespace {

constexpr off_t kLastByte = std::numeric_limits<off_t>::max();

int Err() { return -errno; }

}  // namespace

bool LockRangeOf(const struct flock& l, off_t* first, off_t* last) {
  if (l.l_whence != SEEK_SET || l.l_start < 0) return false;
  if (l.l_len == 0) {
    *first = l.l_start;
    *last = kLastByte;
  } else if (l.l_len > 0) {
    *first = l.l_start;
    *last = l.l_len - 1 > kLastByte - l.l_start ? kLastByte : l.l_start + (l.l_len - 1);
  } else {
    if (l.l_start + l.l_len < 0) return false;
    *first = l.l_start + l.l_len;
    *last = l.l_start - 1;
  }
  return *first <= *last;
}

bool LockConflicts(const HeldRanges& held, off_t first, off_t last, short type) {
  auto it = held.upper_bound(first);
  if (it != held.begin()) --it;
  for (; it != held.end() && it->first <= last; ++it) {
    if (it->second.first < first) continue;
    if (type == F_WRLCK || it->second.second == F_WRLCK) return true;
  }
  return false;
}

void ApplyLock(HeldRanges& held, off_t first, off_t last, short type) {
  auto it = held.upper_bound(first);
  if (it != held.begin()) --it;
  while (it != held.end() && it->first <= last) {
    const off_t a = it->first;
    const auto [b, kind] = it->second;
    if (b < first) {
      ++it;
      continue;
    }
    it = held.erase(it);
    if (a < first) held.emplace(a, std::make_pair(first - 1, kind));
    if (b > last) held.emplace(last + 1, std::make_pair(b, kind));
  }
  if (type != F_UNLCK) held.emplace(first, std::make_pair(last, type));
}

LockTable::~LockTable() {
  for (const auto& [key, file] : files_) ::close(file.fd);
}

std::size_t LockTable::Descriptions() {
  std::lock_guard g(lock_);
  return files_.size();
}

int LockTable::Request(int fd, int cmd, struct flock* l, const LockWait& wait) {
  if (cmd == F_GETLK) return ::fcntl(fd, F_OFD_GETLK, l) == 0 ? 0 : Err();
  if (cmd == F_SETLK) return ::fcntl(fd, F_OFD_SETLK, l) == 0 ? 0 : Err();
  if (!wait.poll) {
    // An interrupt that came before this request could be told of it
    // would otherwise be missed until it is sent again.
    if (wait.interrupted && wait.interrupted()) return -EINTR;
    return ::fcntl(fd, F_OFD_SETLKW, l) == 0 ? 0 : Err();
  }
  // A network file system may not let a signal end a blocking lock
  // request: there the wait is a retry with growing pauses, which an
  // interrupt or the drive's end cuts short.
  for (long pause_ms = 5;; pause_ms = std::min(pause_ms * 2, 200L)) {
    struct flock now = *l;
    if (::fcntl(fd, F_OFD_SETLK, &now) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES) return Err();
    if (wait.interrupted && wait.interrupted()) return -EINTR;
    // Not restarted after a signal: the interrupt ends the pause.
    const struct timespec pause = {0, pause_ms * 1000000L};
    ::nanosleep(&pause, nullptr);
  }
}

int LockTable::Lock(LockHandle& handle, int cmd, struct flock* lock, std::uint64_t owner, const LockWait& wait) {
  const bool unlock = cmd != F_GETLK && lock->l_type == F_UNLCK;
  const bool unlock_all = unlock && lock->l_whence == SEEK_SET && lock->l_start == 0 && lock->l_len == 0;
  struct flock l = *lock;
  l.l_pid = 0;
  Range range;
  const bool known = cmd != F_GETLK && LockRangeOf(l, &range.first, &range.last);
  range.type = l.l_type;
  dev_t dev;
  ino_t ino;
  {
    std::lock_guard g(lock_);
    // Every close unlocks; most files were never locked by anyone.
    if (unlock && files_.empty()) return 0;
    dev = handle.dev;
    ino = handle.ino;
  }
  if (dev == 0 && ino == 0) {
    struct stat st;
    if (::fstat(handle.fd, &st) != 0) return Err();
    dev = st.st_dev;
    ino = st.st_ino;
  }
  const Key key{dev, ino, owner};
  int fd = -1;
  bool waiting = false;
  int rc = 1;  // not yet made
  {
    std::lock_guard g(lock_);
    if (handle.dev == 0 && handle.ino == 0) {
      handle.dev = dev;
      handle.ino = ino;
    }
    auto it = files_.find(key);
    if (it == files_.end()) {
      // An owner without a description holds no locks on this file: there
      // is nothing to release, and the handle's own description (which
      // never holds any) sees every lock of others.
      if (cmd == F_GETLK) {
        fd = handle.fd;
      } else if (unlock) {
        return 0;
      } else {
        // For reading and writing where the requester may, so that a later
        // lock of the other kind through another handle finds it usable.
        const int flags = ::fcntl(handle.fd, F_GETFL);
        if (flags < 0) return Err();
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", handle.fd);
        int own = ::open(self, O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (own < 0 && (flags & O_ACCMODE) != O_RDWR) own = ::open(self, (flags & O_ACCMODE) | O_CLOEXEC | O_NOCTTY);
        if (own < 0) return Err();
        it = files_.emplace(key, File{own, ++serial_, 0, false, {}}).first;
      }
    }
    if (fd < 0) {
      File& f = it->second;
      const std::pair<std::uint64_t, std::uint64_t> used{owner, f.serial};
      if (std::find(handle.used.begin(), handle.used.end(), used) == handle.used.end()) handle.used.push_back(used);
      fd = f.fd;
      ++f.busy;
      if (cmd == F_SETLKW && !unlock && known) {
        if (WouldDeadlockLocked(key, range)) {
          rc = -EDEADLK;
        } else {
          // Seen by the requests of other owners from now on, so that of
          // two owners about to wait for each other the second finds the
          // first waiting.
          waiters_.push_back(Waiter{key, range});
          waiting = true;
        }
      }
    }
  }
  if (rc == 1) rc = Request(fd, cmd, &l, wait);
  if (fd != handle.fd) {
    std::lock_guard g(lock_);
    if (waiting) {
      const auto w = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& x) {
        return !(x.key < key) && !(key < x.key) && x.range.first == range.first && x.range.last == range.last &&
               x.range.type == range.type;
      });
      if (w != waiters_.end()) waiters_.erase(w);
    }
    auto it = files_.find(key);
    if (it != files_.end()) {
      File& f = it->second;
      --f.busy;
      if (rc == 0 && known) ApplyLock(f.held, range.first, range.last, range.type);
      if (unlock_all && rc == 0) f.unlocked = true;
      // The description goes once the owner has unlocked everything and no
      // request of its uses it. A lock wait that was going on meanwhile
      // keeps it if it got its lock (as it would on a local file system).
      else if (cmd != F_GETLK && !unlock && rc == 0) f.unlocked = false;
      if (f.busy == 0 && f.unlocked) CloseLocked(it);
    }
  }
  if (rc != 0) return rc;
  if (cmd == F_GETLK) *lock = l;
  return 0;
}

void LockTable::Released(LockHandle& handle) {
  if (handle.used.empty()) return;
  std::lock_guard g(lock_);
  for (const auto& [owner, serial] : handle.used) {
    auto it = files_.find(Key{handle.dev, handle.ino, owner});
    if (it == files_.end() || it->second.serial != serial) continue;
    if (it->second.busy == 0) {
      CloseLocked(it);
    } else {
      it->second.unlocked = true;
    }
  }
  handle.used.clear();
}

std::size_t LockTable::Waiters() const {
  std::lock_guard g(lock_);
  return waiters_.size();
}

bool LockTable::WouldDeadlockLocked(const Key& key, const Range& range) const {
  // Followed from the request: the owners of this drive that hold what it
  // waits for, then those that hold what each of them waits for, and so on,
  // as far as the kernel looks for its own processes' locks. Only owners of
  // this drive are known: a cycle through another workstation's locks is
  // not found (nor is one through a local file system's other users).
  constexpr std::size_t kMaxOwnersFollowed = 64;
  std::vector<std::uint64_t> owners;
  auto add_holders = [&](dev_t dev, ino_t ino, const Range& r, std::uint64_t waiter) {
    for (auto it = files_.lower_bound(Key{dev, ino, 0});
         it != files_.end() && it->first.dev == dev && it->first.ino == ino; ++it) {
      if (it->first.owner != waiter && LockConflicts(it->second.held, r.first, r.last, r.type))
        owners.push_back(it->first.owner);
    }
  };
  add_holders(key.dev, key.ino, range, key.owner);
  for (std::size_t i = 0; i < owners.size() && i < kMaxOwnersFollowed; ++i) {
    const std::uint64_t o = owners[i];
    if (o == key.owner) return true;
    if (std::find(owners.begin(), owners.begin() + static_cast<std::ptrdiff_t>(i), o) !=
        owners.begin() + static_cast<std::ptrdiff_t>(i))
      continue;  // followed already
    for (const Waiter& w : waiters_)
      if (w.key.owner == o) add_holders(w.key.dev, w.key.ino, w.range, o);
  }
  return false;
}

void LockTable::CloseLocked(std::map<Key, File>::iterator it) {
  ::close(it->second.fd);  // releases whatever it still holds
  files_.erase(it);
}

}  // namespace murk::io
