// The redirector's rules over a host that only records: who may act for
// which session, what a connection needs, what is remembered, and that
// nothing is left half done when a step fails.
#include "driver/redirector/redirector_sessions.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

#include "driver/redirector/redirector_socket.h"
#include "platform/ntstatus.h"

namespace murk::frame {
namespace {

// FakeHost::LookUpUser knows only root, kAlice and kBob, so kGhost is the uid a lookup refuses
// with ERROR_NO_SUCH_LOGON_SESSION.
constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;
constexpr uid_t kGhost = 4242;  // no such user

// Records rather than acts. Each switch (fail_mounts, damaged_profile, read_only_profile,
// unreachable) makes one host step fail. The counters and sets (mounts, mounted, remembered,
// last_backing) let a test check what the sessions asked of the host.
class FakeHost final : public RedirectorHost {
 public:
  // Ties a mount point's presence in FakeHost::mounted to this object's lifetime, so `mounted`
  // holds exactly the drives the sessions still own; dropping a drive removes its point from the
  // set.
  class Mounted final : public MountedDrive {
   public:
    Mounted(FakeHost& host, std::string point) : host_(host), point_(std::move(point)) {
      // The set is shared by every Mounted, so insertion takes the same lock the destructor does.
      std::lock_guard g(host_.mounted_lock);
      host_.mounted.insert(point_);
    }
    // Drives go at once at a stop, each on a thread of its own.
    ~Mounted() override {
      std::lock_guard g(host_.mounted_lock);
      host_.mounted.erase(point_);
    }
    const std::string& mount_point() const override { return point_; }

   private:
    FakeHost& host_;
    std::string point_;
  };

  // Only uids 0, kAlice and kBob have users; gid equals uid, groups stay empty, and home is
  // "/home/" plus the name, e.g. kAlice gives "alice" and "/home/alice".
  std::uint32_t LookUpUser(uid_t uid, SessionUser& user) override {
    if (uid != 0 && uid != kAlice && uid != kBob) return ERROR_NO_SUCH_LOGON_SESSION;
    user.uid = uid;
    user.gid = uid;
    user.name = uid == 0 ? "root" : uid == kAlice ? "alice" : "bob";
    user.home = "/home/" + user.name;
    return ERROR_SUCCESS;
  }
  // Exact string comparisons: only "\\SRV\DATA" and "\\srv\data" map to /srv/data and only
  // "\\SRV\OTHER" to /srv/other; any other spelling or name gets ERROR_BAD_NET_NAME.
  std::uint32_t LookUpShare(const std::string& remote, std::string& dir) override {
    if (remote == "\\\\SRV\\DATA" || remote == "\\\\srv\\data") {
      dir = "/srv/data";
      return ERROR_SUCCESS;
    }
    if (remote == "\\\\SRV\\OTHER") {
      dir = "/srv/other";
      return ERROR_SUCCESS;
    }
    return ERROR_BAD_NET_NAME;
  }
  // Bob is denied /srv/other whatever its reachability; otherwise a directory listed in
  // `unreachable` reports ERROR_BAD_NETPATH, which List turns into kDisconnected.
  std::uint32_t CheckShare(const SessionUser& user, const std::string& dir) override {
    if (dir == "/srv/other" && user.uid == kBob) return ERROR_ACCESS_DENIED;
    return unreachable.count(dir) ? ERROR_BAD_NETPATH : ERROR_SUCCESS;
  }
  std::uint32_t DiskSpace(const SessionUser&, const std::string& dir,
                          rd::DiskSpace& space) override {
    // Free space is derived from the path's length so a test can tell which directory was asked
    // about: "/srv/data" has 9 characters, giving 9 * 4096 = 36864 bytes; the total is 1u << 30.
    space.free_bytes = dir.size() * 4096;
    space.total_bytes = 1u << 30;
    return ERROR_SUCCESS;
  }
  std::uint32_t ReadRemembered(const SessionUser& user,
                               std::map<char, std::string>& out) override {
    // damaged_profile breaks only reading and read_only_profile only writing (Remember, Forget),
    // so a test can fail one side of the profile alone.
    if (damaged_profile) return ERROR_CANNOT_OPEN_PROFILE;
    // operator[] yields an empty map for a uid with nothing stored, so a fresh user reads as
    // having nothing remembered.
    out = remembered[user.uid];
    return ERROR_SUCCESS;
  }
  std::uint32_t Remember(const SessionUser& user, char letter, const std::string& remote) override {
    if (read_only_profile) return ERROR_CANNOT_OPEN_PROFILE;
    remembered[user.uid][letter] = remote;
    return ERROR_SUCCESS;
  }
  std::uint32_t Forget(const SessionUser& user, char letter) override {
    if (read_only_profile) return ERROR_CANNOT_OPEN_PROFILE;
    remembered[user.uid].erase(letter);
    return ERROR_SUCCESS;
  }
  std::uint32_t Mount(const MountRequest& request, std::unique_ptr<MountedDrive>& out) override {
    // Counted before the failure switch, so `mounts` counts every attempt, failed ones too; tests
    // compare it to show a refused request never reached Mount.
    ++mounts;
    if (fail_mounts) return ERROR_ACCESS_DENIED;
    // The point is "/media/murkvale/<name>/<letter>", e.g. alice and 'X' give
    // "/media/murkvale/alice/X"; it dereferences request.user, so every request must carry its
    // user.
    out = std::make_unique<Mounted>(
        *this, "/media/murkvale/" + request.user->name + "/" + request.letter);
    // Set only after a successful mount, so it shows the backing directory of the last drive
    // actually made.
    last_backing = request.backing_dir;
    return ERROR_SUCCESS;
  }

