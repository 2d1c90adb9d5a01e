// The server files that handles of the daemon hold open on active shares,
// each with the nonce its header has now. The nonce belongs to the file, not
// to a handle: when one handle writes a new header (an overwriting open, a
// create), every other handle of that file, on any drive of the daemon, reads
// and writes under the new one from then on, or plain and cipher text under
// two nonces would mix in one file. All drives of a daemon share one table
// (DriveServices); files are known by server device and inode.
//
// The caller holds the file's size lock (SizeLock, drive_io.cpp) around a header's rewrite and the nonce change that goes
// with it, and around every read of the nonce for a transform, which makes
// the two one step for every other request of the file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "driver/io/file_header.h"
#include "driver/io/name_cache.h"

namespace murk::io {

class OpenFiles {
 public:
  OpenFiles() = default;
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;

  // Handle `fo` of the file (dev, ino) is opened, and the file's header,
  // just read or written by it, carries `nonce`: from now on that is the
  // file's nonce for every handle. `changed` is called, with the table
  // locked, for each other open handle of the file whose nonce this changed
  // (the name cache keeps a copy per handle), with the table locked; a
  // handle that is being released meanwhile may have left the name cache
  // already, where storing its nonce then does nothing.
  void Open(dev_t dev, ino_t ino, FileObjectId fo, const std::uint8_t nonce[kNonceSize],
            const std::function<void(FileObjectId)>& changed = {});
  // Handle `fo` is closed; the file is forgotten with its last handle.
  void Close(dev_t dev, ino_t ino, FileObjectId fo);
  // The nonce of the file's header now; false if no handle has it open.
  bool Nonce(dev_t dev, ino_t ino, std::uint8_t nonce[kNonceSize]) const;

  std::size_t Files() const;
  std::size_t Handles(dev_t dev, ino_t ino) const;

  // The size lock of the file (dev, ino), one per file, for as long as a
  // holder keeps it: everything that changes a file's size or header takes
  // it exclusively, reads and writes inside the file take it shared (see
  // drive_io.cpp). A lock per file, not shared with others, so that a call
  // that never comes back from one server file (a mount in the share that
  // does not answer) holds up that file alone.
  std::shared_ptr<std::shared_mutex> SizeLock(dev_t dev, ino_t ino);
  std::size_t SizeLocks() const;  // entries kept, for tests

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator<(const Key& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  };
  struct File {
    std::uint8_t nonce[kNonceSize];
    std::vector<FileObjectId> handles;
  };

  mutable std::mutex lock_;
  std::map<Key, File> files_;
  // Entries whose lock has no holder any more are swept once the map has
  // grown to twice what was live at the last sweep.
  std::map<Key, std::weak_ptr<std::shared_mutex>> size_locks_;
  std::size_t sweep_at_ = 64;
};

}  // namespace murk::io
