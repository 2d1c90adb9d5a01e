// The operations of one connected drive on the directory below it, as the
// FUSE adapter hands them over: paths relative to the drive root ("/DIR/F"),
// results as byte counts or negative errno values. The caller has already
// taken on the requester's file-system identity. Each open handle is a file
// object: with filtering on it is named in the name cache for as long as it
// is open, so deactivation sees it and the I/O path knows its share.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "driver/io/lock_table.h"
#include "driver/io/name_cache.h"
#include "driver/io/offsets.h"
#include "driver/io/open_files.h"
#include "driver/sharetable/share_table.h"

namespace murk::io {

struct DriveEnv {
  std::u16string share_name;        // "\;X:<logon id>\SERVER\SHARE"
  int backing_fd = -1;              // the backing directory, O_PATH; owned by the caller
  sharetable::ShareTable* table = nullptr;
  NameCache* names = nullptr;
  // The nonces of the files open on active shares, shared by every drive of
  // the daemon; a drive without one (on its own, as in tests) keeps its own.
  OpenFiles* open_files = nullptr;
  std::function<bool()> filtering_on;  // the redirector's switch
};

struct FileHandle {
  enum class Mode {
    kPassThrough,  // filtering off, or not on a registered share: the server's bytes as they are
    kRaw,          // on a suspended share: raw bytes, header included
    kTransformed,  // on an active share: header checked, data transformed
    kSpecial,      // not a regular file: no data of ours
  };
  int fd = -1;
  bool tracked = false;  // named in the name cache under this object's address
  bool directory = false;
  DIR* dir = nullptr;    // for listings
  Mode mode = Mode::kPassThrough;
  bool append = false;           // opened with O_APPEND
  bool created = false;          // created by this handle, its header written here
  // The file's logical size as this handle's last write saw it (a guess:
  // another handle or workstation may have changed it since).
  std::atomic<std::uint64_t> end_seen{std::numeric_limits<std::uint64_t>::max()};
  std::uint32_t header = 0;      // header length of a transformed file
  LockHandle locks;              // the lock table's record of the handle
  std::u16string name;           // as the redirector names the file, made once at open
  std::string path;              // the drive path ("/DIR/F"), following renames
  dev_t dev = 0;                 // the server file, for the per-file size lock
  ino_t ino = 0;                 // and the file's nonce (transformed files)
  bool registered = false;       // counted in the open files' table
  std::shared_ptr<std::shared_mutex> size_lock;  // the file's, for transformed files
  FileObjectId id() const { return reinterpret_cast<std::uintptr_t>(this); }
  // Whether the page cache must be bypassed. Raw bytes of a suspended share
  // are the server's cipher text, which must never stay cached where the
  // plain text of the same file is cached once the share is active again.
  // Appending handles: through the page cache the kernel would place an
  // append at its own idea of the end (stale once another drive or another
  // workstation has grown the file), keep the data cached there, and split
  // a write that starts inside a page it does not hold into one request per
  // page run, each of which the drive would append on its own. Direct, each
  // write of up to max_write reaches the drive as one request, which the
  // drive puts at the server's end whole.
  bool direct() const { return mode == Mode::kRaw || append; }
};

class DriveIo {
 public:
  explicit DriveIo(DriveEnv env) : env_(std::move(env)) {}
  // Closes the handles that were never released: after a connection is cut
  // the kernel sends no more releases.
  ~DriveIo();
  DriveIo(const DriveIo&) = delete;
  DriveIo& operator=(const DriveIo&) = delete;

  // ---- Handles ----
  int Open(const char* path, int flags, FileHandle** out);
  // An open with O_CREAT. Without O_EXCL an existing file is opened as it is.
  int Create(const char* path, int flags, mode_t mode, FileHandle** out);
  int OpenDir(const char* path, FileHandle** out);
  // Closes the handle and forgets its name.
  void Release(FileHandle* fh);

