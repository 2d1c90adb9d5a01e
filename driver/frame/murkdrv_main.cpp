// murkdrv: the driver daemon. Holds the share table and serves the control
// device on its socket until SIGTERM or SIGINT.
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "driver/frame/control_device.h"
#include "driver/frame/debug_print.h"
#include "driver/frame/parameters.h"
#include "driver/frame/redirectors.h"
#include "driver/frame/socket_server.h"
#include "driver/sharetable/control.h"
#include "driver/sharetable/open_files.h"
#include "driver/sharetable/share_table.h"
#include "platform/rundir.h"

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

int Serve(const frame::DriverParameters& parameters) {
  const std::string run_directory = platform::RunDirectory();
  if (const int err = platform::EnsureDirectory(run_directory); err != 0) {
    Fatal("DriverEntry: cannot create \"%s\": %s\n", run_directory.c_str(), std::strerror(err));
    return 1;
  }

  sharetable::ShareTable table(parameters.MaxShares);
  sharetable::OpenFileTable open_files;
  frame::Redirectors redirectors;
  sharetable::ControlDispatcher dispatcher(table, redirectors, open_files);
  sharetable::ControlDevice device;
  frame::ControlDeviceService service(device, dispatcher, ::geteuid());
  frame::SocketServer server(platform::ControlDevicePath(), service,
                             {frame::ControlDeviceService::kMaxBufferedInput});
  if (const int err = server.Listen(); err != 0) {
    Fatal("DriverEntry: Error creating control device \"%s\": %s\n", server.path().c_str(),
          err == EADDRINUSE ? "another murkdrv serves it" : std::strerror(err));
    return 1;
  }
  frame::DebugPrint(frame::kDebugAttach, "DriverEntry: control device \"%s\", MaxShares %u\n",
                    server.path().c_str(), parameters.MaxShares);

  // SIGTERM and SIGINT are blocked in every thread and taken by this one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  std::thread watcher;
  try {
    watcher = std::thread([&server, stop_signals] {
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
      server.Stop();
    });
  } catch (const std::system_error& e) {
    Fatal("DriverEntry: %s\n", e.what());
    return 1;
  }

  const int err = server.Run();
  if (err != 0) {
    Fatal("control device failed: %s\n", std::strerror(err));
    // Wakes the watcher, which would otherwise wait for a signal forever.
    pthread_kill(watcher.native_handle(), SIGTERM);
  }
  watcher.join();
  frame::DebugPrint(frame::kDebugAttach, "control device \"%s\" closed\n", server.path().c_str());
  return err != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  frame::DriverParameters parameters;
  std::string notes;
  std::string error;
  switch (frame::ParseDriverParameters(argc, argv, GetEnv, parameters, notes, error)) {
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
