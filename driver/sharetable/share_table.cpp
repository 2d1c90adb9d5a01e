/*
 * Holds the registered shares in a newest-first list, guarded by one mutex, and finds the share
 * for a path by the prefix rule on either its full or its UNC form. A lookup that hands out a key
 * context takes a reference. An entry replaced or removed while still referenced moves to a
 * retired list and keeps its slot until the last Release. Entries are always freed, with their key
 * context wiped, outside the lock, and each change notifies the listeners.
 */
#include "driver/sharetable/share_table.h"

#include <algorithm>
#include <new>

#include "driver/sharetable/upcase.h"

namespace murk::sharetable {
namespace {

// A path needs upper-casing only as far as a stored name, a configuration
// name behind it and one more unit can reach; the rest never takes part in a
// comparison. This keeps lookups of arbitrarily long paths exact without
// allocating.
constexpr std::size_t kPathProbeUnits = kMaxNameUnits + kLongestConfigurationName + 1;

// The key area passed to BuildKeyContext when the params carry none.
constexpr std::uint8_t kZeroKeyArea[cipher::kKeyAreaSize] = {};

// Little-endian: 0x0102 is written as 02 01 00 00.
void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Length counts bytes, so a 10-unit name stores 20. Add checks the size against kMaxNameUnits
// before calling this.
void SetName(CountedName& name, std::u16string_view text) {
  UpcaseInto(text, name.Buffer);
  name.Length = static_cast<std::uint16_t>(text.size() * 2);
}

}  // namespace

// The newest entry goes first, so a lookup meets the latest added share before any older one.
void ShareTable::EntryList::PushFront(ShareEntry* e) {
  e->Blink = nullptr;
  e->Flink = head;
  if (head != nullptr) head->Blink = e;
  head = e;
}

// The links are cleared so the entry can be pushed onto another list or chained for freeing.
void ShareTable::EntryList::Unlink(ShareEntry* e) {
  if (e->Blink != nullptr)
    e->Blink->Flink = e->Flink;
  else
    head = e->Flink;
  if (e->Flink != nullptr) e->Flink->Blink = e->Blink;
  e->Flink = e->Blink = nullptr;
}

ShareTable::ShareTable(std::uint32_t max_shares) : max_shares_(max_shares) {}

ShareTable::~ShareTable() {
  FreeChain(table_.head);
  FreeChain(retired_.head);
}

// The chain is walked through Flink, and each key context is wiped before its entry is deleted.
void ShareTable::FreeChain(ShareEntry* chain) {
  while (chain != nullptr) {
    ShareEntry* next = chain->Flink;
    cipher::WipeKeyContext(chain->KeyContext);
    delete chain;
    chain = next;
  }
}

// An unreferenced entry gives back its slot at once and is chained on to_free, to be freed after
// the lock is released. A referenced entry moves to the retired list and stays counted in
// allocated_ until Release.
void ShareTable::UnlinkLocked(ShareEntry* e, ShareEntry*& to_free) {
  table_.Unlink(e);
  e->Linked = false;
  --linked_;
  if (e->RefCount == 0) {
    --allocated_;
    e->Flink = to_free;
    to_free = e;
  } else {
    retired_.PushFront(e);
  }
}

// Returns the first entry, newest first, whose full name is a prefix of upper_name by the prefix
// rule.
ShareEntry* ShareTable::FindLocked(std::u16string_view upper_name) const {
  for (ShareEntry* e = table_.head; e != nullptr; e = e->Flink) {
    if (PrefixMatch(e->FullName.view(), upper_name)) return e;
  }
  return nullptr;
}

ShareEntry* ShareTable::FindNamedLocked(std::u16string_view upper_name) const {
  // A share that contains the named one may stand before it (added later);
  // the request means the named share, not its container.
  for (ShareEntry* e = table_.head; e != nullptr; e = e->Flink) {
    if (e->FullName.view() == upper_name) return e;
  }
  return FindLocked(upper_name);
}

// A slot is reserved before the entry is built, so concurrent adds cannot together exceed
// max_shares_. Every failure path gives the slot back.
NTSTATUS ShareTable::Add(const ShareParams& params) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The limit covers retired and in-progress entries as well as linked ones.
    if (allocated_ >= max_shares_) return STATUS_INSUFFICIENT_RESOURCES;
    ++allocated_;  // the slot is ours while the entry is built
  }
  auto give_back_slot = [this] {
    std::lock_guard<std::mutex> guard(lock_);
    --allocated_;
  };

  ShareEntry* entry = new (std::nothrow) ShareEntry;
  if (entry == nullptr) {
    give_back_slot();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = STATUS_SUCCESS;
  // A name longer than a stored name can hold is answered as a resource shortage, not a bad
  // parameter.
  if (params.Name.size() > kMaxNameUnits) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (params.Name.empty() || params.TailIndex > params.Name.size()) {
    // An empty name would end the list reply early; a tail beyond the name
    // would read past it.
    status = STATUS_INVALID_PARAMETER;
  } else {
    SetName(entry->FullName, params.Name);
    SetName(entry->UncName, params.Name.substr(params.TailIndex));
    entry->Algorithm = params.Algorithm;
    // KeyedAlgorithm records what the key was built for, and SetState may only return to it. An
    // add with SHARE_SUSPENDED is keyed as SHARE_LOCKED, and one with SHARE_LOCKED stays locked,
    // so neither can later become a real algorithm.
    entry->KeyedAlgorithm =
        params.Algorithm == cipher::SHARE_SUSPENDED ? cipher::SHARE_LOCKED : params.Algorithm;
    entry->RefCount = 0;
    const std::uint8_t* key_area = params.KeyArea != nullptr ? params.KeyArea : kZeroKeyArea;
    if (!NT_SUCCESS(cipher::BuildKeyContext(entry->KeyContext, params.Algorithm, key_area))) {
      status = STATUS_INVALID_PARAMETER;
    }
    entry->BytesPerSector = params.BytesPerSector;
    entry->BytesPerCluster = params.BytesPerCluster;
  }
  if (!NT_SUCCESS(status)) {
    // Flink is cleared so FreeChain stops after this single entry.
    entry->Flink = nullptr;
    FreeChain(entry);
    give_back_slot();
    return status;
  }

  ShareEntry* to_free = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Replacing and inserting under one hold of the lock: no lookup ever
    // sees the share without an entry, or with two.
    const std::u16string_view new_name = entry->FullName.view();
    while (ShareEntry* old = FindLocked(new_name)) UnlinkLocked(old, to_free);
    table_.PushFront(entry);
    entry->Linked = true;
    ++linked_;
  }
  FreeChain(to_free);
  listeners_.Notify();
  return STATUS_SUCCESS;
}

