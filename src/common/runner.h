#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

// The one way this program runs external programs: an argument list handed to the program as it
// is (no shell, so no argument can change what is run), waited for to its end or to its time
// limit. Callable from any thread; runs from different threads do not wait for each other.
namespace brevakt::common {

enum class Capture {
  None,            // output and error go nowhere
  Output,          // standard output is captured, standard error goes nowhere
  OutputAndError,  // both land, interleaved as written, in one text
};

// What a run may capture. A device program that prints without end would otherwise grow this
// process until it dies: past this much the run is ended (killed) and reported as failed.
inline constexpr std::size_t kMaxCapturedOutput = 1024 * 1024;

// A time limit of zero: the run may last as long as the program does.
inline constexpr std::chrono::milliseconds kNoTimeLimit{0};

struct RunResult {
  // The program did not exist or was a directory: nothing was run.
  bool absent = false;
  // Success when the program exited with status 0 (and when it was absent: see ok()). Otherwise
  // why the run failed: the program could not be started ("fork/exec <path>: <reason>", the errno
  // as code), exited with another status than 0 ("exit status <n>"), was killed ("signal:
  // <name>"), printed more than kMaxCapturedOutput ("output past <n> bytes") or outlived its time
  // limit ("no end within <limit>"); the exit status as code for the last four.
  Status status;
  // The exit status, 128 + n after a death by signal n, -1 when nothing ran to its end.
  int exitStatus = -1;
  // The signal that ended the program, 0 when it exited (or never ran).
  int signal = 0;
  // The run was ended at its time limit.
  bool timedOut = false;
  // What was captured, whatever the program's end; at most kMaxCapturedOutput bytes.
  std::string output;

  bool ok() const { return !absent && status.ok(); }
  // The failure's text; empty after a success.
  const std::string& error() const { return status.error().message; }
};

// Tests with FileExists that the program is there, then runs it with args and waits for it. The
// child starts in a process group of its own, with no signal blocked, every signal at its default
// action, standard input from /dev/null and no descriptor of this process other than its standard
// streams. A program that has not ended (its output closed and its process gone) within timeLimit
// is killed together with its process group, so that whatever it started goes too; the run fails
// with one error line in the log, and the caller's lane goes on.
RunResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     Capture capture = Capture::None,
                     std::chrono::milliseconds timeLimit = kNoTimeLimit);

}  // namespace brevakt::common
