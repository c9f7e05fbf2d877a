#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures/eventually.h"
#include "fixtures/log_capture.h"
#include "helpers.h"

using namespace std::chrono_literals;
using brevakt::fixtures::eventually;

namespace brevakt::gunlink {
namespace {

TEST(Server, DumpRunsBeforeTheMessageCallbackAndDatagramsAreCutTo1024Bytes) {
  fixtures::LogCapture log;
  RunningServer rs;
  std::mutex lock;
  std::vector<std::string> calls;
  rs.server->RegisterDumpMsgHandler([&](udpserver::MsgContext& mc) {
    std::lock_guard g(lock);
    calls.push_back("dump " + std::to_string(mc.Data.size()));
  });
  rs.server->RegisterMsgHandler([&](udpserver::MsgContext& mc) {
    std::lock_guard g(lock);
    calls.push_back("msg " + std::to_string(mc.Data.size()) + " " + mc.Data.substr(1020));
  });
  const int port = rs.start();
  Peer peer;
  std::string big(2000, 'x');
  big.replace(1020, 4, "abcd");
  peer.sendTo(port, big);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(lock);
    return calls.size() == 2;
  }));
  EXPECT_EQ(calls[0], "dump 1024");
  EXPECT_EQ(calls[1], "msg 1024 abcd");
}

TEST(Server, EmptyDatagramsReachNoCallback) {
  fixtures::LogCapture log;
  RunningServer rs;
  std::atomic<int> calls{0};
  rs.server->RegisterMsgHandler([&](udpserver::MsgContext&) { ++calls; });
  const int port = rs.start();
  Peer peer;
  peer.sendTo(port, "");
  peer.sendTo(port, "x");
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  EXPECT_TRUE(log.waitFor("DEBU recv data len 0"));
  EXPECT_EQ(calls, 1);
}

TEST(Server, StopClosesTheSocketAndLogsItsCause) {
  fixtures::LogCapture log;
  RunningServer rs;
  const int port = rs.start();
  rs.server->Start();  // a second start while running
  EXPECT_TRUE(log.has("DEBU server already started"));
  rs.server->Stop("manual shutdown");
  rs.join();
  EXPECT_TRUE(log.has("WARN server stop cause, manual shutdown"));
  EXPECT_FALSE(rs.server->Running());
  rs.server->Stop("manual shutdown");
  EXPECT_TRUE(log.has("DEBU server not running"));
  // The port is free again.
  auto again = udpserver::NewServer("127.0.0.1", std::to_string(port));
  std::jthread t([&] { again->Start(); });
  ASSERT_TRUE(eventually([&] { return again->Running(); }));
  again->Stop("done");
}

// A watchdog hears from the receive loop about twice a second, while nothing arrives and while
// datagrams keep it busy.
TEST(Server, TheLoopTicksWhetherIdleOrBusy) {
  std::atomic<int> ticks{0};
  RunningServer rs({.recvTimeout = 20ms, .loopTick = [&] { ++ticks; }});
  const int port = rs.start();
  ASSERT_TRUE(eventually([&] { return ticks >= 3; }, 10s));
  Peer gun;
  const int before = ticks;
  const auto busyUntilTicked = [&] {
    for (int i = 0; i < 20; ++i) gun.sendTo(port, "x");
    return ticks > before + 1;
  };
  EXPECT_TRUE(eventually(busyUntilTicked, 20s));
  EXPECT_GT(rs.server->Served(), 0U);
}

TEST(Server, AStopRequestOfTheParentStopsTheServer) {
  fixtures::LogCapture log;
  auto server = udpserver::NewServer("127.0.0.1", "0");
  std::stop_source parent;
  std::jthread t([&] { server->Start(parent.get_token()); });
  ASSERT_TRUE(eventually([&] { return server->Running(); }));
  parent.request_stop();
  t.join();
  EXPECT_TRUE(log.has("server stop cause, context canceled"));
}

TEST(Server, ABusyPortIsLoggedAndStartReturns) {
  fixtures::LogCapture log;
  RunningServer first;
  const int port = first.start();
  auto second = udpserver::NewServer("127.0.0.1", std::to_string(port));
  second->Start();
  EXPECT_FALSE(second->Running());
  EXPECT_EQ(log.count("ERRO listen udp"), 1);
}

// A handler that defers every reply and keeps the handles for the test to finish or drop.
struct Deferring {
  std::mutex lock;
  std::vector<std::string> order;
  std::deque<std::unique_ptr<udpserver::Deferred>> open;
  std::size_t most = 0;

