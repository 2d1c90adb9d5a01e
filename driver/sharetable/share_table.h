// The share table: every network share the service has registered, with its
// two path forms, its algorithm or state, its key schedule and the geometry of
// its volume. The I/O path asks it, for every file, whether the file lies on a
// registered share and with which key it is transformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "driver/cipher/cipher.h"
#include "driver/sharetable/change_listeners.h"
#include "driver/sharetable/names.h"
#include "platform/ntstatus.h"
#include "platform/secret_memory.h"

namespace murk::sharetable {

inline constexpr std::uint32_t kDefaultMaxShares = 250;

// A counted UTF-16 string with the fixed capacity of a share entry.
struct CountedName {
  std::uint16_t Length = 0;  // bytes
  char16_t Buffer[kMaxNameUnits] = {};

  std::u16string_view view() const { return {Buffer, Length / 2u}; }
};

struct ShareEntry {
  ShareEntry* Flink = nullptr;
  ShareEntry* Blink = nullptr;
  std::uint32_t BytesPerSector = 0;
  std::uint32_t BytesPerCluster = 0;
  std::int32_t Algorithm = 0;
  cipher::KeyContext KeyContext;
  // The algorithm KeyContext was built for (SHARE_LOCKED when the entry came
  // without a key): the only algorithm the entry may ever be given.
  std::int32_t KeyedAlgorithm = 0;
  std::uint32_t RefCount = 0;
  CountedName FullName;
  CountedName UncName;
  // False once remove, reset or a replacing add has taken the entry out of
  // the table; it then lives on only for the lookups that still hold its key.
  bool Linked = false;

  // Entries hold key schedules: they live on pages that core files leave out.
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return platform::AllocateSecret(size);
  }
  static void* operator new(std::size_t size) {
    void* memory = platform::AllocateSecret(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
  }
  static void operator delete(void* memory, std::size_t size) noexcept {
    platform::FreeSecret(memory, size);
  }
  static void operator delete(void* memory, const std::nothrow_t&) noexcept {
    platform::FreeSecret(memory, sizeof(ShareEntry));
  }
};

// What an add needs from a request record.
struct ShareParams {
  std::uint32_t BytesPerSector = 0;
  std::uint32_t BytesPerCluster = 0;
  const std::uint8_t* KeyArea = nullptr;  // cipher::kKeyAreaSize bytes: KeyLength, Key
  std::int32_t Algorithm = 0;
  std::u16string_view Name;     // as sent, any case, without its NUL
  std::uint32_t TailIndex = 0;  // where the server-and-share part of Name begins
};

struct ShareGeometry {
  std::uint32_t BytesPerSector = 0;
  std::uint32_t BytesPerCluster = 0;
};

// Answers whether the driver tracks an open file on a share; deactivation
// without force is refused while one is. Names are upper case.
class OpenFileCheck {
 public:
  virtual ~OpenFileCheck() = default;
  // Counts only files for which OpenFileCountsForShare holds.
  virtual bool AnyOpenOnShare(std::u16string_view full_name, std::u16string_view unc_name) = 0;
  // Called at the start of every deactivation request, forced or not.
  virtual void OnDeactivateRequest() {}
};

class ShareTable {
 public:
  explicit ShareTable(std::uint32_t max_shares = kDefaultMaxShares);
  // Frees every entry, including those still referenced: the table goes only
  // when the driver stops and no I/O is left.
  ~ShareTable();
  ShareTable(const ShareTable&) = delete;
  ShareTable& operator=(const ShareTable&) = delete;

  // Builds an entry and puts it at the head, after taking out every entry
  // whose name is a prefix of the new one (the same share, or one containing
  // it). STATUS_INSUFFICIENT_RESOURCES when the table is full or a name is
  // longer than 768 bytes; STATUS_INVALID_PARAMETER for an empty name, a tail
  // index beyond the name, an unknown algorithm or a key the algorithm's
  // schedule refuses. The table is unchanged on failure.
  NTSTATUS Add(const ShareParams& params);

  // Takes out the entry named `name`, or else the first entry, from the
  // head, whose full name is a prefix of it (so a path below a share names
  // that share). Never fails; an unknown name changes nothing.
  void Remove(std::u16string_view name);

  // Takes out every entry.
  void Reset();

