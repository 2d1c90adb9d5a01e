// A shared segment: what a Windows DLL's shared data section is to the design
// (one block of memory every process that loads the library sees), realised
// as a POSIX shared-memory object.
//
// Unlike the section, the object outlives every process that used it: after a
// crash, and after an update to a build with another layout, the next process
// finds what the last one left. So the segment starts with a header (magic,
// layout version, size, generation) and these rules hold:
//   - The first process creates the object exclusively, mode 0666 whatever
//     the umask (processes of every user attach, as to the section).
//   - Every attached process holds an open-file-description lock on a byte of
//     its own in a lock region of the object's file. The kernel drops it when
//     the process dies, however it dies; that, and never a counter, tells
//     whether anybody is still attached.
//   - An opener that finds no other attached process re-initialises the
//     segment (zeroed, the caller's initialiser, generation + 1); one that
//     finds a live segment with another magic, version or size refuses to
//     attach rather than disturb it. Both happen under an exclusive lock on a
//     further byte, which also orders attaching against detaching.
//   - The last process to detach removes the name, as the section disappears
//     with the last process.
//   - A child forked without exec is not attached: it holds none of the
//     parent's locks (its copy of the locking descriptor is closed at the
//     fork, and its copy of the mapping refers to a description that never
//     locks), and detaching in the child releases and removes nothing.
//     (Linux has no close-on-fork: from the fork until the child first runs
//     its copy of the descriptor still holds the locks, microseconds that a
//     parent dying at that very moment would be seen alive longer.)
// Roles are further lock bytes a process holds while it plays a part others
// must be able to see alive (the worker, an instance).
//
// The lock region lies far beyond the data, at the same place for every
// layout, so that processes of different layouts still see each other alive.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace murk::platform {

// The environment variable whose value prefixes every shared-memory name, so
// that tests and side-by-side installations do not meet.
inline constexpr char kSharedMemoryPrefixVariable[] = "MURK_SHM_PREFIX";

// "/" + $MURK_SHM_PREFIX + base. Empty when the prefix holds anything but
// letters, digits, '.', '_' and '-', or the name would exceed 250 characters.
std::string SharedMemoryName(std::string_view base);

enum class SegmentOpening {
  kJoined,   // others were attached; the contents are theirs
  kCreated,  // the name did not exist
  kReset,    // it existed, nobody was attached: re-initialised
};

struct SegmentOptions {
  // Part of the identity of the layout: processes attach together only when
  // they agree on it and on payload_size.
  std::uint32_t layout_version = 0;
  std::size_t payload_size = 0;
  // Called when the segment is (re)initialised, with the payload zeroed and
  // nobody else able to attach yet. 0 or an errno value (attaching fails).
  int (*initialise)(void* payload, void* context) = nullptr;
  void* context = nullptr;
  // Bound on waiting for another process that is attaching or detaching.
  std::uint32_t lock_timeout_ms = 5000;
};

class SharedSegment {
 public:
  // Role bytes available to callers.
  static constexpr unsigned kRoleCount = 64;
  // Processes (attachments) that can be attached at once.
  static constexpr unsigned kMaxAttached = 1024;

  // 0, or an errno value: EINVAL (bad name or options), EPROTO (live
  // participants use another layout), ETIMEDOUT (another process keeps the
  // attach lock), EUSERS (kMaxAttached reached), or what the system reported.
  static int Attach(const std::string& name, const SegmentOptions& options,
                    std::unique_ptr<SharedSegment>& segment);
  // Detaches (see above).
  ~SharedSegment();
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  void* payload() const { return payload_; }
  std::size_t payload_size() const { return payload_size_; }
  // Counts re-initialisations of the name, so that a reset can be told apart
  // in logs and tests.
  std::uint64_t generation() const { return generation_; }
  SegmentOpening opening() const { return opening_; }
  // False in a child forked from the attaching process.
  bool attached() const;

  // Takes role byte `role` for this attachment: 0, EBUSY when another
  // attachment holds it, EINVAL for a role out of range, or an errno value.
  int HoldRole(unsigned role);
  void ReleaseRole(unsigned role);
  // Whether another attachment (of this or another process) holds the role.
  bool RoleHeldElsewhere(unsigned role) const;
  // Attachments other than this one that are alive.
  unsigned OtherParticipants() const;

  // Removes the name whatever its state (test clean-up). 0 or errno.
  static int Remove(const std::string& name);

 private:
  SharedSegment() = default;

  std::string name_;
  int fd_ = -1;
  pid_t owner_pid_ = 0;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  void* payload_ = nullptr;
  std::size_t payload_size_ = 0;
  std::uint64_t generation_ = 0;
  SegmentOpening opening_ = SegmentOpening::kCreated;
  unsigned attach_slot_ = 0;
  std::uint32_t lock_timeout_ms_ = 5000;
  int registry_slot_ = -1;
  bool holding_ = false;  // the attach byte is ours
};

}  // namespace murk::platform
