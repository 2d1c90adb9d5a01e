// Where the logical positions of a file on an active share lie on the
// server, where the file starts with a header of `header` bytes. Every
// request that shifts a position (reads, writes, size changes, lseek,
// fallocate, lock ranges) shifts it here, so that all of them agree at the
// edges: inside the header, at the end of the file, and at the largest
// offset a server file can have.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace murk::io {

// The largest offset of a server file (off_t).
inline constexpr std::uint64_t kLargestServerOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// The server offset of logical offset `logical`. Callers check with
// FitsOnServer first where `logical` comes from a request.
constexpr std::uint64_t PhysicalOffset(std::uint64_t logical, std::uint32_t header) { return logical + header; }

// Whether logical offset `logical` has a server offset at all: the header
// before it must not push it beyond the largest off_t.
constexpr bool FitsOnServer(std::uint64_t logical, std::uint32_t header) {
  return logical <= kLargestServerOffset - header;
}

// The server offset of a request's logical offset; false when it has none.
constexpr bool ServerOffset(off_t logical, std::uint32_t header, off_t* physical) {
  if (logical < 0 || !FitsOnServer(static_cast<std::uint64_t>(logical), header)) return false;
  *physical = static_cast<off_t>(PhysicalOffset(static_cast<std::uint64_t>(logical), header));
  return true;
}

// The logical offset of server offset `physical`; a position within the
// header is the start of the file. A server file shorter than its header
// has logical size 0, and an lseek or lock answer that falls within the
// header is position 0.
constexpr std::uint64_t LogicalOffset(std::uint64_t physical, std::uint32_t header) {
  return physical < header ? 0 : physical - header;
}
constexpr std::uint64_t LogicalSize(std::uint64_t physical, std::uint32_t header) {
  return LogicalOffset(physical, header);
}

// Whether `size` bytes at `pos` lie within a file of logical size `file_size`,
// so that writing them changes no size.
constexpr bool WithinFile(std::uint64_t pos, std::uint64_t size, std::uint64_t file_size) {
  return pos <= file_size && size <= file_size - pos;
}

// A half-open range of logical offsets.
struct LogicalRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  constexpr std::uint64_t length() const { return end > first ? end - first : 0; }
  constexpr bool operator==(const LogicalRange&) const = default;
};

// The gap a write at `pos` into a file of logical size `file_size` opens:
// from the end to `pos`, nothing when `pos` is within the file or at its
// end. It must read as zeros: it is written as encrypted zeros (server
// zeros would decrypt to key stream), or, where holes read as zeros, at
// its edges only (EdgesOfGap).
constexpr LogicalRange GapBefore(std::uint64_t pos, std::uint64_t file_size) {
  return LogicalRange{file_size, std::max(pos, file_size)};
}

// ---- Holes ----
//
// Logical positions come in blocks of kHoleBlock bytes. A whole block that
// is all zeros on the server is a hole and reads as zeros: an extension
// writes out only the partial blocks at its edges and leaves the blocks in
// between to the server, so that it never overwrites what another
// workstation wrote there meanwhile. Writes and size changes keep every
// block either a hole or cipher text throughout (see drive_io.cpp); for a
// counter-mode transform a block of 64 bytes of cipher text is all zeros
// with a probability of 2^-512.
inline constexpr std::uint64_t kHoleBlock = 64;
constexpr std::uint64_t BlockStart(std::uint64_t pos) { return pos / kHoleBlock * kHoleBlock; }
// The end of the block `pos` lies in, or `pos` itself at a block boundary.
constexpr std::uint64_t BlockEnd(std::uint64_t pos) { return (pos + kHoleBlock - 1) / kHoleBlock * kHoleBlock; }

// What an extension over `gap` writes as encrypted zeros where holes are
// left: the rest of the block the old end lies in (`head`) and the part of
// the block the new end lies in that is within the gap (`tail`). Either is
// empty when its end of the gap is on a block boundary; they are one range
// when both ends lie in one block.
struct GapEdges {
  LogicalRange head;
  LogicalRange tail;
  constexpr bool operator==(const GapEdges&) const = default;
};
constexpr GapEdges EdgesOfGap(LogicalRange gap) {
  if (gap.length() == 0) return GapEdges{{gap.first, gap.first}, {gap.end, gap.end}};
  const std::uint64_t head_end = std::min(BlockEnd(gap.first), gap.end);
  const std::uint64_t tail_first = std::max(BlockStart(gap.end), head_end);
  return GapEdges{{gap.first, head_end}, {tail_first, gap.end}};
}

// The parts of the blocks at the edges of a write of `size` bytes at `pos`
// within a file of logical size `file_size` that the write does not cover:
// where such a block is a hole, they must be written as encrypted zeros
// with the data, or the block would be neither. Only whole blocks can be
// holes, so a block that reaches the end of the file has no such parts.
struct WriteEdges {
  LogicalRange before;  // [block start, pos)
  LogicalRange after;   // [pos + size, block end)
  constexpr bool operator==(const WriteEdges&) const = default;
};
constexpr WriteEdges UncoveredEdges(std::uint64_t pos, std::uint64_t size, std::uint64_t file_size) {
  WriteEdges e{{pos, pos}, {pos + size, pos + size}};
  if (size == 0) return e;
  const std::uint64_t end = pos + size;
  if (BlockStart(pos) != pos && BlockEnd(pos) <= file_size) e.before = {BlockStart(pos), pos};
  if (BlockEnd(end) != end && BlockEnd(end) <= file_size) e.after = {end, BlockEnd(end)};
  return e;
}

// An allocation of `length` bytes at `offset` in a file of logical size
// `file_size`: the part within the file is allocated on the server as it is
// (at its server offset); the part beyond the end is a growth, written out
// as encrypted zeros up to `end`.
struct AllocationSplit {
  std::uint64_t inside_start = 0;   // server offset of the part within the file
  std::uint64_t inside_length = 0;  // 0 when the range starts at or beyond the end
  std::uint64_t end = 0;            // logical end of the range
  LogicalRange growth;              // empty when the range ends within the file
  constexpr bool operator==(const AllocationSplit&) const = default;
};
constexpr AllocationSplit SplitAllocation(std::uint64_t offset, std::uint64_t length, std::uint64_t file_size,
                                          std::uint32_t header) {
  AllocationSplit s;
  s.end = offset + length;
  if (offset < file_size) {
    s.inside_start = PhysicalOffset(offset, header);
    s.inside_length = std::min(s.end, file_size) - offset;
  }
  s.growth = s.end > file_size ? LogicalRange{file_size, s.end} : LogicalRange{file_size, file_size};
  return s;
}

}  // namespace murk::io
