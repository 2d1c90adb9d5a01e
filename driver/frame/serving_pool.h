// The threads that serve one drive's requests: a set number of them.
//
// Some requests wait without bound: a lock request waits until another
// holder lets go, which may need a request of this very drive (the holder's
// unlock). A thread entering such a wait (`Waiting`) is replaced for as long
// as it waits, so that the set keeps serving; once its wait is over, a
// thread beyond the set ends after the request it is answering.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace murk::frame {

class ServingPool {
 public:
  // Takes one request and answers it; false once the connection has ended.
  using ServeOne = std::function<bool()>;

  // `threads` serve at any time (at least 1); waits add threads up to `limit`
  // in all, past which a wait blocks a serving thread as any request does.
  ServingPool(ServeOne serve_one, unsigned threads, unsigned limit);
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  // Serves until the connection has ended; returns once every thread has.
  void Run();

  // Interrupts the waits in progress (kInterruptSignal). Returns how many
  // threads were waiting.
  std::size_t InterruptWaits();

  // Threads alive, and those among them in a wait.
  unsigned threads() const;
  unsigned waiting() const;

  // The scope of a wait without bound in a serving thread; nothing in any
  // other thread.
  class Waiting {
   public:
    Waiting();
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    ServingPool* pool_;
  };

 private:
  void Serve();
  void StartLocked();

  const ServeOne serve_one_;
  const unsigned threads_;
  const unsigned limit_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  unsigned alive_ = 0;
  bool over_ = false;  // the connection has ended: no thread is replaced
  std::vector<pthread_t> waiting_;
};

// The signal that interrupts a serving thread's wait: when the requester
// was interrupted (the kernel forwards that), or when the drive is taken
// down while a wait goes on.
constexpr int kInterruptSignal = SIGUSR1;

// Installs, once, a handler for kInterruptSignal that does nothing and does
// not restart the call it interrupts, so that a thread blocked in a wait gets
// EINTR. Returns false if the signal could not be set up.
bool InstallInterruptSignal();

}  // namespace murk::frame
