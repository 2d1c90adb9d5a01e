#include "driver/frame/parameters.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace murk::frame {
namespace {

std::map<std::string, std::string>* g_environment = nullptr;

const char* FakeGetenv(const char* name) {
  const auto it = g_environment->find(name);
  return it == g_environment->end() ? nullptr : it->second.c_str();
}

TEST(DriverParameters, FromEnvironmentAndCommandLine) {
  const struct {
    const char* what;
    std::map<std::string, std::string> environment;
    std::vector<const char*> args;
    ParseOutcome outcome;
    std::uint32_t max_shares;
    std::uint32_t debug_flags;
    bool notes;
  } cases[] = {
      {"defaults", {}, {}, ParseOutcome::kRun, 250, 2, false},
      {"configured MaxShares is doubled",
       {{"MURKDRV_MAXSHARES", "100"}},
       {},
       ParseOutcome::kRun,
       200,
       2,
       false},
      {"hexadecimal", {{"MURKDRV_MAXSHARES", "0x10"}}, {}, ParseOutcome::kRun, 32, 2, false},
      {"zero configured", {{"MURKDRV_MAXSHARES", "0"}}, {}, ParseOutcome::kRun, 0, 2, false},
      {"doubling saturates",
       {{"MURKDRV_MAXSHARES", "4294967295"}},
       {},
       ParseOutcome::kRun,
       4294967295u,
       2,
       false},
      {"unreadable environment value keeps the default",
       {{"MURKDRV_MAXSHARES", "many"}},
       {},
       ParseOutcome::kRun,
       250,
       2,
       true},
      {"negative is unreadable",
       {{"MURKDRV_MAXSHARES", "-1"}},
       {},
       ParseOutcome::kRun,
       250,
       2,
       true},
      {"too large is unreadable",
       {{"MURKDRV_MAXSHARES", "4294967296"}},
       {},
       ParseOutcome::kRun,
       250,
       2,
       true},
      {"DebugFlags is OR-ed into 2",
       {{"MURKDRV_DEBUGFLAGS", "0x5"}},
       {},
       ParseOutcome::kRun,
       250,
       7,
       false},
      {"bit 1 stays on", {{"MURKDRV_DEBUGFLAGS", "0"}}, {}, ParseOutcome::kRun, 250, 2, false},
      {"command line",
       {},
       {"--MaxShares=3", "--DebugFlags=0x80000000"},
       ParseOutcome::kRun,
       6,
       0x80000002u,
       false},
      {"command line wins",
       {{"MURKDRV_MAXSHARES", "100"}},
       {"--MaxShares=1"},
       ParseOutcome::kRun,
       2,
       2,
       false},
      {"bad command-line value", {}, {"--MaxShares=x"}, ParseOutcome::kBadArguments, 250, 2, false},
      {"empty command-line value",
       {},
       {"--MaxShares="},
       ParseOutcome::kBadArguments,
       250,
       2,
       false},
      {"unknown argument", {}, {"--MaxNames=3"}, ParseOutcome::kBadArguments, 250, 2, false},
      {"help", {}, {"--help"}, ParseOutcome::kHelp, 250, 2, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> environment = c.environment;
    g_environment = &environment;
    std::vector<const char*> argv = {"murkdrv"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    DriverParameters p;
    std::string notes;
    std::string error;
    const ParseOutcome outcome = ParseDriverParameters(static_cast<int>(argv.size()), argv.data(),
                                                       FakeGetenv, p, notes, error);
    EXPECT_EQ(outcome, c.outcome) << c.what;
    if (outcome == ParseOutcome::kBadArguments) {
      EXPECT_FALSE(error.empty()) << c.what;
      continue;
    }
    if (outcome != ParseOutcome::kRun) continue;
    EXPECT_EQ(p.MaxShares, c.max_shares) << c.what;
    EXPECT_EQ(p.DebugFlags, c.debug_flags) << c.what;
    EXPECT_EQ(!notes.empty(), c.notes) << c.what << ": " << notes;
  }
  g_environment = nullptr;
}

TEST(DriverParameters, DebugSwitch) {
  std::map<std::string, std::string> environment;
  g_environment = &environment;
  const char* argv[] = {"murkdrv", "--debug"};
  DriverParameters p;
  std::string notes;
  std::string error;
  ASSERT_EQ(ParseDriverParameters(2, argv, FakeGetenv, p, notes, error), ParseOutcome::kRun);
  EXPECT_TRUE(p.DebugToStderr);
  g_environment = nullptr;
}

}  // namespace
}  // namespace murk::frame
