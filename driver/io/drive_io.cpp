#include "driver/io/drive_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "driver/cipher/cipher.h"
#include "driver/io/file_header.h"
#include "driver/io/offsets.h"
#include "driver/io/stored_data.h"
#include "platform/fd_io.h"
#include "platform/wipe.h"

namespace murk::io {
namespace {

using platform::PreadAll;
using platform::PwriteAll;

int Err() { return -errno; }

constexpr std::int32_t kNotRegistered = INT32_MIN;
constexpr std::size_t kChunk = 1 << 20;
// Small enough to stay in a core's cache between reading and decrypting.
constexpr std::size_t kPiece = 128 << 10;

// How much of `left` bytes at logical `pos` goes in one piece. Pieces end
// where the server offset is a multiple of kPiece: the header shifts every
// position, and a piece of kPiece bytes that starts off that grid spans one
// page more than a request to a FUSE server (a network client) may carry,
// so the server would see each piece as two requests.
std::size_t PieceAt(std::uint64_t pos, std::uint32_t header, std::size_t left) {
  const std::uint64_t physical = PhysicalOffset(pos, header);
  return static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece - physical % kPiece));
}

// A file shorter than a header may be one that another workstation has just
// created and is still writing the header of (a create is an empty file
// first, its header a write after it). It gets this long to show a header,
// looked at again after pauses that double from the first, before it counts
// as not a file of the share.
constexpr std::chrono::milliseconds kHeaderWait{200};
constexpr std::chrono::milliseconds kHeaderFirstPause{5};

// Looks at a file's header with `look` (which returns what it found) until
// it is more than too short, or kHeaderWait has passed.
template <class Look>
HeaderCheck WaitForHeader(Look look) {
  const auto deadline = std::chrono::steady_clock::now() + kHeaderWait;
  auto pause = kHeaderFirstPause;
  for (;;) {
    const HeaderCheck found = look();
    const auto now = std::chrono::steady_clock::now();
    if (found != HeaderCheck::kTooShort || now >= deadline) return found;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause *= 2;
  }
}

// Everything that changes a file's size (extending writes with their gap
// fill, truncation, allocation, a new header) holds its size lock
// exclusively; reads and writes inside the file hold it shared. A gap fill
// then never overwrites another write's data, and a read never meets the
// zeros of a file that is being cut short, which it would decrypt into key
// stream. The lock is the file's own (OpenFiles::SizeLock), shared by the
// file's handles on every drive of the daemon.
std::shared_mutex& SizeLock(const FileHandle* fh) { return *fh->size_lock; }

// An append of server bytes as they are: placed by the server at its end as
// the write happens (RWF_APPEND: O_APPEND for this write alone), so that it
// is as whole against other appenders as the server makes O_APPEND writes.
// The position the kernel sent is its own idea of the end, stale once
// another drive or workstation has grown the file. The descriptor itself is
// never in append mode, so positioned writes stay where they are sent.
ssize_t AppendAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    iovec iov{const_cast<char*>(data + done), size - done};
    const ssize_t n = ::pwritev2(fd, &iov, 1, 0, RWF_APPEND);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done ? static_cast<ssize_t>(done) : -errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Reads and decrypts at most one piece at logical `offset`. Where holes read
// as zeros, a range that does not start and end on block boundaries is
// read whole blocks wide, so that a hole at its edges is seen whole.
ssize_t ReadStored(int fd, std::uint32_t header, const cipher::KeyContext& key, std::int32_t algorithm,
                   const std::uint8_t* nonce, char* buf, std::size_t size, std::uint64_t offset) {
  const std::uint64_t lo = BlockStart(offset), hi = BlockEnd(offset + size);
  if (!HolesReadAsZeros(algorithm) || (lo == offset && hi == offset + size)) {
    const ssize_t n = PreadAll(fd, buf, size, static_cast<off_t>(PhysicalOffset(offset, header)));
    if (n <= 0) return n;
    if (DecryptStored(reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n), offset, key, algorithm,
                      nonce) != STATUS_SUCCESS)
      return -EIO;  // never hand out cipher text as if it were the file
    return n;
  }
  thread_local std::vector<char> wide;
  wide.resize(static_cast<std::size_t>(hi - lo));
  const ssize_t n = PreadAll(fd, wide.data(), wide.size(), static_cast<off_t>(PhysicalOffset(lo, header)));
  const auto skip = static_cast<std::size_t>(offset - lo);
  if (n <= static_cast<ssize_t>(skip)) return n < 0 ? n : 0;
  ssize_t got = -EIO;
  if (DecryptStored(reinterpret_cast<std::uint8_t*>(wide.data()), static_cast<std::size_t>(n), lo, key, algorithm,
                    nonce) == STATUS_SUCCESS) {
    got = static_cast<ssize_t>(std::min(size, static_cast<std::size_t>(n) - skip));
    std::memcpy(buf, wide.data() + skip, static_cast<std::size_t>(got));
  }
  platform::Wipe(wide.data(), wide.size());
  return got;
}

// Whether the block of logical position `block` (a block start) is a hole
// on the server: 1 if so, 0 if not, or -errno.
int IsHole(int fd, std::uint32_t header, std::uint64_t block) {
  std::uint8_t bytes[kHoleBlock];
  const ssize_t n = PreadAll(fd, reinterpret_cast<char*>(bytes), sizeof bytes,
                             static_cast<off_t>(PhysicalOffset(block, header)));
  if (n < 0) return static_cast<int>(n);
  return n == static_cast<ssize_t>(sizeof bytes) && ZeroBlock(bytes) ? 1 : 0;
}

// What this machine has cached of a server file may be older than what
// another workstation wrote: where that matters (the header, the edges of
// a gap), the bytes are asked of the server. Only whole pages are dropped,
// so the range is widened to pages.
void DropCached(int fd, off_t offset, std::uint64_t length) {
  static const off_t page = ::sysconf(_SC_PAGESIZE) > 0 ? static_cast<off_t>(::sysconf(_SC_PAGESIZE)) : 4096;
  const off_t first = offset / page * page;
  const off_t end = (offset + static_cast<off_t>(length) + page - 1) / page * page;
  (void)::posix_fadvise(fd, first, end - first, POSIX_FADV_DONTNEED);
}
void DropCachedHeader(int fd, std::uint32_t header) { DropCached(fd, 0, header); }

