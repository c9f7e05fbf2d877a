#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.h"

// The process-wide logger: spdlog's default logger. Every module logs through spdlog::debug/info/
// warn/error; lines carry a time stamp and one of the tags DEBU, INFO, WARN, ERRO. Lines are
// buffered: written within a second, and at once from the first warning or error on.
namespace brevakt::common {

struct LogConfig {
  std::filesystem::path directory = "/tmp/brevakt/";
  std::string fileName = "brevakt.log";
  std::size_t rotationBytes = 2000000;
  std::size_t keptFiles = 5;
};

// Gives the default logger the time stamp and level tag layout, echoing to standard output only.
// Safe to call before makeLog, so that lines logged earlier look the same.
void useStdoutLogger();

// Replaces the default logger by one writing to a rotating file in config.directory (created with
// missing parents) and echoing to standard output, every level enabled. On failure the previous
// logger stays in place.
Status makeLog(const LogConfig& config = {});

// Writes what the logger holds; called before the process ends without unwinding.
void flushLog();

}  // namespace brevakt::common