  void handle(udpserver::MsgContext& mc) {
    std::lock_guard g(lock);
    order.push_back(mc.Data);
    open.push_back(mc.Defer());
    most = std::max(most, open.size());
  }
  size_t seen() {
    std::lock_guard g(lock);
    return order.size();
  }
  // Finishes (or drops) the oldest open reply.
  void next(bool reply) {
    std::unique_ptr<udpserver::Deferred> d;
    {
      std::lock_guard g(lock);
      d = std::move(open.front());
      open.pop_front();
    }
    if (reply) d->Finish([](udpserver::MsgContext& mc) { EXPECT_TRUE(mc.Write("done").ok()); });
  }
  // Finishes the newest open reply with text.
  void finishNewest(const std::string& text) {
    std::unique_ptr<udpserver::Deferred> d;
    {
      std::lock_guard g(lock);
      d = std::move(open.back());
      open.pop_back();
    }
    d->Finish([text](udpserver::MsgContext& mc) { EXPECT_TRUE(mc.Write(text).ok()); });
  }
};

// The limit bounds the replies open at once; datagrams beyond it wait and are taken oldest first
// as places come free, whether a reply was finished or dropped.
TEST(Server, TheLimitBoundsOpenRepliesAndLaterDatagramsWaitOldestFirst) {
  fixtures::LogCapture log;
  Deferring handler;
  RunningServer rs({.maxDeferred = 2});
  rs.server->RegisterMsgHandler([&](udpserver::MsgContext& mc) { handler.handle(mc); });
  const int port = rs.start();
  Peer peer;
  for (int i = 0; i < 6; ++i) peer.sendTo(port, std::to_string(i));
  ASSERT_TRUE(eventually([&] { return handler.seen() == 2; }));
  EXPECT_EQ(rs.server->OpenPlaces(), 2u);
  for (int i = 0; i < 4; ++i) {
    handler.next(i % 2 == 0);
    ASSERT_TRUE(eventually([&] { return handler.seen() == std::size_t(3 + i); }));
  }
  handler.next(true);
  handler.next(true);
  ASSERT_TRUE(eventually([&] { return rs.server->OpenPlaces() == 0; }));
  EXPECT_EQ(handler.order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(handler.most, 2u);
  EXPECT_EQ(rs.server->Served(), 6u);
  int replies = 0;
  while (auto got = peer.receive(100ms)) {
    EXPECT_EQ(got->first, "done");
    EXPECT_EQ(got->second, port);
    ++replies;
  }
  EXPECT_EQ(replies, 4);
}

// Deferred replies finished in the other order than their datagrams came: each still reaches its
// own peer, from the server's own socket.
TEST(Server, RepliesFinishedInAnyOrderReachEachPeerAtItsOwnSource) {
  fixtures::LogCapture log;
  Deferring handler;
  RunningServer rs;
  rs.server->RegisterMsgHandler([&](udpserver::MsgContext& mc) { handler.handle(mc); });
  const int port = rs.start();
  Peer a, b;
  a.sendTo(port, "first");
  ASSERT_TRUE(eventually([&] { return handler.seen() == 1; }));
  b.sendTo(port, "second");
  ASSERT_TRUE(eventually([&] { return handler.seen() == 2; }));
  handler.finishNewest("re:second");
  auto rb = b.receive();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->first, "re:second");
  EXPECT_FALSE(a.receive(0ms));
  handler.finishNewest("re:first");
  auto ra = a.receive();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->first, "re:first");
  EXPECT_EQ(ra->second, port);
  EXPECT_EQ(rb->second, port);
}

// The watchdog's tick: on the loop, while it waits for datagrams and while it is busy.
TEST(Server, TheLoopTicksAtLeastOnceASecondIdleOrBusy) {
  std::atomic<int> ticks{0};
  std::atomic<std::thread::id> tickThread{};
  RunningServer rs({.loopTick = [&] {
    tickThread = std::this_thread::get_id();
    ++ticks;
  }});
  std::atomic<std::thread::id> loopThread{};
  rs.server->RegisterMsgHandler(
      [&](udpserver::MsgContext&) { loopThread = std::this_thread::get_id(); });
  const int port = rs.start();
  ASSERT_TRUE(eventually([&] { return ticks >= 2; }));
  // Busy: a datagram every few milliseconds, so the receive deadline never passes.
  Peer peer;
  const int idle = ticks;
  ASSERT_TRUE(eventually([&] {
    peer.sendTo(port, "x");
    return ticks >= idle + 2;
  }));
  EXPECT_EQ(tickThread.load(), loopThread.load());
}

}  // namespace
}  // namespace brevakt::gunlink
