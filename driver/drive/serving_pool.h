// The threads that serve one drive's requests: a set number of them.
//
// While large reads come one after another (a file read from start to end,
// the kernel reading ahead many requests at once), only a few of them take
// requests, as many as there are processors, and the rest wait aside until
// any other request comes: requests queued for a drive then go to threads
// that are busy already, rather than each waking a sleeping thread, which
// on a virtual machine costs an interrupt of another processor per request.
// Small requests of one requester after another are answered fastest with
// the whole set waiting for them.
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
#include <thread>
#include <vector>

namespace murk::frame {

class ServingPool {
 public:
  enum class Served {
    kEnded,     // the connection has ended
    kBulkRead,  // answered a large read
    kOther,     // answered any other request
  };
  // Takes one request and answers it.
  using ServeOne = std::function<Served()>;

  // `threads` serve (at least 1), `bulk_threads` of them while large reads
  // come one after another (`threads` for no difference); waits add threads
  // up to `limit` in all, past which a wait blocks a serving thread as any
  // request does.
  ServingPool(ServeOne serve_one, unsigned threads, unsigned bulk_threads, unsigned limit);

  // Large reads in a row after which only `bulk_threads` take requests.
  static constexpr unsigned kBulkStreak = 8;
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  // Serves until the connection has ended; returns once every thread has.
  void Run();

  // Interrupts the waits in progress (kInterruptSignal). Returns how many
  // threads were waiting.
  std::size_t InterruptWaits();

  // Threads alive, those among them in a wait, and how many may take
  // requests now.
  unsigned threads() const;
  unsigned waiting() const;
  unsigned taking() const;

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

  unsigned TakingLocked() const { return bulk_ ? bulk_threads_ : threads_; }

  const ServeOne serve_one_;
  const unsigned threads_;
  const unsigned bulk_threads_;
  const unsigned limit_;
  mutable std::mutex lock_;
  std::condition_variable changed_;  // a thread has ended
  std::condition_variable turn_;     // threads set aside may take requests
  unsigned alive_ = 0;
  unsigned active_ = 0;  // taking or answering a request, not in a wait
  unsigned streak_ = 0;  // large reads in a row
  bool bulk_ = false;
  bool over_ = false;  // the connection has ended: no thread is replaced
  std::vector<pthread_t> waiting_;
  std::vector<std::thread> started_;
  std::vector<std::thread::id> ended_;  // threads done serving, to be joined
};

// The signal that interrupts a serving thread's wait: when the requester
// was interrupted (the kernel forwards that), or when the drive is taken
// down while a wait goes on.
constexpr int kInterruptSignal = SIGUSR1;

// Whether `fd` is on a file system whose files live on another machine (or
// behind another daemon): requests to it mostly wait for the server.
bool OnNetworkFileSystem(int fd);

// Threads for large reads on a drive: the processors this process may use
// (at least 2) on a local file system; `threads` on a network file system,
// whose requests mostly wait for the server, however few processors they
// take.
unsigned BulkThreadsFor(bool network_server, unsigned threads);

// Installs, once, a handler for kInterruptSignal that does nothing and does
// not restart the call it interrupts, so that a thread blocked in a wait gets
// EINTR. Returns false if the signal could not be set up.
bool InstallInterruptSignal();

}  // namespace murk::frame
