// Arbitrary bytes as a share's configuration file, run through everything
// that reads one: the loader and entry walk, FindPW, the master checks, the
// description search, header reads on the open file and adding an entry.
// Seed with testdata/*.ini; their passwords are the ones tried here, so the
// seeds reach the paths where a password passes.
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "service/config/config_file.h"
#include "service/config/entry.h"
#include "service/config/loaded_config.h"
#include "support/log.h"

namespace {

using namespace murk::config;

// Reports zero time and returns at once from Sleep, so code that waits or stamps times runs
// instantly and the same way for every input.
class NoSleep final : public murk::support::Clock {
 public:
  std::uint32_t TickCount() override { return 0; }
  std::uint64_t SystemTimeAsFileTime() override { return 0; }
  void Sleep(std::uint32_t) override {}
};

// Set once by Env and read by RemoveDir at exit.
std::string g_dir;

void RemoveDir() {
  if (g_dir.empty()) return;
  // Walks depth-first without following symbolic links, so files go before their directories and
  // nothing outside the tree is removed.
  nftw(
      g_dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); }, 8,
      FTW_DEPTH | FTW_PHYS);
}

struct Env {
  Env() {
    // /dev/shm is preferred when it is writable, which keeps the per-input file writes in memory.
    std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    pattern += "/murk-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    g_dir = pattern;
    atexit(RemoveDir);
    root = g_dir + "/share";
    if (mkdir(root.c_str(), 0755) != 0) abort();
    // Drive letter X maps to the share root, so the loader is reached both through "X:" and
    // through a plain directory path.
    locator.MapDrive('X', root);
    log = g_dir + "/fuzz.log";
  }
  std::string root;
  std::string log;
  DirectoryShareLocator locator;
  NoDriverShareState share_state;
  NoSleep clock;
  ConfigContext context{locator, share_state, clock};
};

Env& GetEnv() {
  // Built once for the whole run; every input reuses the same directory and context.
  static Env env;
  return env;
}

// Each is tried as an entry, master and FindPW password. The empty one reaches the refusal of
// empty passwords.
const char* const kPasswords[] = {"Master-Pw-20",
                                  "abc",
                                  "Longer password 19c",
                                  "Master-Pw-21",
                                  "user-21",
                                  "Second-Master",
                                  "",
                                  "x"};
const char* const kDescriptions[] = {"Master password", "Alice's laptop", "Carol", ""};

void WriteWhole(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Harness I/O failures abort, so a broken temporary directory stops the run instead of feeding
  // the code a half-written file.
  if (fd < 0) abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Env& env = GetEnv();
  const std::string path = env.root + "/" + kConfigName;
  // Each input replaces the whole config file before anything reads it.
  WriteWhole(path, data, size);
  // Every line costs an open and a close; log for a sample of the inputs.
  murk::support::LogConfigure(size % 16 == 0 ? 1 : 0, 1, env.log.c_str(), "MurkSrv");

  LoadedConfig config(env.context);
  const char* drives[] = {"X:", env.root.c_str()};
  // size % 2 picks the drive form, spreading both lookup paths across inputs.
  const char* drive = drives[size % 2];

  if (config.Load(drive, false) == CFG_OK) {
    std::uint8_t field[32];
    // -1 and 9 lie just outside the field numbers 0 to 8 and must be refused.
    for (int f = -1; f <= 9; ++f) config.LoadedHeaderField(f, field, sizeof field);
    int n = 0;
    while (auto entry = config.NextEntry()) {
      ExtensionData x;
      // Types 0x01, 0x11 and 0x21 cycle through unprotected and the two protection values that
      // FindEntryExtension deciphers for.
      FindEntryExtension(*entry, static_cast<std::uint8_t>(0x01 + 0x10 * (n % 3)), "key", x);
      FindEntryExtension(*entry, kExtensionDescription, kPasswords[n % 8], x);
      TestPassword(*entry, kPasswords[(n + 1) % 8]);
      ++n;
    }
    config.Release();
  }

  for (const char* password : kPasswords) {
    ShareKeyRecord key;
    std::uint8_t s_type = 0;
    config.FindPW(drive, password, key, s_type);
    // FindPW must never report more key bytes than an entry can hold, whatever the file says.
    if (key.key_length > PasswordEntry::kMaxKeyLength) abort();
    EntryBuffer master;
    // Each of these calls loads, searches and releases on its own, so they run even when the Load
    // above failed.
    config.CheckMaster(drive, password, false, &master);
  }
  for (const char* description : kDescriptions) {
    config.FindEntryByDescription(drive, "Master-Pw-20", description);
    config.FindEntryByDescription(drive, "", description);
  }

  {
    const ShareStateBracket bracket(env.context, drive);
    ConfigFile file;
    if (OpenConfigFile(bracket, ConfigFileRole::kConfig, ConfigAccess::kWrite, file) == CFG_OK) {
      CheckHeader(file);
      std::uint8_t field[32];
      for (int f = 0; f <= 8; ++f) ReadHeaderField(file, f, field, sizeof field);
      EntryBuffer master;
      // Alongside the word read from the file, 0x200 and 0x201 force SearchMaster through both its
      // V2.0 and V2.1+ paths on every input.
      for (std::uint16_t version :
           {ReadVersionWord(file), std::uint16_t{0x200}, std::uint16_t{0x201}}) {
        SearchMaster(file, version, "Master-Pw-21", &master);
        SearchMaster(file, version, "Master-Pw-20", nullptr);
      }
      EntryBuffer fresh;
      // A 16-byte key whose last 13 bytes are zero.
      const std::uint8_t key[16] = {1, 2, 3};
      if (NewEntry(key, sizeof key, kWrapBlowfishCbc, "fuzz", false, fresh) == CFG_OK &&
          WriteEntry(file, fresh.span()) == CFG_OK) {
        // The write handle is closed before FindPW opens the file again through LoadedConfig.
        file.Close();
        ShareKeyRecord record;
        std::uint8_t s_type = 0;
        // Whatever the file held, an entry written to a file with a good
        // header must be found again.
        const bool header_ok = size >= ConfigHeader::kSize && std::memcmp(data, "TAVR", 4) == 0 &&
                               data[4] == 2 && data[5] <= 1;
        // The header test repeats CheckHeaderBytes: at least 512 bytes, magic, major 2, minor at
        // most 1.
        if (header_ok && config.FindPW(drive, "fuzz", record, s_type) != CFG_OK) abort();
      }
    }
  }
  return 0;
}
