/*
 * Tests of the share table and the open-file table. Each test builds its own ShareTable and adds
 * shares through Params, which takes the tail index from ShareTailIndex. It reads the table back
 * through List, decoded with DecodeShareList, and checks lookups by both path forms. Every key
 * handed out by ShareLookup is given back through Release, and Allocated is compared with Count to
 * show whether entries that were taken out are still held or have been freed.
 */
#include "driver/sharetable/share_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "driver/sharetable/open_files.h"
#include "platform/control_protocol.h"

namespace murk::sharetable {
namespace {

using namespace control;

using cipher::KeyContext;

// The redirector form, with drive letter and logon id, and the server-and-share part of the same
// share; lookups by either form are expected to reach the one entry.
const std::u16string kShare = u"\\;X:00000000000003E8\\SRV\\SHARE";
const std::u16string kShareUnc = u"\\SRV\\SHARE";

using KeyArea = std::array<std::uint8_t, cipher::kKeyAreaSize>;

// KeyLength `length`, key bytes fill, fill+1, ...
KeyArea MakeKey(std::uint32_t length, std::uint8_t fill) {
  // Value-initialised, so every byte past the written key stays zero; the loop stops at
  // kMaxKeyBytes, so a larger length only sets KeyLength. MakeKey(16, 0x40) writes 16 at offset 0
  // and bytes 0x40 to 0x4F at offsets 4 to 19.
  KeyArea area{};
  WriteU32(area.data(), length);
  for (std::uint32_t i = 0; i < length && i < cipher::kMaxKeyBytes; ++i) {
    // The cast wraps fill + i modulo 256.
    area[4 + i] = static_cast<std::uint8_t>(fill + i);
  }
  return area;
}

// KeyArea points into the caller's array, which must outlive the Add that reads it; a MakeKey
// temporary passed inline lives until the end of the enclosing Add call. Tests that need another
// tail index overwrite the computed one.
ShareParams Params(std::u16string_view name, std::int32_t algorithm, const KeyArea& key,
                   std::uint32_t sector = 512, std::uint32_t cluster = 4096) {
  ShareParams p;
  p.BytesPerSector = sector;
  p.BytesPerCluster = cluster;
  p.KeyArea = key.data();
  p.Algorithm = algorithm;
  p.Name = name;
  p.TailIndex = ShareTailIndex(name);
  return p;
}

// A 1 MiB capacity lets any list in these tests fit; failures are non-fatal expectations, and
// whatever was decoded is returned.
std::vector<ShareListRecord> Listed(const ShareTable& table) {
  std::vector<std::uint8_t> out;
  EXPECT_EQ(table.List(1 << 20, out), STATUS_SUCCESS);
  std::vector<ShareListRecord> records;
  EXPECT_TRUE(DecodeShareList(out, records));
  return records;
}

// Names in head order, newest first.
std::vector<std::u16string> ListedNames(const ShareTable& table) {
  std::vector<std::u16string> names;
  for (const auto& r : Listed(table)) names.push_back(r.Name);
  return names;
}

TEST(ShareLookup, PathsAgainstOneShare) {
  ShareTable table;
  const KeyArea key = MakeKey(16, 0x40);
  ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_STANDARD, key, 512, 4096)), STATUS_SUCCESS);

  // Configuration names count only at the share root: the same names one directory down answer
  // yes. SHAREX and SHARE2 show that a share's name must end at a path separator to match, and
  // another drive letter is a different share.
  const struct {
    std::u16string path;
    bool yes;
  } cases[] = {
      {kShare + u"\\DIR\\FILE.TXT", true},
      {kShareUnc + u"\\DIR\\FILE.TXT", true},
      {u"\\;x:00000000000003e8\\srv\\share\\dir\\file.txt", true},
      {u"\\srv\\share\\a", true},
      {kShare, true},
      {kShareUnc, true},
      {kShare + u"\\.MURK.INI ", false},
      {kShare + u"\\.MURK.INI", false},
      {kShare + u"\\.murk.ini", false},
      {kShareUnc + u"\\MURK.BAK", false},
      {kShareUnc + u"\\DIR\\.MURK.INI", true},
      {kShare + u"\\DIR\\MURK.BAK", true},
      {u"\\;X:00000000000003E8\\SRV\\SHAREX\\A", false},
      {u"\\SRV\\SHARE2", false},
      {u"\\SRV", false},
      {u"\\;Y:00000000000003E8\\SRV\\SHARE\\A", false},
      {u"", false},
  };
  for (const auto& c : cases) {
    const KeyContext* got = nullptr;
    // Preset to a value no case expects, so a lookup that leaves it unwritten shows up.
    std::int32_t algorithm = 99;
    ShareGeometry geometry;
    const bool yes = table.ShareLookup(c.path, &got, &algorithm, &geometry);
    EXPECT_EQ(yes, c.yes) << std::string(c.path.begin(), c.path.end());
    if (yes) {
      ASSERT_NE(got, nullptr);
      // Expects the standard schedule to begin with the key area's bytes as sent, KeyLength
      // included.
      EXPECT_EQ(0, std::memcmp(got->standard, key.data(), key.size()));
      EXPECT_EQ(algorithm, cipher::ALG_STANDARD);
      EXPECT_EQ(geometry.BytesPerSector, 512u);
      EXPECT_EQ(geometry.BytesPerCluster, 4096u);
      // Every yes hands out one reference; without this release the entry would stay counted as
      // held.
      table.Release(got);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
  // Each lookup was released, so the one entry is the only one in memory.
  EXPECT_EQ(table.Allocated(), 1u);
  // An empty path with every out-pointer null is a plain no.
  EXPECT_EQ(table.ShareLookup({}, nullptr, nullptr, nullptr), false);
}

// A 5000-unit path is far past the 384-unit name capacity; only the share's prefix has to match,
// so the deep path is yes and the unknown share is no.
TEST(ShareLookup, PathLongerThanAnyBufferStillMatches) {
  ShareTable table;
  const KeyArea key = MakeKey(16, 1);
  ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_STANDARD, key)), STATUS_SUCCESS);
  std::u16string deep = kShare;
  while (deep.size() < 5000) deep += u"\\subdirectory";
  EXPECT_TRUE(table.ShareLookup(deep, nullptr, nullptr, nullptr));
  std::u16string other = u"\\SRV\\OTHER";
  while (other.size() < 5000) other += u"\\subdirectory";
  EXPECT_FALSE(table.ShareLookup(other, nullptr, nullptr, nullptr));
}