  std::mutex mounted_lock;
  std::set<std::string> mounted;
  std::map<uid_t, std::map<char, std::string>> remembered;
  std::set<std::string> unreachable;
  std::string last_backing;
  int mounts = 0;
  bool fail_mounts = false;
  bool damaged_profile = false;
  bool read_only_profile = false;
};

// Names no session, so each request acts for the caller's own.
constexpr rd::LogonId kOwn = rd::kCallerSession;

TEST(RedirectorSessions, ConnectListAndDisconnect) {
  FakeHost host;
  RedirectorSessions sessions(host);
  // The backing directory passed to Mount is the one the server map returned for the share.
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'X', "\\\\SRV\\DATA", false), ERROR_SUCCESS);
  EXPECT_EQ(host.last_backing, "/srv/data");
  EXPECT_EQ(host.mounted, std::set<std::string>{"/media/murkvale/alice/X"});
  // The server map decides, in any case the map's lookup allows.
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'Y', "\\\\srv\\data", false), ERROR_SUCCESS);

  rd::DriveList list;
  ASSERT_EQ(sessions.List(kAlice, kOwn, list), ERROR_SUCCESS);
  EXPECT_EQ(list.session, kAlice);
  // Drives come back in letter order, X before Y.
  ASSERT_EQ(list.drives.size(), 2u);
  EXPECT_EQ(list.drives[0].letter, 'X');
  EXPECT_EQ(list.drives[0].remote, "\\\\SRV\\DATA");
  EXPECT_EQ(list.drives[0].status, rd::DriveStatus::kOk);
  EXPECT_FALSE(list.drives[0].remembered);
  EXPECT_EQ(list.drives[1].remote, "\\\\srv\\data") << "kept as the user wrote it";

  // Bob's session is his own.
  ASSERT_EQ(sessions.List(kBob, kOwn, list), ERROR_SUCCESS);
  EXPECT_TRUE(list.drives.empty());
  EXPECT_EQ(sessions.Connect(kBob, kOwn, 'X', "\\\\SRV\\DATA", false), ERROR_SUCCESS);
  // Three mounts: Alice's X and Y plus Bob's X, so the same letter in two sessions does not clash.
  EXPECT_EQ(host.mounted.size(), 3u);

  // A share gone unreachable shows as disconnected.
  host.unreachable.insert("/srv/data");
  // Status is worked out at listing time, not stored at connect: the same drive, unchanged, now
  // lists as kDisconnected.
  ASSERT_EQ(sessions.List(kAlice, kOwn, list), ERROR_SUCCESS);
  EXPECT_EQ(list.drives[0].status, rd::DriveStatus::kDisconnected);
  host.unreachable.clear();

  EXPECT_EQ(sessions.Disconnect(kAlice, kOwn, 'X', true), ERROR_SUCCESS);
  EXPECT_EQ(host.mounted.count("/media/murkvale/alice/X"), 0u);
  // A second delete of the same letter is ERROR_NOT_CONNECTED, even with forget set and nothing
  // remembered.
  EXPECT_EQ(sessions.Disconnect(kAlice, kOwn, 'X', true), ERROR_NOT_CONNECTED);
  // What remains is Alice's Y and Bob's X.
  EXPECT_EQ(sessions.DriveCount(), 2u);
  sessions.DisconnectAll();
  EXPECT_TRUE(host.mounted.empty());
  EXPECT_EQ(sessions.DriveCount(), 0u);
}

