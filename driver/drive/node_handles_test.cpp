// Open handles counted by node on a drive's channel, on requests and replies
// as the kernel and libfuse exchange them: attribute requests without a
// handle get one of their node's, a release waits for the requests that use
// its handle, and only replies that reached the kernel count.
#include "driver/drive/node_handles.h"

#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace murk::frame {
namespace {

template <typename Body>
std::vector<unsigned char> Request(std::uint32_t opcode, std::uint64_t unique, std::uint64_t node,
                                   const Body& body) {
  fuse_in_header in{};
  in.len = static_cast<std::uint32_t>(sizeof in + sizeof body);
  in.opcode = opcode;
  in.unique = unique;
  in.nodeid = node;
  std::vector<unsigned char> bytes(in.len);
  std::memcpy(bytes.data(), &in, sizeof in);
  std::memcpy(bytes.data() + sizeof in, &body, sizeof body);
  return bytes;
}

template <typename Body>
Body BodyOf(const std::vector<unsigned char>& bytes) {
  Body b;
  std::memcpy(&b, bytes.data() + sizeof(fuse_in_header), sizeof b);
  return b;
}

// Passes the reply of request `unique` through the reply path; `sent`
// whether the kernel took it.
void Reply(std::uint64_t unique, std::int32_t error, const std::vector<unsigned char>& payload, bool sent = true) {
  fuse_out_header out{};
  out.unique = unique;
  out.error = error;
  out.len = static_cast<std::uint32_t>(sizeof out + (error == 0 ? payload.size() : 0));
  std::vector<unsigned char> copy = payload;
  iovec iov[2] = {{&out, sizeof out}, {copy.data(), copy.size()}};
  NodeHandles::BeforeReply(iov, error == 0 ? 2 : 1);
  NodeHandles::AfterReply(sent);
}

std::vector<unsigned char> OpenReply(std::uint64_t fh) {
  fuse_open_out o{};
  o.fh = fh;
  std::vector<unsigned char> bytes(sizeof o);
  std::memcpy(bytes.data(), &o, sizeof o);
  return bytes;
}

std::vector<unsigned char> CreateReply(std::uint64_t node, std::uint64_t fh) {
  fuse_entry_out e{};
  e.nodeid = node;
  fuse_open_out o{};
  o.fh = fh;
  std::vector<unsigned char> bytes(sizeof e + sizeof o);
  std::memcpy(bytes.data(), &e, sizeof e);
  std::memcpy(bytes.data() + sizeof e, &o, sizeof o);
  return bytes;
}

// Opens `fh` on `node` as the kernel and libfuse would.
void Open(NodeHandles& t, std::uint64_t unique, std::uint64_t node, std::uint64_t fh) {
  auto req = Request(FUSE_OPEN, unique, node, fuse_open_in{});
  EXPECT_EQ(t.Prepare(req.data(), req.size()), 0u);
  Reply(unique, 0, OpenReply(fh));
}

void Release(NodeHandles& t, std::uint64_t unique, std::uint64_t node, std::uint64_t fh) {
  fuse_release_in r{};
  r.fh = fh;
  auto req = Request(FUSE_RELEASE, unique, node, r);
  t.Done(t.Prepare(req.data(), req.size()));
}

TEST(NodeHandles, AttributeRequestsWithoutAHandleGetTheirNodes) {
  NodeHandles t;
  Open(t, 2, 7, 0x1000);
  auto create = Request(FUSE_CREATE, 4, 1, fuse_create_in{});
  EXPECT_EQ(t.Prepare(create.data(), create.size()), 0u);
  Reply(4, 0, CreateReply(9, 0x2000));
  EXPECT_EQ(t.Count(), 2u);

  struct Case {
    const char* what;
    std::uint64_t node;
    std::uint32_t opcode;
    std::uint32_t flags;  // getattr_flags or valid
    std::uint64_t fh;     // the handle the request brings
    std::uint64_t want;   // the handle it carries on to libfuse
  };
  const Case cases[] = {
      {"fstat of an opened file", 7, FUSE_GETATTR, 0, 0, 0x1000},
      {"fstat of a created file", 9, FUSE_GETATTR, 0, 0, 0x2000},
      {"fchmod", 7, FUSE_SETATTR, FATTR_MODE, 0, 0x1000},
      {"fchown and futimens", 9, FUSE_SETATTR, FATTR_UID | FATTR_GID | FATTR_ATIME | FATTR_MTIME, 0, 0x2000},
      {"a node without handles", 8, FUSE_GETATTR, 0, 0, 0},
      {"a request with its own handle", 7, FUSE_GETATTR, FUSE_GETATTR_FH, 0x3000, 0x3000},
      {"ftruncate", 7, FUSE_SETATTR, FATTR_SIZE | FATTR_FH, 0x3000, 0x3000},
      {"truncate by name", 7, FUSE_SETATTR, FATTR_SIZE, 0, 0},
      {"truncate by name with a mode", 7, FUSE_SETATTR, FATTR_SIZE | FATTR_MODE, 0, 0},
  };
  std::uint64_t unique = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unique += 2;
    if (c.opcode == FUSE_GETATTR) {
      fuse_getattr_in in{};
      in.getattr_flags = c.flags;
      in.fh = c.fh;
      auto req = Request(c.opcode, unique, c.node, in);
      const std::uint64_t pinned = t.Prepare(req.data(), req.size());
      const auto out = BodyOf<fuse_getattr_in>(req);
      EXPECT_EQ(out.fh, c.want);
      EXPECT_EQ((out.getattr_flags & FUSE_GETATTR_FH) != 0, c.want != 0);
      EXPECT_EQ(pinned, c.fh == 0 ? c.want : 0u);
      EXPECT_EQ(NodeHandles::Lent(), pinned != 0);
      t.Done(pinned);
    } else {
      fuse_setattr_in in{};
      in.valid = c.flags;
      in.fh = c.fh;
      in.mode = 0640;
      auto req = Request(c.opcode, unique, c.node, in);
      const std::uint64_t pinned = t.Prepare(req.data(), req.size());
      const auto out = BodyOf<fuse_setattr_in>(req);
      EXPECT_EQ(out.fh, c.want);
      EXPECT_EQ((out.valid & FATTR_FH) != 0, c.want != 0);
      EXPECT_EQ(out.valid & ~FATTR_FH, c.flags & ~FATTR_FH);
      EXPECT_EQ(out.mode, 0640u);
      EXPECT_EQ(pinned, c.fh == 0 ? c.want : 0u);
      EXPECT_EQ(NodeHandles::Lent(), pinned != 0);
      t.Done(pinned);
    }
  }

