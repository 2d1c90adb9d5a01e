// murkvale drv version / drv list, run as a program against a real murkdrv.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "driver/cipher/cipher.h"
#include "platform/control_protocol.h"
#include "platform/fd_io.h"
#include "platform/redirector_client.h"
#include "tests/can_mount.h"
#include "tests/murkdrv_harness.h"

namespace murk::test {
namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;  // standard output and error together
};

Outcome Murkvale(const std::string& args) {
  const char* bin = std::getenv("MURK_BIN_DIR");
  const std::string command =
      "timeout 20 " + std::string(bin ? bin : "build/bin") + "/murkvale " + args + " 2>&1";
  Outcome run;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return run;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) run.out.append(buf.data(), n);
  const int status = ::pclose(p);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

control::ShareRecord Share(std::u16string name, std::int32_t algorithm) {
  control::ShareRecord r;
  r.BytesPerSector = 512;
  r.BytesPerCluster = 4096;
  r.KeyLength = 32;
  for (int i = 0; i < 32; ++i) r.Key[i] = static_cast<std::uint8_t>(0xC0 + i);
  r.Algorithm = algorithm;
  r.Name = std::move(name);
  r.TailIndex = control::ShareTailIndex(r.Name);
  return r;
}

TEST(MurkvaleDrv, VersionAndList) {
  Murkdrv daemon;
  ASSERT_TRUE(daemon.Start()) << daemon.log();

  Outcome run = Murkvale("drv version");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "Driver version 20001\n");

  run = Murkvale("drv list");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "");

  const struct {
    std::u16string name;
    std::int32_t algorithm;
  } shares[] = {
      {u"\\;X:00000000000003E8\\SRV\\SHARE", cipher::ALG_AES},
      {u"\\;Y:00000000000003E8\\SRV\\STRA\u00dfE", cipher::SHARE_LOCKED},
      {u"\\;Z:00000000000003E8\\SRV\\OLD", cipher::ALG_BLOWFISH},
  };
  for (const auto& s : shares) {
    ASSERT_EQ(Exchange(daemon.socket_path(), control::IOCTL_QRV_ADD_SHARE,
                       control::EncodeShareRecord(Share(s.name, s.algorithm)), 0)
                  .status,
              STATUS_SUCCESS);
  }
  control::ShareRecord suspend =
      Share(u"\\;Z:00000000000003E8\\SRV\\OLD", cipher::SHARE_SUSPENDED);
  ASSERT_EQ(Exchange(daemon.socket_path(), control::IOCTL_QRV_SET_SHARE_STATE,
                     control::EncodeShareRecord(suspend), 0)
                .status,
            STATUS_SUCCESS);

  run = Murkvale("drv list");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out,
            "SUSPENDED \\;Z:00000000000003E8\\SRV\\OLD\n"
            "LOCKED    \\;Y:00000000000003E8\\SRV\\STRA\u00dfE\n"
            "AES       \\;X:00000000000003E8\\SRV\\SHARE\n");
  // The key is not in the output in any form.
  EXPECT_EQ(run.out.find("\xc0\xc1\xc2"), std::string::npos);
  EXPECT_EQ(run.out.find("C0C1C2"), std::string::npos);
  EXPECT_EQ(run.out.find("c0c1c2"), std::string::npos);
}

TEST(MurkvaleDrv, ListLargerThanTheFirstBuffer) {
  Murkdrv daemon;
  ASSERT_TRUE(daemon.Start()) << daemon.log();
  for (int i = 0; i < 60; ++i) {  // about 36 KB of names
    std::u16string name = u"\\;X:00000000000003E8\\SRV\\" + std::u16string(290, u'D');
    name += static_cast<char16_t>(u'A' + i % 26);
    name += static_cast<char16_t>(u'A' + i / 26);
    ASSERT_EQ(Exchange(daemon.socket_path(), control::IOCTL_QRV_ADD_SHARE,
                       control::EncodeShareRecord(Share(name, cipher::ALG_IDEA)), 0)
                  .status,
              STATUS_SUCCESS);
  }
  const Outcome run = Murkvale("drv list");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 60);
}