// The second name differs only in case, so it counts as a prefix of the first and replaces it. The
// list still shows kShare in upper case, and the lookup returns the second key.
TEST(ShareTable, AddingTheSameShareTwiceKeepsOneEntryWithTheNewKey) {
  ShareTable table;
  const KeyArea first = MakeKey(16, 0x10);
  const KeyArea second = MakeKey(16, 0x80);
  ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_STANDARD, first)), STATUS_SUCCESS);
  ASSERT_EQ(table.Add(Params(u"\\;x:00000000000003e8\\srv\\share", cipher::ALG_STANDARD, second)),
            STATUS_SUCCESS);
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_EQ(ListedNames(table), std::vector<std::u16string>{kShare});
  const KeyContext* got = nullptr;
  ASSERT_TRUE(table.ShareLookup(kShare + u"\\A", &got, nullptr, nullptr));
  EXPECT_EQ(0, std::memcmp(got->standard, second.data(), second.size()));
  table.Release(got);
}

TEST(ShareTable, PrefixAddsInBothOrders) {
  const std::u16string sub = kShare + u"\\SUB";
  const KeyArea outer_key = MakeKey(16, 0x01);
  const KeyArea sub_key = MakeKey(16, 0x70);
  {
    // The sub-share's add takes out the share that contains it.
    ShareTable table;
    ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_STANDARD, outer_key)), STATUS_SUCCESS);
    ASSERT_EQ(table.Add(Params(sub, cipher::ALG_STANDARD, sub_key)), STATUS_SUCCESS);
    EXPECT_EQ(ListedNames(table), std::vector<std::u16string>{sub});
    // The sub-share's add took out the outer share, so a path directly under the outer share no
    // longer matches.
    EXPECT_FALSE(table.ShareLookup(kShare + u"\\A", nullptr, nullptr, nullptr));
  }
  {
    // The other way round both stay; the newer, outer one is found first.
    ShareTable table;
    ASSERT_EQ(table.Add(Params(sub, cipher::ALG_STANDARD, sub_key)), STATUS_SUCCESS);
    ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_STANDARD, outer_key)), STATUS_SUCCESS);
    EXPECT_EQ(ListedNames(table), (std::vector<std::u16string>{kShare, sub}));
    const KeyContext* got = nullptr;
    ASSERT_TRUE(table.ShareLookup(sub + u"\\A", &got, nullptr, nullptr));
    // The outer share sits at the head and is a prefix of the path, so its key wins over the
    // sub-share's.
    EXPECT_EQ(0, std::memcmp(got->standard, outer_key.data(), outer_key.size()));
    table.Release(got);
  }
}

