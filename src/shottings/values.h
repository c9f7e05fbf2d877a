#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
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

// Where a recorded shot lies on the face and how it can be checked. The offsets are from the
// target centre in millimetres on the face, x to the right and y down as the camera sees it;
// absent for a miss or where the ring width is not known.
struct ShotMark {
  std::optional<float> xMm{};
  std::optional<float> yMm{};
  std::string shotType{};  // "Rifle" or "Pistol"
  std::string picture{};   // the verification picture, relative to the working directory
};

// The shot records: one score per detected shot, in detection order, each with its mark. Only the
// newest `capacity` rows are kept (the shot journal keeps every shot): a target left running for
// a season would otherwise grow by every shot it ever scored.
class FloatList {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;
  explicit FloatList(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Appends a row; the oldest row goes when the list is full.
  void append(double value, ShotMark mark = {});
  // Replaces the list by an empty one.
  void clear();
  std::size_t size() const;
  // The value at index, or 0 when the list has since become shorter.
  double at(std::size_t index) const;
  std::vector<double> snapshot() const;
  // The mark at index, or an empty one when the list has since become shorter.
  ShotMark markAt(std::size_t index) const;
  // Values and marks taken together, so that they always match row for row.
  void snapshot(std::vector<double>& values, std::vector<ShotMark>& marks) const;
  // What a reader that has seen `rows` rows of `generation` lacks, read under one lock. Rows are
  // counted from the generation's start, the ones dropped from the front included, so that a
  // reader can tell new rows from rows that moved up. While the list is still that generation:
  // the rows from `rows` on (or from the oldest kept, when the reader fell behind further than
  // the capacity); after a clear, every row. A clear that removes rows starts a new generation,
  // so rows refilled with the same values are still told apart from the old ones.
  struct Rows {
    std::uint64_t generation = 0;  // the list's generation now
    std::size_t from = 0;          // the count of the first row given
    std::size_t dropped = 0;       // rows of the generation no longer kept, from its start
  };
  Rows rowsSince(std::uint64_t generation, std::size_t rows, std::vector<double>& values,
                 std::vector<ShotMark>& marks) const;

  // cb runs after every append and every clear.
  int listen(std::function<void()> cb) { return listeners_.add(std::move(cb)); }
  void unlisten(int id) { listeners_.remove(id); }

 private:
  std::size_t capacity_;
  mutable std::mutex lock_;
  std::deque<double> values_;
  std::deque<ShotMark> marks_;
  std::uint64_t generation_ = 0;
  std::size_t dropped_ = 0;  // rows of this generation dropped from the front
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