  // A seek brings its handle, and goes to the root, whose path libfuse can
  // always build; one without a handle is left as it is.
  for (std::uint64_t fh : {0x1000u, 0u}) {
    fuse_lseek_in in{};
    in.fh = fh;
    in.whence = 3;  // SEEK_DATA
    auto req = Request(FUSE_LSEEK, 150, 7, in);
    EXPECT_EQ(t.Prepare(req.data(), req.size()), 0u);
    fuse_in_header header;
    std::memcpy(&header, req.data(), sizeof header);
    EXPECT_EQ(header.nodeid, fh != 0 ? std::uint64_t{FUSE_ROOT_ID} : 7u);
    EXPECT_EQ(BodyOf<fuse_lseek_in>(req).fh, fh);
  }

  Release(t, 200, 7, 0x1000);
  Release(t, 202, 9, 0x2000);
  EXPECT_EQ(t.Count(), 0u);
  fuse_getattr_in in{};
  auto req = Request(FUSE_GETATTR, 204, 7, in);
  EXPECT_EQ(t.Prepare(req.data(), req.size()), 0u);
  EXPECT_EQ(BodyOf<fuse_getattr_in>(req).getattr_flags, 0u);
}

// Failed opens, replies the kernel refused (libfuse closes the handle
// itself then) and replies of other requests count nothing.
TEST(NodeHandles, OnlyHandlesTheKernelHasCount) {
  NodeHandles t;
  auto open = Request(FUSE_OPEN, 10, 7, fuse_open_in{});
  t.Prepare(open.data(), open.size());
  Reply(10, -ENOENT, {});
  EXPECT_EQ(t.Count(), 0u);

  t.Prepare(open.data(), open.size());
  Reply(10, 0, OpenReply(0x1000), /*sent=*/false);
  EXPECT_EQ(t.Count(), 0u);

  t.Prepare(open.data(), open.size());
  Reply(12, 0, OpenReply(0x1000));  // another request's reply from this thread
  EXPECT_EQ(t.Count(), 0u);
  Reply(10, 0, OpenReply(0x1000));
  EXPECT_EQ(t.Count(), 1u);
  Reply(10, 0, OpenReply(0x2000));  // a second reply to the same request
  EXPECT_EQ(t.Count(), 1u);

  // A read after the open, whose reply looks like one.
  auto read = Request(FUSE_READ, 14, 7, fuse_read_in{});
  t.Prepare(read.data(), read.size());
  Reply(14, 0, OpenReply(0x3000));
  EXPECT_EQ(t.Count(), 1u);

  char tiny[4] = {};
  EXPECT_EQ(t.Prepare(tiny, sizeof tiny), 0u);
}

// A release on one thread while a request on another uses the handle it
// was given: the release goes on only once that request is answered.
TEST(NodeHandles, AReleaseWaitsForTheRequestsUsingItsHandle) {
  NodeHandles t;
  Open(t, 2, 7, 0x1000);
  fuse_getattr_in in{};
  auto getattr = Request(FUSE_GETATTR, 4, 7, in);
  const std::uint64_t pinned = t.Prepare(getattr.data(), getattr.size());
  ASSERT_EQ(pinned, 0x1000u);

  std::atomic<bool> released{false};
  std::thread releaser([&] {
    Release(t, 6, 7, 0x1000);
    released = true;
  });
  // The release takes the handle off its node at once, so no further
  // request gets it...
  std::uint64_t again_pinned = pinned;
  for (int i = 0; i < 2000 && again_pinned != 0; ++i) {
    auto again = Request(FUSE_GETATTR, 8, 7, in);
    again_pinned = t.Prepare(again.data(), again.size());
    t.Done(again_pinned);
    if (again_pinned != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(again_pinned, 0u);
  // ...but the handle stays until the request that has it is answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released.load()) << "released while a request used the handle";
  EXPECT_EQ(t.Count(), 1u);
  t.Done(pinned);
  releaser.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(t.Count(), 0u);
}

}  // namespace
}  // namespace murk::frame
