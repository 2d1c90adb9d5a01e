// The frames that carry control-device requests over a stream socket:
// request = u32 control code, u32 input length, u32 output capacity, input;
// reply = u32 NTSTATUS, u32 information, that many output bytes.
// Little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/ntstatus.h"

namespace murk::control {

inline constexpr std::size_t kRequestHeaderSize = 12;
inline constexpr std::size_t kReplyHeaderSize = 8;
// No request of the protocol comes near this; a larger length is taken for a
// broken or hostile peer rather than buffered.
inline constexpr std::uint32_t kMaxRequestInput = 1u << 20;

enum class FrameStatus {
  kIncomplete,  // more bytes needed
  kComplete,
  kMalformed,  // the stream cannot be continued
};

struct RequestFrame {
  std::uint32_t code = 0;
  std::uint32_t output_capacity = 0;
  std::span<const std::uint8_t> input;  // inside the decoded bytes
  std::size_t size = 0;                 // header and input
};

// Decodes the request at the front of `bytes`.
FrameStatus DecodeRequestFrame(std::span<const std::uint8_t> bytes, RequestFrame& frame);

// Appends a reply frame carrying `output`.
void AppendReplyFrame(NTSTATUS status, std::span<const std::uint8_t> output,
                      std::vector<std::uint8_t>& out);

}  // namespace murk::control
