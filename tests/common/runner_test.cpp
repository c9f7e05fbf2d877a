/*
 * Checks runProgram against real child processes: the arguments they get, what of their output
 * comes back, and how their end is told in RunResult. Many tests write a script or a FakeTool into
 * a fresh TempDir, run it and compare output, error() and the flags; others run system programs
 * such as grep and ls that report on their own process.
 */
#include "common/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/eventually.h"
#include "fixtures/fake_tool.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

namespace brevakt::common {
namespace {

using Args = std::vector<std::string>;

TEST(Runner, PassesEveryArgumentUnchangedAndAsOne) {
  fixtures::TempDir dir;
  fixtures::FakeTool tool(dir.path(), "tool");
  const Args args{
      "wifi",       "set", "my net; rm -rf /", "--help",      "-b", "\"quoted\" 'single'",
      "$(touch x)", "",    "tab\there",        "line\nbreak", "*"};
  const RunResult r = runProgram(tool.path(), args);
  EXPECT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(tool.calls()[0], args);
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(Runner, CapturesOutputAloneOrTogetherWithError) {
  fixtures::TempDir dir;
  fixtures::FakeTool tool(dir.path(), "tool");
  tool.setOutput("out\n");
  tool.setError("err\n");

  EXPECT_EQ(runProgram(tool.path(), {}, Capture::None).output, "");
  EXPECT_EQ(runProgram(tool.path(), {}, Capture::Output).output, "out\n");
  EXPECT_EQ(runProgram(tool.path(), {}, Capture::OutputAndError).output, "out\nerr\n");
}

TEST(Runner, KeepsBinaryAndLongOutputWhole) {
  fixtures::TempDir dir;
  fixtures::FakeTool tool(dir.path(), "tool");
  // The length is given because a constructor from a plain literal stops at the first zero byte
  // and would keep only "a"; all five bytes must come back.
  std::string binary("a\0b\xff\x01", 5);
  tool.setOutput(binary);
  EXPECT_EQ(runProgram(tool.path(), {}, Capture::Output).output, binary);

  // Far more than a pipe holds: the reader must drain while the tool writes.
  std::string longText(kMaxCapturedOutput, 'x');
  tool.setOutput(longText);
  const RunResult r = runProgram(tool.path(), {}, Capture::OutputAndError);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output.size(), longText.size());
}

TEST(Runner, OutputWithoutEndIsCutAndTheRunEnded) {
  fixtures::TempDir dir;
  fixtures::LogCapture log;
  for (const Capture capture : {Capture::Output, Capture::OutputAndError}) {
    const RunResult r = runProgram("/usr/bin/yes", {"line"}, capture);
    EXPECT_FALSE(r.ok());
    // The output is cut by bytes, not by lines: each line takes 5 bytes, and 1048576 / 5 leaves a
    // remainder of 1, so the last line kept is a lone "l".
    EXPECT_EQ(r.output.size(), kMaxCapturedOutput);
    EXPECT_EQ(r.output.substr(0, 10), "line\nline\n");
    EXPECT_EQ(r.error(), "output past 1048576 bytes");
  }
  EXPECT_TRUE(log.contains("/usr/bin/yes: output past 1048576 bytes, run ended"));
}

TEST(Runner, ReportsHowTheRunEnded) {
  fixtures::TempDir dir;
  fixtures::FakeTool tool(dir.path(), "tool");
  tool.setOutput("partial");
  tool.setExitStatus(3);
  RunResult r = runProgram(tool.path(), {}, Capture::Output);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.absent);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.error(), "exit status 3");
  EXPECT_EQ(r.output, "partial");

  dir.write("selfkill", "#!/bin/sh\nkill -KILL $$\n");
  ::chmod((dir / "selfkill").c_str(), 0755);
  r = runProgram(dir / "selfkill", {});
  // The shell's convention for death by signal: SIGKILL is 9, so the status is 137, while error()
  // names the signal instead of a number.
  EXPECT_EQ(r.exitStatus, 128 + SIGKILL);
  EXPECT_EQ(r.error(), "signal: killed");
}

