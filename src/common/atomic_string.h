#pragma once

#include <mutex>
#include <string>

namespace brevakt::common {

// A text shared between threads that is only ever read or replaced whole.
class AtomicString {
 public:
  explicit AtomicString(std::string initial = {}) : value_(std::move(initial)) {}

  std::string load() const {
    std::lock_guard guard(lock_);
    return value_;
  }

  void store(std::string value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex lock_;
  std::string value_;
};

}  // namespace brevakt::common
