#define FUSE_USE_VERSION 314
#include "driver/drive/fuse_channel.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "driver/drive/node_handles.h"

namespace murk::frame {
namespace {

// Requests whose replies carry a name entry, remembered between the read of
// the request and the write of its reply. Each slot holds the request's
// unique number and descriptor; a slot another request has taken over, or
// one whose request was never answered, simply fails to match.
constexpr std::size_t kSlots = 4096;
std::atomic<std::uint64_t> entry_requests[kSlots];

std::uint64_t Key(int fd, std::uint64_t unique) { return (unique << 16) | (static_cast<std::uint64_t>(fd) & 0xffff); }
std::atomic<std::uint64_t>& Slot(std::uint64_t unique) { return entry_requests[(unique >> 1) % kSlots]; }

ssize_t ChannelRead(int fd, void* buf, std::size_t len, void*) {
  const ssize_t n = ::read(fd, buf, len);
  if (n > 0) NoteRequest(fd, buf, static_cast<std::size_t>(n));
  return n;
}

thread_local bool t_unreported = false;

ssize_t ChannelWritev(int fd, struct iovec* iov, int count, void*) {
#if defined(__SANITIZE_ADDRESS__)
  if (t_unreported) __lsan_enable();
#endif
  t_unreported = false;
  AdjustReply(fd, iov, count);
  NodeHandles::BeforeReply(iov, count);
  const ssize_t n = ::writev(fd, iov, count);
  const int err = errno;  // libfuse reads it after a failure
  NodeHandles::AfterReply(n >= 0);
  errno = err;
  return n;
}

const fuse_custom_io kChannelIo = {ChannelWritev, ChannelRead, nullptr, nullptr};

}  // namespace

void KeepUnreportedUntilReply() {
#if defined(__SANITIZE_ADDRESS__)
  if (!t_unreported) __lsan_disable();
#endif
  t_unreported = true;
}

void NoteRequest(int fd, const void* request, std::size_t size) {
  if (size < sizeof(fuse_in_header)) return;
  const auto* in = static_cast<const fuse_in_header*>(request);
  if (in->opcode == FUSE_LOOKUP || in->opcode == FUSE_MKDIR)
    Slot(in->unique).store(Key(fd, in->unique), std::memory_order_relaxed);
}

void AdjustReply(int fd, struct iovec* iov, int count) {
  if (count < 1 || iov[0].iov_len < sizeof(fuse_out_header)) return;
  const auto* out = static_cast<const fuse_out_header*>(iov[0].iov_base);
  std::uint64_t key = Key(fd, out->unique);
  // Only the reply to a request noted above, and only a successful one,
  // carries an entry; everything else passes untouched.
  if (out->unique == 0 || !Slot(out->unique).compare_exchange_strong(key, 0, std::memory_order_relaxed)) return;
  if (out->error != 0 || count < 2 || iov[1].iov_len < sizeof(fuse_entry_out)) return;
  auto* entry = static_cast<fuse_entry_out*>(iov[1].iov_base);
  if (entry->nodeid != 0 && S_ISDIR(entry->attr.mode)) {
    entry->entry_valid = kDirectoryNameSeconds;
    entry->entry_valid_nsec = 0;
  }
}

int MountFuseChannel(const std::string& mount_point, const std::string& source) {
  struct stat st;
  if (::stat(mount_point.c_str(), &st) != 0) return -errno;
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  char options[128];
  std::snprintf(options, sizeof options, "fd=%d,rootmode=%o,user_id=0,group_id=0,allow_other", fd,
                static_cast<unsigned>(st.st_mode & S_IFMT));
  if (::mount(source.c_str(), mount_point.c_str(), "fuse.murkvale", MS_NOSUID | MS_NODEV, options) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

const fuse_custom_io* FuseChannelIo() { return &kChannelIo; }

}  // namespace murk::frame
