#pragma once

#include <functional>
#include <string>

// The online reporting writes its messages as plain lines on standard output, not to the log.
namespace brevakt::online {

// Writes one line (without its line end); called from any thread.
using Print = std::function<void(const std::string& line)>;

// Whole lines to standard output, flushed at once, never interleaved with each other.
Print stdoutPrint();

}  // namespace brevakt::online
