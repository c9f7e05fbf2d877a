#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace brevakt::common {

// Callbacks told of a change. notify runs them on the notifying thread, outside any lock, so a
// callback may add or remove listeners. A callback that is running while remove returns finishes
// that one call: subscribers whose lifetime is shorter hand the call on to their own thread and
// check there that they still exist (the screens do so with queued calls and QPointer).
template <class... Args>
class Listeners {
 public:
  using Callback = std::function<void(Args...)>;

  int add(Callback cb) {
    std::lock_guard guard(lock_);
    entries_.push_back({++lastId_, std::make_shared<Callback>(std::move(cb))});
    return lastId_;
  }

  void remove(int id) {
    std::lock_guard guard(lock_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  }

  void notify(const Args&... args) const {
    std::vector<std::shared_ptr<Callback>> current;
    {
      std::lock_guard guard(lock_);
      current.reserve(entries_.size());
      for (const auto& e : entries_) current.push_back(e.cb);
    }
    for (const auto& cb : current) (*cb)(args...);
  }

 private:
  struct Entry {
    int id;
    std::shared_ptr<Callback> cb;
  };
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  int lastId_ = 0;
};

}  // namespace brevakt::common