// 0 when the server file `fd` still has a header with `nonce`, 1 when it
// has another (or none), or -errno.
int SameHeader(int fd, std::uint32_t header, const std::uint8_t* nonce) {
  DropCachedHeader(fd, header);
  std::uint8_t head[kNonceSize + sizeof kHeaderMagic];
  const ssize_t n = PreadAll(fd, head, sizeof head, 0);
  if (n < 0) return static_cast<int>(n);
  std::uint8_t now[kNonceSize];
  return ParseHeader(head, static_cast<std::size_t>(n), now) && std::memcmp(now, nonce, kNonceSize) == 0 ? 0 : 1;
}

// The header's first byte, locked on the server file for the time a header
// is written or an append finds the end and writes there. Where the share
// carries byte-range locks between workstations, that makes an append whole
// against another workstation's appends and header rewrites; elsewhere it
// excludes only other daemons on this machine. An application's locks
// never reach the header (their ranges are shifted past it), so this lock
// meets none of theirs. It is waited for a bounded time: a workstation that
// holds it longer has stopped, and the request fails with ENOLCK.
constexpr std::chrono::milliseconds kHeaderLockWait{3000};

class HeaderLock {
 public:
  explicit HeaderLock(int fd) : fd_(fd) {
    const auto deadline = std::chrono::steady_clock::now() + kHeaderLockWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      struct flock l = {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      l.l_start = 0;
      l.l_len = 1;
      if (::fcntl(fd_, F_OFD_SETLK, &l) == 0) {
        held_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EACCES) return;  // the share has no locks: nothing to wait for
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        error_ = -ENOLCK;
        return;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  ~HeaderLock() {
    if (!held_) return;
    struct flock l = {};
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    (void)::fcntl(fd_, F_OFD_SETLK, &l);
  }
  HeaderLock(const HeaderLock&) = delete;
  HeaderLock& operator=(const HeaderLock&) = delete;
  int error() const { return error_; }

 private:
  int fd_;
  bool held_ = false;
  int error_ = 0;
};

// ---- Growth of encrypted files ----

// A growth is written out as encrypted zeros (see FillZeros), so it needs
// the server's room for all of it. Besides the growth, the server must keep
// this much free, and a sixty-fourth of the growth: room for its file
// system's own records of the new blocks, and for everybody else.
constexpr std::uint64_t kRoomMargin = 1 << 20;

// Whether a file with `header` bytes of header, now as `st` says, may grow
// to the logical size `end`: -EFBIG when its server size would not be an
// off_t, -ENOSPC when the server has not the room, decided before anything
// is written. Room the file holds beyond its end already (fallocate with
// FALLOC_FL_KEEP_SIZE) counts. A server that tells nothing of its room is
// left to find out while the growth is written.
int CheckGrowth(int fd, const struct stat& st, std::uint32_t header, std::uint64_t end) {
  if (!FitsOnServer(end, header)) return -EFBIG;
  const std::uint64_t logical = LogicalSize(static_cast<std::uint64_t>(st.st_size), header);
  if (end <= logical) return 0;
  struct statvfs v;
  if (::fstatvfs(fd, &v) != 0 || v.f_blocks == 0) return 0;
  const std::uint64_t unit = v.f_frsize ? v.f_frsize : (v.f_bsize ? v.f_bsize : 512);
  const std::uint64_t room =
      v.f_bavail > std::numeric_limits<std::uint64_t>::max() / unit ? std::numeric_limits<std::uint64_t>::max()
                                                                    : std::uint64_t{v.f_bavail} * unit;
  const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
  const std::uint64_t used = (static_cast<std::uint64_t>(st.st_size) + unit - 1) / unit * unit;
  const std::uint64_t beyond = held > used ? held - used : 0;
  const std::uint64_t growth = end - logical;
  if (growth <= beyond) return 0;
  const std::uint64_t need = growth - beyond;
  const std::uint64_t margin = kRoomMargin + need / 64;
  return need > room || margin > room - need ? -ENOSPC : 0;
}

// Takes a file back to the server size it had before a growth that failed,
// which gives back what the growth had written.
void CutBack(int fd, const struct stat& before) { (void)!::ftruncate(fd, before.st_size); }

}  // namespace

// A transformed request's key, pinned in the share table until the request
// is done, with the file's nonce.
class DriveIo::Active {
 public:
  explicit Active(sharetable::ShareTable* table) : table_(table) {}
  ~Active() {
    if (key) table_->Release(key);
  }
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;

  const cipher::KeyContext* key = nullptr;
  std::int32_t algorithm = 0;
  std::uint32_t header = 0;
  std::uint8_t nonce[kNonceSize] = {};