TEST(ShareTable, SetStateLocksAndGivesTheAlgorithmBack) {
  ShareTable table;
  ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_BLOWFISH, MakeKey(128, 3))), STATUS_SUCCESS);
  const KeyContext* got = nullptr;
  ASSERT_TRUE(table.ShareLookup(kShare + u"\\A", &got, nullptr, nullptr));
  // A copy of the schedule, so the test can show that state changes never rebuild it.
  const cipher::BlowfishKey before = got->blowfish;
  table.Release(got);

  const struct {
    std::int32_t state;
    bool yes;
  } steps[] = {{cipher::SHARE_LOCKED, false}, {cipher::SHARE_SUSPENDED, false},
               {cipher::ALG_BLOWFISH, true}, {cipher::SHARE_LOCKED, false},
               {cipher::ALG_BLOWFISH, true}};
  // Each state is set through the lower-case redirector name and looked up through the UNC form.
  // The lookup reports the state through algorithm even when it answers no.
  for (const auto& s : steps) {
    ASSERT_EQ(table.SetState(u"\\;x:00000000000003e8\\srv\\share", s.state), STATUS_SUCCESS);
    std::int32_t algorithm = 99;
    got = nullptr;
    EXPECT_EQ(table.ShareLookup(kShareUnc + u"\\A", &got, &algorithm, nullptr), s.yes) << s.state;
    EXPECT_EQ(algorithm, s.state);
    if (s.yes) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(0, std::memcmp(&got->blowfish, &before, sizeof before));
      table.Release(got);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    // The list reports the current state in place of the algorithm.
    EXPECT_EQ(Listed(table).at(0).Algorithm, s.state);
  }
  // A path below the share names that share.
  EXPECT_EQ(table.SetState(kShare + u"\\DEEPER\\PATH", cipher::SHARE_LOCKED), STATUS_SUCCESS);
  EXPECT_EQ(table.SetState(u"\\;X:00000000000003E8\\SRV\\OTHER", 2), STATUS_OBJECT_NAME_NOT_FOUND);
  // 385 units are 770 bytes, over the 768-byte limit, so the name is refused before any search.
  EXPECT_EQ(table.SetState(std::u16string(385, u'A'), 2), STATUS_INSUFFICIENT_RESOURCES);
}

