/*
 * Tests the frame codec in two ways: a table of byte streams checks which are incomplete, complete
 * or malformed, and a reply test checks the exact bytes of two appended replies.
 */
#include "platform/control_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace murk::control {
namespace {

// Builds a 12-byte request header with each value written least significant byte first.
std::vector<std::uint8_t> Header(std::uint32_t code, std::uint32_t length, std::uint32_t capacity) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : {code, length, capacity}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RequestFrame, Decoding) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    FrameStatus status;
    std::size_t size;
    // size and input are compared only for complete frames.
    std::size_t input;
  } cases[] = {
      {"nothing", {}, FrameStatus::kIncomplete, 0, 0},
      {"part of a header", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, FrameStatus::kIncomplete, 0, 0},
      {"no input", Header(0x84024, 0, 0), FrameStatus::kComplete, 12, 0},
      {"input still coming", Concat(Header(0x84018, 5, 0), {1, 2, 3}), FrameStatus::kIncomplete, 0,
       0},
      {"input complete", Concat(Header(0x84018, 3, 0), {1, 2, 3}), FrameStatus::kComplete, 15, 3},
      {"a second frame behind", Concat(Header(0x84018, 1, 7), Header(0x84024, 0, 0)),
       FrameStatus::kComplete, 13, 1},
      {"largest input, header only", Header(1, kMaxRequestInput, 0), FrameStatus::kIncomplete, 0,
       0},
      {"input over the bound", Header(1, kMaxRequestInput + 1, 0), FrameStatus::kMalformed, 0, 0},
      {"length with the top bit", Header(1, 0x80000000, 0), FrameStatus::kMalformed, 0, 0},
  };
  // A length of exactly kMaxRequestInput still waits for input, while one more, or a length with
  // the top bit set, is malformed. A second frame behind the first leaves the first frame's size
  // unchanged.
  for (const auto& c : cases) {
    RequestFrame frame;
    EXPECT_EQ(DecodeRequestFrame(c.bytes, frame), c.status) << c.what;
    if (c.status != FrameStatus::kComplete) continue;
    EXPECT_EQ(frame.size, c.size) << c.what;
    EXPECT_EQ(frame.input.size(), c.input) << c.what;
    // Checks that input is a view into the bytes right after the header, not a copy.
    EXPECT_EQ(frame.input.data(), c.bytes.data() + 12) << c.what;
  }

  RequestFrame frame;
  // The decoder passes output capacity through unchecked, even at its maximum.
  const auto bytes = Header(0x84010, 0, 0xFFFFFFFF);
  ASSERT_EQ(DecodeRequestFrame(bytes, frame), FrameStatus::kComplete);
  EXPECT_EQ(frame.code, 0x84010u);
  EXPECT_EQ(frame.output_capacity, 0xFFFFFFFFu);
}

TEST(ReplyFrame, Layout) {
  // The leading 0xEE checks that appending keeps what the buffer already holds.
  std::vector<std::uint8_t> out = {0xEE};
  const std::uint8_t output[] = {2, 0, 1, 0};
  AppendReplyFrame(STATUS_BUFFER_TOO_SMALL, {}, out);
  AppendReplyFrame(STATUS_SUCCESS, output, out);
  // After 0xEE come the first reply's four status bytes and information 0, then status 0,
  // information 4 and the four output bytes.
  const std::vector<std::uint8_t> expected = {0xEE, 0x23, 0x00, 0x00, 0xC0, 0, 0, 0, 0, 0, 0,
                                              0,    0,    4,    0,    0,    0, 2, 0, 1, 0};
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace murk::control
