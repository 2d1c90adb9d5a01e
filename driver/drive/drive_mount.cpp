// The FUSE side of a connected drive. Each callback checks that the caller may
// use the drive, takes on the caller's file-system identity for the time of
// the request, and hands the request to the drive's I/O layer; nothing else
// happens here.
#define FUSE_USE_VERSION 314
#include "driver/drive/drive_mount.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/daemon/debug_print.h"
#include "driver/drive/fuse_channel.h"
#include "driver/drive/node_handles.h"
#include "driver/drive/serving_pool.h"
#include "driver/io/drive_io.h"
#include "platform/fd_io.h"
#include "platform/identity.h"
#include "platform/mount_table.h"

namespace murk::frame {

struct DriveMount::State {
  DriveSpec spec;
  platform::UniqueFd backing_fd;
  std::unique_ptr<io::DriveIo> io;
  struct fuse* fuse = nullptr;
  std::unique_ptr<ServingPool> pool;
  NodeHandles node_handles;             // open handles by node, for requests that bring none
  bool network_server = false;          // the backing directory is on a network file system
  std::atomic<bool> stopping{false};    // the drive is being taken down
  std::thread loop;
  unsigned connection = 0;  // the kernel's number for this mount's FUSE connection
  std::mutex lock;
  std::condition_variable loop_done;
  bool ended = false;
  int table_listener = 0;
  int filter_listener = 0;
  sharetable::ShareTable* table = nullptr;
  const FilterSwitch* filter = nullptr;
};

namespace {

// Drives whose serving threads were left running when they ended, in all
// and per user: what a given-up drive keeps (its descriptors, its threads)
// is never freed, so a user who has had kMaxAbandonedPerUser drives given
// up connects no more drives until the daemon restarts.
std::atomic<unsigned> g_abandoned{0};
std::mutex g_abandoned_lock;
std::map<uid_t, unsigned> g_abandoned_by_user;

// libfuse keeps process-wide state for its instances: the key of its
// per-thread request context, counted per instance. fuse_new and
// fuse_destroy change it without a lock of their own, and fuse_destroy
// gives the thread it runs on a context that is freed at that thread's end
// only if some instance still exists then, or at once when it destroys the
// last one. Drives are made and taken down on threads that come and go (all
// at once at a stop), so instances are made under one lock and destroyed on
// one thread that lives as long as the daemon: its context is freed with
// the last instance, and no destroy ever races another.
std::mutex g_libfuse_instances;

// The thread and its queue are never destroyed: it may be waiting on them
// while the daemon's static objects go at its exit.
struct LibfuseThread {
  std::mutex lock;
  std::condition_variable posted;
  std::deque<std::pair<const std::function<void()>*, std::promise<void>*>> queue;
};

void OnLibfuseThread(const std::function<void()>& work) {
  static LibfuseThread* const t = [] {
    auto* created = new LibfuseThread;
    std::thread([created] {
      for (;;) {
        std::unique_lock g(created->lock);
        created->posted.wait(g, [created] { return !created->queue.empty(); });
        auto [job, done] = created->queue.front();
        created->queue.pop_front();
        g.unlock();
        {
          std::lock_guard instances(g_libfuse_instances);
          (*job)();
        }
        done->set_value();
      }
    }).detach();
    return created;
  }();
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  {
    std::lock_guard g(t->lock);
    t->queue.emplace_back(&work, &done);
  }
  t->posted.notify_one();
  finished.wait();
}

DriveMount::State& St() { return *static_cast<DriveMount::State*>(fuse_get_context()->private_data); }
io::DriveIo& Io() { return *St().io; }
const DriveSpec& Spec() { return St().spec; }
io::FileHandle* Fh(const fuse_file_info* fi) {
  return fi ? reinterpret_cast<io::FileHandle*>(static_cast<std::uintptr_t>(fi->fh)) : nullptr;
}

// How long the kernel may answer a file's attributes itself. A lookup by
// name always asks again, and brings fresh ones.
constexpr double kAttributeSeconds = 1.0;

// The requester's supplementary groups. Reading them costs a trip through
// /proc, so each serving thread keeps the last few requesters' for a second;
// a process that changes its groups without changing its ids (which takes
// privilege) is seen with its new groups a second later at most.
const std::vector<gid_t>& RequesterGroups(const fuse_context* c) {
  struct Entry {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::chrono::steady_clock::time_point read;
    std::vector<gid_t> groups;
  };
  constexpr int kEntries = 4;
  thread_local Entry cache[kEntries];
  thread_local unsigned next = 0;
  const auto now = std::chrono::steady_clock::now();
  for (Entry& e : cache) {
    if (e.pid == c->pid && e.uid == c->uid && e.gid == c->gid && now - e.read < std::chrono::seconds(1))
      return e.groups;
  }
  Entry& e = cache[next++ % kEntries];
  auto read_groups = [&e] {
    e.groups.resize(64);
    int n = fuse_getgroups(static_cast<int>(e.groups.size()), e.groups.data());
    if (n > static_cast<int>(e.groups.size())) {
      e.groups.resize(static_cast<std::size_t>(n));
      n = fuse_getgroups(n, e.groups.data());
    }
    return n;
  };
  int n = read_groups();
  // The thread may still act as the last requester, to whom /proc can hide
  // other users' processes (hidepid): then it reads again as root.
  if (n < 0 && platform::ActAs(0, 0, {})) n = read_groups();
  e.groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // A requester whose groups could not be read (it has gone, say) is
  // served without any, and not remembered.
  e.pid = n >= 0 ? c->pid : 0;
  e.uid = c->uid;
  e.gid = c->gid;
  e.read = now;
  return e.groups;
}

// The requester's identity for the request: only the drive's user and root
// may use the drive. The serving thread keeps the identity until its next
// request, which switches only what differs.
class Caller {
 public:
  Caller() {
    const fuse_context* c = fuse_get_context();
    if (c->uid != 0 && c->uid != Spec().uid) {
      error_ = -EACCES;
      return;
    }
    if (!platform::ActAs(c->uid, c->gid, RequesterGroups(c))) error_ = -EPERM;
  }
  int error() const { return error_; }

