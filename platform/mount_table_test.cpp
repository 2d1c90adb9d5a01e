/*
 * Unit tests for the mount table code. Escapes, single lines, whole texts and path selection are
 * checked against literal mountinfo strings, and the last test reads this process's live table.
 */
#include "platform/mount_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murk::platform {
namespace {

// `field` is a C string and so cannot carry an embedded NUL byte; that case is checked separately
// below.
struct UnescapeCase {
  const char* field;
  std::string expected;
};

TEST(MountTable, UndoesEscapes) {
  // "\400" is refused because its first digit exceeds 3, and "\080" and "\009" because 8 and 9 are
  // not octal digits.
  const UnescapeCase cases[] = {
      {"/plain/path", "/plain/path"},
      {"/with\\040blank", "/with blank"},
      {"/with\\011tab", "/with\ttab"},
      {"/with\\012newline", "/with\nnewline"},
      {"/with\\134backslash", "/with\\backslash"},
      {"\\040", " "},
      {"/end\\040", "/end "},
      {"\\134\\134", "\\\\"},
      {"\\040\\011\\012\\134", " \t\n\\"},
      {"/\\1340", "/\\0"},  // the escape is three digits, the fourth is text
      // Not escapes: the backslash and what follows stand for themselves.
      {"/short\\04", "/short\\04"},
      {"/short\\0", "/short\\0"},
      {"/trailing\\", "/trailing\\"},
      {"/eight\\080", "/eight\\080"},
      {"/nine\\009", "/nine\\009"},
      {"/letters\\abc", "/letters\\abc"},
      {"/toolarge\\400", "/toolarge\\400"},
      {"/sign\\-12", "/sign\\-12"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeMountField(c.field), c.expected) << c.field;
  // The explicit length of 4 keeps the view from stopping at a NUL, and "\000" must decode to a
  // single zero byte.
  EXPECT_EQ(UnescapeMountField(std::string_view("\\000", 4)), std::string(1, '\0'));
}

TEST(MountTable, ParsesMountInfoLines) {
  MountEntry e;
  // The backslashes in the source field come after the type and are never parsed, so only the
  // point's "\040" is undone.
  ASSERT_TRUE(ParseMountInfoLine(
      "36 35 0:52 / /media/murk\\040drives/root/M rw,nosuid,nodev,relatime shared:1 - fuse.murkvale "
      "\\\\SRV\\DATA rw,user_id=0,group_id=0,allow_other",
      e));
  EXPECT_EQ(e.point, "/media/murk drives/root/M");
  EXPECT_EQ(e.fstype, "fuse.murkvale");
  EXPECT_EQ(e.device, "0:52");
  EXPECT_EQ(e.minor, 52u);
  EXPECT_TRUE(e.fuse());

  // Reusing `e` shows every field being overwritten. Device 8:1 has a major number other than 0,
  // so it is no FUSE mount even though its minor is read as 1.
  ASSERT_TRUE(ParseMountInfoLine("22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw", e));
  EXPECT_EQ(e.point, "/");
  EXPECT_EQ(e.fstype, "ext4");
  EXPECT_EQ(e.minor, 1u);
  EXPECT_FALSE(e.fuse());

  // No optional fields, several optional fields.
  ASSERT_TRUE(ParseMountInfoLine("40 22 0:40 / /tmp/x rw - tmpfs tmpfs rw", e));
  EXPECT_EQ(e.point, "/tmp/x");
  ASSERT_TRUE(ParseMountInfoLine("40 22 0:41 / /tmp/y rw shared:5 master:2 propagate_from:2 - tmpfs none rw", e));
  EXPECT_EQ(e.point, "/tmp/y");
  EXPECT_EQ(e.fstype, "tmpfs");
}

TEST(MountTable, RefusesWhatIsNoEntry) {
  // Each of these fails at a different check. "36" has fewer than five fields, and the last line's
  // minor has eleven digits, over the nine-digit limit.
  const char* malformed[] = {
      "",
      "36",
      "36 35 0:52 / /point",                            // nothing after the point
      "36 35 0:52 / /point rw shared:1",                // no separator
      "36 35 0:52 / /point rw -",                       // no type
      "36 35 052 / /point rw - tmpfs tmpfs rw",         // no device numbers
      "36 35 0:x / /point rw - tmpfs tmpfs rw",         // not a number
      "36 35 :5 / /point rw - tmpfs tmpfs rw",          // no major
      "36 35 0:99999999999 / /point rw - tmpfs t rw",   // beyond any minor
  };
  for (const char* line : malformed) {
    MountEntry e;
    // A sentinel that shows a refused line leaves the entry unchanged.
    e.point = "untouched";
    EXPECT_FALSE(ParseMountInfoLine(line, e)) << line;
    EXPECT_EQ(e.point, "untouched") << line;
  }
}

TEST(MountTable, TakesLongLines) {
  std::string point = "/long";
  // Each component carries an escape, so unescaping runs 2000 times on a point of more than 20000
  // characters.
  for (int i = 0; i < 2000; ++i) point += "/dir\\040" + std::to_string(i);
  std::string expected = "/long";
  for (int i = 0; i < 2000; ++i) expected += "/dir " + std::to_string(i);
  const std::string options(5000, 'o');
  // The garbage line is skipped, and the last line has no newline, so exactly three entries are
  // expected.
  const std::string text = "1 2 0:3 / /first rw - tmpfs a rw\n"
                           "garbage that is no entry\n"
                           "4 5 0:6 / " + point + " " + options + " - fuse.murkvale src rw\n"
                           "7 8 0:9 / /last rw - tmpfs b rw";  // no final newline
  const std::vector<MountEntry> mounts = ParseMountInfo(text);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].point, "/first");
  EXPECT_EQ(mounts[1].point, expected);
  EXPECT_EQ(mounts[1].fstype, "fuse.murkvale");
  EXPECT_EQ(mounts[2].point, "/last");
}

