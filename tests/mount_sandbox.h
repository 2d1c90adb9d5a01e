// A directory of its own for the mounts a test binary makes in its process
// (drives, small servers), and the means to leave none of them behind: the
// mounts are detached when the binary ends, when it is killed by a fatal
// signal, and when it hangs past its time limit. Directories of other runs
// are never removed; the mounts of runs that are gone are detached.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/can_mount.h"

namespace murk::test {

class MountSandbox : public ::testing::Environment {
 public:
  // The directory is "<prefix><pid>.XXXXXX"; after `hard_timeout_seconds`
  // the binary detaches its mounts and ends.
  MountSandbox(const char* prefix, int hard_timeout_seconds);

  void SetUp() override;
  void TearDown() override;

  // This run's directory (searchable by everyone, so that the drives' users
  // reach their mount points); empty before SetUp or when it could not be
  // made.
  static const std::string& Root();

  // Mounts made in this run are remembered where a fatal-signal handler
  // finds them without allocating, and forgotten once they are unmounted.
  static void Remember(const std::string& point);
  static void Forget(const std::string& point);

  // Detaches whatever is mounted below this run's directory, deepest first.
  static void DetachAll();

 private:
  std::string prefix_;
  int hard_timeout_seconds_;
};

// Whether something is mounted at exactly `point`.
bool Mounted(const std::string& point);

}  // namespace murk::test

