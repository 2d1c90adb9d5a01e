// A drive's connection to the kernel: /dev/fuse opened and mounted here
// rather than by libfuse, with every request and reply passing through our
// own read and write calls. That is where entry replies get the name time-out
// that suits them: a directory's name is kept by the kernel for a second, so
// that a path is not looked up again component by component for every file
// below it, while a file's name is looked up at every use, which is where the
// drive checks its requester and where another workstation's changes to the
// file are seen. It is also where the handles given out in open and create
// replies are counted by node (node_handles.h).
#pragma once

#include <cstddef>
#include <string>

struct iovec;
struct fuse_custom_io;

namespace murk::frame {

// How long the kernel may keep the name of a directory.
inline constexpr unsigned kDirectoryNameSeconds = 1;

// Opens /dev/fuse and mounts it at `mount_point` as a "fuse.murkvale" file
// system named `source`, for everyone (the drive checks its requesters
// itself). The descriptor on success, -errno on failure.
int MountFuseChannel(const std::string& mount_point, const std::string& source);

// The read and write calls for fuse_session_custom_io.
const fuse_custom_io* FuseChannelIo();

// What those calls do with the bytes: note a request read from descriptor
// `fd` that will be answered with a name entry (a lookup, a new directory),
// and give the reply to such a request, when it names a directory, the
// directory's name time-out. Any other reply is left as it is.
void NoteRequest(int fd, const void* request, std::size_t size);
void AdjustReply(int fd, struct iovec* iov, int count);

// In a build with leak checking: what the calling thread allocates from now
// until it sends its next reply is not reported as leaked. libfuse records
// every lock it was told was taken, between the lock request and its reply,
// and forgets a record only when its owner unlocks; an open file's lock goes
// with the file, which sends no unlock, so its record stays until the
// daemon ends and is never freed (see docs/drives.md). Nothing otherwise.
void KeepUnreportedUntilReply();

}  // namespace murk::frame