TEST(MountTable, SelectsMountsBelowADirectory) {
  EXPECT_TRUE(AtOrBelow("/a/b", "/a/b"));
  EXPECT_TRUE(AtOrBelow("/a/b/c", "/a/b"));
  EXPECT_TRUE(AtOrBelow("/a/b/c", "/a/b/"));
  EXPECT_FALSE(AtOrBelow("/a/bc", "/a/b"));
  EXPECT_FALSE(AtOrBelow("/a", "/a/b"));
  EXPECT_TRUE(AtOrBelow("/anything", "/"));

  // "/r/dx/u/M" shares the prefix "/r/d" but not a whole component, and "fuse.other" differs in
  // type.
  const std::vector<MountEntry> mounts = ParseMountInfo(
      "1 2 0:3 / /r/d/u/M rw - fuse.murkvale s rw\n"
      "1 2 0:4 / /r/d rw - tmpfs s rw\n"
      "1 2 0:5 / /r/dx/u/M rw - fuse.murkvale s rw\n"
      "1 2 0:6 / /r/d/u/N rw - fuse.other s rw\n");
  // The matches are /r/d/u/M, /r/d itself and /r/d/u/N.
  const auto below = MountsBelow(mounts, "/r/d");
  ASSERT_EQ(below.size(), 3u);
  const auto ours = MountsBelow(mounts, "/r/d", "fuse.murkvale");
  ASSERT_EQ(ours.size(), 1u);
  // The murkvale entry below /r/d is the one on device 0:3.
  EXPECT_EQ(ours[0].minor, 3u);
  EXPECT_TRUE(MountsBelow(mounts, "").empty());
}

TEST(MountTable, ListsThisProcessMounts) {
  const std::vector<MountEntry> mounts = ListMounts();
  // This depends on the machine running it; the process's own table must have at least one entry,
  // and the first entry's point must be found again by IsMountPoint.
  ASSERT_FALSE(mounts.empty());
  EXPECT_TRUE(IsMountPoint(mounts.front().point));
  EXPECT_FALSE(IsMountPoint("/no/such/mount/point"));
}

}  // namespace
}  // namespace murk::platform
