#include "platform/shm/shared_segment.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace murk::platform {
namespace {

constexpr std::uint64_t kMagic = 0x314D48534B52554DULL;  // "MURKSHM1"
constexpr std::size_t kHeaderSize = 256;

struct SegmentHeader {
  // kMagic once the segment is initialised; 0 while it is being reset, so
  // that a reset cut short by a crash is redone by the next opener.
  std::atomic<std::uint64_t> magic;
  std::uint32_t layout_version;
  std::uint32_t header_size;
  std::uint64_t total_size;
  std::uint64_t generation;
  std::int32_t initialised_by_pid;
  std::uint32_t initialised_by_uid;
};
static_assert(sizeof(SegmentHeader) <= kHeaderSize);

// The lock region: never moved, whatever the layout (see the header).
constexpr off_t kLockBase = off_t{1} << 40;
constexpr off_t kAttachLockByte = kLockBase;
constexpr off_t kFirstAttachByte = kLockBase + 1;
constexpr off_t kFirstRoleByte = kFirstAttachByte + SharedSegment::kMaxAttached;
constexpr off_t kLockRegionEnd = kFirstRoleByte + SharedSegment::kRoleCount;

// Descriptors of this process's attachments, closed in a child at fork so
// that the child keeps none of the parent's locks alive. Plain atomics: the
// child handler may touch nothing that another thread could have held.
constexpr int kRegistrySlots = 64;
std::atomic<int> g_descriptors[kRegistrySlots];  // descriptor + 1; 0 = free

void CloseInChild() {
  for (auto& slot : g_descriptors) {
    const int value = slot.exchange(0);
    if (value > 0) ::close(value - 1);
  }
}

int Register(int fd) {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, CloseInChild); });
  for (int i = 0; i < kRegistrySlots; ++i) {
    int expected = 0;
    if (g_descriptors[i].compare_exchange_strong(expected, fd + 1)) return i;
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) g_descriptors[slot].store(0);
}

int SetLock(int fd, short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EACCES) ? EBUSY : errno;
  }
}

// The first byte in [start, start + length) that another open file
// description has locked, or -1.
off_t FirstHeldElsewhere(int fd, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return -1;
  return lock.l_type == F_UNLCK ? -1 : lock.l_start;
}

unsigned CountHeldElsewhere(int fd, off_t start, off_t end) {
  unsigned count = 0;
  while (start < end) {
    const off_t held = FirstHeldElsewhere(fd, start, end - start);
    if (held < 0) break;
    ++count;
    start = held + 1;
  }
  return count;
}

void SleepMilliseconds(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000U +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000U;
}

// The attach lock is held for microseconds by a process that is attaching
// or detaching; a process stopped while holding it must not stall others
// without bound, hence polling with a deadline instead of F_OFD_SETLKW.
int TakeAttachLock(int fd, std::uint32_t timeout_ms) {
  const std::uint64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    const int rc = SetLock(fd, F_WRLCK, kAttachLockByte, 1);
    if (rc != EBUSY) return rc;
    if (MonotonicMs() >= deadline) return ETIMEDOUT;
    SleepMilliseconds(1);
  }
}

void DropAttachLock(int fd) { SetLock(fd, F_UNLCK, kAttachLockByte, 1); }

