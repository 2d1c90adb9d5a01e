// A real network share for tests: a Samba server on loopback serving a
// temporary directory, and smbnetfs clients of it, each a workstation's view
// of the share. Everything lives below one temporary directory and is
// stopped, unmounted and removed when the object goes, whatever happened to
// the test; a watchdog does the same and aborts the test binary when a test
// runs past its hard time-out.
//
// What this setup is known to do (the tests rely on it, docs/drives.md says
// what it means for users):
// - the share has `mangled names = no`: the configuration file's name ends
//   in a blank, which Samba would otherwise present under a mangled name;
// - smbnetfs refuses opens with O_APPEND (EIO);
// - byte-range locks taken through one client do not reach the other;
// - not even a create with O_EXCL is exclusive between the clients (the
//   client has no create operation: the kernel makes the file, then opens
//   it), while mkdir is;
// - a client keeps what it read and wrote of a file cached, and learns of
//   the other's writes only from a changed size or time, or a new open;
// - the clients take writes of up to 128 KiB in one request (big_writes,
//   as a deployment would mount them; without it every page is a request);
// - the clients' negative name cache lasts a millisecond: with its default
//   a file just created through a client stays invisible to that same
//   client for 3 s (and turning it off altogether hangs smbnetfs 0.6 at
//   start).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace murk::test {

class SambaShare {
 public:
  SambaShare() = default;
  ~SambaShare();
  SambaShare(const SambaShare&) = delete;
  SambaShare& operator=(const SambaShare&) = delete;

  // Whether smbd and smbnetfs are installed, and we are root (smbd wants it).
  static bool Available(std::string* why);

  // Starts the server on 127.0.0.1 at a free port and mounts `clients`
  // clients. False, with what went wrong in log(), when it did not come up.
  bool Start(int clients = 2, std::chrono::seconds hard_timeout = std::chrono::seconds(300));
  // Stops everything and removes the directory; called by the destructor.
  void Stop();

  // The directory the server stores the share in.
  std::string server_directory() const { return directory_ + "/share"; }
  // The share as client `i` (from 0) sees it.
  std::string client(int i) const;
  int clients() const { return static_cast<int>(client_pids_.size()); }
  const std::string& directory() const { return directory_; }
  std::string log() const;

 private:
  bool StartServer();
  bool StartClient(int i);

  std::string directory_;
  int port_ = 0;
  pid_t server_pid_ = -1;
  std::vector<pid_t> client_pids_;
  std::string problems_;
};

}  // namespace murk::test