  // Gives the entry that `name` names (as for Remove) the value
  // `algorithm`; its key schedule stays, so a locked or suspended share can
  // later get its algorithm back. An algorithm other than the one the key
  // schedule was built for is refused with STATUS_INVALID_PARAMETER: an
  // entry added without a key (a locked registration, a deactivation) would
  // otherwise transform with an empty schedule, and one built for another
  // algorithm with a schedule of the wrong shape. STATUS_OBJECT_NAME_NOT_FOUND
  // without such an entry, STATUS_INSUFFICIENT_RESOURCES for a name over 768
  // bytes.
  NTSTATUS SetState(std::u16string_view name, std::int32_t algorithm);

  // Deactivation: unless `force`, refuses (busy, STATUS_SUCCESS, table
  // untouched) while `check` reports an open file on the share; otherwise
  // replaces the share's entry by adding `params` (the service sends
  // SHARE_LOCKED there) and returns the add's status.
  NTSTATUS Deactivate(const ShareParams& params, bool force, OpenFileCheck& check, bool* busy);

  // The list reply: for each entry from the head, Algorithm (i32), NameLength
  // (u32, bytes), the full name, 4 zero bytes; then 12 zero bytes. Fails with
  // STATUS_BUFFER_TOO_SMALL, writing nothing, unless the whole list fits in
  // `capacity` with the room the protocol keeps free (24 bytes after each
  // entry's name).
  NTSTATUS List(std::uint32_t capacity, std::vector<std::uint8_t>& out) const;

  // Looks up the share of a redirector path (\;X:<logon id>\SRV\SHARE\... or
  // \SRV\SHARE\...). Yes only for a share with an algorithm; then `key`
  // (optional) receives the entry's key schedule, which the caller holds
  // until it passes it to Release. `algorithm` also receives the state of a
  // locked or suspended share (answer no). Configuration files at a share
  // root are always no, with nothing handed out.
  bool ShareLookup(std::u16string_view path, const cipher::KeyContext** key,
                   std::int32_t* algorithm, ShareGeometry* geometry);

  // Gives back a key schedule from ShareLookup. An entry taken out of the
  // table meanwhile is freed (and its key wiped) with its last release; a
  // pointer no entry owns is ignored.
  void Release(const cipher::KeyContext* key);

  // Entries in the table.
  std::size_t Count() const;
  // Entries in memory: those in the table and those taken out but still
  // referenced. MaxShares bounds this number.
  std::size_t Allocated() const;
  std::uint32_t MaxShares() const { return max_shares_; }

  // Told of every change: an add, a remove, a reset, a state change.
  ChangeListeners& listeners() { return listeners_; }

 private:
  struct EntryList {
    ShareEntry* head = nullptr;
    void PushFront(ShareEntry* e);
    void Unlink(ShareEntry* e);
  };

  // Takes `e` out of the table; the lock is held. An unreferenced entry is
  // chained onto `to_free` (through Flink) for the caller to free after
  // unlocking; a referenced one waits on the retired list for its last
  // release.
  void UnlinkLocked(ShareEntry* e, ShareEntry*& to_free);
  // The first entry from the head whose full name is a prefix of the name.
  ShareEntry* FindLocked(std::u16string_view upper_name) const;
  // The entry of exactly that name, else as FindLocked.
  ShareEntry* FindNamedLocked(std::u16string_view upper_name) const;
  static void FreeChain(ShareEntry* chain);

  const std::uint32_t max_shares_;
  // One lock for the table, every RefCount and every Algorithm.
  mutable std::mutex lock_;
  EntryList table_;
  EntryList retired_;
  std::size_t linked_ = 0;
  std::size_t allocated_ = 0;
  ChangeListeners listeners_;
};

// Holds one reference to a looked-up key schedule and releases it when it
// goes out of scope.
class KeyHold {
 public:
  KeyHold() = default;
  KeyHold(ShareTable& table, const cipher::KeyContext* key) : table_(&table), key_(key) {}
  ~KeyHold() { reset(); }
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;
  KeyHold(KeyHold&& other) noexcept : table_(other.table_), key_(other.key_) {
    other.key_ = nullptr;
  }
  KeyHold& operator=(KeyHold&& other) noexcept {
    if (this != &other) {
      reset();
      table_ = other.table_;
      key_ = other.key_;
      other.key_ = nullptr;
    }
    return *this;
  }

  const cipher::KeyContext* get() const { return key_; }
  void reset() {
    if (key_ != nullptr) table_->Release(key_);
    key_ = nullptr;
  }

 private:
  ShareTable* table_ = nullptr;
  const cipher::KeyContext* key_ = nullptr;
};

}  // namespace murk::sharetable
