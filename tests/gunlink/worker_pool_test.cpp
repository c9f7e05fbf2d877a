#include "gunlink/udpserver/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/eventually.h"

using namespace std::chrono_literals;
using brevakt::fixtures::eventually;

namespace brevakt::gunlink {
namespace {

// Jobs that hold their worker until opened, counting how many run at once.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  bool opened = false;
  std::atomic<int> running{0};
  std::atomic<int> done{0};

  std::function<void()> job() {
    return [this] {
      ++running;
      std::unique_lock g(lock);
      cv.wait(g, [this] { return opened; });
      ++done;
    };
  }
  void open() {
    {
      std::lock_guard g(lock);
      opened = true;
    }
    cv.notify_all();
  }
};

// A worker between jobs, still looking at the list, takes one new job; any more jobs must get
// workers of their own instead of waiting behind a job that may hold its worker long.
TEST(WorkerPool, NoJobWaitsForABusyWorkerWhileTheLimitAllowsAnother) {
  for (const std::chrono::microseconds spin : {0us, 200000us}) {
    SCOPED_TRACE(spin.count());
    udpserver::WorkerPool pool({.maxWorkers = 8, .maxPending = 100, .spinTime = spin});
    std::atomic<int> warm{0};
    ASSERT_EQ(pool.Submit([&] { ++warm; }), "");
    ASSERT_TRUE(eventually([&] { return warm == 1; }));

    Gate gate;
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(gate.job());
    EXPECT_TRUE(pool.SubmitAll(jobs).empty());
    ASSERT_TRUE(eventually([&] { return gate.running == 3; }));
    ASSERT_EQ(pool.Submit(gate.job()), "");
    ASSERT_TRUE(eventually([&] { return gate.running == 4; }));
    EXPECT_EQ(pool.Workers(), 4u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return gate.done == 4; }));
  }
}

// At the limit, waiting jobs are taken by workers as they finish, oldest first.
TEST(WorkerPool, AtTheLimitJobsWaitAndRunOldestFirst) {
  // One worker, so that the order in which jobs finish is the order in which they were taken.
  udpserver::WorkerPool pool({.maxWorkers = 1, .maxPending = 3});
  Gate gate;
  ASSERT_EQ(pool.Submit(gate.job()), "");
  ASSERT_TRUE(eventually([&] { return gate.running == 1; }));
  std::mutex lock;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pool.Submit([&, i] {
      std::lock_guard g(lock);
      order.push_back(i);
    }),
              "");
  }
  EXPECT_EQ(pool.Submit([] {}), "too many jobs waiting");
  EXPECT_EQ(pool.Pending(), 3u);
  EXPECT_EQ(pool.Workers(), 1u);
  gate.open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(lock);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Idle workers end; a later job starts a new one.
TEST(WorkerPool, IdleWorkersEndAndComeBackForNewJobs) {
  udpserver::WorkerPool pool({.maxWorkers = 4, .idleTime = 20ms, .spinTime = 1ms});
  std::atomic<int> ran{0};
  ASSERT_EQ(pool.Submit([&] { ++ran; }), "");
  ASSERT_TRUE(eventually([&] { return ran == 1; }));
  ASSERT_TRUE(eventually([&] { return pool.Workers() == 0; }));
  ASSERT_EQ(pool.Submit([&] { ++ran; }), "");
  ASSERT_TRUE(eventually([&] { return ran == 2; }));
}

// Ready workers are started before any job and stay; workers beyond them still end when idle.
TEST(WorkerPool, ReadyWorkersStartUpFrontAndStay) {
  udpserver::WorkerPool pool({.maxWorkers = 4, .idleTime = 20ms, .spinTime = 1ms});
  pool.KeepReady(2);
  ASSERT_TRUE(eventually([&] { return pool.Workers() == 2; }));

  Gate gate;
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(gate.job());
  EXPECT_TRUE(pool.SubmitAll(jobs).empty());
  ASSERT_TRUE(eventually([&] { return gate.running == 4; }));
  EXPECT_EQ(pool.Workers(), 4u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return pool.Workers() == 2; }));
  std::this_thread::sleep_for(100ms);  // five idle times
  EXPECT_EQ(pool.Workers(), 2u);

  pool.KeepReady(10);  // capped at the limit
  ASSERT_TRUE(eventually([&] { return pool.Workers() == 4; }));
}

}  // namespace
}  // namespace brevakt::gunlink
