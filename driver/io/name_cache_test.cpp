#include "driver/io/name_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace murk::io {
namespace {

const std::u16string kShare = u"\\;X:00000000000003E8\\SRV\\SHARE";

TEST(NameCache, TrackLookupNonceForget) {
  NameCache cache(3);
  const std::uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t got[8];
  std::u16string name;
  EXPECT_FALSE(cache.Lookup(7, &name, got));
  EXPECT_FALSE(cache.StoreNonce(7, nonce));
  ASSERT_EQ(cache.Track(7, kShare + u"\\A.TXT"), STATUS_SUCCESS);
  ASSERT_TRUE(cache.Lookup(7, &name, got));
  EXPECT_EQ(name, kShare + u"\\A.TXT");
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 8), std::vector<std::uint8_t>(8, 0));
  ASSERT_TRUE(cache.StoreNonce(7, nonce));
  ASSERT_TRUE(cache.Lookup(7, nullptr, got));
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 8), std::vector<std::uint8_t>(nonce, nonce + 8));

  // A reused identity replaces its old entry; the count does not grow.
  ASSERT_EQ(cache.Track(7, kShare + u"\\B.TXT"), STATUS_SUCCESS);
  EXPECT_EQ(cache.Count(), 1u);
  ASSERT_TRUE(cache.Lookup(7, &name, got));
  EXPECT_EQ(name, kShare + u"\\B.TXT");

  // Identities that share a bucket are told apart.
  const FileObjectId same_bucket = 7 + 256 * kNameCacheBuckets;
  ASSERT_EQ(cache.Track(same_bucket, kShare + u"\\C.TXT"), STATUS_SUCCESS);
  ASSERT_TRUE(cache.Lookup(7, &name, nullptr));
  EXPECT_EQ(name, kShare + u"\\B.TXT");
  ASSERT_TRUE(cache.Lookup(same_bucket, &name, nullptr));
  EXPECT_EQ(name, kShare + u"\\C.TXT");

  // Full: the next open is refused, not left untracked.
  ASSERT_EQ(cache.Track(9, kShare + u"\\D"), STATUS_SUCCESS);
  EXPECT_EQ(cache.Track(10, kShare + u"\\E"), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(cache.Lookup(10, nullptr, nullptr));
  cache.Forget(9);
  cache.Forget(9);  // twice is harmless
  EXPECT_EQ(cache.Count(), 2u);
  EXPECT_EQ(cache.Track(10, kShare + u"\\E"), STATUS_SUCCESS);
}

TEST(NameCache, RenameMovesNamesAtAndBelowTheOldPath) {
  NameCache cache;
  cache.Track(1, kShare + u"\\Dir\\a.txt");
  cache.Track(2, kShare + u"\\Dir");
  cache.Track(3, kShare + u"\\DirX\\b.txt");
  cache.Track(4, kShare + u"\\other.txt");
  cache.Renamed(kShare + u"\\dir", kShare + u"\\New");
  std::u16string n;
  cache.Lookup(1, &n, nullptr);
  EXPECT_EQ(n, kShare + u"\\New\\a.txt");
  cache.Lookup(2, &n, nullptr);
  EXPECT_EQ(n, kShare + u"\\New");
  cache.Lookup(3, &n, nullptr);
  EXPECT_EQ(n, kShare + u"\\DirX\\b.txt");
  cache.Lookup(4, &n, nullptr);
  EXPECT_EQ(n, kShare + u"\\other.txt");
}

TEST(NameCache, OpenFileCheckForDeactivation) {
  const std::u16string full = u"\\;X:00000000000003E8\\SRV\\SHARE", unc = u"\\SRV\\SHARE";
  struct Case {
    std::u16string open;
    bool busy;
  } cases[] = {
      {kShare, false},                             // the share root
      {kShare + u"\\.murk.ini ", false},           // configuration file and its older names
      {kShare + u"\\.MURK.INI", false},
      {kShare + u"\\murk.bak", false},
      {kShare + u"\\data.txt", true},
      {kShare + u"\\Sub\\.murk.ini", true},        // an ordinary file below the root
      {u"\\srv\\share\\by-unc.doc", true},
      {u"\\SRV\\SHAREX\\a", false},
      {u"\\;Y:00000000000003E8\\SRV\\SHARE\\a", false},
  };
  for (const auto& c : cases) {
    NameCache cache;
    cache.Track(1, kShare);  // the service keeps the root open while it deactivates
    cache.Track(2, c.open);
    EXPECT_EQ(cache.AnyOpenOnShare(full, unc), c.busy) << std::string(c.open.begin(), c.open.end());
    cache.Forget(2);
    EXPECT_FALSE(cache.AnyOpenOnShare(full, unc));
  }
}

