// murkdrv: the driver daemon. Holds the share table, serves the control
// device and the redirector on their sockets and the connected drives as
// mounts, until SIGTERM or SIGINT; then it unmounts every drive and removes
// its sockets.
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "driver/daemon/debug_print.h"
#include "driver/daemon/socket_server.h"
#include "driver/drive/drive_mount.h"
#include "driver/frame/control_device.h"
#include "driver/frame/parameters.h"
#include "driver/io/name_cache.h"
#include "driver/redirector/redirector_host.h"
#include "driver/redirector/redirector_sessions.h"
#include "driver/redirector/redirector_socket.h"
#include "driver/redirector/redirectors.h"
#include "driver/redirector/user_work.h"
#include "driver/sharetable/control.h"
#include "driver/sharetable/share_table.h"
#include "platform/registry/registry.h"
#include "platform/rundir.h"
#include "platform/secret_memory.h"

namespace {

using namespace murk;

const char* GetEnv(const char* name) { return std::getenv(name); }

bool g_debug_to_stderr = false;

// A reason not to run is shown on standard error even without --debug: an
// administrator starting the daemon by hand must see why it stopped.
__attribute__((format(printf, 1, 2))) void Fatal(const char* format, ...) {
  char message[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  frame::DebugPrint(frame::kDebugErrors, "%s", message);
  if (!g_debug_to_stderr) std::fprintf(stderr, "murkdrv: %s", message);
}

// Serves one socket on a thread of its own; a socket that fails wakes the
// signal watcher, which then stops the other as well.
class ServerThread {
 public:
  explicit ServerThread(frame::SocketServer& server) : server_(server) {}
  void Start(pthread_t watcher) {
    thread_ = std::thread([this, watcher] {
      error_ = server_.Run();
      if (error_ != 0) pthread_kill(watcher, SIGTERM);
    });
  }
  int Join() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  frame::SocketServer& server_;
  std::thread thread_;
  int error_ = 0;
};

// How long a stop waits for requests that are running on users' behalf.
constexpr std::chrono::milliseconds kStopGrace{2000};

int Serve(const frame::DriverParameters& parameters) {
  const std::string run_directory = platform::RunDirectory();
  if (const int err = platform::EnsureDirectory(run_directory); err != 0) {
    Fatal("DriverEntry: cannot create \"%s\": %s\n", run_directory.c_str(), std::strerror(err));
    return 1;
  }
  // Clients send keys to the control device found here: nobody else may be
  // able to put a socket of their own in its place.
  if (const int err = platform::CheckPrivateDirectory(run_directory, ::geteuid()); err != 0) {
    Fatal("DriverEntry: run directory \"%s\": %s\n", run_directory.c_str(),
          err == EPERM ? "not ours, or writable by others" : std::strerror(err));
    return 1;
  }
  const std::string drives_root = platform::DrivesDirectory();
  if (const int err = frame::PrepareDrivesRoot(drives_root); err != 0) {
    Fatal("DriverEntry: drives directory \"%s\": %s\n", drives_root.c_str(),
          err == EPERM ? "not root's, or writable by others" : std::strerror(err));
    return 1;
  }

  sharetable::ShareTable table(parameters.MaxShares);
  io::NameCache names(parameters.MaxNames);
  if (parameters.DebugFlags & frame::kDebugNameCacheDump) {
    names.SetDumpSink([](const std::string& line) { frame::DebugPrint(frame::kDebugNameCacheDump, "%s\n", line.c_str()); });
  }
  frame::Redirectors redirectors(parameters.AttachMode == frame::kAttachAutomatically
                                     ? frame::Redirectors::Attach::kAtStart
                                     : frame::Redirectors::Attach::kOnStartRequest);
  sharetable::ControlDispatcher dispatcher(table, redirectors, names);
  sharetable::ControlDevice device;
  frame::ControlDeviceService service(device, dispatcher, ::geteuid());
  frame::SocketServer server(platform::ControlDevicePath(), service,
                             {frame::ControlDeviceService::kMaxBufferedInput});
  if (const int err = server.Listen(); err != 0) {
    Fatal("DriverEntry: Error creating control device \"%s\": %s\n", server.path().c_str(),
          err == EADDRINUSE ? "another murkdrv serves it" : std::strerror(err));
    return 1;
  }

  // Only now, with the control device ours, are mounts below the drives
  // directory known to be left over from a daemon that died rather than
  // another's. They go before the redirector's socket appears, so that no
  // connection can meet them.
  const int stale = frame::DriveMount::CleanStaleMounts(drives_root);

  frame::DriveServices drive_services{table, names, redirectors};
  frame::SystemRedirectorHost host(drives_root, drive_services);
  // Declared after everything the drives use, so that they are unmounted
  // before any of it goes.
  frame::RedirectorSessions sessions(host);
  // Requests run per session on threads of their own: whatever one user's
  // files do holds up that user alone. Declared after the sessions, so
  // that its threads are told to stop before anything they use goes.
  frame::UserWork work;
  frame::RedirectorService redirector(sessions, 8, &work);
  // Every user connects drives here; each request is checked against the
  // peer's credentials.
  // Each user holds at most 8 connections, and none idle for long: nobody
  // keeps everyone else out of the socket.
  frame::SocketServer redirector_server(
      platform::RedirectorPath(), redirector,
      {.max_buffered_input = frame::RedirectorService::kMaxBufferedInput,
       .max_connections = 256,
       .idle_limit = std::chrono::seconds(30)},
      0666);
  if (const int err = redirector_server.Listen(); err != 0) {
    Fatal("DriverEntry: Error creating redirector \"%s\": %s\n",
          redirector_server.path().c_str(),
          err == EADDRINUSE ? "another murkdrv serves it" : std::strerror(err));
    return 1;
  }
  // As the kernel sees it now: nothing may have made the daemon dumpable
  // again (a change of its identity would).
  frame::DebugPrint(frame::kDebugAttach, "DriverEntry: dumpable %d\n", ::prctl(PR_GET_DUMPABLE));
  frame::DebugPrint(frame::kDebugAttach, "DriverEntry: control device \"%s\", MaxShares %u\n",
                    server.path().c_str(), parameters.MaxShares);
  frame::DebugPrint(frame::kDebugAttach,
                    "DriverEntry: redirector \"%s\", drives \"%s\" (%d stale mounts cleaned), "
                    "MaxNames %u, AttachMode %u\n",
                    redirector_server.path().c_str(), drives_root.c_str(), stale,
                    parameters.MaxNames, parameters.AttachMode);

  // SIGTERM and SIGINT are blocked in every thread and taken by this one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  std::thread watcher;
  ServerThread redirector_thread(redirector_server);
  try {
    watcher = std::thread([&server, &redirector_server, stop_signals] {
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
      server.Stop();
      redirector_server.Stop();
    });
    redirector_thread.Start(watcher.native_handle());
  } catch (const std::system_error& e) {
    Fatal("DriverEntry: %s\n", e.what());
    if (watcher.joinable()) {
      pthread_kill(watcher.native_handle(), SIGTERM);
      watcher.join();
    }
    return 1;
  }

  const int err = server.Run();
  if (err != 0) {
    Fatal("control device failed: %s\n", std::strerror(err));
    // Wakes the watcher, which would otherwise wait for a signal forever.
    pthread_kill(watcher.native_handle(), SIGTERM);
  }
  const int redirector_err = redirector_thread.Join();
  if (redirector_err != 0) Fatal("redirector failed: %s\n", std::strerror(redirector_err));
  watcher.join();
  // Both sockets are closed: no request can come in while the drives go.
  // Requests still queued are dropped; one that runs (a user's hive on a
  // server that does not answer) gets a moment, then is left to itself.
  const std::vector<uid_t> busy = work.Stop(kStopGrace);
  const std::size_t drives = sessions.DriveCount();
  sessions.DisconnectAll(busy);
  frame::DebugPrint(frame::kDebugAttach,
                    "control device \"%s\" closed, %zu drives disconnected\n",
                    server.path().c_str(), drives);
  const int status = err != 0 || redirector_err != 0 ? 1 : 0;
  if (!busy.empty() || frame::DriveMount::Abandoned() != 0) {
    // What those threads use must not be torn down under them: the process
    // ends here, and the system takes what is left.
    frame::DebugPrint(frame::kDebugErrors,
                      "%zu sessions' requests and %u drives did not finish at stop; ending "
                      "without them\n",
                      busy.size(), frame::DriveMount::Abandoned());
    ::closelog();
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The daemon holds every active share's key: it leaves no core file, and
  // no other process of root's user gets at its memory without the
  // capability to trace it.
  if (const int err = platform::MakeProcessUndumpable(); err != 0) {
    std::fprintf(stderr, "murkdrv: cannot keep keys out of core files: %s\n", std::strerror(err));
    return 1;
  }
  // Drive requests move buffers of up to 1 MiB between the serving threads;
  // with an allocation arena per thread, each arena would come to keep its
  // own, and the daemon's memory would creep up with every thread that
  // joins. Two arenas keep it flat.
  mallopt(M_ARENA_MAX, 2);
  // Every read request allocates its reply buffer of up to 1 MiB. Left to
  // itself, the allocator maps some of them afresh and hands others back to
  // the system at each free, so the next request pays for page faults and for
  // zeroing the pages again: tens of thousands of faults per GiB read. Served
  // from the arenas and not trimmed below 32 MiB, the same pages are used
  // again. What the arenas keep is bounded by the requests served at once.
  mallopt(M_MMAP_THRESHOLD, 2 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  frame::DriverParameters parameters;
  std::string notes;
  std::string error;
  const reg::Hive machine = reg::Hive::Machine();
  switch (frame::ParseDriverParameters(argc, argv, GetEnv, &machine, parameters, notes, error)) {
    case frame::ParseOutcome::kHelp:
      std::fputs(frame::kDriverUsage, stdout);
      return 0;
    case frame::ParseOutcome::kBadArguments:
      std::fprintf(stderr, "%s\n%s", error.c_str(), frame::kDriverUsage);
      return 2;
    case frame::ParseOutcome::kRun:
      break;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  ::openlog("MurkDrv", LOG_PID, LOG_DAEMON);
  frame::SetDebugFlags(parameters.DebugFlags);
  frame::SetDebugToStderr(parameters.DebugToStderr);
  g_debug_to_stderr = parameters.DebugToStderr;
  for (std::size_t start = 0; start < notes.size();) {
    const std::size_t end = notes.find('\n', start);
    frame::DebugPrint(frame::kDebugErrors, "DriverEntry: %s\n",
                      notes.substr(start, end - start).c_str());
    start = end == std::string::npos ? notes.size() : end + 1;
  }
  if (parameters.DebugFlags & frame::kDebugBreakOnLoad) frame::BreakIntoDebugger();

  const int status = Serve(parameters);
  ::closelog();
  return status;
}
