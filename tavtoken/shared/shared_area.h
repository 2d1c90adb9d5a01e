// The data every process of the token layer shares: the design's shared data
// section and its named mutexes and events, in one shared segment (see
// platform/shm/shared_segment.h for how it is found, reset and left).
//
// The fields keep the design's names and order. Where the design keeps what
// a shared segment cannot hold, the field is gone and says where that went.
// Every process maps the segment with read and write access for every user,
// as the design's objects have a NULL DACL: nothing here is trusted for a
// privileged step without checking it (the log path, for one, is checked by
// every writer).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/shm/process_sync.h"

namespace murk::tavtoken {

inline constexpr int kMaxInstances = 16;
inline constexpr std::size_t kMaxPath = 260;
inline constexpr int kEventFlagCount = 13;
inline constexpr std::size_t kRequestBlockSize = 2068;
inline constexpr std::size_t kDataBlockSize = 262144;

// One per instance; also the result record of get_application_info, so its
// layout is byte-exact (532 bytes).
struct ApplicationRecord {
  char programName[260];
  std::int32_t instanceId;
  std::int32_t interfaceVersion;
  std::uint8_t isCaller;
  char description[260];
  std::uint8_t fill[3];
};
static_assert(sizeof(ApplicationRecord) == 532);
static_assert(offsetof(ApplicationRecord, instanceId) == 260);
static_assert(offsetof(ApplicationRecord, isCaller) == 268);
static_assert(offsetof(ApplicationRecord, description) == 269);

struct SharedArea {
  std::int32_t instanceCount;
  // attachCount: how many processes are attached is the segment's business
  // (SharedSegment::OtherParticipants), read from locks the kernel drops at
  // a process's death; a counter would stay up after a kill.
  ApplicationRecord applications[kMaxInstances];  // [id - 1]
  char installDir[kMaxPath];
  char logDir[kMaxPath];
  char libraryFileName[kMaxPath];
  // Indexed by the instance id itself (1..16); 0 is unused. Sixteen bytes
  // indexed by id would put id 16 one past the end.
  std::uint8_t inUse[kMaxInstances + 1];
  std::int32_t lastAssignedId;
  // Read by every log line without the shared lock.
  std::atomic<std::int32_t> logLevel;
  char logFilePath[kMaxPath];  // written and read under the "logfile" mutex
  std::int32_t logFileSize;    // under the "logfile" mutex
  std::uint8_t eventFlags[kMaxInstances + 1][kEventFlagCount];  // by instance id
  // appEvents: each instance's event lives in NamedObjects (arequest), so the
  // worker needs no handles of its own.
  std::uint32_t requestType;
  std::uint8_t requestBlock[kRequestBlockSize];
  std::uint8_t dataBlock[kDataBlockSize];
  std::uint32_t requestResult;
  // Changed by compare-and-exchange, read without the shared lock.
  std::atomic<std::int32_t> lockedBy;
  std::int32_t selectedToken[kMaxInstances + 1];  // by instance id
  std::int32_t globalToken;
  // mux: the worker's TokenMux lives in the worker's own memory; a pointer
  // into one process means nothing to the others.
};

// The design's named objects ("<name>.ahe.token.ostrand.tavrix"), at fixed
// places in the segment instead of in a kernel namespace.
struct NamedObjects {
  platform::ProcessMutex shared;   // guards SharedArea ("shared")
  platform::ProcessMutex apilock;  // one exported operation at a time ("apilock")
  platform::ProcessMutex logfile;  // the log file ("logfile")
  platform::AutoResetEvent wrequest;
  platform::AutoResetEvent wconfirm;
  platform::AutoResetEvent arequest[kMaxInstances + 1];  // "<id>.arequest", by instance id
};

struct TokenSegment {
  NamedObjects objects;
  SharedArea area;
};

// Changes whenever TokenSegment's layout changes: processes of two builds
// with different layouts never share a segment.
inline constexpr std::uint32_t kTokenSegmentLayout = 1;

// The segment's name without the environment's prefix; it is the name of the
// design's object that guards the data.
inline constexpr char kTokenSegmentName[] = "shared.ahe.token.ostrand.tavrix";

}  // namespace murk::tavtoken
