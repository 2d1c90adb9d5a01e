// murkvale share as support staff and administrators run it on a share root
// given as a directory: real processes, passwords from files, standard input
// and a terminal, messages in the user's language, exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "service/config/loaded_config.h"
#include "service/config/share_access.h"
#include "service/config/test/fixture.h"
#include "support/clock.h"
#include "support/hex.h"
#include "support/test/temp_dir.h"
#include "tools/murkvale/cli_runner.h"

namespace murk::tool {
namespace {

using test::Outcome;
using test::RunOptions;
using test::RunTool;

// Substring check used by every expectation on output, so each case names only the part of a
// message that matters.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets a fresh temporary directory holding an empty "share" directory and a master
// password file whose first line is "master-pw".
class ShareCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    share_ = dir_.File("share");
    ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
    master_file_ = Secret("master", "master-pw\n");
  }
  // A password file (mode 0600) holding `text`.
  std::string Secret(const std::string& name, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is narrowed.
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), 0600);
    return path;
  }
  // lstat makes a symbolic link count as present even if its target is missing.
  bool Exists(const std::string& name) const {
    struct stat st {};
    return lstat((share_ + "/" + name).c_str(), &st) == 0;
  }
  Outcome Share(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), "share");
    return RunTool(args, options);
  }
  void InitShare(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"init", share_, "--password-file", master_file_};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome r = Share(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Reads the configuration directly, the same way a directory target does, without running the
  // tool. It returns the share key that `password` unlocks, or an empty vector when no entry
  // matches. Tests compare these keys to tell whether an entry still exists and which key it
  // opens.
  std::vector<std::uint8_t> KeyFor(const std::string& password) {
    config::DirectoryShareLocator locator;
    config::NoDriverShareState state;
    const config::ConfigContext context{locator, state, support::SystemClock()};
    config::LoadedConfig loaded(context);
    config::ShareKeyRecord key;
    std::uint8_t s_type = 0;
    if (loaded.FindPW(share_, password, key, s_type) != config::CFG_OK) return {};
    return std::vector<std::uint8_t>(key.key, key.key + key.key_length);
  }

  murk::testing::TempDir dir_;
  std::string share_;
  std::string master_file_;
};

TEST_F(ShareCli, InitInfoUnlock) {
  const Outcome init = Share({"init", share_, "--password-file", master_file_});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "Drive successfully initialized.\n");
  // The configuration file's name ends in a space, and every check here uses that exact name.
  EXPECT_TRUE(Exists(".murk.ini "));
  EXPECT_TRUE(Exists("murk.bak")) << "a backup is kept by default";

  const Outcome info = Share({"info", share_});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(Contains(info.out, "Algorithm:        BLOWFISH (2)")) << info.out;
  EXPECT_TRUE(Contains(info.out, "Format:           V2.1"));
  EXPECT_TRUE(Contains(info.out, "Backup retained:  yes"));
  EXPECT_TRUE(Contains(info.out, "Last activation:  never"));
  EXPECT_TRUE(Contains(info.out, "    0  master  Master password\n"));

  const Outcome unlock = Share({"unlock", share_, "--password-file", master_file_});
  ASSERT_EQ(unlock.status, 0) << unlock.err;
  EXPECT_EQ(unlock.out, "Algorithm:   BLOWFISH (2)\nKey length:  128 bytes\n");

  // The key printed by --show-key must equal the one FindPW gives for the same password, written
  // in hex.
  const Outcome shown = Share({"unlock", share_, "--show-key", "--password-file", master_file_});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::vector<std::uint8_t> key = KeyFor("master-pw");
  EXPECT_TRUE(Contains(shown.out, "Key:         " + support::HexEncode(key.data(), key.size()) +
                                      "\n"));
}

