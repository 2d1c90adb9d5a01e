// A process's attachment to the token layer's shared segment: the shared
// area, the named mutexes and events, and the roles by which processes see
// that the worker and each instance are still alive. Attaching binds the
// process's log to the area; destroying the attachment unbinds it first.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/shm/process_sync.h"
#include "platform/shm/shared_segment.h"
#include "tavtoken/shared/shared_area.h"

namespace murk::tavtoken {

class TokenArea {
 public:
  // 0 or an errno value (see SharedSegment::Attach).
  static int Attach(std::unique_ptr<TokenArea>& area);
  ~TokenArea();
  TokenArea(const TokenArea&) = delete;
  TokenArea& operator=(const TokenArea&) = delete;

  SharedArea& data() const { return segment_data()->area; }
  NamedObjects& objects() const { return segment_data()->objects; }
  platform::SharedSegment& segment() const { return *segment_; }

  // Role bytes: the worker, and each instance id 1..16. Held while the
  // process plays the part; the kernel drops them when it dies. Their callers
  // are the token worker and the API's instances, still to come.
  int HoldWorkerRole();
  void ReleaseWorkerRole();
  bool WorkerAliveElsewhere() const;
  int HoldInstanceRole(int id);
  void ReleaseInstanceRole(int id);
  bool InstanceAliveElsewhere(int id) const;

 private:
  TokenArea() = default;
  TokenSegment* segment_data() const { return static_cast<TokenSegment*>(segment_->payload()); }

  std::unique_ptr<platform::SharedSegment> segment_;
};

// lock_shared / unlock_shared: the "shared" mutex. When its owner died
// holding it, the waiter gets it, logs that at level 0 and repairs what a
// half-done change can leave wrong in the area before anybody reads it.
platform::LockResult LockShared(TokenArea& area, std::uint32_t timeout_ms);
void UnlockShared(TokenArea& area);

// What LockShared checks after an abandoned mutex: texts without their end,
// an instance count that disagrees with the ids in use, ids and selections
// out of range. Returns the number of fields it had to mend.
int RepairSharedArea(SharedArea& area);

}  // namespace murk::tavtoken
