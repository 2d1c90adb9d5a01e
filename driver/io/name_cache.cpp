#include "driver/io/name_cache.h"

#include <cstdio>
#include <cstring>

#include "driver/sharetable/names.h"
#include "driver/sharetable/upcase.h"

namespace murk::io {

NameCache::NameCache(std::uint32_t max_names) : max_names_(max_names) {}

NTSTATUS NameCache::Track(FileObjectId fo, std::u16string_view name) {
  Forget(fo);  // an identity reused after a close that was never seen
  {
    std::lock_guard g(count_lock_);
    if (count_ >= max_names_) return STATUS_INSUFFICIENT_RESOURCES;
    ++count_;
  }
  Entry e{fo, {}, std::u16string(name)};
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
  std::size_t i = 0;
  while (i < path.size()) {
    const auto c = static_cast<unsigned char>(path[i]);
    std::uint32_t cp = 0xFFFD, min = 0;
    std::size_t extra = 0;
    if (c < 0x80) cp = c;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, extra = 1, min = 0x80;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, extra = 2, min = 0x800;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, extra = 3, min = 0x10000;
    bool ok = (c < 0x80) || extra > 0;
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      if (i + k >= path.size() || (static_cast<unsigned char>(path[i + k]) & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (static_cast<unsigned char>(path[i + k]) & 0x3F);
      }
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
      extra = 0;
    }
    i += extra + 1;
    if (cp == '/') cp = '\\';
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 | (cp >> 10));
      out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  // One trailing "\" goes, unless it follows ":" or is the whole name.
  if (out.size() > 1 && out.back() == u'\\' && out[out.size() - 2] != u':') out.pop_back();
  return out;
}

}  // namespace murk::io