// Every refusal below comes back before Mount is called, as the check of host.mounts afterwards
// shows.
TEST(RedirectorSessions, RefusesWhatCannotBeConnected) {
  FakeHost host;
  RedirectorSessions sessions(host);
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'X', "\\\\SRV\\NOPE", false), ERROR_BAD_NET_NAME);
  // A remote must be exactly server and share: a server alone or a path below the share is
  // ERROR_INVALID_NAME.
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'X', "\\\\SRV", false), ERROR_INVALID_NAME);
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'X', "\\\\SRV\\DATA\\SUB", false), ERROR_INVALID_NAME);
  // Letters must be upper case 'A' to 'Z': lower case, '[' (the character just after 'Z') and zero
  // are ERROR_BAD_DEVICE.
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'x', "\\\\SRV\\DATA", false), ERROR_BAD_DEVICE);
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, '[', "\\\\SRV\\DATA", false), ERROR_BAD_DEVICE);
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 0, "\\\\SRV\\DATA", false), ERROR_BAD_DEVICE);
  EXPECT_EQ(sessions.Connect(kBob, kOwn, 'X', "\\\\SRV\\OTHER", false), ERROR_ACCESS_DENIED);
  EXPECT_EQ(sessions.Connect(kGhost, kOwn, 'X', "\\\\SRV\\DATA", false),
            ERROR_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(host.mounts, 0) << "nothing was mounted for a refused request";

  // A failing mount's error is passed back and leaves nothing behind: the same letter connects
  // right after.
  host.fail_mounts = true;
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'X', "\\\\SRV\\DATA", false), ERROR_ACCESS_DENIED);
  host.fail_mounts = false;
  ASSERT_EQ(sessions.Connect(kAlice, kOwn, 'X', "\\\\SRV\\DATA", false), ERROR_SUCCESS);
  // Once X is taken, connecting it again is ERROR_ALREADY_ASSIGNED whether the remote is the same
  // share or another, and still only one mount exists.
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'X', "\\\\SRV\\DATA", false), ERROR_ALREADY_ASSIGNED);
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'X', "\\\\SRV\\OTHER", false), ERROR_ALREADY_ASSIGNED);
  EXPECT_EQ(host.mounted.size(), 1u);
}

