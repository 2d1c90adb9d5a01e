#include "driver/drive/serving_pool.h"

#include <sched.h>
#include <signal.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace murk::frame {
namespace {

thread_local ServingPool* t_pool = nullptr;

void NothingToDo(int) {}

}  // namespace

ServingPool::ServingPool(ServeOne serve_one, unsigned threads, unsigned bulk_threads, unsigned limit)
    : serve_one_(std::move(serve_one)),
      threads_(std::max(threads, 1u)),
      bulk_threads_(std::clamp(bulk_threads, 1u, threads_)),
      limit_(std::max(limit, threads_)) {}

void ServingPool::Run() {
  std::unique_lock g(lock_);
  for (unsigned i = 0; i < threads_; ++i) StartLocked();
  changed_.wait(g, [&] { return alive_ == 0; });
  // Joined, so that what each thread leaves to its end (its request buffer,
  // libfuse's per-thread context) is gone before the session is.
  std::vector<std::thread> all;
  all.swap(started_);
  ended_.clear();
  g.unlock();
  for (auto& t : all) t.join();
}

void ServingPool::StartLocked() {
  // Threads that ended after a wait are joined as others start.
  for (const std::thread::id id : ended_) {
    auto it = std::find_if(started_.begin(), started_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it == started_.end()) continue;
    it->join();  // it has let go of the lock for good: only its own end is left
    started_.erase(it);
  }
  ended_.clear();
  ++alive_;
  try {
    started_.emplace_back(&ServingPool::Serve, this);
  } catch (const std::system_error&) {
    --alive_;  // out of threads: the ones there are go on serving
  }
}

void ServingPool::Serve() {
  t_pool = this;
  std::unique_lock g(lock_);
  for (;;) {
    turn_.wait(g, [&] { return over_ || active_ < TakingLocked(); });
    if (over_) break;
    ++active_;
    g.unlock();
    const Served served = serve_one_();
    g.lock();
    --active_;
    if (served == Served::kEnded) {
      over_ = true;
      turn_.notify_all();
      break;
    }
    if (served == Served::kBulkRead) {
      if (streak_ < kBulkStreak) ++streak_;
      bulk_ = streak_ == kBulkStreak;
    } else {
      streak_ = 0;
      if (bulk_) {
        bulk_ = false;
        turn_.notify_all();
      }
    }
    // Beyond the set once a wait is over; one set aside may take its turn.
    if (alive_ - waiting_.size() > threads_) {
      turn_.notify_one();
      break;
    }
  }
  --alive_;
  ended_.push_back(std::this_thread::get_id());
  changed_.notify_all();
  t_pool = nullptr;
}

std::size_t ServingPool::InterruptWaits() {
  std::lock_guard g(lock_);
  for (pthread_t t : waiting_) ::pthread_kill(t, kInterruptSignal);
  return waiting_.size();
}

unsigned ServingPool::threads() const {
  std::lock_guard g(lock_);
  return alive_;
}

unsigned ServingPool::waiting() const {
  std::lock_guard g(lock_);
  return static_cast<unsigned>(waiting_.size());
}

unsigned ServingPool::taking() const {
  std::lock_guard g(lock_);
  return TakingLocked();
}

ServingPool::Waiting::Waiting() : pool_(t_pool) {
  if (!pool_) return;
  std::lock_guard g(pool_->lock_);
  pool_->waiting_.push_back(::pthread_self());
  --pool_->active_;
  if (pool_->over_) return;
  // A thread set aside takes requests in this one's stead, and one more is
  // started if the set is short.
  pool_->turn_.notify_one();
  if (pool_->alive_ - pool_->waiting_.size() < pool_->threads_ && pool_->alive_ < pool_->limit_)
    pool_->StartLocked();
}

ServingPool::Waiting::~Waiting() {
  if (!pool_) return;
  std::lock_guard g(pool_->lock_);
  auto& w = pool_->waiting_;
  w.erase(std::find(w.begin(), w.end(), ::pthread_self()));
  ++pool_->active_;
}

bool OnNetworkFileSystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x65735546u:  // FUSE (sshfs and the like)
    case 0x00C36400u:  // Ceph
    case 0x5346414Fu:  // AFS
    case 0x6B414653u:  // kAFS
    case 0x01021997u:  // 9P
    case 0x73757245u:  // Coda
    case 0x564Cu:      // NCP
    case 0x01161970u:  // GFS2
    case 0x7461636Fu:  // OCFS2
    case 0x0BD00BD0u:  // Lustre
    case 0x13661366u:  // OrangeFS
      return true;
    default:
      return false;
  }
}

unsigned BulkThreadsFor(bool network_server, unsigned threads) {
  if (network_server) return threads;
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::min(threads, static_cast<unsigned>(std::max(cpus, 2)));
}

bool InstallInterruptSignal() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [&] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = NothingToDo;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the interrupted wait returns EINTR
    ok = ::sigaction(kInterruptSignal, &sa, nullptr) == 0;
  });
  return ok;
}

}  // namespace murk::frame
