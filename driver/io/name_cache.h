// Names of open files. Every open handle of a drive mount (a "file object")
// is recorded at open with the path under which the redirector names it, so
// the I/O path never has to work out a file's share per request, and with its
// file's nonce once the header is prepared, for the dump. The nonce the I/O
// path transforms with is the file's, kept once per server file for every
// handle of the daemon (open_files.h), and copied here whenever it changes.
// The same records tell deactivation whether a share still has files open.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "driver/sharetable/share_table.h"
#include "platform/ntstatus.h"

namespace murk::io {

// Identifies one open handle for as long as it is open; a value may be
// reused after the handle is closed.
using FileObjectId = std::uint64_t;

inline constexpr std::uint32_t kDefaultMaxNames = 250;
inline constexpr std::size_t kNameCacheBuckets = 128;

class NameCache final : public sharetable::OpenFileCheck {
 public:
  explicit NameCache(std::uint32_t max_names = kDefaultMaxNames);

  // Records `name` for `fo`, replacing what a reused identity left behind.
  // STATUS_INSUFFICIENT_RESOURCES when "MaxNames" entries are live: the open
  // must then be refused, since a file whose name is unknown cannot be
  // matched to its share.
  NTSTATUS Track(FileObjectId fo, std::u16string_view name);
  void Forget(FileObjectId fo);
  // False when `fo` has no entry (forgotten meanwhile).
  bool StoreNonce(FileObjectId fo, const std::uint8_t nonce[8]);
  // The name and nonce of `fo` (nonce zero until stored); false if unknown.
  bool Lookup(FileObjectId fo, std::u16string* name, std::uint8_t nonce[8]) const;
  // After a successful rename: entries that name `from`, or a path below it,
  // name the new place. Names compare without regard to case.
  void Renamed(std::u16string_view from, std::u16string_view to);

  // Deactivation: is a file open on the share with these upper-case forms,
  // other than the share root and its configuration files?
  bool AnyOpenOnShare(std::u16string_view full_name, std::u16string_view unc_name) override;

  // With a sink set, every deactivation request first dumps the cache to it,
  // one line per entry.
  void SetDumpSink(std::function<void(const std::string&)> sink) { dump_sink_ = std::move(sink); }
  void OnDeactivateRequest() override {
    if (dump_sink_)
      for (const auto& line : Dump()) dump_sink_(line);
  }

  std::uint32_t Count() const;
  std::uint32_t MaxNames() const { return max_names_; }
  // One line per entry, for the debug dump at deactivation.
  std::vector<std::string> Dump() const;

 private:
  struct Entry {
    FileObjectId fo;
    std::uint8_t nonce[8];
    std::u16string name;
  };
  struct Bucket {
    mutable std::mutex lock;
    std::list<Entry> entries;  // newest first
  };
  static std::size_t BucketOf(FileObjectId fo) { return (fo / 256) % kNameCacheBuckets; }

  const std::uint32_t max_names_;
  std::function<void(const std::string&)> dump_sink_;
  mutable std::mutex count_lock_;  // never held together with a bucket lock
  std::uint32_t count_ = 0;
  Bucket buckets_[kNameCacheBuckets];
};

// The name under which the redirector names a file of a connected drive:
// `share_name` ("\;X:<logon id>\SERVER\SHARE") followed by the file's path
// below the share root ("/DIR/FILE"), with "\" for "/" and no trailing "\".
std::u16string RedirectorName(std::u16string_view share_name, std::string_view path);

}  // namespace murk::io
