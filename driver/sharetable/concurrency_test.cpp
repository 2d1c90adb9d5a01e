// Lookups and releases from many threads while the table is changed under
// them. Run under AddressSanitizer, a key schedule freed while still held, or
// read after its release, fails the run; the key bytes read through a held
// reference must always be those of the share that was looked up.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/sharetable/share_table.h"
#include "platform/control_protocol.h"

namespace murk::sharetable {
namespace {

using namespace control;

// Four readers make 60000 lookups each while one writer makes up to 20000 random changes, all over
// six shares.
constexpr int kShares = 6;
constexpr int kReaders = 4;
constexpr int kLookupsPerReader = 60000;
constexpr int kChanges = 20000;

// The names differ only in their last character, so each i gives its own share.
std::u16string ShareName(int i) {
  return u"\\;X:00000000000003E8\\SRV\\SHARE" + std::u16string(1, static_cast<char16_t>(u'A' + i));
}

// Each share's area is filled with its own byte before the first four bytes are overwritten, so
// two shares' areas always differ.
std::array<std::uint8_t, cipher::kKeyAreaSize> KeyOf(int i) {
  std::array<std::uint8_t, cipher::kKeyAreaSize> area;
  area.fill(static_cast<std::uint8_t>(0xA0 + i));
  WriteU32(area.data(), cipher::kMaxKeyBytes);
  return area;
}

// A key read after being freed, or belonging to another share, fails this comparison of the whole
// area.
bool KeyIntact(const cipher::KeyContext* key, int i) {
  const auto expected = KeyOf(i);
  return std::memcmp(key->standard, expected.data(), expected.size()) == 0;
}

TEST(ShareTableConcurrency, LookupsSurviveRemovalResetAndReplacement) {
  ShareTable table(1000);
  std::atomic<bool> stop{false};
  std::atomic<long> bad_keys{0};
  std::atomic<long> hits{0};

  // The writer expects success even for a share already present, so a re-add takes the place of an
  // entry that readers may still hold.
  auto add = [&table](int i, std::int32_t algorithm) {
    const auto key = KeyOf(i);
    ShareParams p;
    p.BytesPerSector = 512;
    p.BytesPerCluster = 4096;
    p.KeyArea = key.data();
    p.Algorithm = algorithm;
    const std::u16string name = ShareName(i);
    p.Name = name;
    p.TailIndex = ShareTailIndex(name);
    return table.Add(p);
  };

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(1234 + r);
      std::vector<std::pair<const cipher::KeyContext*, int>> held;
      for (int n = 0; n < kLookupsPerReader; ++n) {
        const int i = static_cast<int>(rng() % kShares);
        // Half the lookups use the full name and half only its tail from ShareTailIndex, each
        // followed by a path below the share.
        const std::u16string path =
            (rng() % 2 ? ShareName(i) : ShareName(i).substr(ShareTailIndex(ShareName(i)))) +
            u"\\dir\\file.txt";
        const cipher::KeyContext* key = nullptr;
        // Misses are expected, since the writer removes shares and resets the table meanwhile.
        if (!table.ShareLookup(path, &key, nullptr, nullptr)) continue;
        hits.fetch_add(1, std::memory_order_relaxed);
        if (!KeyIntact(key, i)) bad_keys.fetch_add(1);
        // Keep some references across later lookups so that entries are
        // taken out of the table while held for a while.
        held.emplace_back(key, i);
        // With a random bound from 0 to 7, each reader keeps up to eight references. The yield
        // gives the writer time to change the table before the oldest reference is checked and
        // released.
        if (held.size() > rng() % 8) {
          const auto [old, share] = held.front();
          std::this_thread::yield();
          if (!KeyIntact(old, share)) bad_keys.fetch_add(1);
          table.Release(old);
          held.erase(held.begin());
        }
      }
      // Releasing every remaining reference is what lets Allocated reach zero at the end.
      for (const auto& [key, share] : held) {
        if (!KeyIntact(key, share)) bad_keys.fetch_add(1);
        table.Release(key);
      }
    });
  }

  threads.emplace_back([&] {
    std::mt19937 rng(99);
    for (int n = 0; n < kChanges && !stop.load(); ++n) {
      const int i = static_cast<int>(rng() % kShares);
      // Adds get two of six cases. Reset runs only one time in eight of its case, so the table is
      // usually populated.
      switch (rng() % 6) {
        case 0:
        case 1:
          EXPECT_EQ(add(i, cipher::ALG_STANDARD), STATUS_SUCCESS);
          break;
        case 2:
          table.Remove(ShareName(i));
          break;
        case 3:
          if (rng() % 8 == 0) table.Reset();
          break;
        case 4:
          table.SetState(ShareName(i), rng() % 2 ? cipher::SHARE_LOCKED : 1);
          break;
        case 5: {
          std::vector<std::uint8_t> out;
          table.List(1 << 16, out);
          break;
        }
      }
    }
  });

  for (auto& t : threads) t.join();
  stop = true;

  EXPECT_EQ(bad_keys.load(), 0);
  EXPECT_GT(hits.load(), 0);
  // After the final Reset only references still held could keep entries in memory; the readers
  // released all of theirs.
  table.Reset();
  EXPECT_EQ(table.Count(), 0u);
  // Every reference was given back, so nothing is left in memory.
  EXPECT_EQ(table.Allocated(), 0u);
}

TEST(ShareTableConcurrency, KeyHoldsOutliveAResetFromAnotherThread) {
  ShareTable table;
  const auto key = KeyOf(0);
  ShareParams p;
  p.KeyArea = key.data();
  p.Algorithm = cipher::ALG_STANDARD;
  const std::u16string name = ShareName(0);
  p.Name = name;
  p.TailIndex = ShareTailIndex(name);

  // Each round adds the share and takes four holds. The holds are then read while another thread
  // resets the table.
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(table.Add(p), STATUS_SUCCESS);
    std::vector<KeyHold> holds;
    for (int n = 0; n < 4; ++n) {
      const cipher::KeyContext* got = nullptr;
      ASSERT_TRUE(table.ShareLookup(name, &got, nullptr, nullptr));
      // The KeyHold gives its reference back when destroyed, as the clear below shows.
      holds.emplace_back(table, got);
    }
    std::thread resetter([&] { table.Reset(); });
    for (auto& h : holds) EXPECT_TRUE(KeyIntact(h.get(), 0));
    resetter.join();
    for (auto& h : holds) EXPECT_TRUE(KeyIntact(h.get(), 0));
    // The reset took the entry out of the table, but the four holds keep its one allocation alive
    // until they are cleared.
    EXPECT_EQ(table.Allocated(), 1u);
    holds.clear();
    EXPECT_EQ(table.Allocated(), 0u);
  }
}

}  // namespace
}  // namespace murk::sharetable
