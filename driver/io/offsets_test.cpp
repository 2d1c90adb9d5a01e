// The offsets of logical positions on the server, swept over every header
// length a share commonly has, and offsets and lengths around cipher blocks,
// sectors, pages, the header itself and the largest server offset. Each
// answer is checked against what a byte-by-byte picture of the server file
// says: a header of `h` bytes, then logical byte k at server byte h + k.
#include "driver/io/offsets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "driver/io/file_header.h"

namespace murk::io {
namespace {

constexpr std::uint32_t kHeaders[] = {512, 1024, 4096};

// Offsets around every boundary that matters to the transform or the
// server: cipher blocks (8, 16), sectors and headers (512, 1024, 4096, and
// the header length h itself), 64 KiB, the 1 MiB pieces of a request.
std::vector<std::uint64_t> Offsets(std::uint32_t h) {
  std::set<std::uint64_t> out;
  for (std::uint64_t b : {std::uint64_t{8}, std::uint64_t{16}, std::uint64_t{512}, std::uint64_t{1024},
                          std::uint64_t{4096}, std::uint64_t{h}, std::uint64_t{2} * h, std::uint64_t{65536},
                          std::uint64_t{1} << 20}) {
    for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{3}}) {
      const std::uint64_t at = b * k;
      out.insert({at - 1, at, at + 1});
    }
  }
  out.insert(0);
  return {out.begin(), out.end()};
}

const std::uint64_t kLengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 511, 512, 513, 1023, 1024, 1025, 4095, 4096, 4097};

// The picture: what server byte p holds. kHeaderByte for the header.
constexpr std::int64_t kHeaderByte = -1;
std::int64_t ServerByte(std::uint64_t p, std::uint32_t h) {
  return p < h ? kHeaderByte : static_cast<std::int64_t>(p - h);
}

TEST(Offsets, PositionsAndSizesAgreeWithTheServerFile) {
  for (const std::uint32_t h : kHeaders) {
    SCOPED_TRACE("header " + std::to_string(h));
    for (const std::uint64_t x : Offsets(h)) {
      // Logical byte x lies where the picture has it, and back.
      EXPECT_EQ(ServerByte(PhysicalOffset(x, h), h), static_cast<std::int64_t>(x)) << x;
      EXPECT_EQ(LogicalOffset(PhysicalOffset(x, h), h), x);
      // A server file of x bytes holds as many logical bytes as the
      // picture has data bytes in it.
      std::uint64_t data = 0;
      if (x > 0 && ServerByte(x - 1, h) != kHeaderByte) data = static_cast<std::uint64_t>(ServerByte(x - 1, h)) + 1;
      EXPECT_EQ(LogicalSize(x, h), data) << "server size " << x;
      // An answer within the header (lseek, a lock's start) is position 0.
      if (x <= h) { EXPECT_EQ(LogicalOffset(x, h), 0u) << x; }
      off_t server = -1;
      ASSERT_TRUE(ServerOffset(static_cast<off_t>(x), h, &server)) << x;
      EXPECT_EQ(static_cast<std::uint64_t>(server), PhysicalOffset(x, h));
    }
    off_t untouched = 77;
    EXPECT_FALSE(ServerOffset(-1, h, &untouched));
    EXPECT_EQ(untouched, 77);
  }
}

// The top of the server's range: the last logical offset that still has a
// server offset, and the first that has none.
TEST(Offsets, TheLargestServerOffsetIsNeverPassed) {
  for (const std::uint32_t h : kHeaders) {
    SCOPED_TRACE("header " + std::to_string(h));
    const std::uint64_t last = kLargestServerOffset - h;
    for (std::uint64_t x : {last - 4096, last - 1, last}) {
      EXPECT_TRUE(FitsOnServer(x, h)) << x;
      off_t server = 0;
      ASSERT_TRUE(ServerOffset(static_cast<off_t>(x), h, &server)) << x;
      EXPECT_EQ(static_cast<std::uint64_t>(server), x + h);
    }
    for (std::uint64_t x : {last + 1, last + h, kLargestServerOffset}) {
      EXPECT_FALSE(FitsOnServer(x, h)) << x;
      off_t server = 0;
      EXPECT_FALSE(ServerOffset(static_cast<off_t>(x), h, &server)) << x;
    }
  }
}

// Writes: whether one changes the size, and the gap of zeros before it,
// against the picture of a file grown by the write.
TEST(Offsets, WritesAndTheirGaps) {
  for (const std::uint32_t h : kHeaders) {
    SCOPED_TRACE("header " + std::to_string(h));
    const std::vector<std::uint64_t> at = Offsets(h);
    for (const std::uint64_t size : at) {
      for (const std::uint64_t pos : at) {
        for (const std::uint64_t len : kLengths) {
          const std::uint64_t after = std::max(size, pos + len);
          EXPECT_EQ(WithinFile(pos, len, size), after == size) << pos << "+" << len << " in " << size;
          const LogicalRange gap = GapBefore(pos, size);
          // The gap is exactly the bytes between the end and the write.
          EXPECT_EQ(gap.first, size);
          EXPECT_EQ(gap.length(), pos > size ? pos - size : 0) << pos << " in " << size;
          // Size, gap and data make up the grown file, with nothing between.
          if (pos >= size) { EXPECT_EQ(size + gap.length() + len, after); }
        }
      }
    }
    // A write that ends at the largest offset does not wrap around.
    EXPECT_FALSE(WithinFile(kLargestServerOffset, 2, kLargestServerOffset));
  }
}

