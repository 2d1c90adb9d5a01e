// One workstation for end-to-end tests: a real murkdrv with its own roots,
// its server map pointing \\SRV\DATA at a server directory (a local one, or
// a network share's client mount), drive M: connected, and the murkvale
// commands run against it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/murkdrv_harness.h"
#include "tests/text_files.h"
#include "tools/murkvale/cli_runner.h"

namespace murk::test {

inline bool SelfMountsMention(const std::string& directory) {
  return ReadAll("/proc/self/mounts").find(directory) != std::string::npos;
}

struct Workstation {
  Murkdrv daemon;
  std::vector<std::pair<std::string, std::string>> env;

  bool Up(const std::string& server) {
    if (!daemon.Start()) return false;
    env = {{"MURK_RUNDIR", daemon.run_directory()},
           {"MURK_ETCDIR", daemon.etc_directory()},
           {"XDG_CONFIG_HOME", daemon.config_directory()}};
    return Run({"net", "map", "\\\\SRV\\DATA", server}).status == 0 &&
           Run({"net", "use", "M:", "\\\\SRV\\DATA"}).status == 0;
  }
  tool::test::Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    tool::test::RunOptions options;
    options.env = env;
    options.env.emplace_back("LANG", "C");
    options.input = input;
    return tool::test::RunTool(args, options);
  }
  std::string Drive() const { return daemon.drives_directory() + "/root/M"; }
  // Stops the daemon and checks that it left nothing behind.
  void Down() {
    const std::string drives = daemon.drives_directory();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.log();
    EXPECT_TRUE(MurkvaleMountsBelow(drives).empty());
    EXPECT_FALSE(SelfMountsMention(drives));
    EXPECT_FALSE(std::filesystem::exists(daemon.socket_path()));
    EXPECT_FALSE(std::filesystem::exists(daemon.redirector_path()));
  }
};

}  // namespace murk::test