 private:
  sharetable::ShareTable* table_;
};

const char* Relative(const char* path) {
  while (*path == '/') ++path;
  return *path ? path : ".";
}

BackingName::BackingName(int backing_fd, const char* path) : dir_(backing_fd), name_(Relative(path)) {
  if (std::strlen(name_) < PATH_MAX) return;
  std::string piece;
  do {
    // The longest run of whole names that fits, up to a separator.
    const auto* cut = static_cast<const char*>(::memrchr(name_, '/', PATH_MAX - 1));
    if (cut == nullptr || cut == name_) {
      error_ = -ENAMETOOLONG;  // a single name longer than any file system takes
      return;
    }
    piece.assign(name_, cut);
    const int fd = ::openat(dir_, piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error_ = -errno;
      return;
    }
    if (owned_ >= 0) ::close(owned_);
    owned_ = dir_ = fd;
    while (*cut == '/') ++cut;
    name_ = cut;
  } while (std::strlen(name_) >= PATH_MAX);
}

BackingName::~BackingName() {
  if (owned_ >= 0) ::close(owned_);
}

int DriveIo::Track(FileHandle* fh) {
  if (!env_.filtering_on || !env_.filtering_on()) return 0;
  if (env_.names->Track(fh->id(), fh->name) != STATUS_SUCCESS) return -ENFILE;
  fh->tracked = true;
  return 0;
}

DriveIo::ShareState DriveIo::StateOf(const char* path) const {
  if (!env_.filtering_on || !env_.filtering_on() || !env_.table) return ShareState{};
  return StateOfName(RedirectorName(env_.share_name, path));
}

DriveIo::ShareState DriveIo::StateOfName(const std::u16string& name) const {
  ShareState st;
  if (!env_.filtering_on || !env_.filtering_on() || !env_.table) return st;
  std::int32_t alg = kNotRegistered;
  sharetable::ShareGeometry geometry;
  st.active = env_.table->ShareLookup(name, nullptr, &alg, &geometry);
  st.algorithm = alg;
  st.registered = alg != kNotRegistered;
  st.header = geometry.BytesPerSector;
  return st;
}

std::u16string DriveIo::CurrentName(const FileHandle* fh) const {
  std::u16string name;
  if (fh->tracked && env_.names->Lookup(fh->id(), &name, nullptr)) return name;
  return fh->name;
}

int DriveIo::RefuseLocked(const char* path) const {
  const ShareState st = StateOf(path);
  return (!st.active && st.algorithm == cipher::SHARE_LOCKED) ? -ENOKEY : 0;
}

int DriveIo::RefuseLocked(const FileHandle* fh) const {
  const ShareState st = StateOfName(CurrentName(fh));
  return (!st.active && st.algorithm == cipher::SHARE_LOCKED) ? -ENOKEY : 0;
}

int DriveIo::OpenFile(const char* path, int flags, mode_t mode, bool create, FileHandle** out) {
  auto fh = std::make_unique<FileHandle>();
  fh->name = RedirectorName(env_.share_name, path);
  fh->path = path;
  const ShareState share = StateOfName(fh->name);
  if (!share.active && share.algorithm == cipher::SHARE_LOCKED) return -ENOKEY;
  const BackingName at(env_.backing_fd, path);
  if (at.error() != 0) return at.error();
  fh->append = (flags & O_APPEND) != 0;
  if (!share.active) {
    // Not ours to transform: the file is opened as the caller asked, except
    // for append mode, which each write brings along (see AppendAll).
    const int extra = create ? O_CREAT : 0;
    fh->fd = ::openat(at.dir(), at.name(), (flags & ~(O_NOCTTY | O_APPEND)) | extra | O_CLOEXEC, mode);
    if (fh->fd < 0) return Err();
    fh->mode = share.algorithm == cipher::SHARE_SUSPENDED ? FileHandle::Mode::kRaw : FileHandle::Mode::kPassThrough;
    if (const int rc = Track(fh.get()); rc != 0) {
      ::close(fh->fd);
      return rc;
    }
    *out = Keep(std::move(fh));
    return 0;
  }
  if (!ValidHeaderLength(share.header)) return -EIO;

  // The server file is always opened for reading too: its header has to be
  // read, and writes never use the caller's append mode, since positions
  // are the filter's to shift.
  const int access = (flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
  const int base = access | (flags & (O_NOFOLLOW | O_DIRECTORY | O_NONBLOCK | O_SYNC | O_DSYNC)) | O_CLOEXEC;
  bool created = false;
  if (create) {
    fh->fd = ::openat(at.dir(), at.name(), base | O_CREAT | O_EXCL | O_RDWR, mode);
    if (fh->fd >= 0) {
      created = true;
    } else if (errno == EEXIST && !(flags & O_EXCL)) {
      fh->fd = ::openat(at.dir(), at.name(), base);
    }
  } else {
    fh->fd = ::openat(at.dir(), at.name(), base);
  }
  if (fh->fd < 0) return Err();
  auto fail = [&](int rc) {
    if (fh->tracked) env_.names->Forget(fh->id());
    fh->tracked = false;
    ::close(fh->fd);
    fh->fd = -1;
    // A file we created is not left behind without its header.
    if (created) ::unlinkat(at.dir(), at.name(), 0);
    return rc;
  };
  struct stat st;
  if (::fstat(fh->fd, &st) != 0) return fail(Err());
  if (!S_ISREG(st.st_mode)) {
    fh->mode = FileHandle::Mode::kSpecial;
    if (const int rc = Track(fh.get()); rc != 0) return fail(rc);
    *out = Keep(std::move(fh));
    return 0;
  }
  // Named before anything is written, so that an open the name cache has
  // to refuse leaves the file as it was. Filtering may have gone off since
  // the share was looked up: then the name could not be kept.
  if (const int rc = Track(fh.get()); rc != 0) return fail(rc);
  if (!fh->tracked) return fail(-EIO);
  fh->dev = fh->locks.dev = st.st_dev;
  fh->ino = fh->locks.ino = st.st_ino;
  fh->size_lock = open_files().SizeLock(fh->dev, fh->ino);
  fh->header = share.header;
  bool adopt = !created && !(flags & O_TRUNC);
  if (!adopt) {
    // The new header and the file's new nonce are one step for every other
    // handle of the file in this daemon: none of their requests reads or
    // writes in between, and every one after it uses the new nonce.
    std::unique_lock g(SizeLock(fh.get()));
    const HeaderLock header_lock(fh->fd);
    if (header_lock.error() != 0) return fail(header_lock.error());
    if (created) {
      // An exclusive create is not exclusive over every network client:
      // another workstation may have created the same file at the same
      // moment, and written its header already. That header is the file's;
      // a second one would turn the other's data into garbage. The server
      // is asked for the size: the one the client knows is that of its own
      // create, and a read would end there without asking.
      struct statx now;
      if (::statx(fh->fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &now) != 0) return fail(Err());
      if (now.stx_size != 0) adopt = true;
    } else if (::ftruncate(fh->fd, 0) != 0) {
      return fail(Err());
    }
    if (!adopt) {
      fh->created = created;
      const std::vector<std::uint8_t> header = NewHeader(share.header);
      const ssize_t n = PwriteAll(fh->fd, header.data(), header.size(), 0);
      if (n < 0) return fail(static_cast<int>(n));
      if (static_cast<std::size_t>(n) != header.size()) return fail(-EIO);
      ShareNonce(fh.get(), header.data());
    }
  }
  if (adopt) {
    created = false;  // a file of another workstation's is never removed
    if (const int rc = AdoptHeader(fh.get(), share.header); rc != 0) return fail(rc);  // not ours: never touched
  }
  fh->mode = FileHandle::Mode::kTransformed;
  *out = Keep(std::move(fh));
  return 0;
}

int DriveIo::AdoptHeader(FileHandle* fh, std::uint32_t header_length) {
  int error = 0;
  const HeaderCheck found = WaitForHeader([&] {
    // Read under the size lock, so that a header being rewritten through
    // another handle is read whole, before or after.
    std::shared_lock g(SizeLock(fh));
    struct stat st;
    if (::fstat(fh->fd, &st) != 0) {
      error = Err();
      return HeaderCheck::kReadError;
    }
    std::uint8_t nonce[kNonceSize];
    const HeaderCheck check = ReadHeader(fh->fd, static_cast<std::uint64_t>(st.st_size), header_length, nonce);
    if (check == HeaderCheck::kValid) ShareNonce(fh, nonce);
    return check;
  });
  if (error != 0) return error;
  return found == HeaderCheck::kValid ? 0 : -EIO;
}

void DriveIo::ShareNonce(FileHandle* fh, const std::uint8_t nonce[kNonceSize]) {
  // The header just read or written is the one the file has now; handles
  // that were opened under an earlier one go on under this one. The name
  // cache keeps each handle's copy for its dump.
  NameCache* names = env_.names;
  open_files().Open(fh->dev, fh->ino, fh->id(), nonce,
                    [names, nonce](FileObjectId other) { names->StoreNonce(other, nonce); });
  fh->registered = true;
  names->StoreNonce(fh->id(), nonce);
}

int DriveIo::Open(const char* path, int flags, FileHandle** out) {
  return OpenFile(path, flags & ~(O_CREAT | O_EXCL), 0, false, out);
}

int DriveIo::Create(const char* path, int flags, mode_t mode, FileHandle** out) {
  return OpenFile(path, flags & ~O_CREAT, mode, true, out);
}

int DriveIo::OpenDir(const char* path, FileHandle** out) {
  auto fh = std::make_unique<FileHandle>();
  fh->name = RedirectorName(env_.share_name, path);
  if (const ShareState st = StateOfName(fh->name); !st.active && st.algorithm == cipher::SHARE_LOCKED)
    return -ENOKEY;
  fh->directory = true;
  fh->mode = FileHandle::Mode::kSpecial;
  const BackingName at(env_.backing_fd, path);
  if (at.error() != 0) return at.error();
  fh->fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fh->fd < 0) return Err();
  const int dup_fd = ::fcntl(fh->fd, F_DUPFD_CLOEXEC, 0);
  fh->dir = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
  if (!fh->dir) {
    const int rc = Err();
    if (dup_fd >= 0) ::close(dup_fd);
    ::close(fh->fd);
    return rc;
  }
  if (const int rc = Track(fh.get()); rc != 0) {
    ::closedir(fh->dir);
    ::close(fh->fd);
    return rc;
  }
  *out = Keep(std::move(fh));
  return 0;
}

int DriveIo::Resolve(FileHandle* fh, Active& a) {
  // The handle's share must still be active: once it is locked, suspended
  // or gone, its transformed data cannot be served raw.
  if (!env_.filtering_on || !env_.filtering_on()) return -ENOKEY;
  std::u16string name;
  if (!env_.names->Lookup(fh->id(), &name, nullptr)) return -EIO;
  sharetable::ShareGeometry geometry;
  if (!env_.table->ShareLookup(name, &a.key, &a.algorithm, &geometry)) return -ENOKEY;
  if (geometry.BytesPerSector != fh->header) return -ESTALE;  // re-registered differently
  a.header = fh->header;
  return 0;
}

int DriveIo::LoadNonce(const FileHandle* fh, Active& a) {
  return open_files().Nonce(fh->dev, fh->ino, a.nonce) ? 0 : -EIO;
}

int DriveIo::CheckRaw(FileHandle* fh) {
  // A handle opened before its share became active holds bytes of the
  // server as they are; mixing them with transformed ones would ruin the file.
  if (fh->mode == FileHandle::Mode::kSpecial || !env_.filtering_on || !env_.filtering_on()) return 0;
  if (StateOfName(CurrentName(fh)).active) return -ESTALE;
  return 0;
}

FileHandle* DriveIo::Keep(std::unique_ptr<FileHandle> fh) {
  fh->locks.fd = fh->fd;
  std::lock_guard g(handles_lock_);
  handles_.insert(fh.get());
  return fh.release();
}

DriveIo::~DriveIo() {
  std::unordered_set<FileHandle*> left;
  {
    std::lock_guard g(handles_lock_);
    left.swap(handles_);
  }
  for (FileHandle* fh : left) Release(fh);
}

void DriveIo::Release(FileHandle* fh) {
  if (!fh) return;
  {
    std::lock_guard g(handles_lock_);
    handles_.erase(fh);
  }
  if (fh->tracked) env_.names->Forget(fh->id());
  if (fh->registered) open_files().Close(fh->dev, fh->ino, fh->id());
  locks_.Released(fh->locks);
  if (fh->dir) ::closedir(fh->dir);
  if (fh->fd >= 0) ::close(fh->fd);
  delete fh;
}

ssize_t DriveIo::Read(FileHandle* fh, char* buf, std::size_t size, off_t offset) {
  if (fh->mode != FileHandle::Mode::kTransformed) {
    if (const int rc = CheckRaw(fh); rc != 0) return rc;
    return PreadAll(fh->fd, buf, size, offset);
  }
  Active a(env_.table);
  if (const int rc = Resolve(fh, a); rc != 0) return rc;
  std::shared_lock g(SizeLock(fh));
  if (const int rc = LoadNonce(fh, a); rc != 0) return rc;
  // Read and decrypted a piece at a time, each while it is still in the
  // processor's cache from the read.
  std::size_t done = 0;
  while (done < size) {
    const std::size_t piece = PieceAt(static_cast<std::uint64_t>(offset) + done, a.header, size - done);
    const ssize_t n = ReadStored(fh->fd, a.header, *a.key, a.algorithm, a.nonce, buf + done, piece,
                                 static_cast<std::uint64_t>(offset) + done);
    if (n < 0) return done ? static_cast<ssize_t>(done) : n;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < piece) break;
  }
  return static_cast<ssize_t>(done);
}

