// Whoever keeps something derived from a table (the page cache of a drive's
// open files, say) hears of each change there. Listeners are called on the
// thread that made the change, after it, one call at a time; removing a
// listener waits for a call of it that is under way, so its owner may go
// right after.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace murk::sharetable {

class ChangeListeners {
 public:
  int Add(std::function<void()> listener) {
    std::lock_guard g(lock_);
    listeners_.emplace_back(++last_id_, std::move(listener));
    return last_id_;
  }
  void Remove(int id) {
    std::lock_guard g(lock_);
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
  }
  void Notify() {
    std::lock_guard g(lock_);
    for (auto& l : listeners_) l.second();
  }

 private:
  std::mutex lock_;
  int last_id_ = 0;
  std::vector<std::pair<int, std::function<void()>>> listeners_;
};

}  // namespace murk::sharetable