 private:
  int error_ = 0;
};

#define MURK_CALLER()              \
  Caller caller;                   \
  if (caller.error() != 0) return caller.error()

int OpGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  MURK_CALLER();
  return Io().Getattr(path, Fh(fi), st, NodeHandles::Lent());
}
int OpReadlink(const char* path, char* buf, size_t size) {
  MURK_CALLER();
  return Io().Readlink(path, buf, size);
}
int OpMknod(const char* path, mode_t mode, dev_t rdev) {
  MURK_CALLER();
  return Io().Mknod(path, mode, rdev);
}
int OpMkdir(const char* path, mode_t mode) {
  MURK_CALLER();
  return Io().Mkdir(path, mode);
}
int OpUnlink(const char* path) {
  MURK_CALLER();
  return Io().Unlink(path);
}
int OpRmdir(const char* path) {
  MURK_CALLER();
  return Io().Rmdir(path);
}
int OpSymlink(const char* target, const char* path) {
  MURK_CALLER();
  return Io().Symlink(target, path);
}
int OpRename(const char* from, const char* to, unsigned int flags) {
  MURK_CALLER();
  return Io().Rename(from, to, flags);
}
int OpLink(const char* from, const char* to) {
  MURK_CALLER();
  return Io().Link(from, to);
}
int OpChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  MURK_CALLER();
  return Io().Chmod(path, Fh(fi), mode);
}
int OpChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  MURK_CALLER();
  return Io().Chown(path, Fh(fi), uid, gid);
}
int OpTruncate(const char* path, off_t size, fuse_file_info* fi) {
  MURK_CALLER();
  return Io().Truncate(path, Fh(fi), size);
}
int OpOpen(const char* path, fuse_file_info* fi) {
  MURK_CALLER();
  io::FileHandle* fh = nullptr;
  const int rc = Io().Open(path, fi->flags, &fh);
  if (rc == 0) {
    fi->fh = reinterpret_cast<std::uintptr_t>(fh);
    fi->direct_io = fh->direct();
    fi->keep_cache = 0;
  }
  return rc;
}
int OpCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  MURK_CALLER();
  io::FileHandle* fh = nullptr;
  const int rc = Io().Create(path, fi->flags, mode, &fh);
  if (rc == 0) {
    fi->fh = reinterpret_cast<std::uintptr_t>(fh);
    fi->direct_io = fh->direct();
    fi->keep_cache = 0;
  }
  return rc;
}
int OpRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  MURK_CALLER();
  return static_cast<int>(Io().Read(Fh(fi), buf, size, offset));
}
// Writes arrive in the request buffer of the serving thread, which is ours
// to change: encrypted in place, they need no copy.
int OpWriteBuf(const char*, fuse_bufvec* bufs, off_t offset, fuse_file_info* fi) {
  MURK_CALLER();
  const std::size_t size = fuse_buf_size(bufs);
  // The flags are the descriptor's at the time of the write. Pages of a
  // shared mapping written back carry none, and belong where they are.
  const bool append = (fi->flags & O_APPEND) != 0 && !fi->writepage;
  if (bufs->count == 1 && bufs->idx == 0 && !(bufs->buf[0].flags & FUSE_BUF_IS_FD)) {
    char* data = static_cast<char*>(bufs->buf[0].mem) + bufs->off;
    return static_cast<int>(Io().WriteOwned(Fh(fi), data, size, offset, append));
  }
  thread_local std::vector<char> flat;
  if (flat.size() < size) flat.resize(size);
  fuse_bufvec dst = FUSE_BUFVEC_INIT(size);
  dst.buf[0].mem = flat.data();
  const ssize_t copied = fuse_buf_copy(&dst, bufs, static_cast<fuse_buf_copy_flags>(0));
  if (copied < 0) return static_cast<int>(copied);
  return static_cast<int>(Io().WriteOwned(Fh(fi), flat.data(), static_cast<std::size_t>(copied), offset, append));
}
int OpStatfs(const char*, struct statvfs* st) {
  MURK_CALLER();
  return Io().Statfs(st);
}
int OpFlush(const char*, fuse_file_info* fi) {
  MURK_CALLER();
  return Io().Flush(Fh(fi));
}
int OpRelease(const char*, fuse_file_info* fi) {
  // Closing is never refused, or the handle would leak.
  Io().Release(Fh(fi));
  return 0;
}
int OpFsync(const char*, int datasync, fuse_file_info* fi) {
  MURK_CALLER();
  return Io().Fsync(Fh(fi), datasync != 0);
}
int OpOpendir(const char* path, fuse_file_info* fi) {
  MURK_CALLER();
  io::FileHandle* fh = nullptr;
  const int rc = Io().OpenDir(path, &fh);
  if (rc == 0) fi->fh = reinterpret_cast<std::uintptr_t>(fh);
  return rc;
}
int OpReaddir(const char*, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
              fuse_readdir_flags) {
  MURK_CALLER();
  return Io().Readdir(Fh(fi), offset, [&](const char* name, const struct stat& st, off_t next) {
    return filler(buf, name, &st, next, static_cast<fuse_fill_dir_flags>(0)) == 0;
  });
}
int OpReleasedir(const char*, fuse_file_info* fi) {
  Io().Release(Fh(fi));
  return 0;
}
int OpUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  MURK_CALLER();
  return Io().Utimens(path, Fh(fi), tv);
}
int OpFallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  MURK_CALLER();
  return Io().Fallocate(Fh(fi), mode, offset, length);
}
// Its path is the root's, whatever the file (node_handles.h): the handle
// is what counts.
off_t OpLseek(const char*, off_t offset, int whence, fuse_file_info* fi) {
  MURK_CALLER();
  return Io().Lseek(Fh(fi), offset, whence);
}
ssize_t OpCopyFileRange(const char*, fuse_file_info* fi_in, off_t off_in, const char*, fuse_file_info* fi_out,
                        off_t off_out, size_t len, int flags) {
  MURK_CALLER();
  return Io().CopyFileRange(Fh(fi_in), off_in, Fh(fi_out), off_out, len, flags);
}
int OpLock(const char*, fuse_file_info* fi, int cmd, struct flock* lock) {
  // libfuse records what a lock request changed on the way to the reply.
  if (cmd != F_GETLK) KeepUnreportedUntilReply();
  // An unlock needs no rights and is never refused: the close of a process
  // that has given up its rights since must still release its locks.
  if (cmd != F_GETLK && lock->l_type == F_UNLCK) return Io().Lock(Fh(fi), cmd, lock, fi->lock_owner);
  MURK_CALLER();
  if (cmd != F_SETLKW) return Io().Lock(Fh(fi), cmd, lock, fi->lock_owner);
  // A lock that is free is taken without waiting.
  struct flock now = *lock;
  if (const int rc = Io().Lock(Fh(fi), F_SETLK, &now, fi->lock_owner); rc != -EAGAIN && rc != -EACCES) return rc;
  // Waits until the lock is free, which may take a request of this drive
  // (another thread stands in meanwhile); ends with EINTR when the
  // requester is interrupted or the drive is taken down, and with EDEADLK
  // at once when the holder waits for the requester.
  ServingPool::Waiting waiting;
  const DriveMount::State& state = St();
  io::LockWait wait;
  wait.poll = state.network_server;
  wait.interrupted = [&state] { return fuse_interrupted() != 0 || state.stopping.load(); };
  return Io().Lock(Fh(fi), F_SETLKW, lock, fi->lock_owner, wait);
}