  // ---- Data ----
  ssize_t Read(FileHandle* fh, char* buf, std::size_t size, off_t offset);
  // `data` is the request's own copy: a transformed write encrypts it in
  // place rather than copying it first. `append`: the write is one of a
  // descriptor in append mode (its mode at the time of the write, which fcntl
  // may have changed since the open). It then goes whole to the end the
  // server has now, whatever `offset` the kernel worked out from the size it
  // knew.
  ssize_t WriteOwned(FileHandle* fh, char* data, std::size_t size, off_t offset, bool append = false);
  int Flush(FileHandle* fh);
  int Fsync(FileHandle* fh, bool datasync);
  int Fallocate(FileHandle* fh, int mode, off_t offset, off_t length);
  off_t Lseek(FileHandle* fh, off_t offset, int whence);
  ssize_t CopyFileRange(FileHandle* in, off_t in_off, FileHandle* out, off_t out_off, std::size_t len,
                        int flags);
  // A POSIX lock request (F_GETLK, F_SETLK, F_SETLKW) of `owner`, the
  // kernel's lock owner: a process, or an open file for OFD locks. A wait
  // that would close a cycle of owners of this drive waiting for each other
  // ends at once with EDEADLK, as on a local file system.
  int Lock(FileHandle* fh, int cmd, struct flock* lock, std::uint64_t owner, const LockWait& wait = {});
  // Lock waits of this drive's owners that the lock table knows now.
  std::size_t LockWaiters() const { return locks_.Waiters(); }

  // ---- Names and attributes ----
  // With `lent`, the handle is one of the file's open handles that the
  // channel put into a request that came without one (fstat, or a name
  // that is gone): the attributes are the file's as its name would show
  // them, whichever handle it was (a raw one's size is logical once its
  // share is active). Without, they are the handle's own view, as the
  // kernel asks for them before reading through it.
  int Getattr(const char* path, FileHandle* fh, struct stat* st, bool lent = false);
  int Truncate(const char* path, FileHandle* fh, off_t size);
  int Chmod(const char* path, FileHandle* fh, mode_t mode);
  int Chown(const char* path, FileHandle* fh, uid_t uid, gid_t gid);
  int Utimens(const char* path, FileHandle* fh, const struct timespec tv[2]);
  int Readlink(const char* path, char* buf, std::size_t size);
  int Mknod(const char* path, mode_t mode, dev_t rdev);
  int Mkdir(const char* path, mode_t mode);
  int Unlink(const char* path);
  int Rmdir(const char* path);
  int Symlink(const char* target, const char* path);
  int Link(const char* from, const char* to);
  int Rename(const char* from, const char* to, unsigned int flags);
  int Statfs(struct statvfs* st);
  // Lists a directory opened with OpenDir; `fill` returns false when the
  // caller's buffer is full.
  int Readdir(FileHandle* fh, off_t offset,
              const std::function<bool(const char* name, const struct stat& st, off_t next)>& fill);

  // The drive paths of the open files, for dropping what the kernel caches
  // of them when their share changes state.
  std::vector<std::string> OpenFilePaths();

  // For a drive given up with a serving thread stuck: its open handles are
  // forgotten by the daemon's shared tables (name cache, open files), so
  // that they neither fill the name cache nor count as files open on their
  // share. The handles themselves stay for the stuck thread; releasing one
  // later forgets nothing more.
  void ForgetHandles();

  const DriveEnv& env() const { return env_; }

 private:
  // Names the new handle in the name cache when filtering is on. With the
  // cache full the open is refused: a file whose name is unknown could not be
  // matched to its share, and its data would pass untransformed.
  int Track(FileHandle* fh);

  struct ShareState {
    bool active = false;          // registered with an algorithm: transform
    std::int32_t algorithm = 0;   // SHARE_LOCKED, SHARE_SUSPENDED, or the algorithm
    bool registered = false;
    std::uint32_t header = 0;
  };
  ShareState StateOf(const char* path) const;
  ShareState StateOfName(const std::u16string& name) const;
  // The handle's name now: the name cache follows renames of tracked handles.
  std::u16string CurrentName(const FileHandle* fh) const;
  // -ENOKEY when `path` lies on a locked share: nothing there may be opened.
  int RefuseLocked(const char* path) const;
  // The same for the file of a handle, by the handle's name now.
  int RefuseLocked(const FileHandle* fh) const;

