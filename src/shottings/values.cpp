#include "shottings/values.h"

namespace brevakt::shottings {

void Text::set(std::string text) {
  std::lock_guard guard(setLock_);
  value_.store(text);
  listeners_.notify(text);
}

void FloatList::append(double value, ShotMark mark) {
  {
    std::lock_guard guard(lock_);
    values_.push_back(value);
    marks_.push_back(std::move(mark));
  }
  listeners_.notify();
}

void FloatList::clear() {
  {
    std::lock_guard guard(lock_);
    if (!values_.empty()) ++generation_;
    values_ = {};
    marks_ = {};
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
  return values_;
}

ShotMark FloatList::markAt(std::size_t index) const {
  std::lock_guard guard(lock_);
  return index < marks_.size() ? marks_[index] : ShotMark{};
}

void FloatList::snapshot(std::vector<double>& values, std::vector<ShotMark>& marks) const {
  std::lock_guard guard(lock_);
  values = values_;
  marks = marks_;
}

FloatList::Rows FloatList::rowsSince(std::uint64_t generation, std::size_t rows,
                                     std::vector<double>& values,
                                     std::vector<ShotMark>& marks) const {
  std::lock_guard guard(lock_);
  const std::size_t from = generation == generation_ && rows <= values_.size() ? rows : 0;
  const auto offset = static_cast<std::ptrdiff_t>(from);
  values.assign(values_.begin() + offset, values_.end());
  marks.assign(marks_.begin() + offset, marks_.end());
  return {generation_, from};
}

}  // namespace brevakt::shottings
