/*
 * Copies each event into a queue per listener, which next() empties. send() and close() take a
 * listener's lock while holding the hub's, so code holding a listener's lock must not take the
 * hub's. next() uses the listener's lock alone, so a waiting listener does not hold up the hub.
 */
#include "range/hub.h"

#include <algorithm>

namespace brevakt::range {

std::optional<std::string> Hub::Listener::next(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  ready_.wait_for(guard, timeout, [&] { return closed_ || !frames_.empty(); });
  // Once closed, frames still queued are not delivered.
  if (frames_.empty() || closed_) return std::nullopt;
  std::string out = std::move(frames_.front());
  frames_.pop_front();
  // Whatever else waits goes in the same write.
  while (!frames_.empty() && out.size() < 65536) {
    // Size is tested before appending, so 65000 bytes plus a 2000-byte frame gives 67000.
    out += frames_.front();
    frames_.pop_front();
  }
  return out;
}

bool Hub::Listener::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

std::shared_ptr<Hub::Listener> Hub::join(std::size_t most) {
  auto l = std::make_shared<Listener>();
  std::lock_guard guard(lock_);
  if (listeners_.size() >= most) return nullptr;
  listeners_.push_back(l);
  return l;
}

void Hub::leave(const std::shared_ptr<Listener>& listener) {
  std::lock_guard guard(lock_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void Hub::send(const std::string& name, const std::string& json) {
  // json must be a single line, since a line break would end the data field.
  const std::string frame = "event: " + name + "\ndata: " + json + "\n\n";
  std::lock_guard guard(lock_);
  for (auto& l : listeners_) {
    {
      std::lock_guard inner(l->lock_);
      if (l->closed_) continue;
      if (l->frames_.size() >= maxQueued_) {
        // A full queue closes the listener instead of skipping one event, so no page carries on
        // with a gap. It stays in listeners_ until leave().
        l->closed_ = true;
        l->frames_.clear();
      } else {
        l->frames_.push_back(frame);
      }
    }
    l->ready_.notify_one();
  }
}

void Hub::close() {
  std::lock_guard guard(lock_);
  for (auto& l : listeners_) {
    {
      std::lock_guard inner(l->lock_);
      l->closed_ = true;
    }
    l->ready_.notify_all();
  }
}

std::size_t Hub::listeners() const {
  std::lock_guard guard(lock_);
  return listeners_.size();
}

}  // namespace brevakt::range