// A caller may name only its own session, while uid 0 may name any; Bob is refused for every kind
// of request on Alice's session.
TEST(RedirectorSessions, OnlyRootActsForAnotherSession) {
  FakeHost host;
  RedirectorSessions sessions(host);
  // A user naming their own session is the same as naming none.
  EXPECT_EQ(sessions.Connect(kAlice, kAlice, 'X', "\\\\SRV\\DATA", false), ERROR_SUCCESS);
  // Bob can neither connect, disconnect, list nor query Alice's drives.
  EXPECT_EQ(sessions.Connect(kBob, kAlice, 'Y', "\\\\SRV\\DATA", false), ERROR_ACCESS_DENIED);
  EXPECT_EQ(sessions.Disconnect(kBob, kAlice, 'X', true), ERROR_ACCESS_DENIED);
  rd::DriveList list;
  EXPECT_EQ(sessions.List(kBob, kAlice, list), ERROR_ACCESS_DENIED);
  rd::DriveInfo info;
  EXPECT_EQ(sessions.Query(kBob, kAlice, 'X', info), ERROR_ACCESS_DENIED);
  rd::DiskSpace space;
  EXPECT_EQ(sessions.DiskSpace(kBob, kAlice, 'X', space), ERROR_ACCESS_DENIED);
  EXPECT_EQ(sessions.Restore(kBob, kAlice, 'X'), ERROR_ACCESS_DENIED);
  // Not even whether a session exists.
  EXPECT_EQ(sessions.List(kBob, kGhost, list), ERROR_ACCESS_DENIED);
  // None of Bob's refused requests touched Alice's drive.
  EXPECT_EQ(host.mounted.size(), 1u);

  // Root may.
  ASSERT_EQ(sessions.Query(0, kAlice, 'X', info), ERROR_SUCCESS);
  EXPECT_EQ(info.state, rd::DriveState::kConnected);
  EXPECT_EQ(info.session, kAlice);
  EXPECT_EQ(info.mount_point, "/media/murkvale/alice/X");
  EXPECT_EQ(sessions.Connect(0, kBob, 'Z', "\\\\SRV\\DATA", false), ERROR_SUCCESS);
  EXPECT_EQ(host.mounted.count("/media/murkvale/bob/Z"), 1u);
  EXPECT_EQ(sessions.Disconnect(0, kAlice, 'X', false), ERROR_SUCCESS);
  // Root's own session is uid 0.
  ASSERT_EQ(sessions.List(0, kOwn, list), ERROR_SUCCESS);
  EXPECT_EQ(list.session, 0u);
  EXPECT_TRUE(list.drives.empty());
  // A session that cannot be a uid, and one without a user.
  EXPECT_EQ(sessions.List(0, 0xFFFFFFFFull, list), ERROR_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(sessions.List(0, 1ull << 32, list), ERROR_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(sessions.Connect(0, kGhost, 'X', "\\\\SRV\\DATA", false),
            ERROR_NO_SUCH_LOGON_SESSION);
  // Listing a session without a user succeeds with no drives, while Connect for it needs the user
  // and fails.
  ASSERT_EQ(sessions.List(0, kGhost, list), ERROR_SUCCESS);
  EXPECT_TRUE(list.drives.empty());
}

// A persistent connect writes the remote to the user's remembered connections, and the drive lists
// as remembered.
TEST(RedirectorSessions, PersistentConnectionsAreRememberedAndRestored) {
  FakeHost host;
  RedirectorSessions sessions(host);
  ASSERT_EQ(sessions.Connect(kAlice, kOwn, 'P', "\\\\SRV\\DATA", true), ERROR_SUCCESS);
  EXPECT_EQ(host.remembered[kAlice]['P'], "\\\\SRV\\DATA");

  rd::DriveList list;
  ASSERT_EQ(sessions.List(kAlice, kOwn, list), ERROR_SUCCESS);
  ASSERT_EQ(list.drives.size(), 1u);
  EXPECT_TRUE(list.drives[0].remembered);
  EXPECT_EQ(list.drives[0].status, rd::DriveStatus::kOk);

  // Disconnected without forgetting (as at logoff): unavailable, remembered.
  ASSERT_EQ(sessions.Disconnect(kAlice, kOwn, 'P', false), ERROR_SUCCESS);
  ASSERT_EQ(sessions.List(kAlice, kOwn, list), ERROR_SUCCESS);
  ASSERT_EQ(list.drives.size(), 1u);
  EXPECT_EQ(list.drives[0].status, rd::DriveStatus::kUnavailable);
  EXPECT_EQ(list.drives[0].remote, "\\\\SRV\\DATA");
  rd::DriveInfo info;
  ASSERT_EQ(sessions.Query(kAlice, kOwn, 'P', info), ERROR_SUCCESS);
  EXPECT_EQ(info.state, rd::DriveState::kRemembered);
  EXPECT_EQ(info.remote, "\\\\SRV\\DATA");
  EXPECT_TRUE(info.mount_point.empty());

  // The letter stays the remembered share's.
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'P', "\\\\SRV\\OTHER", false),
            ERROR_DEVICE_ALREADY_REMEMBERED);
  // The refusal came before anything was mounted.
  EXPECT_TRUE(host.mounted.empty());

  EXPECT_EQ(sessions.Restore(kAlice, kOwn, 'P'), ERROR_SUCCESS);
  EXPECT_EQ(host.mounted.count("/media/murkvale/alice/P"), 1u);
  // Restore of a drive already connected succeeds without a second mount; of a letter neither
  // connected nor remembered it is ERROR_NOT_CONNECTED.
  EXPECT_EQ(sessions.Restore(kAlice, kOwn, 'P'), ERROR_SUCCESS) << "already connected";
  EXPECT_EQ(sessions.Restore(kAlice, kOwn, 'Q'), ERROR_NOT_CONNECTED);
  // Connecting the remembered share again explicitly is fine too.
  ASSERT_EQ(sessions.Disconnect(kAlice, kOwn, 'P', false), ERROR_SUCCESS);
  // The remembered share in another spelling is accepted here, while the different share OTHER was
  // refused above.
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'P', "\\\\srv\\data", true), ERROR_SUCCESS);

  // Root restores for the session.
  ASSERT_EQ(sessions.Disconnect(kAlice, kOwn, 'P', false), ERROR_SUCCESS);
  EXPECT_EQ(sessions.Restore(0, kAlice, 'P'), ERROR_SUCCESS);

  // Delete forgets as well; a remembered-only drive can be deleted.
  ASSERT_EQ(sessions.Disconnect(kAlice, kOwn, 'P', true), ERROR_SUCCESS);
  EXPECT_TRUE(host.remembered[kAlice].empty());
  EXPECT_TRUE(host.mounted.empty());
  // Stored straight into the host, as a connection remembered before this object existed: a delete
  // without forget finds nothing connected, one with forget removes it.
  host.remembered[kAlice]['R'] = "\\\\SRV\\DATA";
  EXPECT_EQ(sessions.Disconnect(kAlice, kOwn, 'R', false), ERROR_NOT_CONNECTED);
  EXPECT_EQ(sessions.Disconnect(kAlice, kOwn, 'R', true), ERROR_SUCCESS);
  EXPECT_TRUE(host.remembered[kAlice].empty());

  // A remembered name that is not one is refused on restore.
  host.remembered[kAlice]['S'] = "not a share";
  // The remembered string reaches the server map, which refuses it, and nothing is mounted.
  EXPECT_EQ(sessions.Restore(kAlice, kOwn, 'S'), ERROR_BAD_NET_NAME);
  EXPECT_TRUE(host.mounted.empty());
}