TEST(MurkvaleDrv, Failures) {
  Murkdrv daemon;  // not started: nothing serves its run directory
  ::setenv("MURK_RUNDIR", daemon.run_directory().c_str(), 1);
  const struct {
    const char* args;
    int exit_code;
    const char* says;
  } cases[] = {
      {"drv version", 1, "the driver is not running"},
      {"drv list", 1, "the driver is not running"},
      {"drv", 2, "usage: murkvale drv version|list"},
      {"drv frobnicate", 2, "usage: murkvale drv version|list"},
  };
  for (const auto& c : cases) {
    const Outcome run = Murkvale(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args << ": " << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << c.args << ": " << run.out;
  }

  // While another handle is open the device is in use.
  ASSERT_TRUE(daemon.Start()) << daemon.log();
  RawConnection holder(daemon.socket_path());
  ASSERT_TRUE(holder.SendRequest(control::IOCTL_QRV_RESET_SHARES, {}, 0));
  NTSTATUS status;
  std::vector<std::uint8_t> output;
  ASSERT_TRUE(holder.ReadReply(status, output));
  const Outcome busy = Murkvale("drv list");
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_NE(busy.out.find("in use"), std::string::npos) << busy.out;
}

// `murkvale status` lists a drive while it is connected or remembered, and
// never once it is deleted: its share's registration (and key) goes with
// the drive. A drive disconnected but remembered (as at a logoff) stays
// listed as unavailable, its share no longer registered.
TEST(MurkvaleStatus, ADriveGoneIsNoLongerActive) {
  MURK_SKIP_UNLESS_MOUNTING();
  Murkdrv daemon;
  ASSERT_TRUE(daemon.Start()) << daemon.log();
  const std::string server = daemon.directory() + "/server";
  ASSERT_TRUE(std::filesystem::create_directories(server));
  Outcome run = Murkvale("net map '\\\\SRV\\DATA' '" + server + "'");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const std::string header = "Drive  Connection                       Status        Share\n";
  const struct {
    const char* what;
    bool persistent;
    bool forget;       // net use S: /delete; otherwise a disconnect that keeps the memory
    const char* left;  // what status shows afterwards
  } cases[] = {
      {"deleted", false, true, ""},
      {"persistent, deleted", true, true, ""},
      {"persistent, disconnected", true, false,
       "S:     \\\\SRV\\DATA                       Unavailable   not registered\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run = Murkvale(std::string("net use S: '\\\\SRV\\DATA'") + (c.persistent ? " /persistent:yes" : ""));
    ASSERT_EQ(run.exit_code, 0) << run.out << daemon.log();
    ASSERT_EQ(Exchange(daemon.socket_path(), control::IOCTL_QRV_ADD_SHARE,
                       control::EncodeShareRecord(Share(u"\\;S:0000000000000000\\SRV\\DATA", cipher::ALG_AES)), 0)
                  .status,
              STATUS_SUCCESS);
    run = Murkvale("status");
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, header + "S:     \\\\SRV\\DATA                       OK            active (AES)\n");

    if (c.forget) {
      run = Murkvale("net use S: /delete");
      EXPECT_EQ(run.exit_code, 0) << run.out;
    } else {
      EXPECT_EQ(platform::NetUseDel("S:", false), ERROR_SUCCESS);
    }
    run = Murkvale("status");
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, header + c.left);
    run = Murkvale("drv list");
    EXPECT_EQ(run.out, "") << "the deleted drive's share is still registered";
    if (!c.forget) {
      EXPECT_EQ(platform::NetUseDel("S:", true), ERROR_SUCCESS);
    }
  }
  EXPECT_EQ(MurkvaleMountsBelow(daemon.directory()), std::vector<std::string>{});
}

// A stand-in control device at `path`, served by a child process that
// listens as `listener` (root binds it, so the socket is root's). The child
// exits with the number of bytes it received (at most 250), 251 when nobody
// connected in time.
pid_t FakeDevice(const std::string& path, uid_t listener) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  ::chmod(path.c_str(), 0600);
  // The child listens (as `listener`, whom the peer's credentials then
  // name); the tool is started only once it does, or it would find the
  // device refusing and never get as far as the checks.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child != 0) {
    ::close(fd);
    ::close(ready[1]);
    char byte = 0;
    if (child > 0) (void)platform::ReadAll(ready[0], &byte, 1);  // the end of the file: listening
    ::close(ready[0]);
    return child;
  }
  ::close(ready[0]);
  if (listener != 0 && (::setgid(listener) != 0 || ::setuid(listener) != 0)) ::_exit(252);
  if (::listen(fd, 4) != 0) ::_exit(253);
  ::close(ready[1]);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) ::_exit(251);
  const int peer = ::accept(fd, nullptr, nullptr);
  std::size_t received = 0;
  char buf[512];
  ssize_t n;
  while (peer >= 0 && (n = ::read(peer, buf, sizeof buf)) > 0) received += static_cast<std::size_t>(n);
  ::_exit(static_cast<int>(received > 250 ? 250 : received));
}

// Run as root, the tool sends nothing to a control device that someone other
// than root could have put in place: in a directory of another user's or one
// others may write to, or served by another user.
TEST(MurkvaleDrv, RootSendsNothingToAControlDeviceThatIsNotRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the checks are made for root";
  char pattern[] = "/tmp/murk-fake-device.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const uid_t nobody = 65534;
  const struct {
    const char* what;
    uid_t directory_owner;
    mode_t directory_mode;
    uid_t listener;
  } cases[] = {
      {"a user's directory", nobody, 0755, 0},
      {"a directory others may write to", 0, 0777, 0},
      {"served by a user", 0, 0755, nobody},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string run = base + "/run" + std::to_string(i++);
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    const pid_t device = FakeDevice(run + "/TavQrv", c.listener);
    ASSERT_GT(device, 0);
    ASSERT_EQ(::chown(run.c_str(), c.directory_owner, c.directory_owner), 0);
    ASSERT_EQ(::chmod(run.c_str(), c.directory_mode), 0);
    ::setenv("MURK_RUNDIR", run.c_str(), 1);
    const Outcome o = Murkvale("drv version");
    EXPECT_EQ(o.exit_code, 1) << o.out;
    EXPECT_NE(o.out.find("not root's alone"), std::string::npos) << o.out;
    int status = 0;
    ASSERT_EQ(::waitpid(device, &status, 0), device);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bytes reached the stand-in device";
  }
  ::unsetenv("MURK_RUNDIR");
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}

}  // namespace
}  // namespace murk::test
