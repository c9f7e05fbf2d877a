/*
 * Keeps unacknowledged reports in a queue ordered by sequence number and, given a file, logs each
 * change to it as one line. Add appends at the back, After lets a sender step through the queue
 * without removing anything, and Acknowledge takes a report out wherever it stands. The
 * constructor replays the file into the queue. One mutex guards queue, counters and descriptor;
 * the private helpers do not lock it themselves.
 */
#include "online/pending_reports.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/log.h"

namespace brevakt::online {
namespace {

constexpr mode_t kFileMode = 0640;

std::string reportLine(const PendingReports::Report& r) {
  return nlohmann::json{{"n", r.seq}, {"t", r.topic}, {"b", r.body}}.dump();
}

std::string ackLine(std::uint64_t seq) {
  return nlohmann::json{{"a", seq}}.dump();
}

}  // namespace

PendingReports::PendingReports(Options options) : options_(std::move(options)) {
  if (options_.file.empty()) return;
  std::ifstream in(options_.file);
  if (!in) {
    // With nothing to read back, it is enough to open the file for appending, which creates it if
    // needed.
    openForAppend();
    return;
  }
  // Keyed by number, so a later acknowledgement can cancel its report and the rest come out in
  // ascending order, which the binary searches below rely on. Reports 1 and 2 followed by an
  // acknowledgement of 1 leave only 2.
  std::map<std::uint64_t, Report> kept;
  std::size_t unreadable = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // A line cut by a power cut, or anything else that is not ours, is passed over.
    const auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) {
      ++unreadable;
      continue;
    }
    const auto n = j.find("n");
    const auto t = j.find("t");
    const auto b = j.find("b");
    const auto a = j.find("a");
    if (n != j.end() && n->is_number_unsigned() && t != j.end() && t->is_string() && b != j.end() &&
        b->is_string()) {
      const auto seq = n->get<std::uint64_t>();
      kept[seq] = Report{seq, t->get<std::string>(), b->get<std::string>()};
      // Acknowledged reports count here too: if 7 is the highest number read, the next report gets
      // 8, and the queue stays ascending.
      next_ = std::max(next_, seq + 1);
    } else if (a != j.end() && a->is_number_unsigned()) {
      kept.erase(a->get<std::uint64_t>());
    } else {
      ++unreadable;
    }
  }
  in.close();
  for (auto& [seq, r] : kept) waiting_.push_back(std::move(r));
  // The file may hold more than this run's capacity; the oldest reports go first.
  while (waiting_.size() > options_.capacity) {
    waiting_.pop_front();
    ++dropped_;
  }
  if (unreadable > 0) {
    spdlog::warn("MQTT: {} unreadable lines in {} passed over", unreadable, options_.file.string());
  }
  if (!waiting_.empty()) {
    spdlog::info("MQTT: {} score reports from an earlier run wait for the broker", waiting_.size());
  }
  std::lock_guard guard(lock_);
  rewriteLocked();
}

PendingReports::~PendingReports() {
  if (fd_ >= 0) ::close(fd_);
}

void PendingReports::openForAppend() {
  fd_ = ::open(options_.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd_ < 0) {
    spdlog::error("MQTT: score reports are kept in memory only: {}",
                  common::fileError("open", options_.file, errno));
  }
}

void PendingReports::rewriteLocked() {
  if (options_.file.empty()) return;
  std::string content;
  for (const auto& r : waiting_) content += reportLine(r) + '\n';
  // The new file replaces the old one under the same name, so a descriptor kept open would go on
  // writing to the replaced file.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto written = common::writeFileAtomically(options_.file, content, kFileMode); !written) {
    spdlog::error("MQTT: {}", written.error().message);
  }
  acknowledgedLines_ = 0;
  openForAppend();
}

void PendingReports::appendLine(const std::string& line, bool sync) {
  if (fd_ < 0) return;
  const std::string whole = line + '\n';
  // One write per line: O_APPEND keeps lines whole among themselves; a cut one is passed over
  // when read back.
  const ssize_t n = ::write(fd_, whole.data(), whole.size());
  if (n != static_cast<ssize_t>(whole.size())) {
    // A short write sets no errno, so it is reported as a full disk.
    spdlog::error("MQTT: {}", common::fileError("write", options_.file, n < 0 ? errno : ENOSPC));
    return;
  }
  if (sync) ::fdatasync(fd_);
}

std::uint64_t PendingReports::Add(const std::string& topic, const std::string& body) {
  std::lock_guard guard(lock_);
  // Nothing is kept at capacity 0, and Add gives no report the number 0, as counting starts at 1.
  if (options_.capacity == 0) return 0;
  if (waiting_.size() >= options_.capacity) {
    const std::uint64_t oldest = waiting_.front().seq;
    waiting_.pop_front();
    ++dropped_;
    // The dropped report gets an acknowledgement line, or a restart would bring it back.
    appendLine(ackLine(oldest), false);
    ++acknowledgedLines_;
    spdlog::warn("MQTT: {} score reports wait for the broker; the oldest one is dropped: {}",
                 options_.capacity, oldest);
  }
  Report r{next_++, topic, body};
  // Synced: a report once taken survives a power cut.
  appendLine(reportLine(r), true);
  waiting_.push_back(std::move(r));
  return waiting_.back().seq;
}

void PendingReports::Acknowledge(std::uint64_t seq) {
  std::lock_guard guard(lock_);
  const auto it = std::lower_bound(waiting_.begin(), waiting_.end(), seq,
                                   [](const Report& r, std::uint64_t s) { return r.seq < s; });
  if (it == waiting_.end() || it->seq != seq) return;
  waiting_.erase(it);
  // Not synced: an acknowledgement lost in a power cut only sends the report once more.
  appendLine(ackLine(seq), false);
  // Both limits must be reached: with compactAfter at 1000 and 4000 reports waiting, the rewrite
  // waits for 4000 such lines, so a long queue is not copied for a small gain.
  if (++acknowledgedLines_ >= options_.compactAfter && acknowledgedLines_ >= waiting_.size())
    rewriteLocked();
}

std::optional<PendingReports::Report> PendingReports::After(std::uint64_t seq) const {
  std::lock_guard guard(lock_);
  // The search goes by number, so seq itself need not be waiting any more: with 3 and 8 left,
  // After(5) gives 8.
  const auto it = std::upper_bound(waiting_.begin(), waiting_.end(), seq,
                                   [](std::uint64_t s, const Report& r) { return s < r.seq; });
  if (it == waiting_.end()) return std::nullopt;
  // Returned as a copy, since another thread may remove the report once the lock is released.
  return *it;
}

std::size_t PendingReports::Size() const {
  std::lock_guard guard(lock_);
  return waiting_.size();
}

std::uint64_t PendingReports::Dropped() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

}  // namespace brevakt::online
