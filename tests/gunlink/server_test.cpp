#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/clock.h"
#include "fixtures/eventually.h"
#include "fixtures/log_capture.h"
#include "helpers.h"

using namespace std::chrono_literals;
using brevakt::fixtures::eventually;

namespace brevakt::gunlink {
namespace {

TEST(Server, RepliesReachEachPeerAtItsOwnSourceWhateverOrderWorkersFinish) {
  fixtures::LogCapture log;
  RunningServer rs;
  // The first datagram is answered last.
  rs.server->RegisterMsgHandler([](udpserver::MsgContext& mc) {
    if (mc.Data == "slow") std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(mc.Write("re:" + mc.Data).ok());
  });
  const int port = rs.start();
  Peer a, b;
  a.sendTo(port, "slow");
  b.sendTo(port, "fast");
  auto rb = b.receive();
  auto ra = a.receive();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(rb->first, "re:fast");
  EXPECT_EQ(ra->first, "re:slow");
  // Both answers leave from the server's own socket.
  EXPECT_EQ(ra->second, port);
  EXPECT_EQ(rb->second, port);
}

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
};

// The limit bounds the replies open at once; datagrams beyond it wait and are taken oldest first
// as places come free, whether a reply was finished or dropped.
TEST(Server, TheLimitBoundsOpenRepliesAndLaterDatagramsWaitOldestFirst) {
  fixtures::LogCapture log;
  Deferring handler;
  RunningServer rs({}, {2});
  rs.server->RegisterMsgHandler([&](udpserver::MsgContext& mc) { handler.handle(mc); });
  const int port = rs.start();
  Peer peer;
  for (int i = 0; i < 6; ++i) peer.sendTo(port, std::to_string(i));
  ASSERT_TRUE(eventually([&] { return handler.seen() == 2; }));
  EXPECT_EQ(rs.server->Open(), 2u);
  for (int i = 0; i < 4; ++i) {
    handler.next(i % 2 == 0);
    ASSERT_TRUE(eventually([&] { return handler.seen() == std::size_t(3 + i); }));
  }
  handler.next(true);
  handler.next(true);
  ASSERT_TRUE(eventually([&] { return rs.server->Open() == 0; }));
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

TEST(Server, OutboundItemsAreCheckedThenSentFromTheServerSocket) {
  fixtures::LogCapture log;
  RunningServer rs;
  const int port = rs.start();
  Peer peer;
  struct Case {
    udpserver::SendMsgContext item;
    const char* logged;
  };
  const std::string p = std::to_string(peer.port());
  for (const auto& c : std::vector<Case>{
           {{"127.0.0.1", "0", "x"}, "ERRO port range error 0"},
           {{"127.0.0.1", "65536", "x"}, "ERRO port range error 65536"},
           {{"127.0.0.1", "abc", "x"}, "ERRO convert port fail"},
           {{"target.local", p, "x"}, "ERRO parse ip fail target.local"},
           {{"127.0.0.1", p, ""}, "DEBU recv zero data, not send"},
       }) {
    EXPECT_TRUE(rs.server->Send(c.item));
    EXPECT_TRUE(log.waitFor(c.logged)) << c.logged;
  }
  ASSERT_TRUE(rs.server->Send({"127.0.0.1", p, "hello"}));
  auto got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "hello");
  EXPECT_EQ(got->second, port);
}

TEST(Server, AFailingOutboundSendIsRetriedLaterWhileTheLoopServesOthers) {
  fixtures::LogCapture log;
  common::ManualClock clock;
  common::TimerQueue timers(clock);
  RunningServer rs({.timers = &timers});
  rs.server->RegisterMsgHandler(
      [](udpserver::MsgContext& mc) { EXPECT_TRUE(mc.Write("re:" + mc.Data).ok()); });
  const int port = rs.start();
  // An IPv6 destination from the IPv4 socket: every attempt fails.
  ASSERT_TRUE(rs.server->Send({"::1", "9", "x"}));
  Peer peer;
  peer.sendTo(port, "ping");
  auto got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "re:ping");
  EXPECT_FALSE(log.has("send msg fail")) << "gave up before its pauses";
  const std::string failed =
      "ERRO send msg fail Write data failed: Address family not supported by protocol";
  ASSERT_TRUE(eventually([&] {
    clock.Advance(100ms);
    return log.has(failed);
  }));
  // The next item goes out once the failed one is done with.
  ASSERT_TRUE(rs.server->Send({"127.0.0.1", std::to_string(peer.port()), "after"}));
  got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "after");
}

TEST(Server, SendToAStoppedServerDoesNotWait) {
  auto server = udpserver::NewServer("127.0.0.1", "0");
  EXPECT_FALSE(server->Send({"127.0.0.1", "9", "x"}));
}

TEST(Server, TimeoutErrFindsTimeOutsAlsoInsideWrappedErrors) {
  EXPECT_TRUE(gunlink::udpserver::TimeoutErr(
      std::make_error_code(std::errc::resource_unavailable_try_again)));
  EXPECT_TRUE(gunlink::udpserver::TimeoutErr(std::make_error_code(std::errc::timed_out)));
  EXPECT_FALSE(gunlink::udpserver::TimeoutErr(std::make_error_code(std::errc::connection_refused)));
  try {
    try {
      throw std::system_error(std::make_error_code(std::errc::timed_out), "read");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("recv failed"));
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(gunlink::udpserver::TimeoutErr(e));
  }
  EXPECT_FALSE(gunlink::udpserver::TimeoutErr(std::runtime_error("other")));
}

}  // namespace
}  // namespace brevakt::gunlink