// An entry is only ever given the algorithm its key schedule was built for:
// one added without a key (locked, or replaced by a deactivation) would
// otherwise transform with an empty schedule and hand out garbage.
TEST(ShareTable, SetStateRefusesAnAlgorithmWithoutItsKeySchedule) {
  // Each case adds the share, locks it and then asks for another value, so a refusal shows as the
  // share staying locked.
  const struct {
    const char* what;
    std::int32_t added;
    std::size_t key_length;
    std::int32_t requested;
    NTSTATUS expected;
  } cases[] = {
      {"locked, given AES", cipher::SHARE_LOCKED, 0, cipher::ALG_AES, STATUS_INVALID_PARAMETER},
      {"locked, given none", cipher::SHARE_LOCKED, 0, cipher::ALG_NONE, STATUS_INVALID_PARAMETER},
      {"locked, suspended", cipher::SHARE_LOCKED, 0, cipher::SHARE_SUSPENDED, STATUS_SUCCESS},
      {"suspended, given Blowfish", cipher::SHARE_SUSPENDED, 0, cipher::ALG_BLOWFISH,
       STATUS_INVALID_PARAMETER},
      {"Blowfish, given AES", cipher::ALG_BLOWFISH, 128, cipher::ALG_AES, STATUS_INVALID_PARAMETER},
      {"Blowfish, given an unknown value", cipher::ALG_BLOWFISH, 128, 7, STATUS_INVALID_PARAMETER},
      {"Blowfish, given Blowfish", cipher::ALG_BLOWFISH, 128, cipher::ALG_BLOWFISH, STATUS_SUCCESS},
      {"none, given none", cipher::ALG_NONE, 0, cipher::ALG_NONE, STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShareTable table;
    ASSERT_EQ(table.Add(Params(kShare, c.added, MakeKey(c.key_length, 3))), STATUS_SUCCESS);
    ASSERT_EQ(table.SetState(kShare, cipher::SHARE_LOCKED), STATUS_SUCCESS);
    EXPECT_EQ(table.SetState(kShare, c.requested), c.expected);
    // The state the entry should hold afterwards: the requested value on success, otherwise still
    // locked.
    const std::int32_t now = c.expected == STATUS_SUCCESS ? c.requested : cipher::SHARE_LOCKED;
    EXPECT_EQ(Listed(table).at(0).Algorithm, now);
    const KeyContext* got = nullptr;
    // A non-negative state is treated as an algorithm, and a yes is expected exactly then.
    EXPECT_EQ(table.ShareLookup(kShare + u"\\A", &got, nullptr, nullptr), now >= 0);
    // On a no, got stays null, and releasing null changes nothing.
    table.Release(got);
  }
}

TEST(ShareTable, AddChecks) {
  // The prefix is 25 units long, so at_limit is 384 units (768 bytes, accepted) and over_limit is
  // 385 units (770 bytes, refused).
  const std::u16string at_limit = u"\\;X:00000000000003E8\\SRV\\" + std::u16string(384 - 25, u'S');
  const std::u16string over_limit = at_limit + u"T";
  ASSERT_EQ(at_limit.size(), 384u);
  const struct {
    const char* what;
    std::u16string name;
    std::int32_t algorithm;
    std::uint32_t key_length;
    std::int64_t tail;  // -1: computed
    NTSTATUS status;
  } cases[] = {
      {"none", kShare, cipher::ALG_NONE, 0, -1, STATUS_SUCCESS},
      {"standard", kShare, cipher::ALG_STANDARD, 0, -1, STATUS_SUCCESS},
      {"blowfish", kShare, cipher::ALG_BLOWFISH, 128, -1, STATUS_SUCCESS},
      {"blowfish without key", kShare, cipher::ALG_BLOWFISH, 0, -1, STATUS_INVALID_PARAMETER},
      {"idea", kShare, cipher::ALG_IDEA, 16, -1, STATUS_SUCCESS},
      {"aes 128", kShare, cipher::ALG_AES, 16, -1, STATUS_SUCCESS},
      {"aes 192", kShare, cipher::ALG_AES, 24, -1, STATUS_SUCCESS},
      {"aes 256", kShare, cipher::ALG_AES, 128, -1, STATUS_SUCCESS},
      {"aes key too short", kShare, cipher::ALG_AES, 15, -1, STATUS_INVALID_PARAMETER},
      {"locked", kShare, cipher::SHARE_LOCKED, 0, -1, STATUS_SUCCESS},
      {"suspended", kShare, cipher::SHARE_SUSPENDED, 0, -1, STATUS_SUCCESS},
      {"unknown algorithm 5", kShare, 5, 16, -1, STATUS_INVALID_PARAMETER},
      {"unknown algorithm -3", kShare, -3, 16, -1, STATUS_INVALID_PARAMETER},
      {"768 bytes", at_limit, cipher::ALG_AES, 32, -1, STATUS_SUCCESS},
      {"770 bytes", over_limit, cipher::ALG_AES, 32, -1, STATUS_INSUFFICIENT_RESOURCES},
      {"empty name", u"", cipher::ALG_AES, 32, 0, STATUS_INVALID_PARAMETER},
      {"tail at the end", u"X:", cipher::ALG_AES, 32, 2, STATUS_SUCCESS},
      {"tail beyond the name", kShare, cipher::ALG_AES, 32, 100, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    ShareTable table;
    const KeyArea key = MakeKey(c.key_length, 9);
    ShareParams p = Params(c.name, c.algorithm, key);
    // A tail index at the name's end (2 for "X:") is accepted, and one beyond it is refused.
    if (c.tail >= 0) p.TailIndex = static_cast<std::uint32_t>(c.tail);
    EXPECT_EQ(table.Add(p), c.status) << c.what;
    EXPECT_EQ(table.Count(), NT_SUCCESS(c.status) ? 1u : 0u) << c.what;
    // A refused add leaves nothing allocated, so a failure cannot use up table room.
    EXPECT_EQ(table.Allocated(), table.Count()) << c.what;
  }
}

// The AES key size is KeyLength rounded down to 16, 24 or 32 bytes: 23 bytes gives 10 rounds, 31
// gives 12, and anything from 32 up gives 14.
TEST(ShareTable, AesKeySizeFollowsKeyLength) {
  const struct {
    std::uint32_t length;
    std::uint32_t rounds;
  } cases[] = {{16, 10}, {23, 10}, {24, 12}, {31, 12}, {32, 14}, {128, 14}};
  for (const auto& c : cases) {
    ShareTable table;
    const KeyArea key = MakeKey(c.length, 1);
    ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_AES, key)), STATUS_SUCCESS);
    const KeyContext* got = nullptr;
    ASSERT_TRUE(table.ShareLookup(kShare, &got, nullptr, nullptr));
    EXPECT_EQ(got->aes.rounds, c.rounds) << c.length;
    table.Release(got);
  }
}

