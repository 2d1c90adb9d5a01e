/*
 * Parses request frames from the front of a byte stream and appends reply frames to an output
 * buffer, both through the shared little-endian helpers.
 */
#include "platform/control_frame.h"

#include "platform/control_protocol.h"

namespace murk::control {

FrameStatus DecodeRequestFrame(std::span<const std::uint8_t> bytes, RequestFrame& frame) {
  if (bytes.size() < kRequestHeaderSize) return FrameStatus::kIncomplete;
  const std::uint32_t input_length = ReadU32(bytes.data() + 4);
  // The length is bounded before any wait for input bytes, so a huge length fails at once instead
  // of stalling as incomplete.
  if (input_length > kMaxRequestInput) return FrameStatus::kMalformed;
  const std::size_t size = kRequestHeaderSize + input_length;
  if (bytes.size() < size) return FrameStatus::kIncomplete;
  frame.code = ReadU32(bytes.data());
  frame.output_capacity = ReadU32(bytes.data() + 8);
  // input points into bytes, and size tells the caller how far to advance to reach the next frame.
  frame.input = bytes.subspan(kRequestHeaderSize, input_length);
  frame.size = size;
  return FrameStatus::kComplete;
}

void AppendReplyFrame(NTSTATUS status, std::span<const std::uint8_t> output,
                      std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + kReplyHeaderSize);
  WriteU32(out.data() + at, status);
  WriteU32(out.data() + at + 4, static_cast<std::uint32_t>(output.size()));
  out.insert(out.end(), output.begin(), output.end());
}

}  // namespace murk::control
