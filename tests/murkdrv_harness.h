// A real murkdrv for tests: started from the build's bin directory as a child
// process with its own temporary run directory, machine hive ($MURK_ETCDIR),
// drives directory ($MURK_DRIVES) and configuration home
// ($XDG_CONFIG_HOME), stopped and cleaned up whatever happens to the test:
// mounts left below the directory are detached before it is removed. A
// watchdog kills it, cleans up and aborts the test binary when a test runs
// past its hard time-out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/ntstatus.h"

namespace murk::test {

struct DaemonOptions {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // The run directory is this path below the temporary directory; it does
  // not exist before the daemon starts.
  std::string run_subdirectory = "run";
  // When set, the run directory itself (another daemon's, say).
  std::string run_directory;
  std::chrono::seconds hard_timeout{120};
};

inline DaemonOptions WithArgs(std::vector<std::string> args) {
  DaemonOptions o;
  o.args = std::move(args);
  return o;
}
inline DaemonOptions WithEnv(std::vector<std::pair<std::string, std::string>> env) {
  DaemonOptions o;
  o.env = std::move(env);
  return o;
}

class Murkdrv {
 public:
  explicit Murkdrv(DaemonOptions options = {});
  // Stops the daemon (SIGTERM, then SIGKILL) and removes the temporary
  // directory.
  ~Murkdrv();
  Murkdrv(const Murkdrv&) = delete;
  Murkdrv& operator=(const Murkdrv&) = delete;

  // Starts the daemon and waits until its sockets are there (new ones, when
  // some were left at the path). May be called again after a stop. Call it from the
  // thread that lives as long as the daemon should: the daemon is killed
  // when the thread that started it ends. Also points this process's
  // MURK_RUNDIR, MURK_ETCDIR and XDG_CONFIG_HOME at the daemon's, for the
  // client calls. False, with the daemon's output in log(), when it exited
  // or did not come up in time.
  bool Start();
  // Sends `signal` and waits for the exit; the exit code, 128 + signal for a
  // death by signal, -1 when it did not end within the time-out.
  int Stop(int signal = SIGTERM);
  // Waits for an exit that is under way (after a failed start, say).
  int WaitExit(std::chrono::milliseconds limit);
  bool Running();

  pid_t pid() const { return pid_; }
  const std::string& directory() const { return directory_; }
  const std::string& run_directory() const { return run_directory_; }
  std::string socket_path() const { return run_directory_ + "/TavQrv"; }
  std::string redirector_path() const { return run_directory_ + "/redirector"; }
  // The daemon's machine hive directory, drives directory and configuration
  // home: below directory() unless the options' environment names others.
  const std::string& etc_directory() const { return etc_directory_; }
  const std::string& drives_directory() const { return drives_directory_; }
  const std::string& config_directory() const { return config_directory_; }
  std::string log() const;

 private:
  DaemonOptions options_;
  std::string directory_;
  std::string run_directory_;
  std::string etc_directory_;
  std::string drives_directory_;
  std::string config_directory_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// The murkvale FUSE mounts (type "fuse.murkvale") at or below `directory`,
// from /proc/self/mountinfo.
std::vector<std::string> MurkvaleMountsBelow(const std::string& directory);
// Detaches every mount at or below `directory`, deepest first, without
// following links. Returns how many there were.
int DetachMountsBelow(const std::string& directory);

// A raw connection to the control device, for what the client never sends.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::span<const std::uint8_t> bytes);
  bool SendRequest(std::uint32_t code, std::span<const std::uint8_t> input,
                   std::uint32_t output_capacity);
  // Reads one reply frame; false at the end of the stream (or after 10 s).
  bool ReadReply(NTSTATUS& status, std::vector<std::uint8_t>& output);
  // True when the daemon has closed the connection: the next read finds the
  // end of the stream (a reset counts too), not the 10-second time-out.
  bool ClosedByPeer();
  // Closes after the daemon has let go of the handle, as the client does.
  void CloseAndWait();
  void Close();

 private:
  int fd_ = -1;
};

struct Reply {
  bool answered = false;  // false: the connection ended without a reply
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  std::vector<std::uint8_t> output;
};

// One request on a connection of its own, as the service makes it.
Reply Exchange(const std::string& socket_path, std::uint32_t code,
               std::span<const std::uint8_t> input, std::uint32_t output_capacity);

std::vector<std::uint8_t> RequestFrame(std::uint32_t code, std::span<const std::uint8_t> input,
                                       std::uint32_t output_capacity);
std::vector<std::uint8_t> Utf16(std::u16string_view text, bool with_nul);

}  // namespace murk::test
