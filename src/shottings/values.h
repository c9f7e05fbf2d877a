#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "common/atomic_string.h"
#include "common/listeners.h"

// Values written by the detection side and shown by the operator's screens. Every value may be
// read and written from any thread; listeners run on the writing thread (see Listeners).
namespace brevakt::shottings {

// A text replaced whole, with listeners told of each new text.
class Text {
 public:
  explicit Text(std::string initial = {}) : value_(std::move(initial)) {}

  std::string get() const { return value_.load(); }
  void set(std::string text);

  int listen(std::function<void(const std::string&)> cb) { return listeners_.add(std::move(cb)); }
  void unlisten(int id) { listeners_.remove(id); }

 private:
  std::mutex setLock_;  // keeps the listeners' order of texts that of the stores
  common::AtomicString value_;
  common::Listeners<std::string> listeners_;
};

// The shot records: one score per detected shot, in detection order.
class FloatList {
 public:
  void append(double value);
  // Replaces the list by an empty one.
  void clear();
  std::size_t size() const;
  // The value at index, or 0 when the list has since become shorter.
  double at(std::size_t index) const;
  std::vector<double> snapshot() const;

  // cb runs after every append and every clear.
  int listen(std::function<void()> cb) { return listeners_.add(std::move(cb)); }
  void unlisten(int id) { listeners_.remove(id); }

 private:
  mutable std::mutex lock_;
  std::vector<double> values_;
  common::Listeners<> listeners_;
};

// Request flags of the calibration and change-ID dialogs.
enum Request : int { kIdle = 0, kRequested = 1, kDialogOpen = 2 };

struct Values {
  Text targetCenter;      // "641.50,402.25", or "NaN, NaN" after a failed detection
  Text gunMode{"Rifle"};  // the shot type in force
  std::atomic<int> calibrationFlag{kIdle};
  std::atomic<int> targetIdChangeFlag{kIdle};
  FloatList dataList;
};

}  // namespace brevakt::shottings
