// brevakt-supervise with stand-in programs: a small shell script that does what its plan says
// (ends with a status or a signal, restarts itself the way older versions of the program do, tells
// the watchdog it is alive and then hangs, or says the operator closed it), and the restart probe,
// which uses the program's own restart. The supervisor's pauses and watchdog are shortened.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "fixtures/child_process.h"
#include "fixtures/eventually.h"
#include "fixtures/temp_dir.h"

namespace brevakt {
namespace {

using namespace std::chrono_literals;
using fixtures::ChildProcess;

const std::filesystem::path kBinDir = BREVAKT_BIN_DIR;

// Each run appends "<pid> <restart variable> <start time in ns>" to runs.log and does what
// plan.<run> says (plan when there is none), runs counted from 1. A copy restarts once the test
// creates restart.<run>, and ends only once the new one runs, as the program's own restart does.
// Waits end when the file plan is gone (the test's directory with it), so that a failed test
// leaves nothing running.
constexpr const char* kProgram = R"SH(#!/bin/sh
trap 'echo "term $run" >>events.log; exit 0' TERM
echo "$$ ${BREVAKT_RESTART_OF:--} $(date +%s%N)" >>runs.log
run=$(wc -l <runs.log)
say() { [ -n "$BREVAKT_WATCHDOG_FD" ] && eval "echo $1 >&$BREVAKT_WATCHDOG_FD"; }
plan=$(cat plan.$run 2>/dev/null || cat plan)
case $plan in
  exit*) echo "run $run fails" >&2; exit ${plan#exit } ;;
  signal*) kill -${plan#signal } $$ ;;
  quit) say quit; exit 0 ;;
  restart)
    while [ ! -e restart.$run ] && [ -e plan ]; do sleep 0.01; done
    BREVAKT_RESTART_OF=$$ "$0" &
    while [ "$(wc -l <runs.log)" -le "$run" ]; do sleep 0.01; done
    exit 0 ;;
  orphan) sleep 300 & echo $! >orphan.pid; exit 0 ;;
  wait) while [ ! -e go.$run ] && [ -e plan ]; do sleep 0.02; done; exit $(cat go.$run) ;;
  watch)
    say watch
    sleep 300 & echo $! >child.$run
    while [ ! -e hang.$run ] && [ -e plan ]; do say alive; sleep 0.05; done
    while [ -e plan ]; do sleep 0.05; done ;;
esac
)SH";

class Supervise : public ::testing::Test {
 protected:
  void SetUp() override {
    work.write("program", kProgram);
    std::filesystem::permissions(work / "program", std::filesystem::perms::owner_all);
    work.write("plan", "quit");
  }

  void plan(int run, const std::string& what) const {
    work.write("plan." + std::to_string(run), what);
  }

  std::unique_ptr<ChildProcess> supervise(const std::filesystem::path& program,
                                          std::vector<std::string> options = {}) const {
    std::vector<std::string> args = {"--restart-delay", "0.05", "--max-delay", "0.2",
                                     "--watchdog",      "0.6",  "--grace",     "2"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(program.string());
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{.program = kBinDir / "brevakt-supervise",
                              .args = args,
                              .workDir = work.path(),
                              .env = {},
                              .outputFile = work / "supervise.out"});
  }

  struct Run {
    std::string pid, replaces;
    long long startedNs = 0;
  };
  std::vector<Run> runs() const {
    std::vector<Run> out;
    std::istringstream in(fixtures::readFile(work / "runs.log"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      Run r;
      fields >> r.pid >> r.replaces >> r.startedNs;
      out.push_back(r);
    }
    return out;
  }
  bool runsReach(std::size_t n, std::chrono::milliseconds timeout = 30s) const {
    return fixtures::eventually([&] { return runs().size() >= n; }, timeout);
  }
  std::string log() const { return fixtures::readFile(work / "supervise.log"); }

  static bool alive(const std::string& pid) {
    return !pid.empty() && ::kill(std::stoi(pid), 0) == 0;
  }

  fixtures::TempDir work;
};

// Every end but the operator's close starts the program again, and the log in the working
// directory says how each one ended: any exit status (0 included, when the program did not say
// the operator closed it), a crash, SIGKILL, a SIGTERM that did not come from the supervisor.
TEST_F(Supervise, StartsTheProgramAgainAfterEveryEndButTheOperatorsClose) {
  const char* ends[] = {"exit 0", "exit 3", "signal SEGV", "signal KILL"};
  for (int i = 0; i < 4; ++i) plan(i + 1, ends[i]);
  plan(5, "wait");
  auto s = supervise(work / "program");
  ASSERT_TRUE(runsReach(5)) << s->output();
  ::kill(std::stoi(runs()[4].pid), SIGTERM);
  EXPECT_EQ(s->wait(30s), 0) << s->output();
  ASSERT_EQ(runs().size(), 6u) << s->output();

  const std::string text = log();
  const std::string program = (work / "program").string();
  for (const char* how : {" ended with status 0 after ", " ended with status 3 after ",
                          " was killed by SIGSEGV after ", " was killed by SIGKILL after "}) {
    EXPECT_NE(text.find(program + how), std::string::npos) << how << "\n" << text;
  }
  // What it said on standard error before it failed is kept with the reason.
  EXPECT_NE(text.find("(its last words: run 2 fails)"), std::string::npos) << text;
  EXPECT_NE(fixtures::readFile(work / "events.log").find("term 5\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [^\n]* ended with status 0 after [^\n]*: )"
                 R"(the operator closed the window; it stays down until the next login)")))
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
  // The same lines go to standard error, for the service's journal.
  EXPECT_NE(s->output().find("brevakt-supervise: " + program + " was killed by SIGKILL"),
            std::string::npos)
      << s->output();
}