int DriveIo::FillZeros(FileHandle* fh, const Active& a, std::uint64_t from, std::uint64_t to) {
  // Server zeros would decrypt to key stream: a gap gets encrypted zeros, so
  // that it reads back as zeros, as on any file system.
  std::vector<std::uint8_t> chunk;
  while (from < to) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to - from));
    chunk.assign(n, 0);
    if (cipher::encrypt(chunk.data(), n, from, *a.key, a.algorithm, a.nonce) != STATUS_SUCCESS) return -ENOMEM;
    // A write cut short is followed by one that says why (ENOSPC, EDQUOT,
    // EFBIG, EIO): that reason is the caller's answer.
    int error = 0;
    const ssize_t w = PwriteAll(fh->fd, chunk.data(), n, static_cast<off_t>(PhysicalOffset(from, a.header)), &error);
    if (error != 0) return -error;
    if (static_cast<std::size_t>(w) < n) return -EIO;
    from += n;
  }
  return 0;
}

int DriveIo::FillEdge(FileHandle* fh, const Active& a, LogicalRange edge) {
  if (edge.length() == 0) return 0;
  // The end this machine knows may be older than another workstation's
  // write that has grown the file meanwhile (a client keeps a file's size
  // cached): what lies there on the server now is looked at first, and
  // written over only if it is nothing, or zeros.
  char now[kHoleBlock];
  const off_t at = static_cast<off_t>(PhysicalOffset(edge.first, a.header));
  DropCached(fh->fd, at, edge.length());
  const ssize_t n = PreadAll(fh->fd, now, static_cast<std::size_t>(edge.length()), at);
  if (n < 0) return static_cast<int>(n);
  for (ssize_t i = 0; i < n; ++i)
    if (now[i] != 0) return 0;  // another's data: the block is theirs to complete
  return FillZeros(fh, a, edge.first, edge.end);
}

