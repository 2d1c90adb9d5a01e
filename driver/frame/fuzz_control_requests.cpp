// Fuzzes the control device's request handling from the socket's bytes on:
// a stream of request frames (in arbitrary pieces) through a connection, the
// records inside them, and the share table behind. Checks that every request
// gets exactly one reply, no reply exceeds the capacity its request gave, a
// failure carries no output, and the table stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/frame/control_device.h"
#include "driver/redirector/redirectors.h"
#include "driver/sharetable/control.h"
#include "driver/sharetable/open_files.h"
#include "driver/sharetable/share_table.h"
#include "platform/control_frame.h"
#include "platform/control_protocol.h"

namespace {

using namespace murk;

constexpr std::uint32_t kMaxShares = 8;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the stream arrives in; 0xFF
  // delivers it whole.
  const std::size_t piece = data[0] == 0xFF ? size : 1 + data[0] % 64;
  ++data;
  --size;

  sharetable::ShareTable table(kMaxShares);
  sharetable::OpenFileTable open_files;
  open_files.Opened(u"\\;X:00000000000003E8\\SRV\\SHARE\\OPEN.TXT");
  frame::Redirectors redirectors;
  sharetable::ControlDispatcher dispatcher(table, redirectors, open_files);
  sharetable::ControlDevice device;
  Check(device.Open() == STATUS_SUCCESS);
  {
    frame::ControlConnection connection(device, dispatcher);
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    std::size_t fed = 0;
    bool broken = false;
    while (!broken && fed < size) {
      const std::size_t n = std::min(piece, size - fed);
      in.insert(in.end(), data + fed, data + fed + n);
      fed += n;
      for (;;) {
        std::size_t consumed = 0;
        const std::size_t before = out.size();
        control::RequestFrame request;
        const control::FrameStatus decoded = control::DecodeRequestFrame(in, request);
        const std::uint32_t capacity = request.output_capacity;
        const frame::InputResult result = connection.OnInput(in, out, consumed);
        if (result == frame::InputResult::kMalformed) {
          Check(decoded == control::FrameStatus::kMalformed);
          broken = true;
          break;
        }
        if (result == frame::InputResult::kNeedMore) {
          Check(decoded == control::FrameStatus::kIncomplete && out.size() == before);
          break;
        }
        Check(decoded == control::FrameStatus::kComplete && consumed == request.size);
        // Exactly one reply, within the capacity.
        Check(out.size() - before >= control::kReplyHeaderSize);
        const NTSTATUS status = GetU32(out.data() + before);
        const std::uint32_t information = GetU32(out.data() + before + 4);
        Check(out.size() - before == control::kReplyHeaderSize + information);
        Check(information <= capacity);
        if (!NT_SUCCESS(status)) Check(information == 0);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(consumed));
        Check(table.Count() <= kMaxShares);
        Check(table.Allocated() == table.Count());
      }
    }
  }
  Check(device.State() == sharetable::CLOSED);

  // Whatever the requests left in the table answers lookups consistently.
  std::vector<std::uint8_t> list;
  Check(table.List(1 << 20, list) == STATUS_SUCCESS);
  std::vector<control::ShareListRecord> records;
  Check(control::DecodeShareList(list, records));
  Check(records.size() == table.Count());
  for (const auto& r : records) {
    const cipher::KeyContext* key = nullptr;
    std::int32_t algorithm = 0;
    const bool yes = table.ShareLookup(r.Name + u"\\F", &key, &algorithm, nullptr);
    Check(yes == (key != nullptr));
    Check(yes == (algorithm != cipher::SHARE_LOCKED && algorithm != cipher::SHARE_SUSPENDED));
    table.Release(key);
  }
  table.Reset();
  Check(table.Allocated() == 0);
  return 0;
}
