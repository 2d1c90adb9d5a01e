/*
 * Keeps each open handle identity's redirector name and an 8-byte nonce in 128 buckets, each
 * guarded by its own mutex and chosen from the identity, while a separately locked counter caps
 * the live entries. Track drops any earlier entry for the identity before counting and inserting,
 * so the count stays at one per identity; Forget lowers it only when it actually removed an entry.
 * Renamed, AnyOpenOnShare and Dump walk every bucket in turn, and the count lock and a bucket lock
 * are never held at once.
 */
#include "driver/io/name_cache.h"

#include <cstdio>
#include <cstring>

#include "driver/sharetable/names.h"
#include "driver/sharetable/upcase.h"
#include "platform/utf.h"

namespace murk::io {

NameCache::NameCache(std::uint32_t max_names) : max_names_(max_names) {}

NTSTATUS NameCache::Track(FileObjectId fo, std::u16string_view name) {
  Forget(fo);  // an identity reused after a close that was never seen
  {
    std::lock_guard g(count_lock_);
    // The check and the increment share one lock, so concurrent Tracks cannot pass max_names_; a
    // refused Track has still dropped the identity's old entry.
    if (count_ >= max_names_) return STATUS_INSUFFICIENT_RESOURCES;
    ++count_;
  }
  // The `{}` zero-fills the nonce, which Lookup returns until StoreNonce runs.
  Entry e{fo, {}, std::u16string(name)};
  // BucketOf divides by 256 first, so identities differing only in their low eight bits share a
  // bucket: 0x1234 gives 0x12, bucket 18.
  Bucket& b = buckets_[BucketOf(fo)];
  std::lock_guard g(b.lock);
  b.entries.push_front(std::move(e));
  return STATUS_SUCCESS;
}

void NameCache::Forget(FileObjectId fo) {
  Bucket& b = buckets_[BucketOf(fo)];
  bool removed = false;
  {
    std::lock_guard g(b.lock);
    for (auto it = b.entries.begin(); it != b.entries.end(); ++it) {
      if (it->fo == fo) {
        b.entries.erase(it);
        removed = true;
        break;
      }
    }
  }
  if (removed) {
    std::lock_guard g(count_lock_);
    --count_;
  }
}

bool NameCache::StoreNonce(FileObjectId fo, const std::uint8_t nonce[8]) {
  Bucket& b = buckets_[BucketOf(fo)];
  std::lock_guard g(b.lock);
  for (auto& e : b.entries) {
    if (e.fo == fo) {
      std::memcpy(e.nonce, nonce, 8);
      return true;
    }
  }
  return false;
}

bool NameCache::Lookup(FileObjectId fo, std::u16string* name, std::uint8_t nonce[8]) const {
  const Bucket& b = buckets_[BucketOf(fo)];
  std::lock_guard g(b.lock);
  for (const auto& e : b.entries) {
    if (e.fo == fo) {
      if (name) *name = e.name;
      if (nonce) std::memcpy(nonce, e.nonce, 8);
      return true;
    }
  }
  return false;
}

void NameCache::Renamed(std::u16string_view from, std::u16string_view to) {
  const std::u16string from_up = sharetable::Upcase(from);
  for (auto& b : buckets_) {
    std::lock_guard g(b.lock);
    for (auto& e : b.entries) {
      const std::u16string up = sharetable::Upcase(e.name);
      // The new name keeps the entry's own text after from.size() units: from "\A" to "\B" turns
      // "\a\x" into "\B\x".
      if (sharetable::PrefixMatch(from_up, up)) e.name = std::u16string(to) + e.name.substr(from.size());
    }
  }
}

bool NameCache::AnyOpenOnShare(std::u16string_view full_name, std::u16string_view unc_name) {
  // Copy the names out bucket by bucket, then decide with no lock held.
  std::vector<std::u16string> names;
  for (const auto& b : buckets_) {
    std::lock_guard g(b.lock);
    for (const auto& e : b.entries) names.push_back(e.name);
  }
  for (const auto& n : names) {
    // The stored names are upper-cased here, to compare with the upper-case share forms the caller
    // passes.
    if (sharetable::OpenFileCountsForShare(sharetable::Upcase(n), full_name, unc_name)) return true;
  }
  return false;
}

std::uint32_t NameCache::Count() const {
  std::lock_guard g(count_lock_);
  return count_;
}

std::vector<std::string> NameCache::Dump() const {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kNameCacheBuckets; ++i) {
    const Bucket& b = buckets_[i];
    std::lock_guard g(b.lock);
    for (const auto& e : b.entries) {
      char head[96];
      // The list head's address is masked to its low 32 bits to match the eight-digit field.
      std::snprintf(head, sizeof head, " HashBucket %#.8lX: ListHead = %#.8lX, ", static_cast<unsigned long>(i),
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&b.entries) & 0xFFFFFFFFu));
      std::string line = head;
      for (char16_t c : e.name) line += static_cast<char>(c & 0xFF);  // low byte of each unit
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::u16string RedirectorName(std::u16string_view share_name, std::string_view path) {
  std::u16string out(share_name);
  // The path is UTF-8 from the file system; bytes that are not UTF-8 stand
  // for U+FFFD, as they cannot name a share anyway.
  for (char16_t c : platform::Utf8ToUtf16Lossy(path)) out += c == u'/' ? u'\\' : c;
  // One trailing "\" goes, unless it follows ":" or is the whole name.
  if (out.size() > 1 && out.back() == u'\\' && out[out.size() - 2] != u':') out.pop_back();
  return out;
}

}  // namespace murk::io
