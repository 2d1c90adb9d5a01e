// Whether this process can mount drives, for tests that need to: as any
// other user they skip with one line instead of failing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace murk::test {

// Root, with /dev/fuse there to be opened.
inline bool CanMountDrives() { return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0; }

}  // namespace murk::test

#define MURK_SKIP_UNLESS_MOUNTING()                                                            \
  do {                                                                                         \
    if (!::murk::test::CanMountDrives()) GTEST_SKIP() << "needs root and /dev/fuse";           \
  } while (0)