// A program that hangs, with a child of its own that holds its output, is ended at the time limit
// together with that child, whether or not its output is captured.
TEST(Runner, AProgramPastItsTimeLimitIsKilledWithItsProcessGroup) {
  fixtures::TempDir dir;
  fixtures::LogCapture log;
  // The background sleep inherits the script's standard output, so killing the shell alone would
  // leave a captured pipe open and a reader waiting for its end for up to 1000 seconds. The
  // sleep's process id goes to the file named by the first argument, and wait keeps the shell from
  // ending early.
  dir.write("hang", "#!/bin/sh\nsleep 1000 &\necho $! > \"$1\"\necho started\nwait\n");
  ::chmod((dir / "hang").c_str(), 0755);
  for (const Capture capture : {Capture::None, Capture::Output}) {
    SCOPED_TRACE(static_cast<int>(capture));
    const auto pidFile = dir / "grandchild";
    // Without this the second round could read the process id left by the first.
    std::filesystem::remove(pidFile);
    const RunResult r =
        runProgram(dir / "hang", {pidFile.string()}, capture, std::chrono::milliseconds(300));
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no end within 300 ms");
    EXPECT_EQ(r.output, capture == Capture::Output ? "started\n" : "");
    const pid_t grandchild = std::stoi(fixtures::readFile(pidFile));
    // Killed: gone, or a zombie until whoever inherited it reaps it.
    EXPECT_TRUE(fixtures::eventually([&] {
      // The command name stands in parentheses and may itself hold a ')', so the state letter is
      // looked for after the last one. Text without a ')' counts as gone.
      const std::string stat = fixtures::readFile("/proc/" + std::to_string(grandchild) + "/stat");
      const auto close = stat.rfind(')');
      return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
    }));
  }
  EXPECT_EQ(
      log.count((dir / "hang").string() + ": no end within 300 ms, killed with its process group"),
      2);

  // A limit that the program keeps changes nothing.
  fixtures::FakeTool tool(dir.path(), "tool");
  tool.setOutput("fine");
  const RunResult quick = runProgram(tool.path(), {}, Capture::Output, std::chrono::seconds(60));
  EXPECT_TRUE(quick.ok()) << quick.error();
  EXPECT_FALSE(quick.timedOut);
  EXPECT_EQ(quick.output, "fine");
}

TEST(Runner, RunsNothingWhenTheProgramIsAbsentOrCannotStart) {
  fixtures::TempDir dir;
  RunResult r = runProgram(dir / "missing", {"a"});
  // Absence is its own outcome: not ok, yet with an empty error(), so a caller that looks only at
  // the error text would miss it.
  EXPECT_TRUE(r.absent);
  EXPECT_EQ(r.error(), "");
  EXPECT_FALSE(r.ok());

  std::filesystem::create_directory(dir / "adir");
  EXPECT_TRUE(runProgram(dir / "adir", {}).absent);

  dir.write("plain", "#!/bin/sh\necho hi\n");  // not executable
  r = runProgram(dir / "plain", {}, Capture::Output);
  EXPECT_FALSE(r.absent);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "fork/exec " + (dir / "plain").string() + ": Permission denied");
  EXPECT_EQ(r.output, "");
}

TEST(Runner, ChildStartsWithDefaultSignalsWhateverTheCallerBlocksOrIgnores) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldHup {};
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &oldHup), 0);

  const RunResult r =
      runProgram("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, Capture::Output);

  // Both settings are restored before the first check on the result, because a failed ASSERT
  // returns from the test and would leave SIGHUP ignored for the tests after it.
  sigaction(SIGHUP, &oldHup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  // glibc's spawn leaves its own two internal real-time signals (32, 33) ignored in the child,
  // which no program outside the C library uses; every ordinary signal must be back at default.
  unsigned long long blocked = 1, ignored = 1;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << r.output;
  EXPECT_EQ(blocked, 0u);
  // Signal n is bit n - 1 of the mask, so 32 and 33 are 0x80000000 + 0x100000000 = 0x180000000. An
  // inherited ignored SIGHUP, signal 1, would show as bit 0 and fail here.
  EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << r.output;
}

TEST(Runner, LeavesNoDescriptorOfThisProcessInTheChild) {
  fixtures::TempDir dir;
  const int fd = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0644);  // no close-on-exec
  // 0, 1 and 2 are open in the child anyway, so a lower number here would hide a leak.
  ASSERT_GE(fd, 3);
  const RunResult r = runProgram("/bin/ls", {"/proc/self/fd"}, Capture::Output);
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error();
  // ls itself opens the listed directory as one more descriptor.
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace brevakt::common