  // What a transformed request needs, pinned for its duration.
  class Active;
  int Resolve(FileHandle* fh, Active& active);
  // The file's nonce into `active`; the caller holds the file's size lock.
  int LoadNonce(const FileHandle* fh, Active& active);
  int CheckRaw(FileHandle* fh);
  int OpenFile(const char* path, int flags, mode_t mode, bool create, FileHandle** out);
  // Checks the header of an existing file and makes its nonce the file's.
  int AdoptHeader(FileHandle* fh, std::uint32_t header_length);
  // `nonce` is the file's from now on, for every handle of it in the daemon.
  void ShareNonce(FileHandle* fh, const std::uint8_t nonce[kNonceSize]);
  OpenFiles& open_files() { return env_.open_files ? *env_.open_files : own_open_files_; }
  int FillZeros(FileHandle* fh, const Active& a, std::uint64_t from, std::uint64_t to);
  // Writes `edge` (within one block) as encrypted zeros where the server
  // still has nothing there.
  int FillEdge(FileHandle* fh, const Active& a, LogicalRange edge);
  enum class Growth {
    kForWrite,  // a write at the new end follows
    kSetSize,   // the file's size is set to the new end
    kAllocate,  // room is allocated up to the new end: written out whole
  };
  // Grows the file from its logical end, as `before` has it, to `to`; a
  // growth that fails is undone, and its reason returned.
  int GrowTo(FileHandle* fh, const Active& a, const struct stat& before, std::uint64_t to, Growth growth);
  // After another workstation rewrote the header: takes its nonce when the
  // file holds nothing yet (waiting a moment for a header being written),
  // -ESTALE when data may have been written under the new one. The caller
  // holds the file's size lock exclusively.
  int FollowHeader(FileHandle* fh, Active& a);
  // How many of the edge blocks of a write are holes, or -errno; with
  // `fill`, their parts outside the write are written as encrypted zeros
  // (the caller holds the size lock exclusively).
  int HoleEdges(FileHandle* fh, const Active& a, const WriteEdges& edges, bool fill);
  ssize_t WriteAt(FileHandle* fh, const Active& a, char* data, std::size_t size, std::uint64_t offset);
  int TruncateTransformed(FileHandle* fh, Active& a, std::uint64_t size);

  FileHandle* Keep(std::unique_ptr<FileHandle> fh);

  DriveEnv env_;
  OpenFiles own_open_files_;
  std::mutex handles_lock_;
  std::unordered_set<FileHandle*> handles_;
  LockTable locks_;
};

// "/A/B" -> "A/B", "/" -> ".": paths for the *at calls on the backing directory.
const char* Relative(const char* path);

// Where a drive path lies on the backing directory, for one *at call: dir()
// and name(). A path shorter than PATH_MAX (nearly every one) is the backing
// directory and the path relative to it, found without a system call. A
// longer one cannot be handed to the system whole, yet everything on it may
// be within reach: the path from the drive's root is longer than the one an
// application used from its working directory inside the drive. It is
// followed a piece at a time: each piece shorter than PATH_MAX that ends at
// a directory is opened (O_PATH, not following a link at its end) from the
// one before, until the rest fits. error() is -errno when a piece could not
// be opened; then dir() and name() must not be used.
class BackingName {
 public:
  BackingName(int backing_fd, const char* path);
  ~BackingName();
  BackingName(const BackingName&) = delete;
  BackingName& operator=(const BackingName&) = delete;

  int error() const { return error_; }
  int dir() const { return dir_; }
  const char* name() const { return name_; }

 private:
  int dir_;
  const char* name_;  // within the caller's path
  int owned_ = -1;
  int error_ = 0;
};

}  // namespace murk::io