// Failing starts are spaced out, doubling up to the longest pause, and never given up; a stop
// during a pause ends the supervisor at once.
TEST_F(Supervise, RepeatedFailuresBackOffWithoutGivingUp) {
  work.write("plan", "exit 1");
  auto s = supervise(work / "program", {"--restart-delay", "0.1", "--max-delay", "0.4"});
  ASSERT_TRUE(runsReach(7, 60s)) << s->output();
  EXPECT_TRUE(s->running());
  const auto r = runs();
  const double expected[] = {0.1, 0.2, 0.4, 0.4, 0.4, 0.4};
  for (std::size_t i = 1; i < 7; ++i) {
    const double gap = (r[i].startedNs - r[i - 1].startedNs) / 1e9;
    EXPECT_GE(gap, expected[i - 1]) << "pause before run " << i + 1;
  }
  EXPECT_NE(log().find("; starting it again in 0.4 s"), std::string::npos) << log();
  s->signal(SIGTERM);
  EXPECT_EQ(s->wait(30s), 0) << s->output();
  EXPECT_NE(log().find("stopped as asked"), std::string::npos) << log();
}

// A program that asked to be watched and then stops saying it is alive (a hang, or SIGSTOP) is
// ended with its process group and started again; one that never asked is left alone.
TEST_F(Supervise, TheWatchdogEndsAndRestartsAProgramThatHangs) {
  plan(1, "watch");
  plan(2, "watch");
  plan(3, "wait");
  auto s = supervise(work / "program");
  ASSERT_TRUE(runsReach(1)) << s->output();
  ASSERT_TRUE(fixtures::eventually([&] { return std::filesystem::exists(work / "child.1"); }));
  // Alive for several watchdog periods: not ended.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(runs().size(), 1u) << log();
  work.write("hang.1", "");
  ASSERT_TRUE(runsReach(2)) << s->output();
  EXPECT_NE(log().find(runs()[0].pid + " gave no sign of life for 0.6 s: ending it"),
            std::string::npos)
      << log();
  // Its process group went with it, and it was asked first.
  EXPECT_TRUE(
      fixtures::eventually([&] { return !alive(fixtures::readFile(work / "child.1")); }, 10s));
  EXPECT_NE(fixtures::readFile(work / "events.log").find("term 1\n"), std::string::npos);

  // Stopped by SIGSTOP: it cannot even take SIGTERM; SIGKILL after the grace ends it.
  ASSERT_TRUE(fixtures::eventually([&] { return std::filesystem::exists(work / "child.2"); }));
  ::kill(std::stoi(runs()[1].pid), SIGSTOP);
  ASSERT_TRUE(runsReach(3, 30s)) << s->output();
  EXPECT_NE(log().find(runs()[1].pid + " gave no sign of life"), std::string::npos) << log();

  // Never asked to be watched: silent as long as it likes.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(runs().size(), 3u) << log();
  work.write("go.3", "0");
  EXPECT_EQ(s->wait(30s), 0) << s->output();
  EXPECT_EQ(runs().size(), 4u);
}

