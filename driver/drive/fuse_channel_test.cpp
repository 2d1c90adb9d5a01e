// The reply path of a drive's channel on bytes as the kernel and libfuse
// exchange them: only successful replies to lookups and new directories
// that name a directory get the directory's name time-out; every other
// reply, file data above all, leaves exactly as it came.
#include "driver/drive/fuse_channel.h"

#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstring>
#include <string>
#include <vector>

namespace murk::frame {
namespace {

void Request(int fd, std::uint32_t opcode, std::uint64_t unique) {
  fuse_in_header in{};
  in.len = sizeof in;
  in.opcode = opcode;
  in.unique = unique;
  NoteRequest(fd, &in, sizeof in);
}

struct Reply {
  fuse_out_header out{};
  std::vector<unsigned char> payload;
  // Passes the reply through the channel's reply path; the payload as it
  // would leave.
  std::vector<unsigned char> Send(int fd) {
    out.len = static_cast<std::uint32_t>(sizeof out + payload.size());
    iovec iov[2] = {{&out, sizeof out}, {payload.data(), payload.size()}};
    AdjustReply(fd, iov, payload.empty() ? 1 : 2);
    return payload;
  }
};

Reply EntryReply(std::uint64_t unique, mode_t mode, std::int32_t error = 0) {
  Reply r;
  r.out.unique = unique;
  r.out.error = error;
  fuse_entry_out e{};
  e.nodeid = 7;
  e.attr.mode = mode;
  e.attr_valid = 1;
  r.payload.resize(sizeof e);
  std::memcpy(r.payload.data(), &e, sizeof e);
  return r;
}

fuse_entry_out EntryOf(const std::vector<unsigned char>& bytes) {
  fuse_entry_out e{};
  std::memcpy(&e, bytes.data(), sizeof e);
  return e;
}

TEST(FuseChannel, DirectoryEntriesGetTheirNameTimeOut) {
  for (std::uint32_t op : {FUSE_LOOKUP, FUSE_MKDIR}) {
    SCOPED_TRACE(op);
    const std::uint64_t unique = 1000 + op * 2;
    Request(5, op, unique);
    const auto e = EntryOf(EntryReply(unique, S_IFDIR | 0755).Send(5));
    EXPECT_EQ(e.entry_valid, kDirectoryNameSeconds);
    EXPECT_EQ(e.entry_valid_nsec, 0u);
    EXPECT_EQ(e.attr_valid, 1u);  // attributes untouched
  }
}

TEST(FuseChannel, EverythingElseLeavesUnchanged) {
  struct Case {
    const char* what;
    std::uint32_t opcode;  // 0: no request noted
    int request_fd, reply_fd;
    mode_t mode;
    std::int32_t error;
  };
  const Case cases[] = {
      {"a file's lookup", FUSE_LOOKUP, 5, 5, S_IFREG | 0644, 0},
      {"a symbolic link's lookup", FUSE_LOOKUP, 5, 5, S_IFLNK | 0777, 0},
      {"a failed lookup", FUSE_LOOKUP, 5, 5, S_IFDIR | 0755, -ENOENT},
      {"a reply to another request", FUSE_GETATTR, 5, 5, S_IFDIR | 0755, 0},
      {"a reply to a request never seen", 0, 5, 5, S_IFDIR | 0755, 0},
      {"the same number on another connection", FUSE_LOOKUP, 5, 6, S_IFDIR | 0755, 0},
  };
  std::uint64_t unique = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unique += 2;
    if (c.opcode != 0) Request(c.request_fd, c.opcode, unique);
    Reply r = EntryReply(unique, c.mode, c.error);
    const auto before = r.payload;
    EXPECT_EQ(r.Send(c.reply_fd), before);
  }
}

// A read of exactly one entry's size whose number was once a lookup's: its
// data must pass untouched, and so must a second reply to a lookup.
TEST(FuseChannel, FileDataIsNeverTouched) {
  const std::uint64_t unique = 9000;
  Request(5, FUSE_LOOKUP, unique);
  EntryReply(unique, S_IFDIR | 0755).Send(5);  // answered: the note is used up

  Request(5, FUSE_READ, unique + 4096 * 2);  // a later request on the same slot
  Reply data;
  data.out.unique = unique + 4096 * 2;
  data.payload.assign(sizeof(fuse_entry_out), 0);
  fuse_entry_out looks_like_dir{};
  looks_like_dir.nodeid = 3;
  looks_like_dir.attr.mode = S_IFDIR | 0755;
  std::memcpy(data.payload.data(), &looks_like_dir, sizeof looks_like_dir);
  const auto before = data.payload;
  EXPECT_EQ(data.Send(5), before);

  Reply again = EntryReply(unique, S_IFDIR | 0755);
  const auto before_again = again.payload;
  EXPECT_EQ(again.Send(5), before_again);
}

TEST(FuseChannel, ShortBuffersAreLeftAlone) {
  char tiny[4] = {1, 2, 3, 4};
  NoteRequest(5, tiny, sizeof tiny);
  iovec iov[1] = {{tiny, sizeof tiny}};
  AdjustReply(5, iov, 1);
  EXPECT_EQ(std::string(tiny, 4), std::string("\1\2\3\4", 4));
}

}  // namespace
}  // namespace murk::frame
