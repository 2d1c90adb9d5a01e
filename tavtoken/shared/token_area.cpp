/*
 * Attaches a process to the token layer's shared segment and binds the process's log to the log
 * fields inside it. InitialiseSegment is handed to SharedSegment::Attach as the payload
 * initialiser; it sets up the mutexes and events and marks every token selection empty. Role calls
 * are passed through to the segment: role 0 is the worker, and roles 1..16 are the instance ids.
 * LockShared takes the "shared" mutex. If the previous owner died holding it, RepairSharedArea
 * runs before the caller gets the lock back.
 */
#include "tavtoken/shared/token_area.h"

#include <cerrno>

#include "tavtoken/log/printlog.h"

namespace murk::tavtoken {
namespace {

// Instance roles use their ids 1..16 as role numbers, so no instance can ever take role 0.
constexpr unsigned kWorkerRole = 0;

// The second argument is not used. The first mutex that fails to initialise returns its code at
// once, and the objects after it are not initialised.
int InitialiseSegment(void* payload, void*) {
  auto* segment = static_cast<TokenSegment*>(payload);
  NamedObjects& o = segment->objects;
  for (platform::ProcessMutex* m : {&o.shared, &o.apilock, &o.logfile}) {
    const int rc = m->Initialise();
    if (rc != 0) return rc;
  }
  o.wrequest.Initialise();
  o.wconfirm.Initialise();
  for (auto& event : o.arequest) event.Initialise();
  // Zero would name token 0: nothing is selected until a token is present.
  SharedArea& a = segment->area;
  a.globalToken = -1;
  // All 17 entries are set, including the unused index 0.
  for (auto& selection : a.selectedToken) selection = -1;
  return 0;
}

bool ValidInstance(int id) { return id >= 1 && id <= kMaxInstances; }

// Puts a terminator in the last byte of a fixed text buffer. It returns 1 only if it had to, so
// callers can add the result to their count of mended fields. size must be at least 1.
int Terminate(char* text, std::size_t size) {
  if (text[size - 1] == '\0') return 0;
  text[size - 1] = '\0';
  return 1;
}

}  // namespace

// area is emptied first and is filled only once the segment is attached and the log is bound, so a
// failure leaves the caller with nothing. An empty name from SharedMemoryName gives EINVAL.
int TokenArea::Attach(std::unique_ptr<TokenArea>& area) {
  area.reset();
  const std::string name = platform::SharedMemoryName(kTokenSegmentName);
  if (name.empty()) return EINVAL;
  platform::SegmentOptions options;
  options.layout_version = kTokenSegmentLayout;
  options.payload_size = sizeof(TokenSegment);
  options.initialise = InitialiseSegment;
  std::unique_ptr<TokenArea> result(new TokenArea());
  const int rc = platform::SharedSegment::Attach(name, options, result->segment_);
  if (rc != 0) return rc;
  SharedArea& a = result->data();
  // These pointers point straight into the mapped segment, so every attached process shares one
  // log level, path, size and lock owner. They stay valid only while segment_ lives.
  LogBinding binding;
  binding.level = &a.logLevel;
  binding.path = a.logFilePath;
  binding.file_size = &a.logFileSize;
  binding.locked_by = &a.lockedBy;
  binding.mutex = &result->objects().logfile;
  BindLog(binding);
  area = std::move(result);
  return 0;
}

TokenArea::~TokenArea() {
  // This runs before the segment_ member is destroyed, so the log stops using the mapped fields
  // before they go away.
  if (segment_ != nullptr) UnbindLog(&data().logLevel);
}

int TokenArea::HoldWorkerRole() { return segment_->HoldRole(kWorkerRole); }
void TokenArea::ReleaseWorkerRole() { segment_->ReleaseRole(kWorkerRole); }
bool TokenArea::WorkerAliveElsewhere() const { return segment_->RoleHeldElsewhere(kWorkerRole); }

int TokenArea::HoldInstanceRole(int id) {
  // Ids outside 1..16, such as 17, give EINVAL without touching the segment.
  return ValidInstance(id) ? segment_->HoldRole(static_cast<unsigned>(id)) : EINVAL;
}
void TokenArea::ReleaseInstanceRole(int id) {
  if (ValidInstance(id)) segment_->ReleaseRole(static_cast<unsigned>(id));
}
bool TokenArea::InstanceAliveElsewhere(int id) const {
  return ValidInstance(id) && segment_->RoleHeldElsewhere(static_cast<unsigned>(id));
}

// Only the fields a half-done change could break are checked. Each fix adds one to the result, so
// a second pass over a repaired area returns 0.
int RepairSharedArea(SharedArea& a) {
  int mended = 0;
  mended += Terminate(a.installDir, sizeof a.installDir);
  mended += Terminate(a.logDir, sizeof a.logDir);
  mended += Terminate(a.libraryFileName, sizeof a.libraryFileName);
  std::int32_t in_use = 0;
  for (int id = 1; id <= kMaxInstances; ++id) {
    // Any flag above 1 is clamped to 1 before counting, so in_use counts ids, not byte values.
    if (a.inUse[id] > 1) {
      a.inUse[id] = 1;
      ++mended;
    }
    in_use += a.inUse[id];
    ApplicationRecord& record = a.applications[id - 1];
    mended += Terminate(record.programName, sizeof record.programName);
    mended += Terminate(record.description, sizeof record.description);
  }
  if (a.inUse[0] != 0) {
    a.inUse[0] = 0;
    ++mended;
  }
  // The count is rebuilt from the flags. For example, with only inUse[3] set, a count of 7 becomes
  // 1.
  if (a.instanceCount != in_use) {
    a.instanceCount = in_use;
    ++mended;
  }
  if (a.lastAssignedId < 0 || a.lastAssignedId > kMaxInstances) {
    a.lastAssignedId = 0;
    ++mended;
  }
  for (auto& selection : a.selectedToken) {
    // Only values below -2 are clamped to -2. Values of -2, -1 and any value of 0 or more are left
    // as they are.
    if (selection < -2) {
      selection = -2;
      ++mended;
    }
  }
  if (a.globalToken < -1) {
    a.globalToken = -1;
    ++mended;
  }
  return mended;
}

platform::LockResult LockShared(TokenArea& area, std::uint32_t timeout_ms) {
  const platform::LockResult result = area.objects().shared.Lock(timeout_ms);
  // The repair runs while the mutex is held, so no other process reads the area between the
  // owner's death and the repair. The caller still gets kAbandoned and must unlock as it would
  // after kLocked.
  if (result == platform::LockResult::kAbandoned) {
    const int mended = RepairSharedArea(area.data());
    printlog(0,
             "!lock_shared(): Mutex 'shared' von beendetem Prozess verlassen, gemeinsame Daten "
             "geprueft, %d Felder korrigiert",
             mended);
  }
  return result;
}

void UnlockShared(TokenArea& area) { area.objects().shared.Unlock(); }

}  // namespace murk::tavtoken