TEST_F(Supervise, FollowsEachRestartOfTheOlderKind) {
  plan(1, "restart");
  plan(2, "restart");
  plan(3, "wait");
  auto s = supervise(work / "program");
  const auto handedOver = [&](std::size_t n) {
    return fixtures::eventually(
        [&] {
          std::size_t count = 0;
          const std::string out = s->output();
          for (auto at = out.find("restarted as"); at != std::string::npos;
               at = out.find("restarted as", at + 1)) {
            ++count;
          }
          return count == n;
        },
        30s);
  };
  for (int run : {1, 2}) {
    work.write("restart." + std::to_string(run), "");
    ASSERT_TRUE(handedOver(run)) << s->output();
  }
  // Both earlier copies have ended with status 0 and were followed; the last one still runs, and
  // so must the supervisor, or a service manager would end the last copy with it.
  ASSERT_EQ(runs().size(), 3u);
  EXPECT_TRUE(s->running());
  const auto r = runs();
  EXPECT_EQ(r[1].replaces, r[0].pid);
  EXPECT_EQ(r[2].replaces, r[1].pid);

  // A failed update ends the last copy with status 1: it is started again.
  work.write("go.3", "1");
  EXPECT_EQ(s->wait(30s), 0) << s->output();
  EXPECT_EQ(runs().size(), 4u);
  EXPECT_NE(log().find(r[0].pid + " restarted as " + r[1].pid), std::string::npos) << log();
  EXPECT_NE(log().find(" ended with status 1 after "), std::string::npos) << log();
}

TEST_F(Supervise, StopSignalEndsTheCopyThatRunsAndTheSupervisorWithZero) {
  plan(1, "restart");
  plan(2, "wait");
  work.write("restart.1", "");
  auto s = supervise(work / "program");
  ASSERT_TRUE(runsReach(2));
  ASSERT_TRUE(fixtures::eventually(
      [&] { return s->output().find("restarted as") != std::string::npos; }, 30s));
  s->signal(SIGTERM);
  EXPECT_EQ(s->wait(30s), 0) << s->output();
  const std::string events = fixtures::readFile(work / "events.log");
  EXPECT_NE(events.find("term 2\n"), std::string::npos) << events;
  EXPECT_EQ(events.find("term 1\n"), std::string::npos) << events;
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_NE(log().find("stopping on SIGTERM"), std::string::npos) << log();
}

// What the program left running in its process group goes with it, and is not waited for.
TEST_F(Supervise, WhatTheProgramLeftInItsGroupEndsWithIt) {
  plan(1, "orphan");
  auto s = supervise(work / "program");
  EXPECT_EQ(s->wait(30s), 0) << s->output();
  const std::string pid = fixtures::readFile(work / "orphan.pid");
  EXPECT_TRUE(fixtures::eventually([&] { return !alive(pid); }, 10s));
  if (alive(pid)) ::kill(std::stoi(pid), SIGKILL);
}

// Under the supervisor the program's restart ends it with the restart status, and the
// supervisor starts the next copy itself, with the same arguments.
TEST_F(Supervise, TheProgramsOwnRestartIsDoneByTheSupervisor) {
  auto s = supervise(kBinDir / "restart_probe");
  EXPECT_EQ(s->wait(30s), 0) << s->output();
  // The supervisor ended only after the new copy, which writes the second line.
  const std::string log = fixtures::readFile(work / "probe.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("restarted=0[^\\n]*\\n[^\\n]*restarted=0"))) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(log.find("held"), std::string::npos) << log;
  EXPECT_NE(this->log().find("ended with status 75 after"), std::string::npos) << this->log();
}

TEST_F(Supervise, RestartStatusStartsTheProgramAgainAtOnce) {
  work.write("again",
             "#!/bin/sh\nn=$(($(cat count 2>/dev/null || echo 0) + 1))\necho $n >count\n"
             "[ $n -lt 3 ] && exit 75\neval \"echo quit >&$BREVAKT_WATCHDOG_FD\"\n");
  std::filesystem::permissions(work / "again", std::filesystem::perms::owner_all);
  // A pause of a minute would show: a restart that was asked for does not wait.
  EXPECT_EQ(supervise(work / "again", {"--restart-delay", "60"})->wait(30s), 0);
  EXPECT_EQ(fixtures::readFile(work / "count"), "3\n");
}

TEST_F(Supervise, AProgramThatCannotStartIsNamedAndTriedAgain) {
  auto s = supervise(work / "missing");
  ASSERT_TRUE(fixtures::eventually([&] {
    const std::string text = log();
    return std::count(text.begin(), text.end(), '\n') >= 3;
  }));
  EXPECT_NE(log().find((work / "missing").string() + " cannot start: No such file or directory"),
            std::string::npos)
      << log();
  EXPECT_TRUE(s->running());
  s->signal(SIGTERM);
  EXPECT_EQ(s->wait(30s), 0) << s->output();
}

}  // namespace
}  // namespace brevakt