TEST(ShareTable, EmptyUncPartMatchesNothing) {
  // A drive that is not on the redirector is registered under its drive text
  // with no server part; it must not claim every path.
  ShareTable table;
  const KeyArea key = MakeKey(16, 1);
  ShareParams p = Params(u"X:", cipher::ALG_STANDARD, key);
  p.TailIndex = 2;
  ASSERT_EQ(table.Add(p), STATUS_SUCCESS);
  // The drive text matches case-insensitively; a redirector path does not match at all.
  EXPECT_TRUE(table.ShareLookup(u"x:\\dir", nullptr, nullptr, nullptr));
  EXPECT_FALSE(table.ShareLookup(u"\\SRV\\SHARE\\A", nullptr, nullptr, nullptr));
}

TEST(ShareTable, FullTableRefusesAndStaysUnchanged) {
  // Room for three entries; the four names are distinct and none is a prefix of another, so no add
  // replaces an earlier one.
  ShareTable table(3);
  const KeyArea key = MakeKey(16, 1);
  const std::u16string names[] = {u"\\;X:0\\S\\A", u"\\;X:0\\S\\B", u"\\;X:0\\S\\C",
                                  u"\\;X:0\\S\\D"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(table.Add(Params(names[i], 1, key)), STATUS_SUCCESS);
  const auto before = ListedNames(table);
  EXPECT_EQ(table.Add(Params(names[3], 1, key)), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ListedNames(table), before);
  // Removing one entry frees its slot, since nothing holds its key.
  table.Remove(names[0]);
  EXPECT_EQ(table.Add(Params(names[3], 1, key)), STATUS_SUCCESS);
  EXPECT_EQ(table.Count(), 3u);
}

// An empty list is only the 12 zero bytes, so 11 bytes of capacity fail and 12 succeed.
TEST(ShareTable, ListSizes) {
  ShareTable table;
  std::vector<std::uint8_t> out;
  const struct {
    std::uint32_t capacity;
    NTSTATUS status;
  } empty_cases[] = {{1, STATUS_BUFFER_TOO_SMALL},
                     {11, STATUS_BUFFER_TOO_SMALL},
                     {12, STATUS_SUCCESS},
                     {4096, STATUS_SUCCESS}};
  for (const auto& c : empty_cases) {
    EXPECT_EQ(table.List(c.capacity, out), c.status) << c.capacity;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(out, std::vector<std::uint8_t>(12, 0));
    } else {
      EXPECT_TRUE(out.empty());
    }
  }

  ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_AES, MakeKey(32, 1))), STATUS_SUCCESS);
  // kShare is 30 units, 60 bytes. The reply is 8 + 60 + 4 + 12 = 84 bytes, and a capacity of
  // exactly 84 is refused while 85 is accepted.
  const std::uint32_t name_length = static_cast<std::uint32_t>(kShare.size() * 2);
  EXPECT_EQ(table.List(name_length + 24, out), STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(table.List(name_length + 25, out), STATUS_SUCCESS);
  ASSERT_EQ(out.size(), name_length + 24u);
  EXPECT_EQ(ReadU32(out.data()), static_cast<std::uint32_t>(cipher::ALG_AES));
  EXPECT_EQ(ReadU32(out.data() + 4), name_length);
  // Name bytes are little-endian UTF-16, so each ASCII character is followed by a zero byte.
  EXPECT_EQ(out[8], '\\');
  EXPECT_EQ(out[9], 0);
  EXPECT_EQ(out[10], ';');
  // The 4 pad bytes after the name and the 12-byte terminator are all zero.
  for (std::size_t i = 8 + name_length; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;

  // Two entries: the room is checked for each before it is written.
  const std::u16string second = u"\\;X:00000000000003E8\\SRV\\TWO";
  ASSERT_EQ(table.Add(Params(second, cipher::SHARE_LOCKED, MakeKey(0, 0))), STATUS_SUCCESS);
  // The second name is 28 units, 56 bytes, so total = 60 + 12 + 56 + 24 = 152, the exact reply
  // size; 152 bytes of capacity fail and 153 succeed.
  const std::uint32_t total = name_length + 12 + static_cast<std::uint32_t>(second.size() * 2) + 24;
  EXPECT_EQ(table.List(total, out), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(table.List(total + 1, out), STATUS_SUCCESS);
  EXPECT_EQ(out.size(), total);
  std::vector<ShareListRecord> records;
  ASSERT_TRUE(DecodeShareList(out, records));
  ASSERT_EQ(records.size(), 2u);
  // The newer entry is at the head, so it is listed first.
  EXPECT_EQ(records[0].Name, second);
  EXPECT_EQ(records[0].Algorithm, cipher::SHARE_LOCKED);
  EXPECT_EQ(records[1].Name, kShare);
}

TEST(ShareTable, RemoveAndSetStateMeanTheNamedShareBeforeItsContainer) {
  // Both only coexist when the container was added after the sub-share.
  const std::u16string sub = kShare + u"\\SUB";
  ShareTable table;
  ASSERT_EQ(table.Add(Params(sub, cipher::ALG_STANDARD, MakeKey(16, 1))), STATUS_SUCCESS);
  ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_STANDARD, MakeKey(16, 2))), STATUS_SUCCESS);
  ASSERT_EQ(table.SetState(sub, cipher::SHARE_LOCKED), STATUS_SUCCESS);
  auto listed = Listed(table);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Algorithm, cipher::ALG_STANDARD);  // the container is untouched
  EXPECT_EQ(listed[1].Algorithm, cipher::SHARE_LOCKED);
  // A path below the sub-share still reaches the first prefix from the head.
  ASSERT_EQ(table.SetState(sub + u"\\FILE", cipher::SHARE_SUSPENDED), STATUS_SUCCESS);
  // The path below the sub-share reached the container at the head, not the sub-share.
  EXPECT_EQ(Listed(table)[0].Algorithm, cipher::SHARE_SUSPENDED);
  // An exact name, here in lower case, picks the sub-share even though the container at the head
  // is also a prefix of it.
  table.Remove(u"\\;x:00000000000003e8\\srv\\share\\sub");
  EXPECT_EQ(ListedNames(table), std::vector<std::u16string>{kShare});
}

