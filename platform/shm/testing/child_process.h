// Test helpers for real processes: a forked child that runs a function and
// is killed and reaped whatever the test does, and a pipe on which a child
// reports that it has reached a point. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>

namespace murk::testing {

// A one-way pipe: the child writes a byte per step, the parent waits for it.
class StepPipe {
 public:
  StepPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~StepPipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  StepPipe(const StepPipe&) = delete;
  StepPipe& operator=(const StepPipe&) = delete;

  void Signal(char step = '.') {
    while (::write(fds_[1], &step, 1) < 0 && errno == EINTR) {
    }
  }
  // The next step's byte, or 0 when none came within timeout_ms.
  char Await(int timeout_ms) {
    pollfd p{fds_[0], POLLIN, 0};
    for (;;) {
      const int rc = ::poll(&p, 1, timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return 0;
      char step = 0;
      return ::read(fds_[0], &step, 1) == 1 ? step : 0;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

class ChildProcess {
 public:
  // Runs `body` in a child and ends the child with its result through
  // _exit (no static destructors, no test framework), or through exit()
  // when `run_exit_handlers` (for what destructors at exit do in a child).
  explicit ChildProcess(const std::function<int()>& body, bool run_exit_handlers = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int status = body();
      if (run_exit_handlers) ::exit(status);
      ::_exit(status);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::kill(pid_, SIGCONT);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal_number) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal_number);
  }
  // The exit status, 128 + signal for a child killed by a signal, or -1 when
  // it did not end within timeout_ms (it is then killed and reaped).
  int Wait(int timeout_ms) {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      int raw = 0;
      const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
      }
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const std::int64_t waited =
          (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (waited >= timeout_ms) {
        ::kill(pid_, SIGKILL);
        ::kill(pid_, SIGCONT);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
        status_ = -1;
        return -1;
      }
      timespec pause{0, 2000000};
      nanosleep(&pause, nullptr);
    }
  }
  // Whether the child reached a stop (SIGSTOP) within timeout_ms.
  bool WaitStopped(int timeout_ms) {
    if (pid_ <= 0 || reaped_) return false;
    for (int waited = 0; waited <= timeout_ms; waited += 2) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_ && info.si_code == CLD_STOPPED) {
        return true;
      }
      timespec pause{0, 2000000};
      nanosleep(&pause, nullptr);
    }
    return false;
  }
  // Kills with SIGKILL and reaps: 128 + SIGKILL, or the status it had.
  int KillAndWait() {
    Signal(SIGKILL);
    return Wait(10000);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace murk::testing
