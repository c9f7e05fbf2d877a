#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The one way this program runs the device's external programs: an argument list handed to the
// program as it is (no shell, so no argument can change what is run), waited for to the end.
// Callable from any thread; runs from different threads do not wait for each other.
namespace brevakt::common {

enum class Capture {
  None,            // output and error go nowhere
  Output,          // standard output is captured, standard error goes nowhere
  OutputAndError,  // both land, interleaved as written, in one text
};

// What a run may capture. A device program that prints without end would otherwise grow this
// process until it dies: past this much the run is ended (killed) and reported as failed.
inline constexpr std::size_t kMaxCapturedOutput = 1024 * 1024;

struct RunResult {
  // The program did not exist or was a directory: nothing was run.
  bool absent = false;
  // Why the run failed: the program could not be started ("fork/exec <path>: <reason>"), exited
  // with another status than 0 ("exit status <n>"), was killed ("signal: <name>") or printed
  // more than kMaxCapturedOutput ("output past <n> bytes"). Empty when the program exited with
  // status 0 and when it was absent.
  std::string error;
  // The exit status, 128 + n after a death by signal n, -1 when nothing ran to its end.
  int exitStatus = -1;
  // What was captured, whatever the program's end; at most kMaxCapturedOutput bytes.
  std::string output;

  bool ok() const { return !absent && error.empty(); }
};

// Tests with FileExists that the program is there, then runs it with args and waits for it. The
// child starts with no signal blocked, every signal at its default action, standard input from
// /dev/null and no descriptor of this process other than its standard streams.
RunResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     Capture capture = Capture::None);

}  // namespace brevakt::common
