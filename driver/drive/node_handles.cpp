#include "driver/drive/node_handles.h"

#include <linux/fuse.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

namespace murk::frame {
namespace {

// The open or create this thread is answering, until its reply has gone.
struct PendingOpen {
  NodeHandles* owner = nullptr;
  std::uint64_t unique = 0;
  std::uint32_t opcode = 0;
  std::uint64_t node = 0;     // an open's node; a create's comes with its reply
  bool replied = false;
  std::uint64_t counted = 0;  // the handle counted before the reply went
};
thread_local PendingOpen t_pending;
// Whether the request this thread answers was given its handle here.
thread_local bool t_lent = false;

// Copies `n` bytes from `offset` of what the vectors hold one after another.
bool CopyOut(const iovec* iov, int count, std::size_t offset, void* out, std::size_t n) {
  auto* dst = static_cast<unsigned char*>(out);
  for (int i = 0; i < count && n > 0; ++i) {
    const std::size_t len = iov[i].iov_len;
    if (offset >= len) {
      offset -= len;
      continue;
    }
    const std::size_t take = std::min(n, len - offset);
    std::memcpy(dst, static_cast<const unsigned char*>(iov[i].iov_base) + offset, take);
    dst += take;
    n -= take;
    offset = 0;
  }
  return n == 0;
}

}  // namespace

std::uint64_t NodeHandles::Prepare(void* request, std::size_t size) {
  t_pending = {};
  t_lent = false;
  if (size < sizeof(fuse_in_header)) return 0;
  fuse_in_header in;
  std::memcpy(&in, request, sizeof in);
  const std::size_t total = std::min<std::size_t>(size, in.len);
  if (total < sizeof in) return 0;
  unsigned char* body = static_cast<unsigned char*>(request) + sizeof in;
  const std::size_t body_size = total - sizeof in;
  switch (in.opcode) {
    case FUSE_OPEN:
    case FUSE_CREATE:
      t_pending = {this, in.unique, in.opcode, in.nodeid, false, 0};
      return 0;
    case FUSE_RELEASE: {
      fuse_release_in release;
      if (body_size < sizeof release) return 0;
      std::memcpy(&release, body, sizeof release);
      Remove(release.fh);
      return 0;
    }
    case FUSE_GETATTR: {
      fuse_getattr_in getattr;
      if (body_size < sizeof getattr) return 0;
      std::memcpy(&getattr, body, sizeof getattr);
      if (getattr.getattr_flags & FUSE_GETATTR_FH) return 0;
      const std::uint64_t fh = Pin(in.nodeid);
      if (fh == 0) return 0;
      getattr.getattr_flags |= FUSE_GETATTR_FH;
      getattr.fh = fh;
      std::memcpy(body, &getattr, sizeof getattr);
      t_lent = true;
      return fh;
    }
    case FUSE_LSEEK: {
      // libfuse builds the node's path for a seek, although the drive
      // seeks by the handle alone, and refuses a node without a name
      // (ESTALE). Addressed to the root, whose path always exists, the
      // request reaches the drive with its handle all the same.
      fuse_lseek_in lseek;
      if (body_size < sizeof lseek) return 0;
      std::memcpy(&lseek, body, sizeof lseek);
      if (lseek.fh == 0) return 0;
      in.nodeid = FUSE_ROOT_ID;
      std::memcpy(request, &in, sizeof in);
      return 0;
    }
    case FUSE_SETATTR: {
      fuse_setattr_in setattr;
      if (body_size < sizeof setattr) return 0;
      std::memcpy(&setattr, body, sizeof setattr);
      // A change of size by name (truncate) stays one: it is checked
      // against the requester's right to write the file, which a writable
      // handle of someone else's would pass over. Mode, owner and times are
      // checked against the file's owner whichever way they come.
      if (setattr.valid & (FATTR_FH | FATTR_SIZE)) return 0;
      const std::uint64_t fh = Pin(in.nodeid);
      if (fh == 0) return 0;
      setattr.valid |= FATTR_FH;
      setattr.fh = fh;
      std::memcpy(body, &setattr, sizeof setattr);
      t_lent = true;
      return fh;
    }
    default:
      return 0;
  }
}

bool NodeHandles::Lent() { return t_lent; }

void NodeHandles::Done(std::uint64_t pinned) {
  if (pinned == 0) return;
  std::lock_guard g(lock_);
  const auto it = handles_.find(pinned);
  if (it != handles_.end() && --it->second.pins == 0) unpinned_.notify_all();
}

void NodeHandles::BeforeReply(const iovec* iov, int count) {
  PendingOpen& p = t_pending;
  if (p.owner == nullptr || p.replied) return;
  fuse_out_header out;
  if (!CopyOut(iov, count, 0, &out, sizeof out) || out.unique != p.unique) return;
  p.replied = true;
  if (out.error != 0 || out.len < sizeof out) return;
  const std::size_t payload = out.len - sizeof out;
  fuse_open_out open;
  std::uint64_t node = p.node;
  if (p.opcode == FUSE_CREATE) {
    // The entry of the new node, then the handle.
    if (payload < sizeof node + sizeof open || !CopyOut(iov, count, sizeof out, &node, sizeof node)) return;
  } else if (payload < sizeof open) {
    return;
  }
  if (!CopyOut(iov, count, sizeof out + payload - sizeof open, &open, sizeof open)) return;
  if (node == 0 || open.fh == 0) return;
  p.owner->Add(node, open.fh);
  p.counted = open.fh;
}

void NodeHandles::AfterReply(bool sent) {
  PendingOpen& p = t_pending;
  if (p.owner == nullptr || !p.replied) return;
  if (!sent && p.counted != 0) p.owner->Remove(p.counted);
  p = {};
}

std::size_t NodeHandles::Count() const {
  std::lock_guard g(lock_);
  return handles_.size();
}

void NodeHandles::Add(std::uint64_t node, std::uint64_t fh) {
  std::lock_guard g(lock_);
  Handle& h = handles_[fh];
  if (h.node != 0) {
    // A handle value still counted for another node (one whose release
    // never came): it is this node's now.
    auto& old = nodes_[h.node];
    old.erase(std::remove(old.begin(), old.end(), fh), old.end());
    if (old.empty()) nodes_.erase(h.node);
  }
  h.node = node;
  nodes_[node].push_back(fh);
}

void NodeHandles::Remove(std::uint64_t fh) {
  std::unique_lock g(lock_);
  const auto it = handles_.find(fh);
  if (it == handles_.end()) return;
  const auto node = nodes_.find(it->second.node);
  if (node != nodes_.end()) {
    auto& list = node->second;
    list.erase(std::remove(list.begin(), list.end(), fh), list.end());
    if (list.empty()) nodes_.erase(node);
  }
  // No longer in its node's list, so no further request pins it.
  unpinned_.wait(g, [&] { return handles_.at(fh).pins == 0; });
  handles_.erase(fh);
}

std::uint64_t NodeHandles::Pin(std::uint64_t node) {
  std::lock_guard g(lock_);
  const auto it = nodes_.find(node);
  if (it == nodes_.end() || it->second.empty()) return 0;
  const std::uint64_t fh = it->second.back();
  ++handles_.at(fh).pins;
  return fh;
}

}  // namespace murk::frame
