// The open handles of a drive's files, by the kernel's node, as the drive's
// channel sees them go out in open and create replies and come back in
// releases.
//
// Why: libfuse's high-level API names a node by its path, and a node whose
// name is gone (unlinked, or replaced by a rename, through this drive) has
// none; a request about it that carries no handle then fails with ESTALE
// before it reaches the drive. The kernel sends no handle with the attribute
// request of fstat, nor with fchmod, fchown and futimens, so an application
// that keeps using a file it has unlinked (temporary files, above all) would
// see those fail. Such a request is given one of the node's open handles
// before libfuse reads it, and then reaches the drive as an operation on
// that handle, as it is on any file system: the open file is what counts,
// not its name.
//
// A seek carries its handle, but libfuse insists on the node's path before
// it calls the drive, which never uses it: a seek is addressed to the root
// instead, whose path always exists.
//
// A handle put into a request is pinned until the request has been
// answered; the release of the handle waits for that, so a release on
// another thread never frees it under the request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

struct iovec;

namespace murk::frame {

class NodeHandles {
 public:
  NodeHandles() = default;
  NodeHandles(const NodeHandles&) = delete;
  NodeHandles& operator=(const NodeHandles&) = delete;

  // A request read from the kernel, before libfuse sees it, in the thread
  // that will answer it. Notes an open or a create for its reply, lets a
  // release wait until no request uses its handle, gives an attribute
  // request about a node with an open handle that handle, and addresses a
  // seek to the root. Returns the handle
  // pinned for the request (0: none), to be given to Done once it has been
  // answered.
  std::uint64_t Prepare(void* request, std::size_t size);
  void Done(std::uint64_t pinned);
  // Whether the request this thread is answering got its handle from
  // Prepare: the handle may be another descriptor's of the same file.
  static bool Lent();

  // A reply on its way to the kernel, from the thread that prepared its
  // request (any other reply is left alone). A handle given out is counted
  // before the kernel can use it; after a reply the kernel refused (its
  // requester was interrupted, and libfuse then closes the handle itself),
  // it is taken out again.
  static void BeforeReply(const struct iovec* iov, int count);
  static void AfterReply(bool sent);

  // Handles counted, for tests.
  std::size_t Count() const;

 private:
  struct Handle {
    std::uint64_t node = 0;
    unsigned pins = 0;
  };
  void Add(std::uint64_t node, std::uint64_t fh);
  // Takes the handle out and waits until no request uses it.
  void Remove(std::uint64_t fh);
  // A handle of `node` pinned for a request, 0 when the node has none.
  std::uint64_t Pin(std::uint64_t node);

  mutable std::mutex lock_;
  std::condition_variable unpinned_;
  std::unordered_map<std::uint64_t, Handle> handles_;                  // by handle
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> nodes_;  // handles of each node
};

}  // namespace murk::frame