TEST(NameCache, RedirectorNames) {
  struct Case {
    const char* path;
    std::u16string want;
  } cases[] = {
      {"/", kShare},
      {"", kShare},
      {"/Dir/File.txt", kShare + u"\\Dir\\File.txt"},
      {"/Dir/", kShare + u"\\Dir"},
      {"/Gr\xC3\xBC\xC3\x9F" "e/\xF0\x9F\x94\x91", kShare + u"\\Gr\u00FC\u00DFe\\\U0001F511"},
      {"/bad\xFF" "byte", kShare + u"\\bad\uFFFDbyte"},
      {"/cut\xE2\x82", kShare + u"\\cut\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedirectorName(kShare, c.path), c.want) << c.path;
  EXPECT_EQ(RedirectorName(u"X:", "/"), u"X:\\");  // a drive root keeps its "\"
}

// With debugging switched on, each deactivation request first lists the
// cache: one line per open file, each UTF-16 unit cut to its low byte.
TEST(NameCache, DumpAtDeactivation) {
  NameCache cache;
  cache.OnDeactivateRequest();  // no sink: nothing happens
  std::vector<std::string> lines;
  cache.SetDumpSink([&](const std::string& l) { lines.push_back(l); });
  cache.Track(5, kShare + u"\\A\u00FC.txt");
  cache.OnDeactivateRequest();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(" HashBucket ", 0), 0u) << lines[0];
  const std::string name = ", \\;X:00000000000003E8\\SRV\\SHARE\\A\xFC" ".txt";
  EXPECT_EQ(lines[0].substr(lines[0].size() - name.size()), name) << lines[0];
}

// Opens and closes on many threads while deactivation checks walk the
// cache, with more files wanting a name than the cache holds: it never holds
// more than its capacity, refuses only when full, and counts exactly the
// names the threads hold at the end; then it fills to its last name.
TEST(NameCache, ConcurrentTrackForgetAndCheck) {
  constexpr std::uint32_t kCapacity = 1000;
  constexpr int kThreads = 4;
  constexpr FileObjectId kIdsPerThread = 400;  // 1600 files for 1000 names
  NameCache cache(kCapacity);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> over_capacity{0};
  std::vector<std::set<FileObjectId>> held(kThreads);
  std::vector<unsigned> refused(kThreads, 0), nonce_lost(kThreads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const FileObjectId fo = static_cast<FileObjectId>(t) * 100000 + static_cast<FileObjectId>(i) % kIdsPerThread;
        if (held[t].count(fo) != 0) {
          if (i % 3 == 0) {
            cache.Forget(fo);
            held[t].erase(fo);
          }
          continue;
        }
        const NTSTATUS st = cache.Track(fo, kShare + u"\\f" + static_cast<char16_t>(u'a' + t));
        if (st != STATUS_SUCCESS) {
          EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
          ++refused[t];
          continue;
        }
        held[t].insert(fo);
        const std::uint8_t n[8] = {static_cast<std::uint8_t>(i)};
        if (!cache.StoreNonce(fo, n)) ++nonce_lost[t];
      }
    });
  }
  std::thread checker([&] {
    while (!stop) {
      cache.AnyOpenOnShare(u"\\;X:00000000000003E8\\SRV\\SHARE", u"\\SRV\\SHARE");
      cache.Renamed(kShare + u"\\fa", kShare + u"\\fa");
      if (cache.Count() > kCapacity) ++over_capacity;
    }
  });
  for (auto& w : workers) w.join();
  stop = true;
  checker.join();

  EXPECT_EQ(over_capacity.load(), 0u);
  std::uint32_t holding = 0;
  unsigned refusals = 0;
  for (int t = 0; t < kThreads; ++t) {
    holding += static_cast<std::uint32_t>(held[t].size());
    refusals += refused[t];
    EXPECT_EQ(nonce_lost[t], 0u) << "a name tracked a moment ago was gone";
    for (FileObjectId i = 0; i < kIdsPerThread; ++i) {
      const FileObjectId fo = static_cast<FileObjectId>(t) * 100000 + i;
      EXPECT_EQ(cache.Lookup(fo, nullptr, nullptr), held[t].count(fo) != 0) << fo;
    }
  }
  EXPECT_GT(refusals, 0u) << "the cache was never full";
  EXPECT_EQ(cache.Count(), holding);

  // Filled to the last name, then refused; a name forgotten makes room.
  FileObjectId next = 900000;
  while (cache.Count() < kCapacity) ASSERT_EQ(cache.Track(next++, kShare + u"\\g"), STATUS_SUCCESS);
  EXPECT_EQ(cache.Track(next, kShare + u"\\g"), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(cache.Lookup(next, nullptr, nullptr));
  EXPECT_EQ(cache.Count(), kCapacity);
  FileObjectId some = 0;
  for (const auto& h : held)
    if (!h.empty()) some = *h.begin();
  if (next > 900000) some = next - 1;
  ASSERT_TRUE(cache.Lookup(some, nullptr, nullptr));
  cache.Forget(some);
  EXPECT_EQ(cache.Track(next, kShare + u"\\g"), STATUS_SUCCESS);
  EXPECT_EQ(cache.Count(), kCapacity);
}

}  // namespace
}  // namespace murk::io
