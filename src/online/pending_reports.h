#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

// Score reports that the broker has not acknowledged yet. With a file they outlive an outage, a
// restart and a power cut: each report is appended and synced before anyone is told it was taken,
// an acknowledgement is appended after it, and a restart reads back what is left. Without a file
// they live in memory only (tools, tests).
//
// The file is one JSON object per line: {"n":seq,"t":topic,"b":body} for a report, {"a":seq} for
// an acknowledged (or dropped) one. A line cut by a power cut is skipped; the file is written
// whole again (temporary file, sync, rename) at start and whenever acknowledged lines outnumber
// the waiting ones, so it never grows far beyond what waits.
//
// Every function: any thread.
namespace brevakt::online {

class PendingReports {
 public:
  struct Report {
    std::uint64_t seq = 0;
    std::string topic;
    std::string body;
  };
  struct Options {
    std::filesystem::path file;  // empty: memory only
    std::size_t capacity = 10000;
    // Acknowledged lines the file may carry before it is written anew.
    std::size_t compactAfter = 1000;
  };

  explicit PendingReports(Options options);
  ~PendingReports();
  PendingReports(const PendingReports&) = delete;
  PendingReports& operator=(const PendingReports&) = delete;

  // Keeps a report; beyond capacity the oldest waiting one is dropped with a log line. Returns
  // its sequence number, which grows by one per report.
  std::uint64_t Add(const std::string& topic, const std::string& body);
  // The broker took the report over; unknown or repeated numbers are ignored.
  void Acknowledge(std::uint64_t seq);
  // The first waiting report after seq (0: from the start), in the order they were added.
  std::optional<Report> After(std::uint64_t seq) const;
  std::size_t Size() const;
  // Reports dropped because capacity were waiting, since this object was made.
  std::uint64_t Dropped() const;

 private:
  void appendLine(const std::string& line, bool sync);
  void rewriteLocked();
  void openForAppend();

  const Options options_;
  mutable std::mutex lock_;
  std::deque<Report> waiting_;
  std::uint64_t next_ = 1;
  std::size_t acknowledgedLines_ = 0;
  std::uint64_t dropped_ = 0;
  int fd_ = -1;
};

}  // namespace brevakt::online
