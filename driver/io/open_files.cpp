/*
 * Tracks, under one mutex, the open server files keyed by device and inode, each with its current
 * nonce and the handles holding it. Open and Close add and remove handles, and a file is dropped
 * with its last handle. SizeLock hands out a per-file mutex that lives only while callers hold it.
 */
#include "driver/io/open_files.h"

#include <algorithm>
#include <cstring>

namespace murk::io {

void OpenFiles::Open(dev_t dev, ino_t ino, FileObjectId fo, const std::uint8_t nonce[kNonceSize],
                     const std::function<void(FileObjectId)>& changed) {
  std::lock_guard g(lock_);
  auto [it, added] = files_.try_emplace(Key{dev, ino});
  File& f = it->second;
  // Only when the file was already open and the nonce differs are the earlier handles reported; fo
  // is appended afterwards, so it is never passed to changed.
  if (!added && std::memcmp(f.nonce, nonce, kNonceSize) != 0 && changed) {
    for (FileObjectId other : f.handles) changed(other);
  }
  std::memcpy(f.nonce, nonce, kNonceSize);
  f.handles.push_back(fo);
}

void OpenFiles::Close(dev_t dev, ino_t ino, FileObjectId fo) {
  std::lock_guard g(lock_);
  auto it = files_.find(Key{dev, ino});
  if (it == files_.end()) return;
  auto& handles = it->second.handles;
  if (auto h = std::find(handles.begin(), handles.end(), fo); h != handles.end()) handles.erase(h);
  if (handles.empty()) files_.erase(it);
}

bool OpenFiles::Nonce(dev_t dev, ino_t ino, std::uint8_t nonce[kNonceSize]) const {
  std::lock_guard g(lock_);
  auto it = files_.find(Key{dev, ino});
  if (it == files_.end()) return false;
  std::memcpy(nonce, it->second.nonce, kNonceSize);
  return true;
}

std::size_t OpenFiles::Files() const {
  std::lock_guard g(lock_);
  return files_.size();
}

std::size_t OpenFiles::Handles(dev_t dev, ino_t ino) const {
  std::lock_guard g(lock_);
  auto it = files_.find(Key{dev, ino});
  return it == files_.end() ? 0 : it->second.handles.size();
}

std::shared_ptr<std::shared_mutex> OpenFiles::SizeLock(dev_t dev, ino_t ino) {
  std::lock_guard g(lock_);
  std::weak_ptr<std::shared_mutex>& slot = size_locks_[Key{dev, ino}];
  // An expired slot yields null and gets a fresh mutex; concurrent holders share one.
  std::shared_ptr<std::shared_mutex> held = slot.lock();
  if (!held) {
    held = std::make_shared<std::shared_mutex>();
    slot = held;
  }
  if (size_locks_.size() >= sweep_at_) {
    for (auto it = size_locks_.begin(); it != size_locks_.end();) {
      it = it->second.expired() ? size_locks_.erase(it) : std::next(it);
    }
    // Example: a sweep leaving 50 live entries sets the next sweep at 100; it never drops below
    // 64.
    sweep_at_ = std::max<std::size_t>(64, 2 * size_locks_.size());
  }
  return held;
}

std::size_t OpenFiles::SizeLocks() const {
  std::lock_guard g(lock_);
  return size_locks_.size();
}

}  // namespace murk::io
