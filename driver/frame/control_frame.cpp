/*
 * Encodes the control device's wire format in little-endian 32-bit words. A request is a header of
 * code, input length and output capacity, followed by the input; a reply is its status and output
 * length, followed by the output.
 */
#include "driver/frame/control_frame.h"

namespace murk::frame {
namespace {

std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

}  // namespace

FrameStatus DecodeRequestFrame(std::span<const std::uint8_t> bytes, RequestFrame& frame) {
  if (bytes.size() < kRequestHeaderSize) return FrameStatus::kIncomplete;
  const std::uint32_t input_length = GetU32(bytes.data() + 4);
  // The length is judged as soon as the header is in, so an oversized frame is rejected at once
  // rather than waited for.
  if (input_length > kMaxRequestInput) return FrameStatus::kMalformed;
  const std::size_t size = kRequestHeaderSize + input_length;
  if (bytes.size() < size) return FrameStatus::kIncomplete;
  frame.code = GetU32(bytes.data());
  frame.output_capacity = GetU32(bytes.data() + 8);
  // The input is a view into `bytes`, valid only while the caller's buffer is.
  frame.input = bytes.subspan(kRequestHeaderSize, input_length);
  frame.size = size;
  return FrameStatus::kComplete;
}

void AppendReplyFrame(NTSTATUS status, std::span<const std::uint8_t> output,
                      std::vector<std::uint8_t>& out) {
  // Appends, so replies to several frames queue up in `out` one after another.
  PutU32(out, status);
  PutU32(out, static_cast<std::uint32_t>(output.size()));
  out.insert(out.end(), output.begin(), output.end());
}

}  // namespace murk::frame
