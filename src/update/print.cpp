/*
 * Prints whole lines to standard output or standard error, the latter with a local time stamp.
 * Both printers go through one function and one process-wide lock.
 */
#include "update/print.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace brevakt::update {

namespace {

std::mutex& streamLock() {
  // Standard output and error may be the same file: one lock keeps their lines whole.
  static std::mutex lock;
  return lock;
}

void writeLine(std::FILE* stream, const std::string& line) {
  // Held until after the flush, so text, line end and flush form one step.
  std::lock_guard guard(streamLock());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

std::string logPrefix(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 125 and 0 print as "2025/01".
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Print stdoutPrint() {
  return [](const std::string& line) { writeLine(stdout, line); };
}

Print stderrLog() {
  return [](const std::string& line) {
    // The time is taken before the lock, so stamps from several threads may appear slightly out of
    // order.
    writeLine(stderr, logPrefix(std::chrono::system_clock::now()) + line);
  };
}

}  // namespace brevakt::update
