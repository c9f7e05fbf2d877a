#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Fan-out of live changes to the open pages (server-sent events). A page that falls far behind is
// let go; its browser reconnects and loads the lanes afresh. Any thread.
namespace brevakt::range {

class Hub {
 public:
  class Listener {
   public:
    // The next frame, or absent after timeout (the caller sends a keep-alive) or once closed.
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    bool closed() const;

   private:
    friend class Hub;
    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::string> frames_;
    bool closed_ = false;
  };

  explicit Hub(std::size_t maxQueued = 4096) : maxQueued_(maxQueued) {}
  // A new listener; none when most are listening already.
  std::shared_ptr<Listener> join(std::size_t most = SIZE_MAX);
  void leave(const std::shared_ptr<Listener>& listener);
  // One event to every listener: "event: <name>\ndata: <json>\n\n".
  void send(const std::string& name, const std::string& json);
  // Ends every listener (shutdown).
  void close();
  std::size_t listeners() const;

 private:
  std::size_t maxQueued_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace brevakt::range