int DriveIo::GrowTo(FileHandle* fh, const Active& a, const struct stat& before, std::uint64_t to, Growth growth) {
  const LogicalRange gap = GapBefore(to, LogicalSize(static_cast<std::uint64_t>(before.st_size), a.header));
  int rc = 0;
  if (growth == Growth::kAllocate || !HolesReadAsZeros(a.algorithm)) {
    // An allocation is written out whole: the room is the caller's from now on.
    rc = FillZeros(fh, a, gap.first, gap.end);
  } else {
    // The blocks in between are left to the server as holes: another
    // workstation may be writing there at this moment.
    const GapEdges edges = EdgesOfGap(gap);
    rc = FillEdge(fh, a, edges.head);
    if (rc == 0) rc = FillEdge(fh, a, edges.tail);
    // A write follows at `to`; a new size is set here when no edge reaches it.
    if (rc == 0 && growth == Growth::kSetSize && edges.tail.length() == 0 && edges.head.end != to &&
        ::ftruncate(fh->fd, static_cast<off_t>(PhysicalOffset(to, a.header))) != 0)
      rc = Err();
  }
  // A fill that failed half way leaves the file as it was: its size, and
  // the server's room for everybody.
  if (rc != 0) CutBack(fh->fd, before);
  return rc;
}

int DriveIo::FollowHeader(FileHandle* fh, Active& a) {
  int error = 0;
  std::uint64_t size = 0;
  std::uint8_t nonce[kNonceSize];
  // A header being rewritten (too short yet) may come.
  const HeaderCheck found = WaitForHeader([&] {
    // The size as the server has it: the client's may be that of before
    // the other workstation's writes.
    struct statx st;
    if (::statx(fh->fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &st) != 0) {
      error = Err();
      return HeaderCheck::kReadError;
    }
    size = st.stx_size;
    DropCachedHeader(fh->fd, a.header);
    return ReadHeader(fh->fd, size, a.header, nonce);
  });
  if (error != 0) return error;
  if (found == HeaderCheck::kReadError) return -EIO;
  if (found != HeaderCheck::kValid) return -ESTALE;
  if (std::memcmp(nonce, a.nonce, kNonceSize) == 0) return 0;
  // Rewritten, but nothing is in the file yet: nothing was written under
  // either nonce, and the new one is the file's.
  if (LogicalSize(size, a.header) != 0) return -ESTALE;
  ShareNonce(fh, nonce);
  std::memcpy(a.nonce, nonce, kNonceSize);
  return 0;
}

int DriveIo::HoleEdges(FileHandle* fh, const Active& a, const WriteEdges& edges, bool fill) {
  // Both edges may lie in one block: each is looked at before either is filled.
  const LogicalRange ranges[2] = {edges.before, edges.after};
  int hole[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (ranges[i].length() == 0) continue;
    hole[i] = IsHole(fh->fd, a.header, BlockStart(ranges[i].first));
    if (hole[i] < 0) return hole[i];
  }
  for (int i = 0; fill && i < 2; ++i) {
    if (hole[i] == 0) continue;
    if (const int rc = FillZeros(fh, a, ranges[i].first, ranges[i].end); rc != 0) return rc;
  }
  return hole[0] + hole[1];
}

