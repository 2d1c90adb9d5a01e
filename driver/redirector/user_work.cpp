#include "driver/redirector/user_work.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace murk::frame {

struct UserWork::State {
  State(std::size_t max, std::size_t per_user) : max_threads(max), max_per_user(per_user) {}
  const std::size_t max_threads;
  const std::size_t max_per_user;
  mutable std::mutex lock;
  std::condition_variable idle;  // a thread has ended
  std::map<uid_t, std::deque<std::function<void()>>> queued;
  std::map<uid_t, bool> running;  // uids that have a thread now
  std::map<uid_t, std::size_t> started;  // jobs taken from the queue and not yet done
  std::deque<uid_t> waiting;      // uids with work but no thread (bound reached)
  std::size_t threads = 0;
  bool stopping = false;
};

namespace {

// One thread: serves `uid` until its queue is empty, then any user that
// waits for a thread, then ends. The state is shared, so that a thread that
// outlives the UserWork object still finds it.
void Serve(std::shared_ptr<UserWork::State> s, uid_t uid) {
  std::unique_lock g(s->lock);
  for (;;) {
    auto q = s->queued.find(uid);
    if (!s->stopping && q != s->queued.end() && !q->second.empty()) {
      std::function<void()> job = std::move(q->second.front());
      q->second.pop_front();
      ++s->started[uid];
      g.unlock();
      try {
        job();
      } catch (...) {
        // The job's own business; the daemon and the user's next job go on.
      }
      job = nullptr;  // what the job holds goes before the next is taken
      g.lock();
      if (--s->started[uid] == 0) s->started.erase(uid);
      continue;
    }
    if (q != s->queued.end() && q->second.empty()) s->queued.erase(q);
    s->running.erase(uid);
    if (s->stopping || s->waiting.empty()) break;
    uid = s->waiting.front();
    s->waiting.pop_front();
    s->running[uid] = true;
  }
  --s->threads;
  s->idle.notify_all();
}

}  // namespace

UserWork::UserWork(std::size_t max_threads, std::size_t max_per_user)
    : state_(std::make_shared<State>(max_threads == 0 ? 1 : max_threads,
                                     max_per_user == 0 ? 1 : max_per_user)) {}

UserWork::~UserWork() { Stop(std::chrono::milliseconds(0)); }

bool UserWork::Post(uid_t uid, std::function<void()> job) {
  State& s = *state_;
  std::lock_guard g(s.lock);
  if (s.stopping) return false;
  const auto q = s.queued.find(uid);
  const auto r = s.started.find(uid);
  const std::size_t has = (q != s.queued.end() ? q->second.size() : 0) +
                          (r != s.started.end() ? r->second : 0);
  if (has >= s.max_per_user) return false;
  s.queued[uid].push_back(std::move(job));
  if (s.running.count(uid) != 0) return true;
  for (const uid_t w : s.waiting) {
    if (w == uid) return true;
  }
  if (s.threads >= s.max_threads) {
    s.waiting.push_back(uid);
    return true;
  }
  try {
    std::thread(Serve, state_, uid).detach();
  } catch (const std::system_error&) {
    s.queued[uid].pop_back();
    if (s.queued[uid].empty()) s.queued.erase(uid);
    return false;
  }
  ++s.threads;
  s.running[uid] = true;
  return true;
}

std::vector<uid_t> UserWork::Stop(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock g(s.lock);
  s.stopping = true;
  s.waiting.clear();
  for (auto& [uid, jobs] : s.queued) jobs.clear();
  s.idle.wait_for(g, limit, [&] { return s.threads == 0; });
  std::vector<uid_t> still;
  for (const auto& [uid, yes] : s.running) still.push_back(uid);
  return still;
}

std::size_t UserWork::Busy() const {
  std::lock_guard g(state_->lock);
  return state_->running.size() + state_->waiting.size();
}

}  // namespace murk::frame
