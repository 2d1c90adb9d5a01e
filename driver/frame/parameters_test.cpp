/*
 * Tests ParseDriverParameters with a map-backed environment, built argv arrays, and a registry
 * hive file in a temporary directory. FakeGetenv reads through the global g_environment, which
 * each test points at a local map before parsing and clears afterwards. A table of cases with no
 * hive covers number syntax, doubling, OR-ing and the three outcomes. MachineHive writes typed
 * values or a broken file to check registry precedence and the notes produced.
 */
#include "driver/frame/parameters.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/ntstatus.h"
#include "platform/registry/registry.h"

namespace murk::frame {
namespace {

// Null outside a parse; FakeGetenv dereferences it unchecked.
std::map<std::string, std::string>* g_environment = nullptr;

// The returned pointer is into the map's string, so it is valid while that map lives unchanged.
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
    // Whether any note is expected; with no hive, only unreadable environment values produce one.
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
      {"unknown argument", {}, {"--MaxFiles=3"}, ParseOutcome::kBadArguments, 250, 2, false},
      {"help", {}, {"--help"}, ParseOutcome::kHelp, 250, 2, false},
  };
  // The case's environment is copied so that g_environment points at a local that outlives the
  // parse. argv[0] is the program name, which the parser skips.
  for (const auto& c : cases) {
    std::map<std::string, std::string> environment = c.environment;
    g_environment = &environment;
    std::vector<const char*> argv = {"murkdrv"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    DriverParameters p;
    std::string notes;
    std::string error;
    const ParseOutcome outcome = ParseDriverParameters(static_cast<int>(argv.size()), argv.data(),
                                                       FakeGetenv, nullptr, p, notes, error);
    EXPECT_EQ(outcome, c.outcome) << c.what;
    // On kBadArguments the parameters may be partly set, so only a non-empty error is checked.
    if (outcome == ParseOutcome::kBadArguments) {
      EXPECT_FALSE(error.empty()) << c.what;
      continue;
    }
    // kHelp returns before values are applied, so fields are compared only for kRun.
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
  ASSERT_EQ(ParseDriverParameters(2, argv, FakeGetenv, nullptr, p, notes, error),
            ParseOutcome::kRun);
  EXPECT_TRUE(p.DebugToStderr);
  g_environment = nullptr;
}

// A machine hive in a temporary directory, removed afterwards.
class MachineHive {
 public:
  // mkdtemp fills in the XXXXXX in place; if it fails, dir_ stays empty.
  MachineHive() {
    char pattern[] = "/tmp/murk-params-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  // The error_code overload keeps the destructor from throwing if removal fails.
  ~MachineHive() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  reg::Hive hive() const { return reg::Hive(dir_ + "/machine.reg", reg::Root::LocalMachine); }
  // Stores v in the byte order of its type, the reverse of ReadRegistry's decoding. 0x01020304 as
  // big-endian is stored as 01 02 03 04.
  void SetDword(const char* name, std::uint32_t v, std::uint32_t type = reg::REG_DWORD) {
    reg::Value value;
    value.name = name;
    value.type = type;
    value.data = type == reg::REG_DWORD
                     ? std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8),
                                                 std::uint8_t(v >> 16), std::uint8_t(v >> 24)}
                     : std::vector<std::uint8_t>{std::uint8_t(v >> 24), std::uint8_t(v >> 16),
                                                 std::uint8_t(v >> 8), std::uint8_t(v)};
    reg::Hive h = hive();
    ASSERT_EQ(h.SetValue(kParametersKey, value), ERROR_SUCCESS);
  }
  // A REG_SZ without a terminator, used to show that text is not taken as a number.
  void SetText(const char* name, const char* text) {
    reg::Value value;
    value.name = name;
    value.type = reg::REG_SZ;
    value.data.assign(text, text + std::strlen(text));
    reg::Hive h = hive();
    ASSERT_EQ(h.SetValue(kParametersKey, value), ERROR_SUCCESS);
  }
  void Damage() {
    std::ofstream(dir_ + "/machine.reg") << "Windows Registry Editor Version 5.00\n\n[nonsense\n";
  }

 private:
  std::string dir_;
};

// The environment is taken by value so g_environment points at this call's copy. Notes are cleared
// so each parse's notes are checked alone.
ParseOutcome Parse(const reg::Hive* hive, std::map<std::string, std::string> environment,
                   std::vector<const char*> args, DriverParameters& p, std::string& notes) {
  g_environment = &environment;
  std::vector<const char*> argv = {"murkdrv"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  notes.clear();
  const ParseOutcome outcome = ParseDriverParameters(static_cast<int>(argv.size()), argv.data(),
                                                     FakeGetenv, hive, p, notes, error);
  g_environment = nullptr;
  return outcome;
}

// One hive file serves every step, and values persist, so each step builds on the ones before.
TEST(DriverParameters, FromTheRegistryWithTheRegistrysRules) {
  MachineHive machine;
  const reg::Hive hive = machine.hive();
  DriverParameters p;
  std::string notes;

  // No hive file at all: the defaults, quietly.
  ASSERT_EQ(Parse(&hive, {}, {}, p, notes), ParseOutcome::kRun);
  EXPECT_EQ(p.MaxNames, 250u);
  EXPECT_EQ(p.MaxShares, 250u);
  EXPECT_EQ(p.DebugFlags, 2u);
  EXPECT_EQ(p.AttachMode, 2u);
  EXPECT_EQ(notes, "");

  machine.SetDword("MaxNames", 17);
  machine.SetDword("MaxShares", 100);
  machine.SetDword("DebugFlags", 0x1000);
  machine.SetDword("AttachMode", 0);
  ASSERT_EQ(Parse(&hive, {}, {}, p, notes), ParseOutcome::kRun);
  EXPECT_EQ(p.MaxNames, 17u);
  EXPECT_EQ(p.MaxShares, 200u) << "a configured MaxShares is doubled";
  EXPECT_EQ(p.DebugFlags, 0x1002u) << "OR-ed into 2";
  EXPECT_EQ(p.AttachMode, 0u);
  EXPECT_EQ(notes, "");

  // The environment overrides the registry, the command line both, each
  // value on its own.
  ASSERT_EQ(Parse(&hive, {{"MURKDRV_MAXNAMES", "40"}, {"MURKDRV_ATTACHMODE", "2"}},
                  {"--MaxNames=41", "--MaxShares=3"}, p, notes),
            ParseOutcome::kRun);
  EXPECT_EQ(p.MaxNames, 41u);
  EXPECT_EQ(p.MaxShares, 6u);
  // Only the registry sets DebugFlags here, so its 0x1000 OR 2 survives the overrides.
  EXPECT_EQ(p.DebugFlags, 0x1002u);
  // The environment's 2 overrides the registry's 0; no switch sets AttachMode.
  EXPECT_EQ(p.AttachMode, 2u);

  // An unreadable environment value leaves the registry's.
  ASSERT_EQ(Parse(&hive, {{"MURKDRV_MAXNAMES", "x"}}, {}, p, notes), ParseOutcome::kRun);
  // The rejected "x" leaves the registry's 17, not the default.
  EXPECT_EQ(p.MaxNames, 17u);
  EXPECT_EQ(notes, "MURKDRV_MAXNAMES=\"x\" is not a 32-bit number; it is not used\n");

  // A big-endian dword is a 32-bit value too; text is not.
  machine.SetDword("MaxNames", 0x01020304, reg::REG_DWORD_BIG_ENDIAN);
  // Replaces the MaxShares dword (100) with text under the same name.
  machine.SetText("MaxShares", "100");
  ASSERT_EQ(Parse(&hive, {}, {}, p, notes), ParseOutcome::kRun);
  EXPECT_EQ(p.MaxNames, 0x01020304u);
  // The text is rejected and the old dword is gone, so the default applies, not 100.
  EXPECT_EQ(p.MaxShares, 250u);
  EXPECT_EQ(notes, "Parameters\\MaxShares is not a 32-bit value; the default stays\n");
}

TEST(DriverParameters, ADamagedHiveLeavesTheDefaultsAndSaysWhere) {
  MachineHive machine;
  machine.SetDword("MaxNames", 17);
  // Damaged after writing, so the MaxNames of 17 can no longer be read.
  machine.Damage();
  const reg::Hive hive = machine.hive();
  DriverParameters p;
  std::string notes;
  ASSERT_EQ(Parse(&hive, {{"MURKDRV_MAXSHARES", "5"}}, {}, p, notes), ParseOutcome::kRun);
  EXPECT_EQ(p.MaxNames, 250u);
  // The environment's 5 is doubled to 10 even though the hive failed.
  EXPECT_EQ(p.MaxShares, 10u) << "the environment still counts";
  // The note must name the hive file and the damaged line, 3.
  EXPECT_NE(notes.find(hive.Path() + ":3:"), std::string::npos) << notes;
  EXPECT_NE(notes.find("the registry's parameters are not used"), std::string::npos) << notes;
}

}  // namespace
}  // namespace murk::frame