ssize_t DriveIo::WriteAt(FileHandle* fh, const Active& a, char* data, std::size_t size, std::uint64_t offset) {
  // Encrypted and written a piece at a time, each while it is still in the
  // processor's cache. Whether a transform fails depends on the algorithm
  // alone, so a failure shows at the first piece, before anything is
  // written: as the design has it, it is a lack of resources, and nothing is
  // written.
  std::size_t done = 0;
  while (done < size) {
    const std::size_t piece = PieceAt(offset + done, a.header, size - done);
    auto* p = reinterpret_cast<std::uint8_t*>(data + done);
    if (cipher::encrypt(p, piece, offset + done, *a.key, a.algorithm, a.nonce) != STATUS_SUCCESS)
      return done ? static_cast<ssize_t>(done) : -ENOMEM;
    const ssize_t n = PwriteAll(fh->fd, p, piece, static_cast<off_t>(PhysicalOffset(offset + done, a.header)));
    if (n < 0) return done ? static_cast<ssize_t>(done) : n;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t DriveIo::WriteOwned(FileHandle* fh, char* data, std::size_t size, off_t offset, bool append) {
  if (fh->mode != FileHandle::Mode::kTransformed) {
    if (const int rc = CheckRaw(fh); rc != 0) return rc;
    return append ? AppendAll(fh->fd, data, size) : PwriteAll(fh->fd, data, size, offset);
  }
  Active a(env_.table);
  if (const int rc = Resolve(fh, a); rc != 0) return rc;
  if (size == 0) return 0;
  struct stat st;
  auto pos = static_cast<std::uint64_t>(offset);
  const bool holes = HolesReadAsZeros(a.algorithm);
  // Every write first checks that the server file still has the header
  // whose nonce it encrypts under: another workstation may have rewritten
  // it since (an overwriting open, a create at the same moment), and data
  // written under the old nonce would read as garbage everywhere.
  // A write at or past the end this handle saw last (a writer filling a
  // file) goes straight to the exclusive way, which asks the server for the
  // size once; a guess that is stale costs nothing but the shared way.
  if (!append && pos < fh->end_seen.load(std::memory_order_relaxed)) {
    std::shared_lock inside(SizeLock(fh));
    if (::fstat(fh->fd, &st) != 0) return Err();
    const auto logical = LogicalSize(static_cast<std::uint64_t>(st.st_size), a.header);
    fh->end_seen.store(logical, std::memory_order_relaxed);
    if (WithinFile(pos, size, logical)) {
      if (const int rc = LoadNonce(fh, a); rc != 0) return rc;
      const int changed = SameHeader(fh->fd, a.header, a.nonce);
      if (changed < 0) return changed;
      // A write that covers part of a hole block must fill the rest of it,
      // which is done with the file to itself.
      const int hole = changed || !holes ? 0 : HoleEdges(fh, a, UncoveredEdges(pos, size, logical), false);
      if (hole < 0) return hole;
      if (!changed && hole == 0) return WriteAt(fh, a, data, size, pos);
    }
  }
  // An append is positioned and written under the file's lock, held
  // exclusively: in this daemon no other append, size change or header
  // rewrite of the file comes between finding the end and writing there;
  // on a share with locks between workstations, none of theirs either.
  std::unique_lock g(SizeLock(fh));
  std::optional<HeaderLock> header_lock;
  if (append) {
    header_lock.emplace(fh->fd);
    if (header_lock->error() != 0) return header_lock->error();
  }
  if (const int rc = LoadNonce(fh, a); rc != 0) return rc;
  if (const int changed = SameHeader(fh->fd, a.header, a.nonce); changed != 0) {
    if (changed < 0) return changed;
    if (const int rc = FollowHeader(fh, a); rc != 0) return rc;
  }
  if (::fstat(fh->fd, &st) != 0) return Err();
  const auto logical = LogicalSize(static_cast<std::uint64_t>(st.st_size), a.header);
  if (append) pos = logical;
  if (!FitsOnServer(pos + size, a.header)) return -EFBIG;
  ssize_t n = 0;
  if (pos <= logical) {
    // Within the file or at its end: no more room needed than the data.
    if (holes) {
      if (const int rc = HoleEdges(fh, a, UncoveredEdges(pos, size, logical), true); rc < 0) return rc;
    }
    n = WriteAt(fh, a, data, size, pos);
  } else {
    // A gap before the data is written out (its edges, where holes are
    // left), and must fit with it.
    if (const int rc = CheckGrowth(fh->fd, st, a.header, pos + size); rc != 0) return rc;
    if (const int rc = GrowTo(fh, a, st, pos, Growth::kForWrite); rc != 0) return rc;
    n = WriteAt(fh, a, data, size, pos);
    // Nothing of the write made it: nor does the gap before it.
    if (n < 0) CutBack(fh->fd, st);
  }
  fh->end_seen.store(n > 0 ? std::max(logical, pos + static_cast<std::uint64_t>(n)) : logical,
                     std::memory_order_relaxed);
  return n;
}

int DriveIo::Flush(FileHandle* fh) {
  // A close of a duplicate is how the kernel tells us an application closed
  // its descriptor; the server sees it as a close of ours, which releases the
  // POSIX locks that application held through this handle.
  const int d = ::dup(fh->fd);
  if (d < 0) return Err();
  if (::close(d) != 0) return Err();
  if (!fh->created || fh->mode != FileHandle::Mode::kTransformed) return 0;
  // Over a network client whose creates are not exclusive, another
  // workstation creating the same file at the same moment may have cut off
  // what this one wrote, and put its own header in place: the application
  // learns it here, at its close, rather than never.
  std::shared_lock g(SizeLock(fh));
  std::uint8_t nonce[kNonceSize];
  if (!open_files().Nonce(fh->dev, fh->ino, nonce)) return 0;
  const int changed = SameHeader(fh->fd, fh->header, nonce);
  return changed == 0 ? 0 : changed < 0 ? changed : -ESTALE;
}

int DriveIo::Fsync(FileHandle* fh, bool datasync) {
  return (datasync ? ::fdatasync(fh->fd) : ::fsync(fh->fd)) == 0 ? 0 : Err();
}

int DriveIo::Fallocate(FileHandle* fh, int mode, off_t offset, off_t length) {
  if (fh->mode != FileHandle::Mode::kTransformed) {
    if (const int rc = CheckRaw(fh); rc != 0) return rc;
    return ::fallocate(fh->fd, mode, offset, length) == 0 ? 0 : Err();
  }
  // Punching, zeroing, collapsing and inserting would leave server zeros or
  // move cipher text away from the positions it was made for.
  if (mode & ~FALLOC_FL_KEEP_SIZE) return -EOPNOTSUPP;
  if (offset < 0 || length <= 0) return -EINVAL;
  Active a(env_.table);
  if (const int rc = Resolve(fh, a); rc != 0) return rc;
  if (mode & FALLOC_FL_KEEP_SIZE) {
    off_t start = 0;
    if (!ServerOffset(offset, a.header, &start)) return -EFBIG;
    return ::fallocate(fh->fd, mode, start, length) == 0 ? 0 : Err();
  }
  std::unique_lock g(SizeLock(fh));
  if (const int rc = LoadNonce(fh, a); rc != 0) return rc;
  struct stat st;
  if (::fstat(fh->fd, &st) != 0) return Err();
  const AllocationSplit split =
      SplitAllocation(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length),
                      LogicalSize(static_cast<std::uint64_t>(st.st_size), a.header), a.header);
  if (const int rc = CheckGrowth(fh->fd, st, a.header, split.end); rc != 0) return rc;
  if (split.inside_length != 0 && ::fallocate(fh->fd, 0, static_cast<off_t>(split.inside_start),
                                              static_cast<off_t>(split.inside_length)) != 0)
    return Err();
  return split.growth.length() != 0 ? GrowTo(fh, a, st, split.end, Growth::kAllocate) : 0;
}

off_t DriveIo::Lseek(FileHandle* fh, off_t offset, int whence) {
  if (fh->mode != FileHandle::Mode::kTransformed) {
    const off_t r = ::lseek(fh->fd, offset, whence);
    return r < 0 ? Err() : r;
  }
  if (whence != SEEK_DATA && whence != SEEK_HOLE) return -EINVAL;
  // A position the server cannot hold lies beyond the end of any file.
  off_t start = 0;
  if (!ServerOffset(offset, fh->header, &start)) return -ENXIO;
  const off_t r = ::lseek(fh->fd, start, whence);
  if (r < 0) return Err();
  return static_cast<off_t>(LogicalOffset(static_cast<std::uint64_t>(r), fh->header));
}

ssize_t DriveIo::CopyFileRange(FileHandle* in, off_t in_off, FileHandle* out, off_t out_off,
                               std::size_t len, int flags) {
  // A server-side copy would move cipher text to positions (and a nonce) it
  // was not made for: the kernel then copies through read and write.
  if (in->mode != FileHandle::Mode::kPassThrough || out->mode != FileHandle::Mode::kPassThrough) return -EOPNOTSUPP;
  if (StateOfName(CurrentName(in)).registered || StateOfName(CurrentName(out)).registered) return -EOPNOTSUPP;
  const ssize_t r = ::copy_file_range(in->fd, &in_off, out->fd, &out_off, len, static_cast<unsigned>(flags));
  return r < 0 ? Err() : r;
}

int DriveIo::Lock(FileHandle* fh, int cmd, struct flock* lock, std::uint64_t owner, const LockWait& wait) {
  // Locks are taken on the server file, so that they reach the server and
  // other workstations, by the owner's own server description (see
  // lock_table.h). On an encrypted file ranges are shifted past the header
  // like every position.
  const std::uint32_t shift = fh->mode == FileHandle::Mode::kTransformed ? fh->header : 0;
  struct flock l = *lock;
  if (l.l_whence == SEEK_SET && !ServerOffset(l.l_start, shift, &l.l_start)) {
    // A start the server cannot hold once shifted (or a negative one)
    // cannot be locked there; an unlock of it has nothing to release.
    return cmd != F_GETLK && l.l_type == F_UNLCK ? 0 : -EINVAL;
  }
  if (const int rc = locks_.Lock(fh->locks, cmd, &l, owner, wait); rc != 0) return rc;
  if (cmd == F_GETLK) {
    *lock = l;
    if (l.l_type != F_UNLCK) lock->l_start = static_cast<off_t>(LogicalOffset(static_cast<std::uint64_t>(l.l_start), shift));
  }
  return 0;
}

int DriveIo::Getattr(const char* path, FileHandle* fh, struct stat* st, bool lent) {
  if (fh) {
    // The open file's own attributes: a link count of 0 once its name is
    // gone, as the server has it.
    if (::fstat(fh->fd, st) != 0) return Err();
    if (!S_ISREG(st->st_mode)) return 0;
    std::uint32_t header = 0;
    if (lent) {
      if (const ShareState share = StateOfName(CurrentName(fh)); share.active) header = share.header;
    } else if (fh->mode == FileHandle::Mode::kTransformed) {
      // A raw handle keeps its raw size, so that a read through it after
      // its share has become active reaches the drive and is refused.
      header = fh->header;
    }
    if (header != 0)
      st->st_size = static_cast<off_t>(LogicalSize(static_cast<std::uint64_t>(st->st_size), header));
    return 0;
  }
  const BackingName at(env_.backing_fd, path);
  if (at.error() != 0) return at.error();
  if (::fstatat(at.dir(), at.name(), st, AT_SYMLINK_NOFOLLOW) != 0) return Err();
  if (S_ISREG(st->st_mode)) {
    const ShareState share = StateOf(path);
    if (share.active)
      st->st_size = static_cast<off_t>(LogicalSize(static_cast<std::uint64_t>(st->st_size), share.header));
  }
  return 0;
}

int DriveIo::TruncateTransformed(FileHandle* fh, Active& a, std::uint64_t size) {
  std::unique_lock g(SizeLock(fh));
  if (const int rc = LoadNonce(fh, a); rc != 0) return rc;
  struct stat st;
  if (::fstat(fh->fd, &st) != 0) return Err();
  const auto logical = LogicalSize(static_cast<std::uint64_t>(st.st_size), a.header);
  if (size > logical) {
    if (const int rc = CheckGrowth(fh->fd, st, a.header, size); rc != 0) return rc;
    return GrowTo(fh, a, st, size, Growth::kSetSize);
  }
  // A cut inside a hole block leaves a part block of server zeros at the
  // end, which is no hole: it is written as encrypted zeros.
  int hole = 0;
  if (HolesReadAsZeros(a.algorithm) && BlockStart(size) != size && BlockEnd(size) <= logical) {
    hole = IsHole(fh->fd, a.header, BlockStart(size));
    if (hole < 0) return hole;
  }
  if (::ftruncate(fh->fd, static_cast<off_t>(PhysicalOffset(size, a.header))) != 0) return Err();
  return hole ? FillZeros(fh, a, BlockStart(size), size) : 0;
}

int DriveIo::Truncate(const char* path, FileHandle* fh, off_t size) {
  if (size < 0) return -EINVAL;
  if (fh) {
    if (fh->mode != FileHandle::Mode::kTransformed) {
      if (const int rc = CheckRaw(fh); rc != 0) return rc;
      return ::ftruncate(fh->fd, size) == 0 ? 0 : Err();
    }
    Active a(env_.table);
    if (const int rc = Resolve(fh, a); rc != 0) return rc;
    return TruncateTransformed(fh, a, static_cast<std::uint64_t>(size));
  }
  // By name: open the file as any open would, header check included.
  FileHandle* tmp = nullptr;
  if (const int rc = OpenFile(path, O_WRONLY | O_NOFOLLOW, 0, false, &tmp); rc != 0) return rc;
  const int rc = Truncate(path, tmp, size);
  Release(tmp);
  return rc;
}

// With a handle these go to the open file, whose name may be gone (the
// kernel gives fchmod, fchown and futimens no handle; the channel puts one
// in, see node_handles.h) or may now name another file.
int DriveIo::Chmod(const char* path, FileHandle* fh, mode_t mode) {
  if (fh) {
    if (const int locked = RefuseLocked(fh); locked != 0) return locked;
    return ::fchmod(fh->fd, mode) == 0 ? 0 : Err();
  }
  if (const int locked = RefuseLocked(path); locked != 0) return locked;
  const BackingName at(env_.backing_fd, path);
  if (at.error() != 0) return at.error();
  return ::fchmodat(at.dir(), at.name(), mode, 0) == 0 ? 0 : Err();
}

int DriveIo::Chown(const char* path, FileHandle* fh, uid_t uid, gid_t gid) {
  if (fh) {
    if (const int locked = RefuseLocked(fh); locked != 0) return locked;
    return ::fchown(fh->fd, uid, gid) == 0 ? 0 : Err();
  }
  if (const int locked = RefuseLocked(path); locked != 0) return locked;
  const BackingName at(env_.backing_fd, path);
  if (at.error() != 0) return at.error();
  return ::fchownat(at.dir(), at.name(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : Err();
}

int DriveIo::Utimens(const char* path, FileHandle* fh, const struct timespec tv[2]) {
  if (fh) {
    if (const int locked = RefuseLocked(fh); locked != 0) return locked;
    return ::futimens(fh->fd, tv) == 0 ? 0 : Err();
  }
  if (const int locked = RefuseLocked(path); locked != 0) return locked;
  const BackingName at(env_.backing_fd, path);
  if (at.error() != 0) return at.error();
  return ::utimensat(at.dir(), at.name(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : Err();
}

int DriveIo::Readlink(const char* path, char* buf, std::size_t size) {
  if (const int locked = RefuseLocked(path); locked != 0) return locked;
  if (size == 0) return -EINVAL;
  const BackingName at(env_.backing_fd, path);
  if (at.error() != 0) return at.error();
  const ssize_t n = ::readlinkat(at.dir(), at.name(), buf, size - 1);
  if (n < 0) return Err();
  buf[n] = '\0';
  return 0;
}

int DriveIo::Mknod(const char* path, mode_t mode, dev_t rdev) {
  if (const int locked = RefuseLocked(path); locked != 0) return locked;
  if (S_ISREG(mode) && StateOf(path).active) {
    FileHandle* fh = nullptr;
    if (const int rc = OpenFile(path, O_WRONLY | O_EXCL, mode & 07777, true, &fh); rc != 0) return rc;
    Release(fh);
    return 0;
  }
  const BackingName at(env_.backing_fd, path);
  if (at.error() != 0) return at.error();
  if (S_ISREG(mode)) {
    const int fd = ::openat(at.dir(), at.name(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return Err();
    ::close(fd);
    return 0;
  }
  return ::mknodat(at.dir(), at.name(), mode, rdev) == 0 ? 0 : Err();
}

int DriveIo::Mkdir(const char* path, mode_t mode) {
  if (const int locked = RefuseLocked(path); locked != 0) return locked;
  const BackingName at(env_.backing_fd, path);
  if (at.error() != 0) return at.error();
  return ::mkdirat(at.dir(), at.name(), mode) == 0 ? 0 : Err();
}

int DriveIo::Unlink(const char* path) {
  if (const int locked = RefuseLocked(path); locked != 0) return locked;
  const BackingName at(env_.backing_fd, path);
  if (at.error() != 0) return at.error();
  return ::unlinkat(at.dir(), at.name(), 0) == 0 ? 0 : Err();
}

int DriveIo::Rmdir(const char* path) {
  if (const int locked = RefuseLocked(path); locked != 0) return locked;
  const BackingName at(env_.backing_fd, path);
  if (at.error() != 0) return at.error();
  return ::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0 ? 0 : Err();
}

int DriveIo::Symlink(const char* target, const char* path) {
  if (const int locked = RefuseLocked(path); locked != 0) return locked;
  const BackingName at(env_.backing_fd, path);
  if (at.error() != 0) return at.error();
  return ::symlinkat(target, at.dir(), at.name()) == 0 ? 0 : Err();
}

int DriveIo::Link(const char* from, const char* to) {
  if (const int locked = RefuseLocked(to); locked != 0) return locked;
  const BackingName old_at(env_.backing_fd, from);
  if (old_at.error() != 0) return old_at.error();
  const BackingName new_at(env_.backing_fd, to);
  if (new_at.error() != 0) return new_at.error();
  return ::linkat(old_at.dir(), old_at.name(), new_at.dir(), new_at.name(), 0) == 0 ? 0 : Err();
}

int DriveIo::Rename(const char* from, const char* to, unsigned int flags) {
  if (const int locked = RefuseLocked(from); locked != 0) return locked;
  const BackingName old_at(env_.backing_fd, from);
  if (old_at.error() != 0) return old_at.error();
  const BackingName new_at(env_.backing_fd, to);
  if (new_at.error() != 0) return new_at.error();
  const int r = static_cast<int>(::syscall(SYS_renameat2, old_at.dir(), old_at.name(), new_at.dir(),
                                           new_at.name(), flags));
  if (r != 0) return Err();
  // Open handles of the file (or of anything below a renamed directory) now
  // carry the new name, as a fresh name query would give them.
  if (env_.names) {
    env_.names->Renamed(RedirectorName(env_.share_name, from), RedirectorName(env_.share_name, to));
  }
  const std::string_view old_path(from);
  std::lock_guard g(handles_lock_);
  for (FileHandle* fh : handles_) {
    if (fh->path.compare(0, old_path.size(), old_path) != 0) continue;
    if (fh->path.size() == old_path.size() || fh->path[old_path.size()] == '/')
      fh->path = to + fh->path.substr(old_path.size());
  }
  return 0;
}

void DriveIo::ForgetHandles() {
  std::lock_guard g(handles_lock_);
  for (const FileHandle* fh : handles_) {
    if (fh->tracked) env_.names->Forget(fh->id());
    if (fh->registered) open_files().Close(fh->dev, fh->ino, fh->id());
  }
}

std::vector<std::string> DriveIo::OpenFilePaths() {
  std::vector<std::string> paths;
  std::lock_guard g(handles_lock_);
  for (const FileHandle* fh : handles_)
    if (!fh->directory) paths.push_back(fh->path);
  return paths;
}

int DriveIo::Statfs(struct statvfs* st) { return ::fstatvfs(env_.backing_fd, st) == 0 ? 0 : Err(); }

int DriveIo::Readdir(FileHandle* fh, off_t offset,
                     const std::function<bool(const char*, const struct stat&, off_t)>& fill) {
  if (!fh || !fh->dir) return -EBADF;
  if (offset == 0) {
    ::rewinddir(fh->dir);
  } else {
    ::seekdir(fh->dir, offset);
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(fh->dir);
    if (!e) return errno ? Err() : 0;
    struct stat st = {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (!fill(e->d_name, st, ::telldir(fh->dir))) return 0;
  }
}

}  // namespace murk::io
