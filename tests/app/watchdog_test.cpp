// The program's half of the watchdog, writing into a real pipe as the supervisor hands it over.
#include "app/watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/clock.h"

namespace brevakt::app {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh pipe. The test holds both ends, so it can hand the write end to a
// Watchdog and read back what that wrote.
class WatchdogTest : public ::testing::Test {
 protected:
  // Non-blocking matters for said(): the write end stays open in this process, so a blocking read
  // of the drained pipe would wait forever instead of ending the loop.
  void SetUp() override { ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  void TearDown() override {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Everything written so far.
  std::string said() {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

  int fds[2] = {-1, -1};
  // Declared before timers, which is built on it and so has to be destroyed first.
  common::ManualClock clock;
  common::TimerQueue timers{clock};
};

TEST_F(WatchdogTest, SaysAliveOnlyWhenEveryPartTickedAndNamesTheSilentOnes) {
  Watchdog dog(fds[1], 5s);
  // Both parts are registered before start, and the silent line below names them in this order.
  const auto link = dog.part("gun link");
  const auto camera = dog.part("camera loop");
  dog.start(timers);
  EXPECT_EQ(said(), "watch\n");

  link();
  camera();
  clock.Advance(5s);
  EXPECT_EQ(said(), "alive\n");
  // Ticks count once: the next beat needs new ones.
  link();
  // Only the gun link ticked since the last beat, so the camera loop alone is named.
  clock.Advance(5s);
  EXPECT_EQ(said(), "silent camera loop\n");
  clock.Advance(5s);
  EXPECT_EQ(said(), "silent gun link, camera loop\n");

  dog.closedByOperator();
  EXPECT_EQ(said(), "quit\n");
}

TEST_F(WatchdogTest, WithoutASupervisorNothingIsWritten) {
  Watchdog dog(-1, 5s);
  const auto link = dog.part("gun link");
  dog.start(timers);
  link();
  clock.Advance(10s);
  dog.closedByOperator();
  EXPECT_EQ(said(), "");
}

TEST_F(WatchdogTest, TheDescriptorComesFromTheEnvironmentOnlyWhenItIsAPipe) {
  // Removes the variable again after each lookup, so no value leaks into the next case.
  const auto fromEnvironment = [](const std::string& value) {
    ::setenv(kWatchdogVariable, value.c_str(), 1);
    const int fd = Watchdog::fdFromEnvironment();
    ::unsetenv(kWatchdogVariable);
    return fd;
  };
  EXPECT_EQ(fromEnvironment(std::to_string(fds[1])), fds[1]);
  EXPECT_EQ(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fromEnvironment("0"), -1);    // a standard stream
  EXPECT_EQ(fromEnvironment("999"), -1);  // not open
  EXPECT_EQ(fromEnvironment("7x"), -1);
  EXPECT_EQ(fromEnvironment(""), -1);
  // Open and writable like the pipe's end, so only its kind can be the reason for refusing it.
  const int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(fromEnvironment(std::to_string(file)), -1);  // no pipe
  ::close(file);
}

}  // namespace
}  // namespace brevakt::app
