#pragma once

#include <chrono>
#include <functional>
#include <string>

// The self-update writes plain lines: its progress on standard output and checksum and
// installation failures on standard error, each of those prefixed with the local date and time.
namespace brevakt::update {

// Writes one line (without its line end); called from any thread.
using Print = std::function<void(const std::string& line)>;

// Whole lines to standard output, flushed at once, never interleaved with each other.
Print stdoutPrint();

// Whole lines to standard error, each starting with the local "YYYY/MM/DD HH:MM:SS ".
Print stderrLog();

// "YYYY/MM/DD HH:MM:SS " of t in the local time zone.
std::string logPrefix(std::chrono::system_clock::time_point t);

}  // namespace brevakt::update
