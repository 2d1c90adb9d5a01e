#include "driver/frame/serving_pool.h"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace murk::frame {
namespace {

thread_local ServingPool* t_pool = nullptr;

void NothingToDo(int) {}

}  // namespace

ServingPool::ServingPool(ServeOne serve_one, unsigned threads, unsigned limit)
    : serve_one_(std::move(serve_one)), threads_(std::max(threads, 1u)), limit_(std::max(limit, threads_)) {}

void ServingPool::Run() {
  std::unique_lock g(lock_);
  for (unsigned i = 0; i < threads_; ++i) StartLocked();
  changed_.wait(g, [&] { return alive_ == 0; });
}

void ServingPool::StartLocked() {
  ++alive_;
  try {
    std::thread(&ServingPool::Serve, this).detach();
  } catch (const std::system_error&) {
    --alive_;  // out of threads: the ones there are go on serving
  }
}

void ServingPool::Serve() {
  t_pool = this;
  for (;;) {
    const bool more = serve_one_();
    std::lock_guard g(lock_);
    if (!more) over_ = true;
    // Beyond the set once a wait is over, or no more to serve.
    if (over_ || alive_ - waiting_.size() > threads_) break;
  }
  t_pool = nullptr;
  std::lock_guard g(lock_);
  --alive_;
  changed_.notify_all();
  // Nothing of the pool is touched after this: Run may return, and the pool
  // end, as soon as the lock is released.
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

ServingPool::Waiting::Waiting() : pool_(t_pool) {
  if (!pool_) return;
  std::lock_guard g(pool_->lock_);
  pool_->waiting_.push_back(::pthread_self());
  if (!pool_->over_ && pool_->alive_ - pool_->waiting_.size() < pool_->threads_ &&
      pool_->alive_ < pool_->limit_)
    pool_->StartLocked();
}

ServingPool::Waiting::~Waiting() {
  if (!pool_) return;
  std::lock_guard g(pool_->lock_);
  auto& w = pool_->waiting_;
  w.erase(std::find(w.begin(), w.end(), ::pthread_self()));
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