TEST_F(ShareCli, InitChoices) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<const char*> present;  // files in the root before
    int status;
    std::string out;   // expected in standard output
    std::string err;   // expected in standard error
    bool backup;       // murk.bak afterwards
    const char* algorithm;
  };
  const Case cases[] = {
      {"aes without backup", {"--alg", "AES", "--no-backup"}, {}, 0,
       "Drive successfully initialized.", "", false, "AES (4)"},
      {"blowfish with backup", {"--alg=blowfish", "--backup"}, {}, 0,
       "Drive successfully initialized.", "", true, "BLOWFISH (2)"},
      {"a root with files", {}, {"report.doc"}, 1, "",
       "must not contain any data before initialization. (CFG_ERR_NOT_EMPTY, 0x2000)", false,
       nullptr},
      {"a root with files, forced", {"--force"}, {"report.doc"}, 0,
       "Drive successfully initialized.", "", true, "BLOWFISH (2)"},
      {"already initialised", {}, {".murk.ini"}, 1, "", "This share is already initialized.",
       false, nullptr},
      {"an old backup, no answer", {}, {"murk.bak"}, 1, "",
       "The share contains a backup of a previous initialization.", true, nullptr},
      {"an old backup, confirmed", {"--yes"}, {"murk.bak"}, 0, "Drive successfully initialized.",
       "", true, "BLOWFISH (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own root, named by its index in the table (share-0, share-1, …), so files
    // from one case never reach another.
    share_ = dir_.File(std::string("share-") + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
    // Every pre-existing file gets the same fixture header as content, whether it stands for user
    // data, a configuration or a backup.
    for (const char* f : c.present)
      config::fixture::WriteFile(share_ + "/" + f, config::fixture::Header(2, 1, 2));
    std::vector<std::string> args{"init", share_, "--password-file", master_file_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = Share(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Contains(r.out, c.out)) << r.out;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    // This is checked for failing cases too: "an old backup, no answer" expects murk.bak because
    // the old file is left untouched.
    EXPECT_EQ(Exists("murk.bak"), c.backup);
    // A null algorithm marks a refused init, so there is no configuration to ask info about.
    if (c.algorithm) {
      const Outcome info = Share({"info", share_});
      EXPECT_TRUE(Contains(info.out, std::string("Algorithm:        ") + c.algorithm)) << info.out;
    }
  }
}

TEST_F(ShareCli, PasswordsNeverFromTheCommandLine) {
  struct Case {
    const char* name;
    std::string file_text;  // empty: no --password-file
    bool from_stdin;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"19 characters", "abcdefghijklmnopqrs\n", false, 0, ""},
      {"20 characters", "abcdefghijklmnopqrst\n", false, 1, "at most 19 characters"},
      {"a long line", std::string(300, 'x') + "\n", false, 1, "at most 19 characters"},
      {"first line only", "first\nsecond\n", false, 0, ""},
      {"no line end", "lonely", false, 0, ""},
      {"empty first line", "\nsecond\n", false, 1, "Please enter a password."},
      {"empty file", "", false, 1, "Please enter a password."},
      {"standard input", "from-stdin\n", true, 0, ""},
      {"no file and no terminal", "", true, 1, "no terminal to ask for the password on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    share_ = dir_.File(std::string("pw-") + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
    std::vector<std::string> args{"init", share_};
    RunOptions options;
    // This case is picked by name: it gives no --password-file, and standard input is empty and
    // not a terminal, so the tool has nowhere to read from.
    const bool no_file = std::string(c.name) == "no file and no terminal";
    if (c.from_stdin && !no_file) {
      args.insert(args.end(), {"--password-file", "-"});
      options.input = c.file_text;
    } else if (!no_file) {
      args.insert(args.end(), {"--password-file", Secret("pw", c.file_text)});
    }
    const Outcome r = Share(args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    // A configuration must exist exactly when init reported success, so a refused password never
    // leaves a half-made share behind.
    EXPECT_EQ(Exists(".murk.ini "), c.status == 0);
  }
  // A line that ends in CR LF gives the password without the CR.
  share_ = dir_.File("crlf");
  ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
  ASSERT_EQ(Share({"init", share_, "--password-file", Secret("crlf-pw", "dos-pw\r\n")}).status, 0);
  // A key of the normal 128-byte length opening with "dos-pw" shows the CR was dropped; "dos-pw\r"
  // would have found nothing and given size 0.
  EXPECT_EQ(KeyFor("dos-pw").size(), 128u);
}

TEST_F(ShareCli, MessagesInTheUsersLanguage) {
  InitShare();
  const std::string wrong = Secret("wrong", "not-it\n");
  struct Case {
    std::string variable, value, message;
  };
  const Case cases[] = {
      {"LANG", "C", "Password not correct. (CFG_ERR_PW_WRONG, 0x400)"},
      {"LANG", "de_DE.UTF-8", "Das Passwort ist nicht korrekt. (CFG_ERR_PW_WRONG, 0x400)"},
      {"LC_MESSAGES", "es_ES.UTF-8", "La contraseña no es correcta. (CFG_ERR_PW_WRONG, 0x400)"},
      {"LC_ALL", "de_AT", "Das Passwort ist nicht korrekt."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RunOptions options;
    // Each case sets a single variable. The de_AT case shows that a region with no codeset still
    // selects German.
    options.env = {{c.variable, c.value}};
    const Outcome r = Share({"unlock", share_, "--password-file", wrong}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  RunOptions german;
  german.env = {{"LANG", "de_DE.UTF-8"}};
  // A message built from an administration text rather than a result code is translated as well.
  const Outcome again = Share({"init", share_, "--password-file", master_file_}, german);
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Contains(again.err, "Diese Freigabe ist bereits initialisiert.")) << again.err;
}

TEST_F(ShareCli, ManagePasswords) {
  InitShare({"--no-backup"});
  const std::string laptop = Secret("laptop", "laptop-pw\n");
  const std::string deputy = Secret("deputy", "deputy-pw\n");
  const std::string wrong = Secret("wrong", "guess\n");
  struct Step {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Steps run in order against the same share, and each depends on the entries the earlier ones
  // left. Positions 0–3 in "list" are the initial master, Laptop, Deputy and the undescribed entry
  // made with "guess".
  const std::vector<Step> steps = {
      {"add a user", {"passwd", "add", share_, "--description", "Laptop", "--password-file",
                      master_file_, "--new-password-file", laptop}, 0, "Password added.", ""},
      {"add a master", {"passwd", "add", share_, "--description=Deputy", "--master",
                        "--password-file", master_file_, "--new-password-file", deputy}, 0,
       "Password added.", ""},
      {"the same password again", {"passwd", "add", share_, "--description", "Again",
                                   "--password-file", master_file_, "--new-password-file", laptop},
       1, "", "Password already exists. (CFG_ERR_PW_EXISTS, 0x200)"},
      {"a user is no master", {"passwd", "add", share_, "--description", "X", "--password-file",
                               laptop, "--new-password-file", wrong}, 1, "",
       "Master password not correct. (CFG_ERR_MASTER_WRONG, 0x100)"},
      {"without a description", {"passwd", "add", share_, "--password-file", deputy,
                                 "--new-password-file", wrong}, 0, "Password added.", ""},
      {"list", {"passwd", "list", share_, "--password-file", deputy}, 0,
       "Entry  Kind    Description\n"
       "    0  master  Master password\n"
       "    1  user    Laptop\n"
       "    2  master  Deputy\n"
       "    3  user    no name\n", ""},
      {"the current master cannot go", {"passwd", "del", share_, "--description", "Deputy",
                                        "--yes", "--password-file", deputy}, 1, "",
       "The current master password cannot be deleted."},
      {"no answer, nothing deleted", {"passwd", "del", share_, "--description", "Laptop",
                                      "--password-file", deputy}, 1, "",
       "no terminal to answer on; give --yes to proceed"},
      {"delete by description", {"passwd", "del", share_, "--description", "Laptop", "--yes",
                                 "--password-file", deputy}, 0, "Entry 1 deleted.", ""},
      {"no such entry", {"passwd", "del", share_, "--description", "Laptop", "--yes",
                         "--password-file", deputy}, 1, "",
       "Password does not exist. (CFG_ERR_PW_MISSING, 0x800)"},
      {"a free position is shown", {"passwd", "list", share_, "--password-file", master_file_},
       0, "    1  free\n", ""},
      {"wrong master for the list", {"passwd", "list", share_, "--password-file", wrong}, 1, "",
       "Master password not correct."},
  };
  // Every step compares the exit status and checks that the expected text appears in standard
  // output and standard error. An empty expected text matches anything.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const Outcome r = Share(s.args);
    EXPECT_EQ(r.status, s.status) << r.err;
    EXPECT_TRUE(Contains(r.out, s.out)) << r.out;
    EXPECT_TRUE(Contains(r.err, s.err)) << r.err;
  }
  // After "delete by description", the laptop password no longer finds any entry.
  EXPECT_TRUE(KeyFor("laptop-pw").empty());
  // Every entry opens the same share key, so a password added by a master gives the key of the
  // original master.
  EXPECT_EQ(KeyFor("guess"), KeyFor("master-pw"));
  EXPECT_FALSE(Exists("murk.bak")) << "no backup kept";
}

TEST_F(ShareCli, BackupRestoreReset) {
  InitShare({"--no-backup"});
  const std::string wrong = Secret("wrong", "guess\n");
  const std::string mp = master_file_;
  struct Step {
    const char* name;
    // A step's preparation runs just before its command, to put the share into the state that the
    // step expects.
    std::function<void()> before;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string path = share_;
  // The lambdas capture `path` by reference. It outlives the loop, so they can still use it when
  // the steps run.
  const std::vector<Step> steps = {
      {"backup needs the master", [] {}, {"backup", path, "--password-file", wrong}, 1, "",
       "Master password not correct."},
      {"backup", [] {}, {"backup", path, "--password-file", mp}, 0, "Backup created.", ""},
      {"restore over a configuration", [] {}, {"restore", path, "--password-file", mp}, 1, "",
       "This share is already initialized."},
      {"reset while files remain",
       [&] { config::fixture::WriteFile(path + "/work.txt", config::fixture::B("x")); },
       {"reset", path, "--password-file", mp}, 1, "",
       "This share still contains files, that have to be deleted before resetting."},
      {"reset while another workstation is active",
       [&] {
         // Removing the file lets the next reset get past the check for remaining files to the
         // activation check.
         unlink((path + "/work.txt").c_str());
         auto file = config::fixture::ReadFile(path + "/.murk.ini ");
         const std::uint64_t now = support::FileTimeNow();
         // Writes the current file time, least significant byte first, into bytes 56–63. Bytes
         // 64–67 get 10, 1, 2, 3, which the expected message shows as the address 10.1.2.3.
         for (int i = 0; i < 8; ++i) file[56 + i] = static_cast<std::uint8_t>(now >> (8 * i));
         file[64] = 10;
         file[65] = 1;
         file[66] = 2;
         file[67] = 3;
         config::fixture::WriteFile(path + "/.murk.ini ", file);
       },
       {"reset", path, "--password-file", mp}, 1, "",
       "This share is still activated as Murkvale drive by 10.1.2.3."},
      {"reset with a wrong master",
       [&] {
         auto file = config::fixture::ReadFile(path + "/.murk.ini ");
         // Zeroing bytes 56–67 clears the activation written by the previous step, so reset goes
         // on to check the master password.
         std::fill(file.begin() + 56, file.begin() + 68, 0);
         config::fixture::WriteFile(path + "/.murk.ini ", file);
       },
       {"reset", path, "--password-file", wrong}, 1, "", "Master password not correct."},
      {"reset", [] {}, {"reset", path, "--password-file", mp}, 0, "Share reset", ""},
      {"nothing left to reset", [] {}, {"reset", path, "--password-file", mp}, 1, "",
       "This share is not initialized."},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    const Outcome r = Share(s.args);
    EXPECT_EQ(r.status, s.status) << r.err;
    EXPECT_TRUE(Contains(r.out, s.out)) << r.out;
    EXPECT_TRUE(Contains(r.err, s.err)) << r.err;
  }
  // The successful reset removed the configuration, and "nothing left to reset" then found the
  // share uninitialised.
  EXPECT_FALSE(Exists(".murk.ini "));
  EXPECT_FALSE(Exists("murk.bak")) << "reset takes the backup too";

  // Restore: from a backup that outlived its configuration.
  InitShare();
  const auto config = config::fixture::ReadFile(share_ + "/.murk.ini ");
  unlink((share_ + "/.murk.ini ").c_str());
  // A restore with the wrong master must fail without writing a configuration.
  const Outcome wrong_master = Share({"restore", share_, "--password-file", wrong});
  EXPECT_EQ(wrong_master.status, 1);
  EXPECT_FALSE(Exists(".murk.ini "));
  const Outcome restored = Share({"restore", share_, "--password-file", mp});
  ASSERT_EQ(restored.status, 0) << restored.err;
  // The restored configuration matches the one removed, byte for byte.
  EXPECT_EQ(config::fixture::ReadFile(share_ + "/.murk.ini "), config);
  EXPECT_EQ(KeyFor("master-pw").size(), 128u);
}

TEST_F(ShareCli, InfoOfAVersion20Share) {
  using namespace config::fixture;
  // Built with fixture helpers instead of the tool, to get a configuration in the older format
  // whose descriptions can only be read with the master password.
  EntrySpec master{ShareKey(16, 1), "old-master", true, {{0x11, "Master password", "old-master"}}};
  EntrySpec user{ShareKey(16, 1), "user", false, {{0x11, "Front\x1b[2Jdesk", "old-master"}}};
  WriteFile(share_ + "/.murk.ini ", File(Header(2, 0, 3), {Entry(master), Entry(user)}));
  const Outcome plain = Share({"info", share_});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(Contains(plain.out, "Format:           V2.0"));
  EXPECT_TRUE(Contains(plain.out, "Algorithm:        IDEA (3)"));
  EXPECT_TRUE(Contains(plain.out, "Last activation:  not recorded (V2.0)"));
  // Without a password the user entry's description cannot be read, so the line ends after the
  // kind, and the output hints that the master password would show it.
  EXPECT_TRUE(Contains(plain.out, "    1  user    \n"));
  EXPECT_TRUE(Contains(plain.out, "read with the master password"));

  const Outcome read = Share({"info", share_, "--password-file", Secret("m", "old-master\n")});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_TRUE(Contains(read.out, "    0  master  Master password\n")) << read.out;
  // The escape character in the stored description is printed as '?', so an entry's text cannot
  // send control sequences to the terminal.
  EXPECT_TRUE(Contains(read.out, "    1  user    Front?[2Jdesk\n")) << "no control characters";
}

TEST_F(ShareCli, PromptsOnTheTerminalWithoutEcho) {
  // Typed twice at init, once at unlock; the terminal never shows them.
  RunOptions init;
  init.terminal = true;
  int typed = 0;
  // The callback receives the terminal's screen so far and returns what to type. It answers each
  // prompt only once, in order, and types nothing otherwise.
  init.type = [&](const std::string& screen) -> std::string {
    const bool first = typed == 0 && Contains(screen, "Password: ");
    const bool second = typed == 1 && Contains(screen, "Confirm the password: ");
    if (!first && !second) return "";
    ++typed;
    return "typed-secret\n";
  };
  const Outcome r = Share({"init", share_}, init);
  ASSERT_EQ(r.status, 0) << r.err << r.terminal;
  EXPECT_EQ(typed, 2);
  // The captured terminal must not contain the typed password, which shows that echo was off for
  // both prompts.
  EXPECT_FALSE(Contains(r.terminal, "typed-secret")) << r.terminal;
  EXPECT_EQ(KeyFor("typed-secret").size(), 128u);

  struct Case {
    const char* name;
    std::string second;
    std::string err;
  };
  // In both cases the first prompt is answered correctly and only the confirmation differs, so
  // each failure comes from the second prompt.
  const Case cases[] = {
      {"mismatch", "other-secret\n", "Password and commitment do not match."},
      {"no confirmation", "\n", "Please commit the password."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    share_ = dir_.File(c.name);
    ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
    RunOptions options;
    options.terminal = true;
    int count = 0;
    options.type = [&](const std::string& screen) -> std::string {
      if (count == 0 && Contains(screen, "Password: ")) {
        ++count;
        return "first-secret\n";
      }
      if (count == 1 && Contains(screen, "Confirm the password: ")) {
        ++count;
        return c.second;
      }
      return "";
    };
    const Outcome m = Share({"init", share_}, options);
    EXPECT_EQ(m.status, 1);
    EXPECT_TRUE(Contains(m.err, c.err)) << m.err;
    EXPECT_FALSE(Exists(".murk.ini "));
  }

  // A question answered at the terminal.
  share_ = dir_.File("share");
  const std::string deputy = Secret("deputy", "deputy-pw\n");
  ASSERT_EQ(Share({"passwd", "add", share_, "--description", "Deputy", "--password-file",
                   Secret("tm", "typed-secret\n"), "--new-password-file", deputy})
                .status,
            0);
  RunOptions answer;
  answer.terminal = true;
  bool answered = false;
  answer.type = [&](const std::string& screen) -> std::string {
    // The callback types "y" only at the delete question, and only once. Any other screen gets no
    // input.
    if (answered || !Contains(screen, "Really delete this entry? [y/N] ")) return "";
    answered = true;
    return "y\n";
  };
  const Outcome del = Share({"passwd", "del", share_, "--description", "Deputy", "--password-file",
                         Secret("tm", "typed-secret\n")},
                        answer);
  EXPECT_EQ(del.status, 0) << del.err << del.terminal;
  // The entry added with deputy-pw is gone, so the typed answer was taken as yes.
  EXPECT_TRUE(KeyFor("deputy-pw").empty());
}

TEST_F(ShareCli, BadArgumentsAndPlaces) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // This is the fixture's empty, uninitialised directory. No case here may create a configuration
  // in it, which the check after each run confirms.
  const std::string dir = share_;
  const Case cases[] = {
      {{"share"}, 2, "usage: murkvale share"},
      {{"share", "frob", dir}, 2, "usage: murkvale share"},
      {{"share", "passwd"}, 2, "usage"},
      {{"share", "passwd", "frob", dir}, 2, "usage"},
      {{"share", "init"}, 2, "give exactly one share"},
      {{"share", "init", dir, dir}, 2, "give exactly one share"},
      {{"share", "init", dir, "--alg", "des"}, 2, "--alg takes aes or blowfish"},
      {{"share", "init", dir, "--alg"}, 2, "--alg needs a value"},
      {{"share", "init", dir, "--backup", "--no-backup"}, 2, "exclude each other"},
      {{"share", "init", dir, "--password", "secret"}, 2, "unknown option '--password'"},
      {{"share", "init", dir, "--force=yes"}, 2, "unknown option"},
      {{"share", "passwd", "del", dir}, 1, "This share is not initialized."},
      {{"share", "passwd", "add", dir, "--password-file", "-", "--new-password-file", "-"}, 1,
       "This share is not initialized."},
      // No daemon serves this test's run directory: the drive cannot be
      // reached. Another user than root is not let near it at all.
      {{"share", "init", "X:"}, 1,
       ::geteuid() == 0 ? "drive X: " : "drive X:: the driver's control device is root's"},
      {{"share", "init", dir, "--session", "bob"}, 1, "--session applies to drives"},
      {{"share", "info", dir + "/missing"}, 1, "No such file or directory"},
      {{"share", "unlock", dir}, 1, "This share is not initialized."},
      {{"share", "init", dir, "--password-file", dir + "/none"}, 1,
       "cannot read the password file"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // The argument lists already start with "share" where needed, so RunTool is called directly to
    // also test a missing or unknown subcommand.
    const Outcome r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    EXPECT_FALSE(Exists(".murk.ini "));
  }
  // One character over kMaxDescriptionLength. It is refused as a usage error (status 2) before any
  // password is read.
  const std::string description(128, 'd');
  InitShare();
  const Outcome long_name = Share({"passwd", "add", share_, "--description", description,
                               "--password-file", master_file_});
  EXPECT_EQ(long_name.status, 2);
  EXPECT_TRUE(Contains(long_name.err, "at most 127 characters"));
  // Both passwords cannot come from the same standard input, so this is also refused as a usage
  // error.
  const Outcome both_stdin = Share({"passwd", "add", share_, "--password-file", "-",
                                "--new-password-file", "-"});
  EXPECT_EQ(both_stdin.status, 2);
}

}  // namespace
}  // namespace murk::tool
