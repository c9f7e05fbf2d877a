/*
 * Builds a line writer whose copies share one mutex, so each line reaches standard output whole.
 */
#include "online/print.h"

#include <cstdio>
#include <mutex>

namespace brevakt::online {

Print stdoutPrint() {
  return [](const std::string& line) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
}

}  // namespace brevakt::online
