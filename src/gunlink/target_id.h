#pragma once

#include <cstddef>
#include <string>

#include "common/atomic_string.h"
#include "common/result.h"

// The target's own identity on the gun link: text of at most 16 bytes, compared byte for byte
// with target.id of incoming messages and written into every reply. Read by the gun-link loop;
// set at start-up and by the settings screen. Any thread.
namespace brevakt::gunlink {

inline constexpr std::size_t kMaxIdLength = 16;

class TargetId {
 public:
  TargetId();  // a random decimal number from 0 to 1048575
  explicit TargetId(std::string initial) : id_(std::move(initial)) {}

  std::string Get() const { return id_.load(); }
  // Refuses a text longer than 16 bytes (the id stays).
  common::Status SetId(std::string id);

 private:
  common::AtomicString id_;
};

}  // namespace brevakt::gunlink
