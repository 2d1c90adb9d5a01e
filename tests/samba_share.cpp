/*
 * Runs a Samba server on loopback and smbnetfs FUSE clients of it for tests, all below one
 * temporary directory. Start registers a Watchdog for the share, then brings up the server
 * (retrying on a new port) and mounts each client, and every child it spawns is put in its own
 * process group and handed to the watchdog. Stop ends clients before the server, detaches
 * remaining mounts, destroys the watchdog and removes the directory. Failures are appended to
 * problems_, which log() reports together with each process's output file.
 */
#include "tests/samba_share.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/murkdrv_harness.h"
#include "tests/text_files.h"

namespace murk::test {
namespace {

namespace fs = std::filesystem;

constexpr char kUser[] = "root";
constexpr char kPassword[] = "murk-test-share";

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// A port on 127.0.0.1 that nobody listens on now.
int FreePort() {
  // Binding to port 0 lets the kernel pick an unused port, which getsockname reads back; 0 is
  // returned when the socket cannot be made or bound.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A connect succeeding on loopback is taken as the server having come up; a refused connect means
// not yet.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Starts `argv` in a process group of its own, output to `log`, killed when
// the thread that started it ends.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The parent's pid is taken before fork so the child can tell whether its parent already died.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    // Both parent and child call setpgid so the group exists before either side goes on; otherwise
    // an EndGroup right after Spawn could signal a group not yet made.
    if (pid > 0) ::setpgid(pid, pid);
    return pid;
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // PR_SET_PDEATHSIG only covers a parent death after the prctl; if the parent was already gone,
  // getppid differs and the child exits instead of running unwatched.
  if (::getppid() != parent) ::_exit(127);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int in = ::open("/dev/null", O_RDONLY);
  // When either file cannot be opened, the child keeps the parent's stdio rather than losing
  // output.
  if (out >= 0 && in >= 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

// Ends a process group: SIGTERM, then SIGKILL when it has not gone within
// `grace`. Reaps the leader.
void EndGroup(pid_t pid, std::chrono::milliseconds grace) {
  // pid -1 is the 'not running' marker used by SambaShare, so stopping twice is harmless.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  int status = 0;
  // Polls every 20 ms; waitpid returns the pid once the leader has exited and is reaped.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);  // what the leader left of its group
}

// Past its deadline, a watchdog kills what a share started, detaches its
// mounts, removes its directory and aborts: a test that hangs on the
// network share must not leave it behind.
class Watchdog {
 public:
  Watchdog(std::string directory, std::chrono::seconds timeout) : directory_(std::move(directory)) {
    thread_ = std::thread([this, deadline = std::chrono::steady_clock::now() + timeout] {
      std::unique_lock g(lock_);
      // The predicate form returns true when the destructor set done_ before the deadline, so a
      // normal Stop ends the thread without any cleanup.
      if (cv_.wait_until(g, deadline, [this] { return done_; })) return;
      std::fprintf(stderr, "samba share %s: hard time-out, cleaning up and aborting\n", directory_.c_str());
      // Negative pids signal whole groups, reaching the children smbd and smbnetfs started; pids_
      // is read under lock_, which this thread holds.
      for (pid_t p : pids_) ::kill(-p, SIGKILL);
      DetachMountsBelow(directory_);
      std::error_code ignored;
      fs::remove_all(directory_, ignored);
      // Aborting ends the whole test binary, so a hung test cannot hold the run forever.
      std::abort();
    });
  }
  // done_ is set under the lock before notifying, so the waiting thread cannot miss the change
  // between checking and sleeping.
  ~Watchdog() {
    {
      std::lock_guard g(lock_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Watch(pid_t pid) {
    std::lock_guard g(lock_);
    pids_.push_back(pid);
  }

 private:
  std::string directory_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<pid_t> pids_;
  std::thread thread_;
};

std::mutex g_watchdogs_lock;
// One watchdog per started share, keyed by the share's address; SambaShare itself holds none, and
// Stop removes its entry.
std::map<const SambaShare*, std::unique_ptr<Watchdog>> g_watchdogs;

// The returned pointer stays valid until this share's Stop erases the entry.
Watchdog* WatchdogOf(const SambaShare* share) {
  std::lock_guard g(g_watchdogs_lock);
  auto it = g_watchdogs.find(share);
  return it == g_watchdogs.end() ? nullptr : it->second.get();
}

}  // namespace

// why must be non-null; the first missing tool, in the listed order, is the one reported.
bool SambaShare::Available(std::string* why) {
  if (::geteuid() != 0) {
    *why = "the Samba server needs root";
    return false;
  }
  for (const char* tool : {"/usr/sbin/smbd", "/usr/bin/smbpasswd", "/usr/bin/smbnetfs", "/usr/bin/fusermount3"}) {
    if (!Executable(tool)) {
      *why = std::string(tool) + " is not installed (packages samba, smbclient, smbnetfs, fuse3)";
      return false;
    }
  }
  return true;
}

SambaShare::~SambaShare() { Stop(); }

std::string SambaShare::client(int i) const {
  return directory_ + "/client" + std::to_string(i) + "/mnt/127.0.0.1:" + std::to_string(port_) + "/share";
}

std::string SambaShare::log() const {
  // clients() counts spawned clients, so a client whose start failed still has its output
  // included.
  std::string text = problems_;
  if (directory_.empty()) return text;
  text += "--- smbd:\n" + ReadAll(directory_ + "/smbd.out");
  for (int i = 0; i < clients(); ++i)
    text += "--- client " + std::to_string(i) + ":\n" + ReadAll(directory_ + "/client" + std::to_string(i) + ".out");
  return text;
}

bool SambaShare::Start(int clients, std::chrono::seconds hard_timeout) {
  // Stop first discards any previous run, so Start can be called again on the same object.
  Stop();
  problems_.clear();
  char pattern[] = "/tmp/MURK_smb.XXXXXX";
  if (!::mkdtemp(pattern)) {
    problems_ = "mkdtemp failed\n";
    return false;
  }
  directory_ = pattern;
  {
    std::lock_guard g(g_watchdogs_lock);
    // Registered before any process is spawned, so the hard time-out also covers a start that
    // hangs.
    g_watchdogs[this] = std::make_unique<Watchdog>(directory_, hard_timeout);
  }
  // A port found free may be taken before the server binds it: try again.
  bool up = false;
  for (int attempt = 0; attempt < 3 && !up; ++attempt) up = StartServer();
  // A failed start leaves its processes and directory for Stop or the destructor to clean up.
  if (!up) return false;
  for (int i = 0; i < clients; ++i)
    if (!StartClient(i)) return false;
  return true;
}

bool SambaShare::StartServer() {
  // A retry first ends the server of the previous attempt.
  if (server_pid_ > 0) EndGroup(server_pid_, std::chrono::seconds(5));
  server_pid_ = -1;
  port_ = FreePort();
  const std::string& d = directory_;
  for (const char* sub : {"share", "private", "state", "cache", "lock", "pid", "ncalrpc"})
    fs::create_directories(d + "/" + sub);
  std::ostringstream conf;
  conf << "[global]\n"
       << "  interfaces = lo\n  bind interfaces only = yes\n"
       << "  smb ports = " << port_ << "\n"
       << "  server role = standalone server\n  disable netbios = yes\n"
       << "  server min protocol = SMB2\n"
       << "  private dir = " << d << "/private\n  state directory = " << d << "/state\n"
       << "  cache directory = " << d << "/cache\n  lock directory = " << d << "/lock\n"
       << "  pid directory = " << d << "/pid\n  ncalrpc dir = " << d << "/ncalrpc\n"
       << "  passdb backend = tdbsam:" << d << "/private/passdb.tdb\n"
       << "  log level = 1\n"
       << "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n  disable spoolss = yes\n"
       << "[share]\n"
       << "  path = " << d << "/share\n  read only = no\n  mangled names = no\n";
  const std::string conf_path = d + "/smb.conf";
  if (!WriteAll(conf_path, conf.str(), 0600)) {
    problems_ += "cannot write " + conf_path + "\n";
    return false;
  }
  // The user's password goes into the server's own account database.
  const std::string add = "printf '%s\\n%s\\n' '" + std::string(kPassword) + "' '" + kPassword +
                          "' | /usr/bin/smbpasswd -c '" + conf_path + "' -s -a " + kUser + " >>'" + d +
                          "/smbd.out' 2>&1";
  // smbpasswd -s reads the new password twice from stdin and -a adds the user to the tdbsam
  // database named in the configuration.
  if (std::system(add.c_str()) != 0) {
    problems_ += "smbpasswd failed\n";
    return false;
  }
  // --foreground keeps smbd as the spawned child so waitpid can see it end, and --no-process-group
  // keeps its children in the group EndGroup signals.
  server_pid_ = Spawn({"/usr/sbin/smbd", "--foreground", "--no-process-group", "--debug-stdout", "-s", conf_path},
                      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, d + "/smbd.out");
  if (server_pid_ < 0) {
    problems_ += "fork failed\n";
    return false;
  }
  if (Watchdog* w = WatchdogOf(this)) w->Watch(server_pid_);
  // 200 polls of 50 ms give the 10 s in the message below; an early exit is reaped and reported at
  // once.
  for (int i = 0; i < 200; ++i) {
    if (Listening(port_)) return true;
    int status = 0;
    if (::waitpid(server_pid_, &status, WNOHANG) == server_pid_) {
      server_pid_ = -1;
      problems_ += "smbd ended at start\n";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  problems_ += "smbd did not listen on port " + std::to_string(port_) + " within 10 s\n";
  return false;
}

bool SambaShare::StartClient(int i) {
  const std::string home = directory_ + "/client" + std::to_string(i);
  const std::string mnt = home + "/mnt";
  // HOME points at the client's own directory so smbnetfs and the Samba client library find this
  // client's .smb configuration; the files carry the password, hence mode 0600.
  fs::create_directories(home + "/.smb");
  fs::create_directories(mnt);
  std::ostringstream smb;
  smb << "[global]\n  client min protocol = SMB2\n  disable netbios = yes\n"
      << "  lock directory = " << home << "\n  state directory = " << home << "\n"
      << "  cache directory = " << home << "\n  private dir = " << home << "\n";
  std::ostringstream netfs;
  netfs << "auth \"127.0.0.1\" \"" << kUser << "\" \"" << kPassword << "\"\n"
        << "smb_query_browsers \"false\"\nuse_libsecret \"false\"\n";
  if (!WriteAll(home + "/.smb/smb.conf", smb.str(), 0600) ||
      !WriteAll(home + "/.smb/smbnetfs.conf", netfs.str(), 0600)) {
    problems_ += "cannot write the configuration of client " + std::to_string(i) + "\n";
    return false;
  }
  // -f keeps smbnetfs in the foreground as the spawned child; allow_other lets users other than
  // the mounting one reach the mount.
  const pid_t pid = Spawn({"/usr/bin/smbnetfs", mnt, "-f", "-o", "config=" + home + "/.smb/smbnetfs.conf,allow_other,neg_cache_timeout=1,big_writes"},
                          {"HOME=" + home, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                          directory_ + "/client" + std::to_string(i) + ".out");
  if (pid < 0) {
    problems_ += "fork failed\n";
    return false;
  }
  client_pids_.push_back(pid);
  if (Watchdog* w = WatchdogOf(this)) w->Watch(pid);
  const std::string share = client(i);
  for (int t = 0; t < 200; ++t) {
    struct stat st;
    // The share directory only appears once smbnetfs has mounted and logged in to the server.
    if (::stat(share.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The entry is kept at -1 so clients() still counts this client for log() while EndGroup
      // skips it.
      client_pids_.back() = -1;
      problems_ += "smbnetfs of client " + std::to_string(i) + " ended at start\n";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  problems_ += "client " + std::to_string(i) + " did not reach the share within 10 s\n";
  return false;
}

void SambaShare::Stop() {
  if (directory_.empty()) return;
  // Clients first, so that nothing is left mounted on a server that is gone.
  for (int i = 0; i < clients(); ++i) {
    ::umount2((directory_ + "/client" + std::to_string(i) + "/mnt").c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  }
  for (pid_t pid : client_pids_) EndGroup(pid, std::chrono::seconds(5));
  client_pids_.clear();
  EndGroup(server_pid_, std::chrono::seconds(5));
  server_pid_ = -1;
  // Catches any mount left below the directory after the processes are gone.
  DetachMountsBelow(directory_);
  {
    std::unique_ptr<Watchdog> dog;
    {
      std::lock_guard g(g_watchdogs_lock);
      auto it = g_watchdogs.find(this);
      if (it != g_watchdogs.end()) {
        // The watchdog is moved out under the lock and destroyed after it is released, so joining
        // its thread does not hold g_watchdogs_lock.
        dog = std::move(it->second);
        g_watchdogs.erase(it);
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
  // An empty directory_ marks the share as stopped, making later Stop calls return at once.
  directory_.clear();
}

}  // namespace murk::test