void* OpInit(fuse_conn_info* conn, fuse_config* cfg) {
  // Another workstation may change any file at any time. File names are
  // looked up at every use (directory names are kept a little, see
  // fuse_channel.h), and each lookup brings fresh attributes, so an open
  // always sees the server's file; between lookups the kernel answers
  // attributes itself for a second. A name that was not there is asked for
  // again every time, since another workstation may just have created it.
  // File data is cached only while a file is open: every open drops it.
  // (docs/drives.md has the measurements.)
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = kAttributeSeconds;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->kernel_cache = 0;
  // When a requester is interrupted (a signal while it waits for a lock),
  // the thread serving it is sent kInterruptSignal, and the wait ends.
  cfg->intr = 1;
  cfg->intr_signal = kInterruptSignal;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  // Reads served from the page cache need no attribute request each; the
  // size is fresh from the lookup of every open.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  // O_TRUNC reaches the open, which writes a fresh header, rather than
  // arriving later as a separate truncation.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->max_write = 1u << 20;
  conn->max_background = 64;
  conn->congestion_threshold = 48;
  return fuse_get_context()->private_data;
}

fuse_operations MakeOperations() {
  fuse_operations ops = {};
  ops.init = OpInit;
  ops.getattr = OpGetattr;
  ops.readlink = OpReadlink;
  ops.mknod = OpMknod;
  ops.mkdir = OpMkdir;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.symlink = OpSymlink;
  ops.rename = OpRename;
  ops.link = OpLink;
  ops.chmod = OpChmod;
  ops.chown = OpChown;
  ops.truncate = OpTruncate;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write_buf = OpWriteBuf;
  ops.statfs = OpStatfs;
  ops.flush = OpFlush;
  ops.release = OpRelease;
  ops.fsync = OpFsync;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.releasedir = OpReleasedir;
  ops.create = OpCreate;
  ops.utimens = OpUtimens;
  ops.fallocate = OpFallocate;
  ops.lseek = OpLseek;
  ops.copy_file_range = OpCopyFileRange;
  ops.lock = OpLock;
  return ops;
}