TEST(ShareTable, RemoveAndReset) {
  ShareTable table;
  const KeyArea key = MakeKey(16, 1);
  const std::u16string other = u"\\;X:00000000000003E8\\SRV\\OTHER";
  ASSERT_EQ(table.Add(Params(kShare, 1, key)), STATUS_SUCCESS);
  ASSERT_EQ(table.Add(Params(other, 1, key)), STATUS_SUCCESS);

  // None of these has a share's full name as a prefix: SHAR is shorter than SHARE, the empty name
  // and the run of backslashes match nothing, so both entries stay.
  table.Remove(u"\\;X:00000000000003E8\\SRV\\NOSUCH");
  table.Remove(u"\\;X:00000000000003E8\\SRV\\SHAR");
  table.Remove(u"");
  table.Remove(std::u16string(5000, u'\\'));
  EXPECT_EQ(table.Count(), 2u);

  // A path below a share names that share.
  table.Remove(u"\\;x:00000000000003e8\\srv\\share\\dir\\file");
  EXPECT_EQ(ListedNames(table), std::vector<std::u16string>{other});
  table.Reset();
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.Allocated(), 0u);
  table.Reset();
  EXPECT_EQ(ListedNames(table), std::vector<std::u16string>{});
}

TEST(ShareTable, EntryOutlivesRemovalWhileItsKeyIsHeld) {
  const KeyArea key = MakeKey(16, 0x55);
  const struct {
    const char* how;
    void (*take_out)(ShareTable&);
  } cases[] = {
      {"remove", [](ShareTable& t) { t.Remove(kShare); }},
      {"reset", [](ShareTable& t) { t.Reset(); }},
      {"replacing add",
       [](ShareTable& t) {
         const KeyArea other = MakeKey(16, 0x99);
         ASSERT_EQ(t.Add(Params(kShare, 1, other)), STATUS_SUCCESS);
       }},
  };
  for (const auto& c : cases) {
    ShareTable table;
    ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_STANDARD, key)), STATUS_SUCCESS);
    const KeyContext* first = nullptr;
    const KeyContext* second = nullptr;
    ASSERT_TRUE(table.ShareLookup(kShare + u"\\A", &first, nullptr, nullptr));
    ASSERT_TRUE(table.ShareLookup(kShareUnc + u"\\B", &second, nullptr, nullptr));
    // Both path forms reach the one entry, so the two lookups hold two references to the same
    // schedule.
    ASSERT_EQ(first, second);

    c.take_out(table);
    const std::size_t in_table = table.Count();
    // in_table is 0 after remove or reset and 1 after the replacing add; the taken-out entry stays
    // in memory on top of that.
    EXPECT_EQ(table.Allocated(), in_table + 1) << c.how;
    // The held schedule is still readable after the entry leaves the table.
    EXPECT_EQ(0, std::memcmp(first->standard, key.data(), key.size())) << c.how;

    table.Release(first);
    // One reference is left, so the entry is not yet freed.
    EXPECT_EQ(table.Allocated(), in_table + 1) << c.how;
    EXPECT_EQ(0, std::memcmp(second->standard, key.data(), key.size())) << c.how;
    table.Release(second);
    // The last release frees the taken-out entry.
    EXPECT_EQ(table.Allocated(), in_table) << c.how;
    table.Release(second);  // no entry owns it any more: nothing happens
    EXPECT_EQ(table.Allocated(), in_table) << c.how;
  }
}