TEST(RedirectorSessions, APersistentConnectionThatCannotBeRememberedIsNotMade) {
  FakeHost host;
  RedirectorSessions sessions(host);
  // Only writes to the profile fail here; a persistent connect then fails with Remember's error
  // and leaves neither a mount nor a drive entry.
  host.read_only_profile = true;
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'P', "\\\\SRV\\DATA", true),
            ERROR_CANNOT_OPEN_PROFILE);
  EXPECT_TRUE(host.mounted.empty()) << "no drive left behind";
  EXPECT_EQ(sessions.DriveCount(), 0u);
  // Without /persistent it works.
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'P', "\\\\SRV\\DATA", false), ERROR_SUCCESS);

  // A damaged profile: nothing to restore from, and a persistent connect is
  // refused before anything is mounted.
  host.damaged_profile = true;
  // With reading broken, Restore reports the profile error rather than ERROR_NOT_CONNECTED for a
  // letter it cannot look up.
  EXPECT_EQ(sessions.Restore(kAlice, kOwn, 'Q'), ERROR_CANNOT_OPEN_PROFILE);
  // Snapshot of the attempt counter to prove the next connect never reaches Mount.
  const int mounts = host.mounts;
  EXPECT_EQ(sessions.Connect(kAlice, kOwn, 'Q', "\\\\SRV\\DATA", true),
            ERROR_CANNOT_OPEN_PROFILE);
  EXPECT_EQ(host.mounts, mounts);

  // A delete that must forget but cannot leaves the drive connected.
  host.damaged_profile = false;
  host.read_only_profile = false;
  // P was connected without /persistent while writes failed; it is made again, persistently, now
  // that the profile is writable.
  ASSERT_EQ(sessions.Disconnect(kAlice, kOwn, 'P', false), ERROR_SUCCESS);
  ASSERT_EQ(sessions.Connect(kAlice, kOwn, 'P', "\\\\SRV\\DATA", true), ERROR_SUCCESS);
  host.read_only_profile = true;
  EXPECT_EQ(sessions.Disconnect(kAlice, kOwn, 'P', true), ERROR_CANNOT_OPEN_PROFILE);
  EXPECT_EQ(host.mounted.count("/media/murkvale/alice/P"), 1u);
  EXPECT_EQ(host.remembered[kAlice].count('P'), 1u);
}

