// Work done on users' behalf (their hives, their drives' mounts), in order
// for each user and for several users at once: whatever one user's files
// do (a hive that blocks, a lock held for ever, a home directory on a slow
// server) holds up that user's requests alone. The threads are bounded;
// users beyond the bound wait their turn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace murk::frame {

class UserWork {
 public:
  // At most `max_threads` users' work runs at once, and each user has at
  // most `max_per_user` jobs queued or running: a user whose work is stuck
  // cannot pile up more behind it.
  explicit UserWork(std::size_t max_threads = 32, std::size_t max_per_user = 16);
  // Stop(0): work that still runs then may outlive the object (see Stop).
  ~UserWork();
  UserWork(const UserWork&) = delete;
  UserWork& operator=(const UserWork&) = delete;

  // Queues `job` for `uid`. Jobs of one uid run one after another in the
  // order posted. False (the job dropped) once stopping, when the user has
  // max_per_user jobs already, or when no thread can be started. A job that
  // throws is ended there; the thread goes on with the next.
  bool Post(uid_t uid, std::function<void()> job);

  // Takes no more work and drops what has not begun; waits up to `limit`
  // for the jobs that are running. Returns the uids whose job still runs:
  // their threads are left to it, and whatever those jobs use must then
  // stay (the daemon ends without tearing it down).
  std::vector<uid_t> Stop(std::chrono::milliseconds limit);

  // Users with work queued or running, for tests and the stop log.
  std::size_t Busy() const;

  struct State;  // shared with the threads, which may outlive the object

 private:
  std::shared_ptr<State> state_;
};

}  // namespace murk::frame