void ShareTable::Remove(std::u16string_view name) {
  // Stored names are at most 384 units, so only that much of a longer name
  // (plus the unit after it) can decide a match.
  char16_t upper[kMaxNameUnits + 1];
  // A 500-unit name is cut to 385 units. That can never equal a stored name, but the prefix
  // fallback still sees the unit after a 384-unit stored name.
  const std::size_t n = std::min(name.size(), std::size(upper));
  UpcaseInto(name.substr(0, n), upper);
  ShareEntry* to_free = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Notify runs below even when no entry matched.
    if (ShareEntry* e = FindNamedLocked({upper, n})) UnlinkLocked(e, to_free);
  }
  FreeChain(to_free);
  listeners_.Notify();
}

void ShareTable::Reset() {
  ShareEntry* to_free = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    while (table_.head != nullptr) UnlinkLocked(table_.head, to_free);
  }
  FreeChain(to_free);
  listeners_.Notify();
}

NTSTATUS ShareTable::SetState(std::u16string_view name, std::int32_t algorithm) {
  // No stored name is this long, so nothing could match. The status is the same as Add's.
  if (name.size() > kMaxNameUnits) return STATUS_INSUFFICIENT_RESOURCES;
  char16_t upper[kMaxNameUnits];
  UpcaseInto(name, upper);
  {
    std::lock_guard<std::mutex> guard(lock_);
    ShareEntry* e = FindNamedLocked({upper, name.size()});
    if (e == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    const bool lock_or_suspend =
        algorithm == cipher::SHARE_LOCKED || algorithm == cipher::SHARE_SUSPENDED;
    // Lock and suspend are always allowed. Any other value must equal the algorithm the key was
    // built for. Geometry and key are never touched here.
    if (!lock_or_suspend && algorithm != e->KeyedAlgorithm) return STATUS_INVALID_PARAMETER;
    e->Algorithm = algorithm;
  }
  listeners_.Notify();
  return STATUS_SUCCESS;
}

// Only the unforced path consults the open files, using the upper-cased full form and the form
// from TailIndex on. When a file is open, the table is left unchanged and success comes back with
// *busy set. Otherwise, Add replaces the share's entry with params.
NTSTATUS ShareTable::Deactivate(const ShareParams& params, bool force, OpenFileCheck& check,
                                bool* busy) {
  *busy = false;
  if (!force) {
    // Add refuses an over-long name and supplies the status.
    if (params.Name.size() > kMaxNameUnits) return Add(params);  // refused there
    // Checked before substr, which would throw for a tail index past the name's end.
    if (params.TailIndex > params.Name.size()) return STATUS_INVALID_PARAMETER;
    char16_t full[kMaxNameUnits];
    UpcaseInto(params.Name, full);
    const std::u16string_view full_name(full, params.Name.size());
    if (check.AnyOpenOnShare(full_name, full_name.substr(params.TailIndex))) {
      *busy = true;
      return STATUS_SUCCESS;
    }
  }
  return Add(params);
}

// Each record is a 4-byte algorithm, a 4-byte byte length, the name, and 4 zero bytes. A 12-byte
// zero record ends the list. An empty table yields just those 12 bytes when the capacity allows.
NTSTATUS ShareTable::List(std::uint32_t capacity, std::vector<std::uint8_t>& out) const {
  out.clear();
  std::lock_guard<std::mutex> guard(lock_);
  // The protocol keeps 24 bytes free behind each name (its record's own 12
  // and the end record's 12); the end record must fit in any case.
  std::uint64_t o = 0;
  for (const ShareEntry* e = table_.head; e != nullptr; e = e->Flink) {
    // Needs strictly more than the name plus 24 bytes. With one 60-byte name, the capacity must be
    // at least 85, while the reply written is 84 bytes.
    if (o + e->FullName.Length + 24 >= capacity) return STATUS_BUFFER_TOO_SMALL;
    o += e->FullName.Length + 12u;
  }
  if (o + 12 > capacity) return STATUS_BUFFER_TOO_SMALL;
  try {
    // The buffer is zero-filled, so the 4 bytes after each name and the end record need no writes.
    out.assign(o + 12, 0);
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::uint8_t* p = out.data();
  for (const ShareEntry* e = table_.head; e != nullptr; e = e->Flink) {
    PutU32(p, static_cast<std::uint32_t>(e->Algorithm));
    PutU32(p + 4, e->FullName.Length);
    for (std::size_t i = 0; i < e->FullName.Length / 2u; ++i) {
      p[8 + 2 * i] = static_cast<std::uint8_t>(e->FullName.Buffer[i]);
      p[9 + 2 * i] = static_cast<std::uint8_t>(e->FullName.Buffer[i] >> 8);
    }
    p += e->FullName.Length + 12u;  // the 4 bytes after the name stay zero
  }
  return STATUS_SUCCESS;  // the end record is the 12 zero bytes left at p
}

bool ShareTable::ShareLookup(std::u16string_view path, const cipher::KeyContext** key,
                             std::int32_t* algorithm, ShareGeometry* geometry) {
  // Cleared first, so any false return leaves the caller without a key.
  if (key != nullptr) *key = nullptr;
  if (path.empty()) return false;
  // Only kPathProbeUnits are upper-cased on the stack. This is enough for a 384-unit name, an
  // 11-unit configuration name and the boundary unit.
  char16_t probe[kPathProbeUnits];
  const std::size_t n = std::min(path.size(), kPathProbeUnits);
  UpcaseInto(path.substr(0, n), probe);
  const std::u16string_view upper(probe, n);

  std::lock_guard<std::mutex> guard(lock_);
  ShareEntry* found = nullptr;
  for (ShareEntry* e = table_.head; e != nullptr; e = e->Flink) {
    const std::u16string_view full = e->FullName.view();
    const std::u16string_view unc = e->UncName.view();
    // Checked before the match, and returns at once. A configuration file at the root of any share
    // reached so far is never handed a key.
    if (IsConfigurationFile(full, upper) || IsConfigurationFile(unc, upper)) return false;
    if (PrefixMatch(full, upper) || PrefixMatch(unc, upper)) {
      found = e;
      break;
    }
  }
  if (found == nullptr) return false;
  if (algorithm != nullptr) *algorithm = found->Algorithm;
  // A locked or suspended share reports its algorithm but returns false with no key and no
  // geometry.
  if (found->Algorithm == cipher::SHARE_LOCKED || found->Algorithm == cipher::SHARE_SUSPENDED) {
    return false;
  }
  if (key != nullptr) {
    *key = &found->KeyContext;
    // Each key handed out must be returned through Release, or its entry is never freed.
    ++found->RefCount;
  }
  if (geometry != nullptr) *geometry = {found->BytesPerSector, found->BytesPerCluster};
  return true;
}

// The owner is found by the key context's address in both lists. An unknown key or a zero count is
// ignored. The last release of a retired entry frees it and its slot.
void ShareTable::Release(const cipher::KeyContext* key) {
  if (key == nullptr) return;
  ShareEntry* to_free = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ShareEntry* owner = nullptr;
    for (EntryList* list : {&table_, &retired_}) {
      for (ShareEntry* e = list->head; e != nullptr && owner == nullptr; e = e->Flink) {
        if (&e->KeyContext == key) owner = e;
      }
    }
    if (owner == nullptr || owner->RefCount == 0) return;
    if (--owner->RefCount == 0 && !owner->Linked) {
      retired_.Unlink(owner);
      --allocated_;
      to_free = owner;
    }
  }
  FreeChain(to_free);
}

// Counts linked entries only. Allocated also counts retired entries and adds in progress.
std::size_t ShareTable::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return linked_;
}

std::size_t ShareTable::Allocated() const {
  std::lock_guard<std::mutex> guard(lock_);
  return allocated_;
}

}  // namespace murk::sharetable