TEST(RedirectorSessions, QueriesAndDiskSpace) {
  FakeHost host;
  RedirectorSessions sessions(host);
  rd::DriveInfo info;
  // A valid letter with no drive is still a successful query, with state kNone and the resolved
  // session.
  ASSERT_EQ(sessions.Query(kAlice, kOwn, 'X', info), ERROR_SUCCESS);
  EXPECT_EQ(info.state, rd::DriveState::kNone);
  EXPECT_EQ(info.session, kAlice);
  EXPECT_EQ(sessions.Query(kAlice, kOwn, '1', info), ERROR_BAD_DEVICE);
  rd::DiskSpace space;
  // Disk space on a letter with no drive is ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(sessions.DiskSpace(kAlice, kOwn, 'X', space), ERROR_PATH_NOT_FOUND);
  ASSERT_EQ(sessions.Connect(kAlice, kOwn, 'X', "\\\\SRV\\DATA", false), ERROR_SUCCESS);
  ASSERT_EQ(sessions.DiskSpace(kAlice, kOwn, 'X', space), ERROR_SUCCESS);
  // 9 * 4096 shows the query reached the host with the drive's backing directory.
  EXPECT_EQ(space.free_bytes, std::string("/srv/data").size() * 4096);
}

// Serve rejects a request carrying a field its code does not use or a value it does not accept,
// before acting on it.
TEST(RedirectorSessions, ServeChecksTheFieldsEachRequestUses) {
  FakeHost host;
  RedirectorSessions sessions(host);
  std::vector<std::uint8_t> payload;
  rd::Request r;
  r.code = rd::kConnect;
  r.letter = 'X';
  r.remote = "\\\\SRV\\DATA";
  // A flags value other than kConnectPersistent is refused with ERROR_INVALID_PARAMETER.
  r.flags = 0x80;
  EXPECT_EQ(sessions.Serve(kAlice, r, payload), ERROR_INVALID_PARAMETER);
  r.flags = rd::kConnectPersistent;
  EXPECT_EQ(sessions.Serve(kAlice, r, payload), ERROR_SUCCESS);
  // A successful connect replies with an empty payload.
  EXPECT_TRUE(payload.empty());

  rd::Request list;
  list.code = rd::kList;
  ASSERT_EQ(sessions.Serve(kAlice, list, payload), ERROR_SUCCESS);
  rd::DriveList decoded;
  ASSERT_TRUE(rd::DecodeDriveList(payload, decoded));
  ASSERT_EQ(decoded.drives.size(), 1u);
  EXPECT_TRUE(decoded.drives[0].remembered);
  // List uses no remote, so a non-empty one makes it ERROR_INVALID_PARAMETER, and the payload from
  // the previous reply is cleared.
  list.remote = "x";
  EXPECT_EQ(sessions.Serve(kAlice, list, payload), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(payload.empty());

  rd::Request query;
  query.code = rd::kQueryDrive;
  query.letter = 'X';
  ASSERT_EQ(sessions.Serve(kAlice, query, payload), ERROR_SUCCESS);
  rd::DriveInfo info;
  ASSERT_TRUE(rd::DecodeDriveInfo(payload, info));
  EXPECT_EQ(info.mount_point, "/media/murkvale/alice/X");

  rd::Request unknown;
  // An unknown request code is ERROR_INVALID_FUNCTION.
  unknown.code = 99;
  EXPECT_EQ(sessions.Serve(kAlice, unknown, payload), ERROR_INVALID_FUNCTION);
}

TEST(RedirectorConnection, FramesRequestsAndBoundsEachUsersConnections) {
  FakeHost host;
  RedirectorSessions sessions(host);
  // The 2 bounds each non-root user to two open connections at once.
  RedirectorService service(sessions, 2);
  std::vector<std::uint8_t> refusal;
  auto a1 = service.Accept({1, kAlice, kAlice}, refusal);
  auto a2 = service.Accept({2, kAlice, kAlice}, refusal);
  ASSERT_TRUE(a1 && a2);
  EXPECT_TRUE(refusal.empty());
  EXPECT_EQ(service.Accept({3, kAlice, kAlice}, refusal), nullptr);
  // The refusal is a bare header whose first byte carries ERROR_BUSY.
  ASSERT_EQ(refusal.size(), rd::kHeaderSize);
  EXPECT_EQ(refusal[0], ERROR_BUSY);
  refusal.clear();
  // Others are not affected, root never bounded.
  EXPECT_NE(service.Accept({4, kBob, kBob}, refusal), nullptr);
  std::vector<std::unique_ptr<Connection>> roots;
  // Five connections from uid 0 are all accepted despite the bound of 2.
  for (int i = 0; i < 5; ++i) roots.push_back(service.Accept({5, 0, 0}, refusal));
  for (const auto& c : roots) EXPECT_NE(c, nullptr);
  // Destroying a connection frees its place in Alice's count.
  a2.reset();
  EXPECT_NE(service.Accept({6, kAlice, kAlice}, refusal), nullptr) << "a closed one frees a place";

  rd::Request r;
  r.code = rd::kConnect;
  r.letter = 'X';
  r.remote = "\\\\SRV\\DATA";
  std::vector<std::uint8_t> frame;
  ASSERT_TRUE(rd::EncodeRequest(r, frame));
  std::vector<std::uint8_t> out;
  std::size_t consumed = 0;
  // One byte short of a whole frame asks for more input; the full frame is consumed entirely and
  // answered with a header-only reply whose first byte is 0.
  EXPECT_EQ(a1->OnInput({frame.data(), frame.size() - 1}, out, consumed), InputResult::kNeedMore);
  ASSERT_EQ(a1->OnInput(frame, out, consumed), InputResult::kConsumed);
  EXPECT_EQ(consumed, frame.size());
  ASSERT_EQ(out.size(), rd::kHeaderSize);
  EXPECT_EQ(out[0], 0);
  // The request named no session, so it acted for Alice, the uid the connection was accepted for.
  EXPECT_EQ(host.mounted.count("/media/murkvale/alice/X"), 1u) << "for the peer's session";
  // Two header bytes overwritten with 0xFF make the same frame malformed.
  frame[4] = 0xFF;
  frame[5] = 0xFF;
  EXPECT_EQ(a1->OnInput(frame, out, consumed), InputResult::kMalformed);
}

}  // namespace
}  // namespace murk::frame
