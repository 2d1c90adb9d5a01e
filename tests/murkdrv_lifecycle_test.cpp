// murkdrv as a process: its socket and run directory, its stop on SIGTERM and
// SIGINT, a second instance, its parameters and its debug output.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/control_protocol.h"
#include "tests/murkdrv_harness.h"

namespace murk::test {
namespace {

namespace fs = std::filesystem;

std::size_t Entries(const std::string& directory) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

TEST(MurkdrvProcess, StopsCleanlyOnSigtermAndSigint) {
  for (int signal : {SIGTERM, SIGINT}) {
    DaemonOptions nested;
    nested.run_subdirectory = "a/b/run";  // created with its parents
    Murkdrv daemon(nested);
    ASSERT_TRUE(daemon.Start()) << daemon.log();
    struct stat st;
    ASSERT_EQ(::stat(daemon.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(Entries(daemon.run_directory()), 2u) << "the control device and the redirector";

    // A connection that stalls in the middle of a request does not hold the
    // stop up.
    RawConnection stalled(daemon.socket_path());
    ASSERT_TRUE(stalled.connected());
    const std::uint8_t partial[5] = {0x10, 0x40, 0x08, 0, 9};
    ASSERT_TRUE(stalled.Send(partial));

    EXPECT_EQ(daemon.Stop(signal), 0) << daemon.log();
    EXPECT_TRUE(fs::exists(daemon.run_directory()));
    EXPECT_EQ(Entries(daemon.run_directory()), 0u) << "the sockets must go with the daemon";
    EXPECT_TRUE(stalled.ClosedByPeer());
  }
}

TEST(MurkdrvProcess, ASecondInstanceLeavesTheFirstAlone) {
  Murkdrv first;
  ASSERT_TRUE(first.Start()) << first.log();
  control::ShareRecord share;
  share.Name = u"\\SRV\\SHARE";
  ASSERT_EQ(Exchange(first.socket_path(), control::IOCTL_QRV_ADD_SHARE,
                     control::EncodeShareRecord(share), 0)
                .status,
            STATUS_SUCCESS);

  // A second daemon on the same run directory does not take the socket over.
  DaemonOptions same_directory;
  same_directory.run_directory = first.run_directory();
  same_directory.args = {"--debug"};
  Murkdrv second(same_directory);
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(second.WaitExit(std::chrono::seconds(10)), 1) << second.log();
  EXPECT_NE(second.log().find("another murkdrv serves it"), std::string::npos) << second.log();

  // The first still serves, with its table.
  const Reply list = Exchange(first.socket_path(), control::IOCTL_QRV_LIST_SHARES, {}, 4096);
  ASSERT_TRUE(list.answered);
  std::vector<control::ShareListRecord> records;
  ASSERT_TRUE(control::DecodeShareList(list.output, records));
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(first.Stop(), 0);
}

// Connects as `uid` and sends a version request: what the child saw, as its
// exit code.
enum PeerOutcome { kRefusedByMode = 10, kRefusedByDevice = 11, kServed = 12, kOther = 13 };

int ConnectAs(uid_t uid, const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  const std::vector<std::uint8_t> request =
      RequestFrame(control::IOCTL_QRV_GET_VERSION, std::vector<std::uint8_t>{2, 0, 1, 0}, 4);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(kOther);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(errno == EACCES ? kRefusedByMode : kOther);
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);  // one request: the daemon answers and closes
    std::uint8_t reply[16];
    std::size_t got = 0;
    for (ssize_t r; (r = ::recv(fd, reply + got, sizeof reply - got, 0)) > 0;) got += r;
    const std::uint32_t status = reply[0] | reply[1] << 8 | reply[2] << 16 | reply[3] << 24u;
    if (got == 8 && status == STATUS_ACCESS_DENIED) ::_exit(kRefusedByDevice);
    ::_exit(got == 12 && status == STATUS_SUCCESS ? kServed : kOther);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MurkdrvProcess, OnlyRootMayOpenTheDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  Murkdrv daemon;
  ASSERT_TRUE(daemon.Start()) << daemon.log();
  ASSERT_EQ(::chmod(daemon.directory().c_str(), 0711), 0);
  const uid_t nobody = 65534;
  EXPECT_EQ(ConnectAs(nobody, daemon.socket_path()), kRefusedByMode);
  // Even where the socket's mode lets another user in, the device does not.
  ASSERT_EQ(::chmod(daemon.socket_path().c_str(), 0666), 0);
  EXPECT_EQ(ConnectAs(nobody, daemon.socket_path()), kRefusedByDevice);
  EXPECT_EQ(ConnectAs(0, daemon.socket_path()), kServed);
  EXPECT_EQ(daemon.Stop(), 0);
}

TEST(MurkdrvProcess, ReplacesASocketLeftBehind) {
  Murkdrv daemon;
  fs::create_directories(daemon.run_directory());
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, daemon.socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never served: what a killed daemon leaves
  }
  ASSERT_TRUE(daemon.Start()) << daemon.log();
  const Reply r = Exchange(daemon.socket_path(), control::IOCTL_QRV_GET_VERSION,
                           std::vector<std::uint8_t>{2, 0, 1, 0}, 4);
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(daemon.Stop(), 0);
}

TEST(MurkdrvProcess, RefusesToStartWhereItCannot) {
  const struct {
    const char* what;
    DaemonOptions options;
    bool file_in_the_way;
    int exit_code;
  } cases[] = {
      {"unknown argument", WithArgs({"--frobnicate"}), false, 2},
      {"bad MaxShares", WithArgs({"--MaxShares=ten"}), false, 2},
      {"run directory is a file", {}, true, 1},
  };
  for (const auto& c : cases) {
    Murkdrv daemon(c.options);
    if (c.file_in_the_way) std::ofstream(daemon.run_directory()) << "x";
    EXPECT_FALSE(daemon.Start()) << c.what;
    EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(10)), c.exit_code) << c.what << daemon.log();
  }
}