// Allocations: the part within the file at its server offset, the growth
// from the end to the range's end, and the two together cover the range.
TEST(Offsets, AllocationsSplitAtTheEnd) {
  for (const std::uint32_t h : kHeaders) {
    SCOPED_TRACE("header " + std::to_string(h));
    const std::vector<std::uint64_t> at = Offsets(h);
    for (const std::uint64_t size : at) {
      for (const std::uint64_t offset : at) {
        for (const std::uint64_t len : kLengths) {
          if (len == 0) continue;  // refused before it is split
          const AllocationSplit s = SplitAllocation(offset, len, size, h);
          EXPECT_EQ(s.end, offset + len);
          std::uint64_t inside = 0, grown = 0;
          for (const std::uint64_t b : {offset, offset + len - 1, size ? size - 1 : 0, size}) {
            if (b < offset || b >= offset + len) continue;
            const bool in_file = b < size;
            EXPECT_EQ(in_file, s.inside_length != 0 && PhysicalOffset(b, h) >= s.inside_start &&
                                   PhysicalOffset(b, h) < s.inside_start + s.inside_length)
                << "byte " << b << " of " << offset << "+" << len << " in " << size;
            EXPECT_EQ(!in_file, b >= s.growth.first && b < s.growth.end) << "byte " << b;
          }
          inside = s.inside_length;
          grown = s.growth.length();
          // Bytes of the range within the file, plus the growth (which
          // starts at the end even when the range starts beyond it).
          const std::uint64_t want_inside = offset < size ? std::min(offset + len, size) - offset : 0;
          EXPECT_EQ(inside, want_inside) << offset << "+" << len << " in " << size;
          EXPECT_EQ(grown, offset + len > size ? offset + len - size : 0);
          if (inside != 0) { EXPECT_EQ(ServerByte(s.inside_start, h), static_cast<std::int64_t>(offset)); }
          if (grown != 0) { EXPECT_EQ(s.growth.first, size); }
        }
      }
    }
  }
}

// The edges of a gap an extension writes out, and the parts of edge blocks a
// write leaves uncovered, against a byte-by-byte model: every block the gap
// touches ends up either whole within the gap and untouched (a hole) or
// with the gap's part of it written.
TEST(Offsets, GapEdgesLeaveOnlyWholeBlocksAsHoles) {
  const std::uint64_t B = kHoleBlock;
  for (std::uint64_t first = 0; first <= 3 * B; ++first) {
    for (std::uint64_t end = first; end <= 5 * B; ++end) {
      const GapEdges e = EdgesOfGap(LogicalRange{first, end});
      std::vector<bool> written(end, false);
      for (const LogicalRange& r : {e.head, e.tail}) {
        ASSERT_LE(first, r.first);
        ASSERT_LE(r.end, end);
        ASSERT_LE(r.length(), B) << first << ".." << end;
        for (std::uint64_t i = r.first; i < r.end; ++i) written[i] = true;
      }
      for (std::uint64_t blk = BlockStart(first); blk < end; blk += B) {
        const std::uint64_t lo = std::max(blk, first), hi = std::min(blk + B, end);
        const bool whole = lo == blk && hi == blk + B;
        for (std::uint64_t i = lo; i < hi; ++i)
          ASSERT_EQ(written[i], !whole) << "gap " << first << ".." << end << ", byte " << i;
      }
    }
  }
}

TEST(Offsets, UncoveredEdgesOfWritesInsideTheFile) {
  const std::uint64_t B = kHoleBlock;
  struct Case {
    std::uint64_t pos, size, file;
    LogicalRange before, after;
  } cases[] = {
      {0, B, 4 * B, {0, 0}, {B, B}},                          // a whole block
      {10, 20, 4 * B, {0, 10}, {30, B}},                      // inside one block
      {B - 1, 2, 4 * B, {0, B - 1}, {B + 1, 2 * B}},          // across a boundary
      {10, 20, 40, {10, 10}, {30, 30}},                       // in the last, part block
      {10, 20, B, {0, 10}, {30, B}},                          // the last block is whole
      {2 * B + 5, 10, 3 * B - 1, {2 * B + 5, 2 * B + 5}, {2 * B + 15, 2 * B + 15}},  // the end cuts the block
      {5, 0, 4 * B, {5, 5}, {5, 5}},                          // nothing written
  };
  for (const Case& c : cases) {
    const WriteEdges e = UncoveredEdges(c.pos, c.size, c.file);
    EXPECT_EQ(e.before, c.before) << c.pos << "+" << c.size << " in " << c.file;
    EXPECT_EQ(e.after, c.after) << c.pos << "+" << c.size << " in " << c.file;
  }
}

// The one set of header lengths: what every share's drive reports, and
// nothing the filter could not tell from a header still being written.
TEST(Offsets, HeaderLengthBounds) {
  struct Case {
    std::uint64_t length;
    bool valid;
  } cases[] = {{0, false},    {12, false},   {511, false},  {512, true},         {1024, true},
               {4096, true},  {65536, true}, {65537, false}, {std::uint64_t{1} << 20, false}};
  for (const Case& c : cases) EXPECT_EQ(ValidHeaderLength(c.length), c.valid) << c.length;
  EXPECT_EQ(kMinimumHeaderedSize, kMinHeaderLength);
}

}  // namespace
}  // namespace murk::io
