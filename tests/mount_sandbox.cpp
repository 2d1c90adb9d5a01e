#include "tests/mount_sandbox.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/mount_table.h"

namespace murk::test {
namespace {

namespace fs = std::filesystem;

std::string g_root;

// Mount points of this run, newest last; an empty slot is free.
constexpr int kSlots = 16;
char g_mounts[kSlots][512];

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGTERM, SIGINT};

// Only async-signal-safe calls: lazy unmounts, newest first (a drive goes
// before the server beneath it), then the signal again with its default
// action.
extern "C" void OnFatalSignal(int sig) {
  for (int i = kSlots - 1; i >= 0; --i)
    if (g_mounts[i][0] != '\0') ::umount2(g_mounts[i], MNT_DETACH | UMOUNT_NOFOLLOW);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

void DetachBelow(const std::string& dir) {
  std::vector<platform::MountEntry> below;
  for (auto& m : platform::MountsBelow(platform::ListMounts(), dir))
    if (m.point != dir) below.push_back(std::move(m));
  platform::DetachMounts(std::move(below));
}

// The run of process `pid` has ended (a pid that is in use again counts as
// alive: its mounts then stay, which is the safe side).
bool RunIsGone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

MountSandbox::MountSandbox(const char* prefix, int hard_timeout_seconds)
    : prefix_(prefix), hard_timeout_seconds_(hard_timeout_seconds) {}

void MountSandbox::SetUp() {
  // A run that was killed leaves its mounts behind; they hold whoever
  // touches them. Its directory is its own business.
  const fs::path parent = fs::path(prefix_).parent_path();
  const std::string base = fs::path(prefix_).filename().string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(base, 0) != 0) continue;
    if (RunIsGone(std::strtol(name.c_str() + base.size(), nullptr, 10))) DetachBelow(e.path().string());
  }
  std::string pattern = prefix_ + std::to_string(::getpid()) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "%s: %s\n", pattern.c_str(), std::strerror(errno));
    return;
  }
  g_root = pattern;
  ::chmod(g_root.c_str(), 0755);
  InstallSignalHandlers();
  const int seconds = hard_timeout_seconds_;
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::fprintf(stderr, "hard time-out after %d s: mounts detached, the run ends\n", seconds);
    DetachAll();
    _exit(3);
  }).detach();
}

void MountSandbox::TearDown() {
  if (g_root.empty()) return;
  DetachAll();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  g_root.clear();
}

const std::string& MountSandbox::Root() { return g_root; }

void MountSandbox::Remember(const std::string& point) {
  for (auto& slot : g_mounts) {
    if (slot[0] == '\0' && !point.empty() && point.size() < sizeof slot) {
      // The first byte last: a handler never sees half a path.
      std::memcpy(slot + 1, point.c_str() + 1, point.size());
      slot[0] = point[0];
      return;
    }
  }
}

void MountSandbox::Forget(const std::string& point) {
  for (auto& slot : g_mounts)
    if (point == slot) slot[0] = '\0';
}

void MountSandbox::DetachAll() {
  if (!g_root.empty()) DetachBelow(g_root);
}

bool Mounted(const std::string& point) { return platform::IsMountPoint(point); }

}  // namespace murk::test