const fuse_operations kOperations = MakeOperations();

constexpr unsigned kReadAheadKib = 16384;

// A set of threads serves each drive, started with it, so that what the
// drive holds in memory (a request buffer of up to 1 MiB per thread) is
// bounded from the start, whatever the files and however busy the drive
// gets. Sixteen answer small requests of one requester after another
// fastest: with fewer, each request more often waits for a thread to be
// moved to another processor. Lock waits add threads while they last, up to
// the limit.
constexpr unsigned kServingThreads = 16;
constexpr unsigned kServingThreadLimit = 256;

// Each serving thread's request buffer, freed when the thread ends.
struct RequestBuffer {
  fuse_buf buf = {};
  ~RequestBuffer() { std::free(buf.mem); }
};

// Reads this large are a file being read through: the kernel's read-ahead.
constexpr std::uint32_t kBulkReadBytes = 256 << 10;

// A serving thread creates files, directories and nodes with exactly the
// mode the kernel sends, which already has the requester's umask applied
// (the drive does not ask for FUSE_CAP_DONT_MASK): the thread gets a
// file-system context of its own with umask 0, so that the daemon's umask
// is not applied a second time. Nothing else the daemon creates is
// touched by this.
void OwnUmaskOnce() {
  thread_local const bool done = [] {
    if (::unshare(CLONE_FS) != 0) {
      DebugPrint(kDebugErrors, "Drive: serving thread keeps the daemon's umask: %s\n", std::strerror(errno));
      return false;
    }
    ::umask(0);
    return true;
  }();
  (void)done;
}