bool ValidPrefix(const char* prefix) {
  for (const char* p = prefix; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string SharedMemoryName(std::string_view base) {
  const char* prefix = std::getenv(kSharedMemoryPrefixVariable);
  if (prefix == nullptr) prefix = "";
  if (!ValidPrefix(prefix)) return {};
  std::string name = "/";
  name += prefix;
  name += base;
  if (name.size() > 250 || name.find('/', 1) != std::string::npos) return {};
  return name;
}

int SharedSegment::Attach(const std::string& name, const SegmentOptions& options,
                          std::unique_ptr<SharedSegment>& segment) {
  segment.reset();
  if (name.size() < 2 || name[0] != '/' || name.find('/', 1) != std::string::npos ||
      options.payload_size == 0) {
    return EINVAL;
  }
  const std::size_t total = kHeaderSize + options.payload_size;

  for (int attempt = 0; attempt < 16; ++attempt) {
    bool created = true;
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return errno;
      created = false;
      fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // removed between the two opens
        return errno;
      }
    } else {
      // The umask of whoever comes first must not lock other users out.
      ::fchmod(fd, 0666);
    }
    // From here on the destructor of `result` closes the descriptor and
    // unmaps; it releases and removes nothing until the attach byte is held.
    std::unique_ptr<SharedSegment> result(new SharedSegment());
    result->name_ = name;
    result->fd_ = fd;
    result->owner_pid_ = ::getpid();
    result->lock_timeout_ms_ = options.lock_timeout_ms;
    // Registered before any lock is taken, so that a child forked meanwhile
    // by another thread closes its copy too.
    result->registry_slot_ = Register(fd);
    if (result->registry_slot_ < 0) return EMFILE;

    int rc = TakeAttachLock(fd, options.lock_timeout_ms);
    if (rc != 0) return rc;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      rc = errno;
      DropAttachLock(fd);
      return rc;
    }
    if (st.st_nlink == 0) {
      // The last process detached and removed the name while this one
      // waited: this object is on its way out.
      continue;
    }

    const bool others =
        FirstHeldElsewhere(fd, kFirstAttachByte, kLockRegionEnd - kFirstAttachByte) >= 0;
    if (others && static_cast<std::size_t>(st.st_size) != total) {
      DropAttachLock(fd);
      return EPROTO;
    }
    if (!others && static_cast<std::size_t>(st.st_size) != total &&
        ::ftruncate(fd, static_cast<off_t>(total)) != 0) {
      rc = errno;
      DropAttachLock(fd);
      return rc;
    }
    // A mapping holds on to the open file description it was made from, and
    // a child forked later inherits the mapping: mapped through the locking
    // descriptor, the child would keep our locks alive after we die. So the
    // mapping gets a description of its own, which never holds a lock.
    const int map_fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    struct stat map_st {};
    if (map_fd < 0 || ::fstat(map_fd, &map_st) != 0 || map_st.st_ino != st.st_ino ||
        map_st.st_dev != st.st_dev) {
      // Removed (and perhaps made anew) by someone outside the protocol.
      if (map_fd >= 0) ::close(map_fd);
      DropAttachLock(fd);
      continue;
    }
    void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd, 0);
    rc = errno;
    ::close(map_fd);
    if (mapping == MAP_FAILED) {
      DropAttachLock(fd);
      return rc;
    }
    result->mapping_ = mapping;
    result->mapping_size_ = total;
    result->payload_ = static_cast<unsigned char*>(mapping) + kHeaderSize;
    result->payload_size_ = options.payload_size;
    auto* header = static_cast<SegmentHeader*>(mapping);
    const bool valid = header->magic.load(std::memory_order_acquire) == kMagic &&
                       header->layout_version == options.layout_version &&
                       header->header_size == kHeaderSize && header->total_size == total;

    if (others) {
      if (!valid) {
        DropAttachLock(fd);
        return EPROTO;
      }
      result->opening_ = SegmentOpening::kJoined;
    } else {
      const std::uint64_t previous =
          header->magic.load(std::memory_order_relaxed) == kMagic ? header->generation : 0;
      header->magic.store(0, std::memory_order_relaxed);
      std::memset(static_cast<unsigned char*>(mapping) + sizeof header->magic, 0,
                  total - sizeof header->magic);
      if (options.initialise != nullptr) {
        rc = options.initialise(result->payload_, options.context);
        if (rc != 0) {
          DropAttachLock(fd);
          return rc;
        }
      }
      header->layout_version = options.layout_version;
      header->header_size = kHeaderSize;
      header->total_size = total;
      header->generation = previous + 1;
      header->initialised_by_pid = static_cast<std::int32_t>(::getpid());
      header->initialised_by_uid = static_cast<std::uint32_t>(::geteuid());
      header->magic.store(kMagic, std::memory_order_release);
      result->opening_ = created ? SegmentOpening::kCreated : SegmentOpening::kReset;
    }
    result->generation_ = header->generation;

    rc = EUSERS;
    for (unsigned slot = 0; slot < kMaxAttached; ++slot) {
      const int taken = SetLock(fd, F_WRLCK, kFirstAttachByte + slot, 1);
      if (taken == 0) {
        result->attach_slot_ = slot;
        result->holding_ = true;
        rc = 0;
        break;
      }
      if (taken != EBUSY) {
        rc = taken;
        break;
      }
    }
    DropAttachLock(fd);
    if (rc != 0) return rc;
    segment = std::move(result);
    return 0;
  }
  return EAGAIN;
}

SharedSegment::~SharedSegment() {
  if (owner_pid_ == ::getpid() && fd_ >= 0) {
    Unregister(registry_slot_);
    if (holding_) {
      // Releasing the own byte and removing the name must look atomic to an
      // attacher, or it could join an object that is about to lose its name.
      const bool locked = TakeAttachLock(fd_, lock_timeout_ms_) == 0;
      SetLock(fd_, F_UNLCK, kFirstAttachByte, kLockRegionEnd - kFirstAttachByte);
      struct stat st {};
      if (locked && ::fstat(fd_, &st) == 0 && st.st_nlink > 0 &&
          FirstHeldElsewhere(fd_, kFirstAttachByte, kLockRegionEnd - kFirstAttachByte) < 0) {
        ::shm_unlink(name_.c_str());
      }
    }
    ::close(fd_);  // drops the attach lock with every other lock of ours
  }
  // In a forked child the descriptor was closed at the fork (its number may
  // be in use for something else by now); the mapping is the child's own.
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

bool SharedSegment::attached() const { return holding_ && owner_pid_ == ::getpid(); }

int SharedSegment::HoldRole(unsigned role) {
  if (role >= kRoleCount || !attached()) return EINVAL;
  return SetLock(fd_, F_WRLCK, kFirstRoleByte + role, 1);
}

void SharedSegment::ReleaseRole(unsigned role) {
  if (role < kRoleCount && attached()) SetLock(fd_, F_UNLCK, kFirstRoleByte + role, 1);
}

bool SharedSegment::RoleHeldElsewhere(unsigned role) const {
  if (role >= kRoleCount || !attached()) return false;
  return FirstHeldElsewhere(fd_, kFirstRoleByte + role, 1) >= 0;
}

unsigned SharedSegment::OtherParticipants() const {
  if (!attached()) return 0;
  return CountHeldElsewhere(fd_, kFirstAttachByte, kFirstRoleByte);
}

int SharedSegment::Remove(const std::string& name) {
  return ::shm_unlink(name.c_str()) == 0 ? 0 : errno;
}

}  // namespace murk::platform