TEST(ShareTable, ReleaseIsCountedPerLookup) {
  ShareTable table;
  ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_STANDARD, MakeKey(16, 1))), STATUS_SUCCESS);
  const KeyContext* got = nullptr;
  ASSERT_TRUE(table.ShareLookup(kShare, &got, nullptr, nullptr));
  table.Release(got);
  table.Release(got);  // one release too many must not count below zero
  ASSERT_TRUE(table.ShareLookup(kShare, &got, nullptr, nullptr));
  table.Remove(kShare);
  EXPECT_EQ(table.Allocated(), 1u);  // still held by the second lookup
  table.Release(got);
  EXPECT_EQ(table.Allocated(), 0u);

  // A zeroed schedule that no entry owns, and null, are both ignored.
  KeyContext foreign{};
  table.Release(&foreign);
  table.Release(nullptr);

  // A lookup that does not take the key holds nothing.
  ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_STANDARD, MakeKey(16, 1))), STATUS_SUCCESS);
  // Without a key out-pointer the lookup takes no reference, so Remove frees the entry at once.
  ASSERT_TRUE(table.ShareLookup(kShare, nullptr, nullptr, nullptr));
  table.Remove(kShare);
  EXPECT_EQ(table.Allocated(), 0u);
}

TEST(ShareTable, HeldEntriesCountAgainstMaxShares) {
  // MaxShares of 1 bounds the entries in memory, held ones included.
  ShareTable table(1);
  ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_STANDARD, MakeKey(16, 1))), STATUS_SUCCESS);
  KeyHold hold;
  {
    const KeyContext* got = nullptr;
    ASSERT_TRUE(table.ShareLookup(kShare, &got, nullptr, nullptr));
    // The move leaves the temporary empty, so its destructor releases nothing, and hold keeps the
    // one reference after the block.
    hold = KeyHold(table, got);
  }
  table.Remove(kShare);
  // The removed entry is still held, so it fills the only slot even though Count is 0.
  EXPECT_EQ(table.Add(Params(kShareUnc, cipher::ALG_STANDARD, MakeKey(16, 1))),
            STATUS_INSUFFICIENT_RESOURCES);
  // Releasing the hold frees the entry and its slot, so the same add now succeeds.
  hold.reset();
  EXPECT_EQ(table.Add(Params(kShareUnc, cipher::ALG_STANDARD, MakeKey(16, 1))), STATUS_SUCCESS);
}