ServingPool::Served ServeOne(fuse_session* se, NodeHandles& node_handles) {
  thread_local RequestBuffer request;
  OwnUmaskOnce();
  while (!fuse_session_exited(se)) {
    const int res = fuse_session_receive_buf(se, &request.buf);
    if (res == -EINTR) continue;
    if (res <= 0) {
      // 0: the connection has ended (the drive was detached or cut).
      if (res < 0) fuse_session_exit(se);
      return ServingPool::Served::kEnded;
    }
    bool bulk = false;
    if (static_cast<std::size_t>(res) >= sizeof(fuse_in_header) + sizeof(fuse_read_in)) {
      const auto* in = static_cast<const fuse_in_header*>(request.buf.mem);
      bulk = in->opcode == FUSE_READ && reinterpret_cast<const fuse_read_in*>(in + 1)->size >= kBulkReadBytes;
    }
    const std::uint64_t pinned = node_handles.Prepare(request.buf.mem, static_cast<std::size_t>(res));
    fuse_session_process_buf(se, &request.buf);
    node_handles.Done(pinned);
    return bulk ? ServingPool::Served::kBulkRead : ServingPool::Served::kOther;
  }
  return ServingPool::Served::kEnded;
}

std::string MountOptionText(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == ',' || c == '\\') ? '_' : c;
  return out;
}

}  // namespace

DriveMount::DriveMount(std::unique_ptr<State> state) : state_(std::move(state)) {}

const DriveSpec& DriveMount::spec() const { return state_->spec; }
unsigned DriveMount::serving_threads() const { return state_->pool->threads(); }
unsigned DriveMount::lock_waits() const { return state_->pool->waiting(); }
unsigned DriveMount::lock_waiters() const { return static_cast<unsigned>(state_->io->LockWaiters()); }

