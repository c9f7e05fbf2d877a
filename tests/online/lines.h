/*
 * Collects lines printed on any thread so that a test can wait for one and then inspect them.
 * print() gives out a callback that appends under the lock, and the readers work on copies taken
 * under that same lock. The callback keeps a plain pointer to this object, which must therefore
 * outlive it.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/eventually.h"
#include "online/print.h"

namespace brevakt::online {

// The lines the online reporting printed, collected from every thread.
class PrintedLines {
 public:
  online::Print print() {
    return [this](const std::string& line) {
      std::lock_guard guard(lock_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard guard(lock_);
    return lines_;
  }
  std::size_t count(const std::string& prefix) const {
    // all() takes the lock itself; holding it here as well would deadlock, as std::mutex is not
    // recursive.
    const auto l = all();
    return static_cast<std::size_t>(std::count_if(
        l.begin(), l.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
  }
  // Lines are never removed, so n counts from the object's creation, not from this call.
  bool waitFor(const std::string& prefix, std::size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return fixtures::eventually([&] { return count(prefix) >= n; }, timeout);
  }
  std::string text() const {
    std::string out;
    for (const auto& l : all()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace brevakt::online
