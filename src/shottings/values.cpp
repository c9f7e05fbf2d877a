/*
 * Holds values that one thread writes and others read, and tells listeners after each write.
 * FloatList keeps scores and marks in two parallel queues, changed together under one lock, so
 * index i always means the same shot in both. Its generation and dropped counts let rowsSince give
 * a reader just the rows it lacks.
 */
#include "shottings/values.h"

#include <algorithm>

namespace brevakt::shottings {

void Text::set(std::string text) {
  // Stays held during notify, so a listener must not set the same Text again: it would wait for
  // its own lock.
  std::lock_guard guard(setLock_);
  value_.store(text);
  listeners_.notify(text);
}

void FloatList::append(double value, ShotMark mark) {
  {
    std::lock_guard guard(lock_);
    values_.push_back(value);
    marks_.push_back(std::move(mark));
    while (values_.size() > capacity_) {
      values_.pop_front();
      marks_.pop_front();
      ++dropped_;
    }
  }
  // The lock is released by now, so a listener can read the list back.
  listeners_.notify();
}

void FloatList::clear() {
  {
    std::lock_guard guard(lock_);
    if (!values_.empty() || dropped_ != 0) ++generation_;
    values_ = {};
    marks_ = {};
    dropped_ = 0;
  }
  listeners_.notify();
}

std::size_t FloatList::size() const {
  std::lock_guard guard(lock_);
  return values_.size();
}

double FloatList::at(std::size_t index) const {
  std::lock_guard guard(lock_);
  return index < values_.size() ? values_[index] : 0.0;
}

std::vector<double> FloatList::snapshot() const {
  std::lock_guard guard(lock_);
  return {values_.begin(), values_.end()};
}

ShotMark FloatList::markAt(std::size_t index) const {
  std::lock_guard guard(lock_);
  return index < marks_.size() ? marks_[index] : ShotMark{};
}

void FloatList::snapshot(std::vector<double>& values, std::vector<ShotMark>& marks) const {
  std::lock_guard guard(lock_);
  values.assign(values_.begin(), values_.end());
  marks.assign(marks_.begin(), marks_.end());
}

FloatList::Rows FloatList::rowsSince(std::uint64_t generation, std::size_t rows,
                                     std::vector<double>& values,
                                     std::vector<ShotMark>& marks) const {
  std::lock_guard guard(lock_);
  // With 3 rows dropped and 5 kept, end is 8: a reader at 6 gets the last two, one at 1 gets all
  // five from row 3, one at 8 gets none.
  const std::size_t end = dropped_ + values_.size();
  std::size_t from = dropped_;
  if (generation == generation_ && rows <= end) from = std::max(rows, dropped_);
  const auto offset = static_cast<std::ptrdiff_t>(from - dropped_);
  values.assign(values_.begin() + offset, values_.end());
  marks.assign(marks_.begin() + offset, marks_.end());
  return {generation_, from, dropped_};
}

}  // namespace brevakt::shottings
