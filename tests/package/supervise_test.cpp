// brevakt-supervise with stand-in programs: a small shell script that restarts itself the way the
// program does (a new copy with the restart variable naming the old one, then the old one exits 0),
// and the restart probe, which uses the program's own restart.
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

// Each run appends "<generation> <pid> <restart variable>" to runs.log and then does what
// plan.<generation> says. A copy restarts once the test creates restart.<generation>, as the
// program does some time after its start, and it ends only once the new one runs its program, as
// the program's own restart does (its spawn returns once the copy has started). Waits end when
// the test's directory is gone, so that a failed test leaves nothing running.
constexpr const char* kProgram = R"(#!/bin/sh
gen=${1:-1}
echo "$gen $$ ${BREVAKT_RESTART_OF:-}" >>runs.log
trap 'echo "term $gen" >>runs.log; exit 0' TERM
plan=$(cat plan.$gen)
case $plan in
  exit*) exit ${plan#exit } ;;
  signal*) kill -${plan#signal } $$ ;;
  restart)
    while [ ! -e restart.$gen ] && [ -e plan.$gen ]; do sleep 0.01; done
    BREVAKT_RESTART_OF=$$ "$0" $((gen + 1)) &
    while ! grep -q "^$((gen + 1)) " runs.log; do sleep 0.01; done
    exit 0 ;;
  orphan) sleep 300 & echo $! >orphan.pid; exit 0 ;;
  wait) while [ ! -e go ] && [ -e plan.$gen ]; do sleep 0.02; done; exit $(cat go) ;;
esac
)";

class Supervise : public ::testing::Test {
 protected:
  void SetUp() override {
    work.write("program", kProgram);
    std::filesystem::permissions(work / "program", std::filesystem::perms::owner_all);
  }

  void plan(int generation, const std::string& what) const {
    work.write("plan." + std::to_string(generation), what);
  }

  std::unique_ptr<ChildProcess> supervise(const std::filesystem::path& program) const {
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{.program = kBinDir / "brevakt-supervise",
                              .args = {program.string()},
                              .workDir = work.path(),
                              .env = {},
                              .outputFile = work / "supervise.out"});
  }

  struct Run {
    std::string generation, pid, replaces;
  };
  std::vector<Run> runs() const {
    std::vector<Run> out;
    std::istringstream in(fixtures::readFile(work / "runs.log"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      Run r;
      fields >> r.generation >> r.pid >> r.replaces;
      if (r.generation != "term") out.push_back(r);
    }
    return out;
  }

  fixtures::TempDir work;
};

TEST_F(Supervise, EndsWithTheProgramsStatus) {
  const struct {
    const char* plan;
    int status;
  } cases[] = {{"exit 0", 0},
               {"exit 1", 1},
               {"exit 3", 3},
               {"signal SEGV", 128 + SIGSEGV},
               {"signal KILL", 128 + SIGKILL}};
  for (const auto& c : cases) {
    plan(1, c.plan);
    EXPECT_EQ(supervise(work / "program")->wait(30s), c.status) << c.plan;
  }
}

TEST_F(Supervise, FollowsEachRestartAndEndsWithTheLastCopysStatus) {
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
  for (int generation : {1, 2}) {
    work.write("restart." + std::to_string(generation), "");
    ASSERT_TRUE(handedOver(generation)) << s->output();
  }
  // Both earlier copies have ended with status 0 and were followed; the last one still runs, and
  // so must the supervisor, or a service manager would end the last copy with it.
  ASSERT_EQ(runs().size(), 3u);
  EXPECT_TRUE(s->running());
  const auto r = runs();
  EXPECT_EQ(r[1].replaces, r[0].pid);
  EXPECT_EQ(r[2].replaces, r[1].pid);

  // A failed update ends the copy with status 1: that is what the service manager must see.
  work.write("go", "1");
  EXPECT_EQ(s->wait(30s), 1) << s->output();
  EXPECT_NE(s->output().find(r[0].pid + " restarted as " + r[1].pid), std::string::npos)
      << s->output();
}

TEST_F(Supervise, StopSignalReachesTheCopyThatRuns) {
  plan(1, "restart");
  plan(2, "wait");
  work.write("restart.1", "");
  auto s = supervise(work / "program");
  ASSERT_TRUE(fixtures::eventually([&] { return runs().size() == 2; }, 30s));
  ASSERT_TRUE(fixtures::eventually(
      [&] { return s->output().find("restarted as") != std::string::npos; }, 30s));
  s->signal(SIGTERM);
  EXPECT_EQ(s->wait(30s), 0) << s->output();
  const std::string log = fixtures::readFile(work / "runs.log");
  EXPECT_NE(log.find("term 2\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("term 1\n"), std::string::npos) << log;
}

TEST_F(Supervise, AnOrphanThatIsNoCopyIsNotWaitedFor) {
  plan(1, "orphan");
  auto s = supervise(work / "program");
  const auto status = s->wait(30s);
  const std::string pid = fixtures::readFile(work / "orphan.pid");
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(status, 0) << s->output();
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
}

TEST_F(Supervise, RestartStatusStartsTheProgramAgain) {
  work.write("again",
             "#!/bin/sh\nn=$(($(cat count 2>/dev/null || echo 0) + 1))\necho $n >count\n"
             "[ $n -lt 3 ] && exit 75\nexit 4\n");
  std::filesystem::permissions(work / "again", std::filesystem::perms::owner_all);
  EXPECT_EQ(supervise(work / "again")->wait(30s), 4);
  EXPECT_EQ(fixtures::readFile(work / "count"), "3\n");
}

TEST_F(Supervise, AProgramThatCannotStartIsNamed) {
  auto s = supervise(work / "missing");
  EXPECT_EQ(s->wait(30s), 127);
  EXPECT_NE(s->output().find("cannot start " + (work / "missing").string()), std::string::npos)
      << s->output();
}

}  // namespace
}  // namespace brevakt