TEST(ShareTable, Deactivate) {
  const std::u16string file_on_share = kShare + u"\\DIR\\A.TXT";
  const struct {
    const char* what;
    std::vector<std::u16string> open;
    bool force;
    bool busy;
    std::int32_t algorithm_after;
  } cases[] = {
      {"nothing open", {}, false, false, cipher::SHARE_LOCKED},
      {"file open", {file_on_share}, false, true, cipher::ALG_AES},
      {"file open by UNC path, lower case", {u"\\srv\\share\\a.txt"}, false, true, cipher::ALG_AES},
      {"file open, forced", {file_on_share}, true, false, cipher::SHARE_LOCKED},
      {"only the root and configuration files",
       {kShare, kShareUnc, kShare + u"\\.MURK.INI ", kShareUnc + u"\\MURK.BAK"},
       false,
       false,
       cipher::SHARE_LOCKED},
      {"file on another share", {u"\\SRV\\SHAREX\\A.TXT"}, false, false, cipher::SHARE_LOCKED},
  };
  for (const auto& c : cases) {
    ShareTable table;
    ASSERT_EQ(table.Add(Params(kShare, cipher::ALG_AES, MakeKey(32, 1))), STATUS_SUCCESS);
    OpenFileTable files;
    for (const auto& f : c.open) ASSERT_EQ(files.Opened(f), STATUS_SUCCESS);
    // Preset to the opposite of the expected answer, so the test shows Deactivate writes busy in
    // every case.
    bool busy = !c.busy;
    const KeyArea none = MakeKey(0, 0);
    // The replacing add carries SHARE_LOCKED and an empty key, as the service sends it. When the
    // share is busy, the table keeps ALG_AES, since nothing was added.
    EXPECT_EQ(table.Deactivate(Params(kShare, cipher::SHARE_LOCKED, none), c.force, files, &busy),
              STATUS_SUCCESS)
        << c.what;
    EXPECT_EQ(busy, c.busy) << c.what;
    const auto listed = Listed(table);
    ASSERT_EQ(listed.size(), 1u) << c.what;
    EXPECT_EQ(listed[0].Algorithm, c.algorithm_after) << c.what;
  }
}

// Opens are counted per open, whatever the case of the path, so two opens of one file count 2.
// After one close the share is still busy, after the second it is free, and a close beyond the
// count is ignored.
TEST(OpenFileTable, CountsOpensAndCloses) {
  OpenFileTable files;
  const std::u16string file = kShare + u"\\A.TXT";
  ASSERT_EQ(files.Opened(file), STATUS_SUCCESS);
  ASSERT_EQ(files.Opened(u"\\;x:00000000000003e8\\srv\\share\\a.txt"), STATUS_SUCCESS);
  EXPECT_EQ(files.OpenCount(), 2u);
  files.Closed(u"\\;X:00000000000003E8\\SRV\\SHARE\\a.TXT");
  EXPECT_TRUE(files.AnyOpenOnShare(kShare, kShareUnc));
  files.Closed(file);
  EXPECT_FALSE(files.AnyOpenOnShare(kShare, kShareUnc));
  files.Closed(file);  // not counted any more: ignored
  EXPECT_EQ(files.OpenCount(), 0u);
}

}  // namespace
}  // namespace murk::sharetable
