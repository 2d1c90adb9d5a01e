#include "service/config/writers_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "platform/fd_io.h"
#include "service/config/config_file.h"
#include "support/log.h"

namespace murk::config {
namespace {

using platform::OpenFd;
using platform::UniqueFd;
using support::LogWrite;

constexpr char kOwnerName[] = "owner";

// Removes a lock directory: its owner file, then the directory.
void RemoveLock(const std::string& path) {
  unlink((path + "/" + kOwnerName).c_str());
  rmdir(path.c_str());
}

// The locks this process holds, by share root, with how many operations
// nested in one another hold each.
std::map<std::string, int>& Held() {
  static std::map<std::string, int> held;
  return held;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "?";
  return name;
}

std::string Contents() { return "host=" + HostName() + "\npid=" + std::to_string(getpid()) + "\n"; }

// Who holds the lock, as its file says; an unreadable or foreign file
// names nobody (host empty).
struct Holder {
  std::string host;
  long pid = 0;
  struct stat st {};
};

bool ReadHolder(const std::string& path, Holder& out) {
  if (lstat(path.c_str(), &out.st) != 0 || !S_ISDIR(out.st.st_mode)) return false;
  const UniqueFd fd = OpenFd((path + "/" + kOwnerName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // A lock whose owner file is not (yet) there names nobody; its age
  // still counts.
  if (!fd.valid()) return true;
  char text[512];
  const ssize_t n = platform::ReadAll(fd.get(), text, sizeof text - 1);
  text[n > 0 ? n : 0] = '\0';
  for (char* line = text; line && *line;) {
    char* next = std::strchr(line, '\n');
    if (next) *next++ = '\0';
    if (!std::strncmp(line, "host=", 5)) out.host = line + 5;
    if (!std::strncmp(line, "pid=", 4)) out.pid = std::strtol(line + 4, nullptr, 10);
    line = next;
  }
  return true;
}

// The server's time now, from a file created for the purpose next to the
// lock (a workstation's own clock may be off); 0 when it cannot be had.
time_t ServerNow(const std::string& root) {
  std::random_device seed;
  const std::string probe = root + "/" + kWritersLockName + "." + std::to_string(getpid()) + "." +
                            std::to_string(seed());
  UniqueFd fd = OpenFd(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (!fd.valid()) return 0;
  struct stat st {};
  const bool ok = fstat(fd.get(), &st) == 0;
  fd.reset();
  unlink(probe.c_str());
  return ok ? st.st_mtime : 0;
}

// Whether the lock at `path` may be taken over: its holder ran on this
// host and is gone, or it is older than the stale limit by the server's
// clock. `shown` gets who holds it, for the log.
bool Stale(const std::string& root, const std::string& path, std::string& shown) {
  Holder h;
  if (!ReadHolder(path, h)) return false;
  shown = (h.host.empty() ? std::string("?") : h.host) + ", process " + std::to_string(h.pid);
  if (h.host == HostName() && h.pid > 0 && kill(static_cast<pid_t>(h.pid), 0) != 0 && errno == ESRCH)
    return true;
  const time_t now = ServerNow(root);
  return now != 0 && now - h.st.st_mtime > kStaleWritersLockSeconds;
}

enum class Attempt { kTaken, kHeld, kFailed };

Attempt TryCreate(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0) return errno == EEXIST ? Attempt::kHeld : Attempt::kFailed;
  // The owner file only serves the stale rule: a lock without it (or with
  // less in it) is still a lock, taken over once it is old.
  const UniqueFd fd =
      OpenFd((path + "/" + kOwnerName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd.valid()) {
    const std::string text = Contents();
    (void)platform::WriteAll(fd.get(), text.data(), text.size());  // as said
  }
  return Attempt::kTaken;
}

}  // namespace

CfgResult WritersLock::Take(const ShareStateBracket& share) {
  Release();
  std::string root;
  if (!share.context().locator.ShareRoot(share.drive(), root)) return CFG_OK;  // as above
  if (auto it = Held().find(root); it != Held().end()) {
    ++it->second;
    root_ = root;
    return CFG_OK;
  }
  const std::string path = root + "/" + kWritersLockName;
  std::string holder;
  bool taken_over = false;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    const Attempt a = TryCreate(path);
    if (a == Attempt::kTaken) {
      Held()[root] = 1;
      root_ = root;
      return CFG_OK;
    }
    if (a == Attempt::kFailed) {
      // A root where this writer cannot create files (a missing root, a
      // read-only share) fails the operation on its own terms a moment
      // later, with the error it always gave.
      LogWrite("Info: Writers' lock not created (%s, error %d)", path.c_str(), errno);
      return CFG_OK;
    }
    // Once per operation, a stale lock is removed and the create tried
    // again at once.
    if (!taken_over && Stale(root, path, holder)) {
      taken_over = true;
      LogWrite("Info: Stale writers' lock of %s removed (%s)", holder.c_str(), path.c_str());
      RemoveLock(path);
      --attempt;
      continue;
    }
    if (attempt < kOpenAttempts) share.context().clock.Sleep(kOpenRetryDelayMs);
  }
  LogWrite("Error: Share being changed by %s (%s)", holder.empty() ? "another writer" : holder.c_str(),
           path.c_str());
  return CFG_ERR_OPEN_RETRIES;
}

void WritersLock::Release() {
  if (root_.empty()) return;
  auto it = Held().find(root_);
  if (it != Held().end() && --it->second == 0) {
    Held().erase(it);
    // Ours unless another writer has taken it over as stale meanwhile.
    const std::string path = root_ + "/" + kWritersLockName;
    Holder h;
    if (ReadHolder(path, h) && h.host == HostName() && h.pid == getpid()) RemoveLock(path);
  }
  root_.clear();
}

}  // namespace murk::config