// The daemon holds keys: it is not dumpable (no core file, and no other
// process of the same user without the capability to trace reads its
// memory), as the kernel reports to the daemon itself.
TEST(MurkdrvProcess, KeepsItsMemoryOutOfCoreFiles) {
  DaemonOptions traced = WithEnv({{"MURKDRV_DEBUGFLAGS", "1"}});
  traced.args = {"--debug"};
  Murkdrv daemon(traced);
  ASSERT_TRUE(daemon.Start()) << daemon.log();
  ASSERT_EQ(daemon.Stop(), 0);
  EXPECT_NE(daemon.log().find("MurkDrv!...DriverEntry: dumpable 0\n"), std::string::npos)
      << daemon.log();
}

// Kilobytes of `pid`'s mappings that a core file leaves out ("dd" among
// their flags), and of those, how many are locked in memory ("lo").
std::pair<long, long> DontDumpKib(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  long size = 0, total = 0, locked = 0;
  while (std::getline(smaps, line)) {
    if (line.rfind("Size:", 0) == 0) size = std::atol(line.c_str() + 5);
    if (line.rfind("VmFlags:", 0) != 0 || line.find(" dd") == std::string::npos) continue;
    total += size;
    if (line.find(" lo") != std::string::npos) locked += size;
  }
  return {total, locked};
}

// Key schedules live on pages that core files leave out: adding shares adds
// such pages, taking them out again gives them back. (Measured with no
// connection open, whose request buffer lives on such pages too.)
TEST(MurkdrvProcess, KeysLiveOnPagesCoreFilesLeaveOut) {
  // A daemon that cannot be dumped has its /proc files owned by root.
  if (::geteuid() != 0) GTEST_SKIP() << "reading the daemon's memory map needs root";
  Murkdrv daemon;
  ASSERT_TRUE(daemon.Start()) << daemon.log();
  constexpr int kShares = 8;
  for (int i = 0; i < kShares; ++i) {
    control::ShareRecord share;
    share.BytesPerSector = 512;
    share.BytesPerCluster = 4096;
    share.KeyLength = 32;
    for (int k = 0; k < 32; ++k) share.Key[k] = static_cast<std::uint8_t>(0xC0 + k);
    share.Algorithm = 4;
    share.Name = u"\\;X:00000000000003E8\\SRV\\SHARE" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    share.TailIndex = control::ShareTailIndex(share.Name);
    ASSERT_EQ(Exchange(daemon.socket_path(), control::IOCTL_QRV_ADD_SHARE,
                       control::EncodeShareRecord(share), 0)
                  .status,
              STATUS_SUCCESS);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last connection goes
  const auto [with_shares, locked] = DontDumpKib(daemon.pid());
  ASSERT_EQ(Exchange(daemon.socket_path(), control::IOCTL_QRV_RESET_SHARES, {}, 0).status,
            STATUS_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto [without, locked_without] = DontDumpKib(daemon.pid());
  EXPECT_GE(with_shares - without, kShares * 4) << "every entry on pages of its own";
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MURK_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(MURK_TEST_ASAN)
  // AddressSanitizer makes mlock a no-op.
  (void)locked;
  (void)locked_without;
#else
  if (::geteuid() == 0) {
    EXPECT_GE(locked - locked_without, kShares * 4) << "root may lock memory";
  }
#endif
  EXPECT_EQ(daemon.Stop(), 0);
}

// Clients send keys to the control device in the run directory: a run
// directory that others may write to is refused at start.
TEST(MurkdrvProcess, RefusesARunDirectoryOthersCanWriteTo) {
  Murkdrv daemon;
  fs::create_directories(daemon.run_directory());
  ASSERT_EQ(::chmod(daemon.run_directory().c_str(), 0777), 0);
  EXPECT_FALSE(daemon.Start());
  EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(10)), 1);
  EXPECT_NE(daemon.log().find("writable by others"), std::string::npos) << daemon.log();
  ASSERT_EQ(::chmod(daemon.run_directory().c_str(), 0755), 0);
  ASSERT_TRUE(daemon.Start()) << daemon.log();
  EXPECT_EQ(daemon.Stop(), 0);
}

TEST(MurkdrvProcess, DebugOutput) {
  DaemonOptions traced = WithEnv({{"MURKDRV_DEBUGFLAGS", "1"}});
  traced.args = {"--debug"};
  Murkdrv daemon(traced);
  ASSERT_TRUE(daemon.Start()) << daemon.log();
  ASSERT_EQ(daemon.Stop(), 0);
  const std::string log = daemon.log();
  EXPECT_NE(log.find("MurkDrv!...DriverEntry: control device \"" + daemon.socket_path() +
                     "\", MaxShares 250\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("MurkDrv!...control device"), std::string::npos) << log;

  // Errors are reported with the default flags; the rest is not.
  DaemonOptions unreadable = WithEnv({{"MURKDRV_DEBUGFLAGS", "zero"}});
  unreadable.args = {"--debug"};
  Murkdrv quiet(unreadable);
  ASSERT_TRUE(quiet.Start()) << quiet.log();
  ASSERT_EQ(quiet.Stop(), 0);
  EXPECT_EQ(quiet.log(),
            "MurkDrv!...DriverEntry: MURKDRV_DEBUGFLAGS=\"zero\" is not a 32-bit number; it is "
            "not used\n");
}

}  // namespace
}  // namespace murk::test