std::unique_ptr<DriveMount> DriveMount::Start(const DriveSpec& spec, DriveServices& services, int* error) {
  {
    std::lock_guard a(g_abandoned_lock);
    const auto it = g_abandoned_by_user.find(spec.uid);
    if (it != g_abandoned_by_user.end() && it->second >= kMaxAbandonedPerUser) {
      DebugPrint(kDebugErrors, "Drive \"%s\": uid %u has had %u drives given up; no more drives\n",
                 spec.mount_point.c_str(), static_cast<unsigned>(spec.uid), it->second);
      *error = EBUSY;
      return nullptr;
    }
  }
  auto state = std::make_unique<State>();
  state->spec = spec;
  state->backing_fd = platform::OpenFd(spec.backing_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!state->backing_fd.valid()) {
    *error = errno;
    return nullptr;
  }
  io::DriveEnv env;
  env.share_name = spec.share_name;
  env.backing_fd = state->backing_fd.get();
  env.table = &services.table;
  env.names = &services.names;
  env.open_files = &services.open_files;
  const FilterSwitch* filter = &services.filter;
  env.filtering_on = [filter] { return filter->FilteringOn(); };
  state->io = std::make_unique<io::DriveIo>(std::move(env));

  // The mount is for everyone (allow_other); the private parent directory
  // and the check in every request keep all but the drive's user and root
  // out.
  // See OpInit: interrupted requesters interrupt the threads serving them.
  if (!InstallInterruptSignal()) {
    *error = errno;
    return nullptr;
  }
  std::vector<std::string> argv_text = {"murkdrv"};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  {
    std::lock_guard g(g_libfuse_instances);
    state->fuse = fuse_new(&args, &kOperations, sizeof kOperations, state.get());
  }
  fuse_opt_free_args(&args);
  if (!state->fuse) {
    *error = EINVAL;
    return nullptr;
  }
  const int fd = MountFuseChannel(spec.mount_point, MountOptionText(spec.unc));
  if (fd < 0 || fuse_session_custom_io(fuse_get_session(state->fuse), FuseChannelIo(), fd) != 0) {
    if (fd >= 0) {
      ::umount2(spec.mount_point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
      ::close(fd);
    }
    OnLibfuseThread([&] { fuse_destroy(state->fuse); });
    *error = fd < 0 ? -fd : EIO;
    return nullptr;
  }
  for (const auto& m : platform::ListMounts())
    if (m.point == spec.mount_point && m.fstype == "fuse.murkvale") state->connection = m.minor;
  State* raw = state.get();
  fuse_session* se = fuse_get_session(state->fuse);
  state->network_server = OnNetworkFileSystem(state->backing_fd.get());
  state->pool = std::make_unique<ServingPool>([se, raw] { return ServeOne(se, raw->node_handles); },
                                              kServingThreads,
                                              BulkThreadsFor(state->network_server, kServingThreads),
                                              kServingThreadLimit);
  state->loop = std::thread([raw] {
    raw->pool->Run();
    std::lock_guard g(raw->lock);
    raw->ended = true;
    raw->loop_done.notify_all();
  });
  // The kernel reads ahead 128 KiB on a FUSE mount unless told otherwise;
  // more lets sequential reads of any request size arrive as 1 MiB requests,
  // many in flight. The connection's setup would undo a change made before
  // it is complete; the first request waits for that, so the change follows
  // it.
  struct stat root_st;
  if (::stat(spec.mount_point.c_str(), &root_st) == 0)
    std::ofstream("/sys/class/bdi/" + std::to_string(major(root_st.st_dev)) + ":" +
                  std::to_string(minor(root_st.st_dev)) + "/read_ahead_kb")
        << kReadAheadKib << "\n";
  // The kernel caches a file's data while it is open. When a share changes
  // state (locked, suspended, active again, gone) or filtering goes on or
  // off, what is cached of open files may no longer be what their handles
  // would now read, or may not be readable at all: it is dropped, and their
  // next reads ask again.
  auto drop_cached = [raw] {
    for (const std::string& path : raw->io->OpenFilePaths()) fuse_invalidate_path(raw->fuse, path.c_str());
  };
  raw->table = &services.table;
  raw->filter = &services.filter;
  raw->table_listener = services.table.listeners().Add(drop_cached);
  raw->filter_listener = services.filter.listeners().Add(drop_cached);
  DebugPrint(kDebugAttach, "SpyAttachToMountedDevice:            Attaching to volume        %p \"%s\"\n",
             static_cast<void*>(raw), spec.mount_point.c_str());
  return std::unique_ptr<DriveMount>(new DriveMount(std::move(state)));
}

unsigned DriveMount::Abandoned() { return g_abandoned.load(); }

DriveMount::~DriveMount() {
  const auto give_up = std::chrono::steady_clock::now() + kStopLimit;
  State& s = *state_;
  s.table->listeners().Remove(s.table_listener);
  s.filter->listeners().Remove(s.filter_listener);
  // Detach the drive; the connection ends by itself once nothing holds the
  // mount any more. Handles that applications still hold get a moment to be
  // closed, then the connection is cut and their requests fail.
  ::umount2(s.spec.mount_point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  {
    std::unique_lock g(s.lock);
    if (!s.loop_done.wait_for(g, std::chrono::seconds(2), [&] { return s.ended; })) {
      g.unlock();
      platform::AbortFuseConnection(s.connection);
    }
  }
  // Threads waiting for locks on the server wait on after the connection
  // has gone; they are interrupted until all have ended.
  s.stopping = true;
  for (;;) {
    std::unique_lock g(s.lock);
    if (s.loop_done.wait_for(g, std::chrono::milliseconds(100), [&] { return s.ended; })) break;
    g.unlock();
    if (std::chrono::steady_clock::now() >= give_up) {
      // A thread is stuck in a call that does not come back. Whatever it
      // uses stays: the state is let go of, not freed.
      DebugPrint(kDebugErrors, "Drive \"%s\": serving threads did not end within %lld s; left running\n",
                 s.spec.mount_point.c_str(), static_cast<long long>(kStopLimit.count()));
      if (s.loop.joinable()) s.loop.detach();
      s.io->ForgetHandles();
      s.table->Remove(s.spec.share_name);
      g_abandoned.fetch_add(1);
      {
        std::lock_guard a(g_abandoned_lock);
        ++g_abandoned_by_user[s.spec.uid];
      }
      state_.release();
      return;
    }
    s.pool->InterruptWaits();
  }
  if (s.loop.joinable()) s.loop.join();
  // The connection is over by now, so this only closes the device and frees
  // what the mount kept; it finds nothing left to unmount.
  OnLibfuseThread([&] {
    fuse_unmount(s.fuse);
    fuse_destroy(s.fuse);
  });
  s.io.reset();
  s.backing_fd.reset();
  // The share's registration (its key, for an active share) was made for
  // this drive's name, which no longer names anything: it goes with the
  // drive. A drive connected again is activated again.
  s.table->Remove(s.spec.share_name);
  DebugPrint(kDebugAttach, "SpyFastIoDetachDevice:               Detaching from volume      %p \"%s\"\n",
             static_cast<void*>(&s), s.spec.mount_point.c_str());
}

int DriveMount::CleanStaleMounts(const std::string& drives_root) {
  std::vector<platform::MountEntry> stale;
  for (auto& m : platform::MountsBelow(platform::ListMounts(), drives_root, "fuse.murkvale"))
    if (!platform::AtOrBelow(drives_root, m.point)) stale.push_back(std::move(m));  // below the root only
  // A dead daemon's connection is gone already; a hung one is cut.
  platform::DetachMounts(stale);
  for (const auto& m : stale)
    DebugPrint(kDebugAttach, "SpyDetachFromFileSystem:             Detaching from file system %p \"%s\"\n",
               static_cast<const void*>(&m), m.point.c_str());
  return static_cast<int>(stale.size());
}

}  // namespace murk::frame
