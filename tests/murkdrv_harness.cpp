/*
 * Runs the murkdrv daemon as a child of the test binary in its own temporary directory, waits
 * until its sockets appear, and stops, kills and cleans it up afterwards. Each started daemon gets
 * a Watchdog, kept in a global list by pid. Removing the entry destroys the watchdog, which wakes
 * and joins its thread. RawConnection and Exchange speak the daemon's socket framing: a request
 * has a 12-byte little-endian header (code, input length, output capacity) followed by the input.
 * A reply has an 8-byte header (status, output length) followed by the output. The watchdog and
 * the destructor both detach the mounts below the directory before removing it.
 */
#include "tests/murkdrv_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <algorithm>

#include "platform/fd_io.h"
#include "platform/mount_table.h"

namespace murk::test {
namespace {

// One watchdog per daemon: past the deadline it kills the daemon, removes its
// directory and ends the test binary, so that no daemon or socket is left
// behind even by a test that hangs.
class Watchdog {
 public:
  // The thread starts in the member initialiser. mutex_, cv_ and done_ are declared before
  // thread_, so they are constructed by the time the thread uses them.
  Watchdog(pid_t pid, std::string directory, std::chrono::seconds timeout)
      : thread_([this, pid, directory = std::move(directory), timeout] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The predicate form returns true when done_ was set before the timeout, so a daemon
          // that ends normally leaves the thread with no cleanup at all.
          if (cv_.wait_for(lock, timeout, [this] { return done_; })) return;
          // The daemon's mounts go first (which also frees a daemon stuck on
          // one of them): removing the directory must not reach through
          // them.
          DetachMountsBelow(directory);
          ::kill(pid, SIGKILL);
          std::error_code ignored;
          std::filesystem::remove_all(directory, ignored);
          std::fprintf(stderr, "murkdrv test: hard time-out after %llds, daemon killed\n",
                       static_cast<long long>(timeout.count()));
          // abort ends the whole test binary, not just this thread, so a hung test cannot run past
          // the deadline.
          std::abort();
        }) {}
  // done_ is set under the lock before notifying, so the thread either sees it in its predicate or
  // is woken by the notify.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

std::mutex g_watchdogs_lock;
std::vector<std::pair<pid_t, std::unique_ptr<Watchdog>>> g_watchdogs;

// The watchdog is moved out under the lock and destroyed when dog goes out of scope, after the
// lock is released. Its joining destructor therefore never waits while holding g_watchdogs_lock.
// An unknown pid does nothing.
void EndWatchdog(pid_t pid) {
  std::unique_ptr<Watchdog> dog;
  {
    std::lock_guard<std::mutex> lock(g_watchdogs_lock);
    for (auto it = g_watchdogs.begin(); it != g_watchdogs.end(); ++it) {
      if (it->first == pid) {
        dog = std::move(it->second);
        g_watchdogs.erase(it);
        break;
      }
    }
  }
}

// Exit codes pass through unchanged. A death by signal maps to 128 plus the signal number, so
// SIGKILL (9) gives 137. Anything else gives -1.
int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Bytes are written least significant first: 0x01020304 is pushed as 04 03 02 01, and GetU32 reads
// the same order back.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Only mounts of type fuse.murkvale are listed, whereas DetachMountsBelow takes every type.
std::vector<std::string> MurkvaleMountsBelow(const std::string& directory) {
  std::vector<std::string> found;
  for (const auto& m : platform::MountsBelow(platform::ListMounts(), directory, "fuse.murkvale"))
    found.push_back(m.point);
  return found;
}

// The result is the number of mounts found to detach, not the number that were detached. An empty
// directory returns 0 without listing any mounts.
int DetachMountsBelow(const std::string& directory) {
  if (directory.empty()) return 0;
  std::vector<platform::MountEntry> mounts = platform::MountsBelow(platform::ListMounts(), directory);
  const int count = static_cast<int>(mounts.size());
  platform::DetachMounts(std::move(mounts));
  return count;
}

// If mkdtemp fails, directory_ stays empty: Start then refuses, and the destructor removes
// nothing. Entries in options_.env override the derived etc, drives and config directories.
Murkdrv::Murkdrv(DaemonOptions options) : options_(std::move(options)) {
  char pattern[] = "/tmp/murkdrv-test-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) directory_ = pattern;
  run_directory_ = options_.run_directory.empty() ? directory_ + "/" + options_.run_subdirectory
                                                  : options_.run_directory;
  etc_directory_ = directory_ + "/etc";
  drives_directory_ = directory_ + "/drives";
  config_directory_ = directory_ + "/config";
  for (const auto& [name, value] : options_.env) {
    if (name == "MURK_ETCDIR") etc_directory_ = value;
    if (name == "MURK_DRIVES") drives_directory_ = value;
    if (name == "XDG_CONFIG_HOME") config_directory_ = value;
  }
}

Murkdrv::~Murkdrv() {
  // exit_status_ < 0 means no exit has been reaped yet, so only then is there a running daemon to
  // stop.
  if (pid_ > 0 && exit_status_ < 0) {
    if (Stop() < 0) {
      // A daemon that does not stop may be stuck on one of its own mounts.
      DetachMountsBelow(directory_);
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  // The watchdog is ended only after the daemon is gone, so its deadline cannot fire on a daemon
  // that is being stopped.
  if (pid_ > 0) EndWatchdog(pid_);
  if (!directory_.empty()) {
    DetachMountsBelow(directory_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

// Returns true only once both sockets are freshly bound, within 10 s. It returns false if the
// daemon exits first or the time runs out; in the second case the daemon is left running. Any
// earlier daemon's watchdog is ended first.
bool Murkdrv::Start() {
  if (directory_.empty() || Running()) return false;
  if (pid_ > 0) EndWatchdog(pid_);
  pid_ = -1;
  exit_status_ = -1;
  struct stat before, redirector_before;
  // An earlier daemon's sockets may still be on disk. Their inode and device are recorded so that
  // the wait below accepts only sockets bound anew.
  const bool had_socket = ::stat(socket_path().c_str(), &before) == 0 && S_ISSOCK(before.st_mode);
  const bool had_redirector = ::stat(redirector_path().c_str(), &redirector_before) == 0 &&
                              S_ISSOCK(redirector_before.st_mode);
  const char* bin = std::getenv("MURK_BIN_DIR");
  const std::string program = std::string(bin != nullptr ? bin : "build/bin") + "/murkdrv";
  const std::string log_path = directory_ + "/murkdrv.log";

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args = {program};
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The variables set below are dropped from the inherited environment, so each appears once
    // with this daemon's value. Every MURKDRV_ variable is dropped as well. The lengths are those
    // of the prefixes: "MURK_RUNDIR=" is 12 characters.
    if (std::strncmp(*e, "MURK_RUNDIR=", 12) != 0 && std::strncmp(*e, "MURKDRV_", 8) != 0 &&
        std::strncmp(*e, "MURK_ETCDIR=", 12) != 0 && std::strncmp(*e, "MURK_DRIVES=", 12) != 0 &&
        std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("MURK_RUNDIR=" + run_directory_);
  env.push_back("MURK_ETCDIR=" + etc_directory_);
  env.push_back("MURK_DRIVES=" + drives_directory_);
  env.push_back("XDG_CONFIG_HOME=" + config_directory_);
  // The other entries of options_.env are appended. The three directory variables were already
  // written from their resolved members.
  for (const auto& [name, value] : options_.env) {
    if (name != "MURK_ETCDIR" && name != "MURK_DRIVES" && name != "XDG_CONFIG_HOME") {
      env.push_back(name + "=" + value);
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // dup2 copies do not carry O_CLOEXEC, so the daemon inherits the log only as stdout and stderr,
  // and this descriptor itself closes at execve.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return false;
  // The parent's pid is taken before fork so the child can detect a parent that died before
  // PR_SET_PDEATHSIG took effect. In that case getppid differs and the child exits with 127.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    return false;
  }
  if (pid == 0) {
    // The daemon dies with the test binary, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  pid_ = pid;
  {
    std::lock_guard<std::mutex> lock(g_watchdogs_lock);
    // The watchdog's clock starts here, so hard_timeout covers the daemon's whole life, not just
    // its start-up.
    g_watchdogs.emplace_back(pid,
                             std::make_unique<Watchdog>(pid, directory_, options_.hard_timeout));
  }
  ::setenv("MURK_RUNDIR", run_directory_.c_str(), 1);
  ::setenv("MURK_ETCDIR", etc_directory_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config_directory_.c_str(), 1);

  // A socket gets its name only once it listens; the redirector's comes
  // last, once stale mounts are cleaned.
  const auto fresh = [](const std::string& path, bool had, const struct stat& old) {
    // A socket counts as fresh when it exists and is not the inode on the same device that was
    // recorded before the start.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
           !(had && st.st_ino == old.st_ino && st.st_dev == old.st_dev);
  };
  // Polls every 5 ms. Checking Running() each round returns false as soon as the daemon exits,
  // instead of waiting out the 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fresh(socket_path(), had_socket, before) &&
        fresh(redirector_path(), had_redirector, redirector_before)) {
      return true;
    }
    if (!Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Reaps the child without blocking. After the reap, exit_status_ holds the decoded status and
// later calls return false without calling waitpid again. A waitpid result of 0 or -1 counts as
// still running.
bool Murkdrv::Running() {
  if (pid_ <= 0 || exit_status_ >= 0) return false;
  int status;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = DecodeWaitStatus(status);
    return false;
  }
  return true;
}

// Returns -1 if the daemon is still running at the deadline, and its decoded exit status
// otherwise.
int Murkdrv::WaitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_status_;
}

// A daemon that has already exited returns its recorded status and gets no signal. Otherwise -1
// means it did not end within 10 s.
int Murkdrv::Stop(int signal) {
  if (!Running()) return exit_status_;
  ::kill(pid_, signal);
  return WaitExit(std::chrono::seconds(10));
}

std::string Murkdrv::log() const {
  std::ifstream in(directory_ + "/murkdrv.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A path longer than sun_path minus one byte is cut short but still terminated. On any failure fd_
// is left unset. Sends and receives time out after 10 s, so a silent daemon cannot hang a test.
RawConnection::RawConnection(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  fd_ = fd;
}

RawConnection::~RawConnection() { Close(); }

// Half-closing the write side tells the daemon that no more requests are coming. Draining until
// recv returns 0 or an error then waits for the daemon to close its side, bounded by the receive
// time-out.
void RawConnection::CloseAndWait() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  std::uint8_t sink[256];
  while (::recv(fd_, sink, sizeof sink, 0) > 0) {
  }
  Close();
}

// If no connection can be made, the Reply is returned as constructed.
Reply Exchange(const std::string& socket_path, std::uint32_t code,
               std::span<const std::uint8_t> input, std::uint32_t output_capacity) {
  Reply reply;
  RawConnection connection(socket_path);
  if (!connection.connected()) return reply;
  connection.SendRequest(code, input, output_capacity);
  // The send result is not checked here; a failed exchange shows up through ReadReply's result in
  // answered.
  reply.answered = connection.ReadReply(reply.status, reply.output);
  connection.CloseAndWait();
  return reply;
}

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::Send(std::span<const std::uint8_t> bytes) {
  // Succeeds only when SendAll reports every byte as sent.
  return platform::SendAll(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool RawConnection::SendRequest(std::uint32_t code, std::span<const std::uint8_t> input,
                                std::uint32_t output_capacity) {
  return Send(RequestFrame(code, input, output_capacity));
}

// status is set once the header is read, even if reading the output then fails.
bool RawConnection::ReadReply(NTSTATUS& status, std::vector<std::uint8_t>& output) {
  auto read_exactly = [this](std::uint8_t* p, std::size_t n) {
    return platform::ReadAll(fd_, p, n) == static_cast<ssize_t>(n);
  };
  std::uint8_t header[8];
  if (!read_exactly(header, sizeof header)) return false;
  status = GetU32(header);
  output.assign(GetU32(header + 4), 0);
  return read_exactly(output.data(), output.size());
}

// Reads one byte. End of stream, ECONNRESET or EPIPE counts as closed. Any other error, including
// the receive time-out, gives false.
bool RawConnection::ClosedByPeer() {
  std::uint8_t byte;
  for (;;) {
    const ssize_t r = ::recv(fd_, &byte, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET || errno == EPIPE;
    return false;  // more data than expected
  }
}

// For example, code 5 with 3 input bytes and capacity 16 gives 05 00 00 00, 03 00 00 00, 10 00 00
// 00, then the 3 bytes: 15 bytes in all.
std::vector<std::uint8_t> RequestFrame(std::uint32_t code, std::span<const std::uint8_t> input,
                                       std::uint32_t output_capacity) {
  std::vector<std::uint8_t> out;
  PutU32(out, code);
  PutU32(out, static_cast<std::uint32_t>(input.size()));
  PutU32(out, output_capacity);
  out.insert(out.end(), input.begin(), input.end());
  return out;
}

// Each UTF-16 code unit becomes two little-endian bytes, so u'A' gives 41 00. with_nul appends a
// two-byte zero terminator.
std::vector<std::uint8_t> Utf16(std::u16string_view text, bool with_nul) {
  std::vector<std::uint8_t> out;
  for (char16_t u : text) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  if (with_nul) out.insert(out.end(), {0, 0});
  return out;
}

}  // namespace murk::test
