/*
 * Sends real datagrams through a running server into message processing and checks the replies,
 * the registry and the log. A camera thread takes each shot event and files the result the test
 * prepared for that gun, or none, in which case the shot is answered when its deadline passes.
 * Deadlines run on a manual clock that the helpers or tests advance, while the socket and the
 * threads run in real time. So a test must first wait for the server or the camera side to reach
 * the expected state and only then move the clock. The last two tests go without the camera
 * thread, and the very last also without a server.
 */
#include "gunlink/processmsg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "fixtures/eventually.h"
#include "fixtures/log_capture.h"
#include "gunlink/codec.h"
#include "gunlink/link.h"
#include "helpers.h"

using namespace std::chrono_literals;
using brevakt::fixtures::eventually;

namespace brevakt::gunlink {
namespace {

// The exact-reply tests spell this id out byte by byte, so changing it means changing their
// expected bytes too.
constexpr const char* kId = "123456";

// Leaves the target unset, so a target id in a reply must have been put there by message
// processing.
Msg make(TYPE type, MODE mode, const std::string& gun, int seq = 1, PKT pkt = UNICAST) {
  Msg m;
  m.mutable_head()->set_type(type);
  m.mutable_head()->set_mode(mode);
  m.mutable_head()->set_pkt(pkt);
  m.mutable_head()->set_seq(seq);
  m.mutable_gun()->set_id(gun);
  return m;
}

::Target scored(float r, float x, float y) {
  ::Target t;
  t.set_result(r);
  t.set_x(x);
  t.set_y(y);
  return t;
}

// A target on loopback: the real server, message processing and a camera side that files the
// results a test asks for.
class Link : public ::testing::Test {
 protected:
  Link() {
    EXPECT_TRUE(link.id.SetId(kId).ok());
    // Handlers are registered before start, so the first datagram already finds them.
    rs.server->RegisterDumpMsgHandler(gunlink::DumpMsg);
    rs.server->RegisterMsgHandler(
        [this](udpserver::MsgContext& mc) { gunlink::ProcessMsg(link.context(), mc); });
    port = rs.start();
    camera = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        if (auto shot = link.shots.PopShotEvent()) {
          std::lock_guard g(filingsLock);
          // The lookup goes by gun id alone. A gun without a filing has its event taken but gets
          // no result, which is how a test makes a shot that nobody scores.
          if (auto it = filings.find(shot->gun().id()); it != filings.end()) {
            link.results.AddResult(shot->gun().id(), shot->head().seq(), it->second);
          }
          // Raised only after the result has been filed. exchangeRaw relies on this order:
          // otherwise it could take a shot about to be scored for an unscored one and expire it.
          ++taken;
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }

  void file(const std::string& gun, const ::Target& t) {
    // The camera thread reads the same map while a test fills it.
    std::lock_guard g(filingsLock);
    filings[gun] = t;
  }

  // Sends raw bytes and returns the reply, if any, once the target has processed them. A shot the
  // camera side took without filing a result waits for its deadline: the clock moves on to it.
  std::optional<std::string> exchangeRaw(const std::string& wire, const gunlink::Peer& from) {
    // All three counters are read before sending, because the server may finish the datagram
    // before the next line runs.
    const auto before = rs.server->Served();
    const auto waiting = link.results.Waiting();
    const int seen = taken.load();
    from.sendTo(port, wire);
    EXPECT_TRUE(eventually([&] {
      if (rs.server->Served() > before) return true;
      // Taken first: once the camera side is done with the shot, a wait still open is unscored.
      if (taken.load() > seen && link.results.Waiting() > waiting) {
        // Moves past the 300 ms result wait in one step, so the unscored shot gets its deadline
        // answer and the served count rises.
        clock.Advance(link.options.resultWait);
      }
      return false;
    }));
    // A datagram is served once its reply is written, and loopback delivers that at once.
    auto got = from.receive(0ms);
    if (!got) return std::nullopt;
    EXPECT_EQ(got->second, port);
    return got->first;
  }

  std::optional<Msg> exchange(const Msg& m) { return exchange(m, peer); }
  // The sender is a parameter so that a test can speak for the same gun from another address.
  std::optional<Msg> exchange(const Msg& m, const gunlink::Peer& from) {
    auto wire = exchangeRaw(m.SerializeAsString(), from);
    if (!wire) return std::nullopt;
    Msg reply;
    EXPECT_TRUE(gunlink::Decode(*wire, reply).ok());
    return reply;
  }

  fixtures::LogCapture log;
  common::ManualClock clock;
  common::TimerQueue timers{clock};
  // Called while link is being built and hands out the address of timers, so timers must be
  // declared before link. The qualified name is needed because the fixture itself is called Link.
  gunlink::Link::Options options() {
    gunlink::Link::Options o;
    o.guns.keepaliveUnit = 10ms;  // windows stay 40 s: judging guns is the registry's test
    o.resultWait = 300ms;
    o.timers = &timers;
    return o;
  }
  gunlink::Link link{options()};
  // Declared after link, so it is destroyed first: the server thread is stopped and joined while
  // the objects its handler uses still exist.
  gunlink::RunningServer rs{{.clock = &clock}};
  gunlink::Peer peer;
  int port = 0;
  std::mutex filingsLock;
  std::map<std::string, ::Target> filings;
  std::atomic<int> taken{0};  // shot events the camera side is done with
  // Declared last, so it is destroyed first. The jthread then requests a stop and joins before the
  // queue, the filings and the lock it uses go away.
  std::jthread camera;
};

// --- the exchange, per running mode ---

struct Step {
  const char* what;
  TYPE type;
  const char* gun;
  // Empty means the target must stay silent.
  std::optional<TYPE> reply;
  bool registered;  // the gun is in the registry afterwards
  int counted;      // the count of the running mode afterwards
  const char* logged = nullptr;
};

struct ModeCase {
  MODE mode;
  std::vector<Step> steps;
};

class Exchange : public Link, public ::testing::WithParamInterface<ModeCase> {};

// The steps of one mode run against the same target, so order matters: a registered keepalive, for
// example, gets its answer only because an earlier step added the gun.
TEST_P(Exchange, FollowsTheTableOfTheRunningMode) {
  const auto& c = GetParam();
  // Guns "hit" score 9.5, guns "miss" are filed 1000, guns "lost" are never filed.
  file("hit", scored(9.5f, 1.25f, -2.0f));
  file("miss", scored(1000, 1000, 1000));
  link.mode.SetMode(c.mode);
  int seq = 0;
  for (const auto& s : c.steps) {
    SCOPED_TRACE(s.what);
    // Each step gets a fresh seq, so a reply left over from an earlier step would fail the seq
    // check.
    auto m = make(s.type, c.mode, s.gun, ++seq);
    auto reply = exchange(m);
    ASSERT_EQ(reply.has_value(), s.reply.has_value());
    if (reply) {
      EXPECT_EQ(reply->head().type(), *s.reply);
      EXPECT_EQ(reply->head().seq(), seq);
      EXPECT_EQ(reply->head().mode(), c.mode);
      EXPECT_EQ(reply->head().pkt(), UNICAST);
      EXPECT_EQ(reply->gun().id(), s.gun);
      // The request carried no target, so the id must have been filled in from the running
      // target's own.
      EXPECT_EQ(reply->target().id(), kId);
    }
    if (reply && *s.reply == RESULT) {
      // Both a miss filed as 1000 and a shot never scored come back as 1000; only the hit keeps
      // its 9.5.
      const float want = std::string(s.gun) == "hit" ? 9.5f : 1000.0f;
      EXPECT_EQ(reply->target().result(), want);
    }
    auto gun = link.guns.Get(s.gun);
    ASSERT_EQ(gun != nullptr, s.registered);
    if (gun) {
      const auto n = gun->CurrentCounts();
      // Only the count belonging to the running mode is compared, so a step expecting 0 shows that
      // its message registered the gun without counting.
      EXPECT_EQ(c.mode == NORMAL ? n.normal : c.mode == MATCH ? n.match : n.lookup, s.counted);
    }
    if (s.logged) {
      EXPECT_TRUE(log.has(s.logged)) << s.logged;
    }
  }
}

// The modes differ most on shots. NORMAL answers every shot, even an unscored one, and registers
// nobody; MATCH and LOOKUP answer and register only a hit. LOOKUP also shows registering and
// counting apart: the request adds g1 with a count of 0, and the following ACK brings it to 1.
INSTANTIATE_TEST_SUITE_P(
    RunningModes, Exchange,
    ::testing::Values(ModeCase{NORMAL,
                               {{"keepalive unregistered", KEEPALIVE, "g1", std::nullopt, false, 0,
                                 "ERRO gun g1 not exist"},
                                {"request", REQUEST, "g1", ACK, true, 1},
                                {"ack", ACK, "g2", std::nullopt, true, 0},
                                {"keepalive registered", KEEPALIVE, "g1", KEEPALIVE, true, 1},
                                {"shot scored", SHOT, "hit", RESULT, false, 0},
                                {"shot never scored", SHOT, "lost", RESULT, false, 0},
                                {"result from a gun", RESULT, "g1", std::nullopt, true, 1,
                                 "DEBU recv msg not support type RESULT"}}},
                      ModeCase{MATCH,
                               {{"request", REQUEST, "g1", std::nullopt, false, 0,
                                 "DEBU recv request msg in match mode, do nothing"},
                                {"ack", ACK, "g1", std::nullopt, false, 0,
                                 "DEBU recv ack msg in match mode, do nothing"},
                                {"shot without hit", SHOT, "miss", std::nullopt, false, 0},
                                {"shot never scored", SHOT, "lost", std::nullopt, false, 0},
                                {"shot with hit", SHOT, "hit", RESULT, true, 1},
                                {"keepalive", KEEPALIVE, "hit", std::nullopt, true, 1}}},
                      ModeCase{LOOKUP,
                               {{"request", REQUEST, "g1", ACK, true, 0},
                                {"ack", ACK, "g1", std::nullopt, true, 1},
                                {"shot without hit", SHOT, "miss", std::nullopt, false, 0},
                                {"shot with hit", SHOT, "hit", RESULT, true, 0},
                                {"keepalive", KEEPALIVE, "g1", std::nullopt, true, 1}}}),
    [](const auto& info) { return gunlink::ModeName(info.param.mode); });

// --- exact replies ---

TEST_F(Link, BroadcastRequestIsAnsweredWithTheExactUnicastAck) {
  // Both sides are raw bytes, so the check does not depend on the encoder and decoder agreeing
  // with each other, and any extra or missing field fails it.
  auto reply = exchangeRaw(
      bytes({0x0A, 0x04, 0x20, 0x01, 0x28, 0x01, 0x12, 0x04, 0x0A, 0x02, 0x67, 0x31}), peer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, bytes({0x0A, 0x04, 0x10, 0x01, 0x28, 0x01, 0x12, 0x04, 0x0A, 0x02, 0x67,
                           0x31, 0x1A, 0x08, 0x0A, 0x06, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36}));
  auto gun = link.guns.Get("g1");
  ASSERT_TRUE(gun);
  // The gun's address is taken from the datagram's source, not from anything in the message.
  EXPECT_EQ(gun->Addr().String(), peer.address());
}

TEST_F(Link, ShotIsAnsweredWithTheExactResultOfItsFiling) {
  file("g1", scored(9.5f, 1.25f, -2.0f));
  auto reply = exchangeRaw(
      bytes({0x0A, 0x04, 0x10, 0x02, 0x28, 0x07, 0x12, 0x04, 0x0A, 0x02, 0x67, 0x31}), peer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            bytes({0x0A, 0x04, 0x10, 0x03, 0x28, 0x07, 0x12, 0x04, 0x0A, 0x02, 0x67, 0x31, 0x1A,
                   0x17, 0x0A, 0x06, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x15, 0x00, 0x00, 0x18,
                   0x41, 0x1D, 0x00, 0x00, 0xA0, 0x3F, 0x25, 0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(link.guns.Get("g1"), nullptr);  // NORMAL mode leaves the registry alone
}

TEST_F(Link, AShotNobodyScoresIsAnsweredWith1000AfterTheResultWait) {
  // Nothing is filed for g1, so exchangeRaw sees the event taken with its wait still open and
  // moves the clock to the deadline. Result, x and y then all carry 1000.
  auto reply = exchange(make(SHOT, NORMAL, "g1", 42));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->head().seq(), 42);
  EXPECT_EQ(reply->target().result(), 1000.0f);
  EXPECT_EQ(reply->target().x(), 1000.0f);
  EXPECT_EQ(reply->target().y(), 1000.0f);
}

TEST_F(Link, RepliesChangeOnlyWhatTheyMustAndCarryUndeclaredFieldsBack) {
  // A negative seq checks that the number is echoed as it is and not treated as a counter.
  auto m = make(REQUEST, NORMAL, "g1", -5);
  m.mutable_gun()->mutable_geo()->set_lat(59.3f);
  m.mutable_target()->set_id(kId);
  m.mutable_target()->set_result(3.0f);  // an ACK keeps whatever the gun sent here
  m.mutable_params()->set_keepalive_duration(7);
  std::string wire = m.SerializeAsString() + bytes({0x48, 0x05});  // field 9, undeclared
  auto reply = exchangeRaw(wire, peer);
  ASSERT_TRUE(reply);
  Msg expected = m;
  // Only the type may differ from what was sent. The target id is already this target's own, so
  // filling it in changes nothing.
  expected.mutable_head()->set_type(ACK);
  EXPECT_EQ(*reply, expected.SerializeAsString() + bytes({0x48, 0x05}));
}

TEST_F(Link, KeepaliveRepliesSet99OrGoWithoutParams) {
  // The gun has to be registered first, since a keepalive from an unknown gun gets no answer.
  ASSERT_TRUE(exchange(make(REQUEST, NORMAL, "g1")));
  auto with = make(KEEPALIVE, NORMAL, "g1");
  with.mutable_params()->set_keepalive_duration(30);
  auto reply = exchange(with);
  ASSERT_TRUE(reply);
  // The sent 30 is overwritten, and keepalive_times is set although the gun never sent it.
  EXPECT_EQ(reply->params().keepalive_duration(), 99);
  EXPECT_EQ(reply->params().keepalive_times(), 99);

  reply = exchange(make(KEEPALIVE, NORMAL, "g1"));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->has_params());
  EXPECT_TRUE(log.has("ERRO gun keepalive g1 Params not exist"));
}

TEST_F(Link, AnAcceptedMatchShotWithParamsSetsUpTheKeepalive) {
  link.mode.SetMode(MATCH);
  file("g1", scored(8.2f, 0, 0));
  auto shot = make(SHOT, MATCH, "g1");
  // One message gives two different values: the gun's own settings are raised from 1 and 1 to 5
  // and 3, while the reply still shows the 1 that was sent.
  shot.mutable_params()->set_keepalive_duration(1);
  shot.mutable_params()->set_keepalive_times(1);
  auto reply = exchange(shot);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->params().keepalive_duration(), 1);  // a RESULT leaves params as sent
  auto gun = link.guns.Get("g1");
  ASSERT_TRUE(gun);
  EXPECT_EQ(gun->Keepalive(), std::make_pair(5, 3));
}

TEST_F(Link, AnAckFromANewAddressMovesTheGun) {
  ASSERT_TRUE(exchange(make(REQUEST, NORMAL, "g1")));
  gunlink::Peer moved;
  // An ACK is never answered, so the missing reply is expected and the new address is the only
  // visible effect.
  EXPECT_FALSE(exchange(make(ACK, NORMAL, "g1"), moved));
  EXPECT_EQ(link.guns.Get("g1")->Addr().String(), moved.address());
}

TEST_F(Link, MessagesThisTargetDoesNotServeAreIgnoredWithTheirReason) {
  auto other = make(REQUEST, NORMAL, "g1");
  // The id differs from kId, so the message is meant for another target. Unicast and broadcast are
  // refused alike but logged differently.
  other.mutable_target()->set_id("999");
  auto otherBroadcast = make(REQUEST, NORMAL, "g1", 1, BROADCAST);
  otherBroadcast.mutable_target()->set_id("999");
  auto noGun = make(REQUEST, NORMAL, "g1");
  noGun.clear_gun();
  auto version = make(REQUEST, NORMAL, "g1");
  // The casts here and below build numbers that the target refuses. Its log lines then show the
  // bare number, such as mode 7 or type 9.
  version.mutable_head()->set_ver(static_cast<VER>(1));
  auto unknownType = make(static_cast<TYPE>(9), NORMAL, "g1");
  auto unknownMode = make(REQUEST, static_cast<MODE>(7), "g1");
  Msg noHead;
  noHead.mutable_gun()->set_id("g1");

  struct Case {
    std::string wire;
    const char* logged;
  };
  const std::string from = "from " + peer.address();
  for (const auto& c : std::vector<Case>{
           {other.SerializeAsString(), "DEBU recv unicast msg from "},
           {otherBroadcast.SerializeAsString(), "DEBU recv broadcast msg from "},
           {noHead.SerializeAsString(), "DEBU recv msg no head field from "},
           {noGun.SerializeAsString(), "DEBU recv msg no gun field from "},
           {make(REQUEST, MATCH, "g1").SerializeAsString(),
            "DEBU recv msg mode MATCH, running mode NORMAL, not match"},
           {unknownMode.SerializeAsString(),
            "DEBU recv msg mode 7, running mode NORMAL, not match"},
           {version.SerializeAsString(), "DEBU recv msg not support version 1 127.0.0.1:"},
           {unknownType.SerializeAsString(), "DEBU recv msg not support type 9 127.0.0.1:"},
           {bytes({0x0A, 0x05, 0x10}), "ERRO unmarshal msg fail,"},
       }) {
    SCOPED_TRACE(c.logged);
    // A refused datagram must still count as served, or exchangeRaw would keep waiting for it.
    EXPECT_FALSE(exchangeRaw(c.wire, peer));
    EXPECT_TRUE(log.has(c.logged));
  }
  EXPECT_TRUE(log.has("has diff target id"));
  // The truncated message is logged twice, once as an error and once at debug level.
  EXPECT_TRUE(log.has("DEBU unmarshal msg fail"));
  // No refused message may leave a registry entry, even though most of them name a gun.
  EXPECT_EQ(link.guns.Size(), 0u);
}

TEST_F(Link, ArrivalsAreLoggedInTextForm) {
  ASSERT_TRUE(exchange(make(REQUEST, NORMAL, "g1", 3)));
  // Only the seq shows in the head because REQUEST, NORMAL and UNICAST are default values, which
  // the text form leaves out.
  EXPECT_TRUE(
      log.has("INFO recv msg from " + peer.address() + ", head { seq: 3 } gun { id: \"g1\" }"));
  EXPECT_TRUE(log.has("INFO Deal msg from " + peer.address()));
}

TEST_F(Link, AFloodOfShotsIsAnsweredWhileTheQueueStaysFull) {
  // No camera side at all and a queue of 2: every shot still gets its 1000 answer in time.
  camera.request_stop();
  camera.join();
  gunlink::Link::Options o;
  o.shotCapacity = 2;
  o.resultWait = 50ms;
  o.timers = &timers;
  gunlink::Link small{o};
  EXPECT_TRUE(small.id.SetId(kId).ok());
  auto ctx = small.context();
  rs.server->Stop("restart");
  rs.join();
  // Declared after small and ctx, which its handler captures by reference, so the server thread is
  // joined before they are destroyed.
  gunlink::RunningServer rs2{{.clock = &clock}};
  rs2.server->RegisterMsgHandler([&](udpserver::MsgContext& mc) { gunlink::ProcessMsg(ctx, mc); });
  const int port2 = rs2.start();
  for (int i = 0; i < 5; ++i) peer.sendTo(port2, make(SHOT, NORMAL, "g1", i).SerializeAsString());
  // All five shots wait although the queue holds two: one that finds the queue full still gets its
  // deadline. The clock may move only after all five waits are open, since a wait opened later
  // would have a later deadline.
  ASSERT_TRUE(eventually([&] { return small.results.Waiting() == 5; }));
  EXPECT_FALSE(peer.receive(0ms)) << "answered before its deadline";
  clock.Advance(50ms);
  for (int i = 0; i < 5; ++i) {
    auto got = peer.receive();
    ASSERT_TRUE(got);
    Msg reply;
    ASSERT_TRUE(gunlink::Decode(got->first, reply).ok());
    EXPECT_EQ(reply.target().result(), 1000.0f);
  }
  // The two queued events remain because nothing takes them, so the queue was full for the later
  // shots.
  EXPECT_EQ(small.shots.Size(), 2u);
}

}  // namespace
}  // namespace brevakt::gunlink

namespace brevakt::gunlink {
namespace {

// More SHOTs than places: the first ones wait for their scores, the rest wait their turn and are
// served oldest first as the deadlines free the places. Time moves only when the test says.
TEST(ShotLimit, ShotsBeyondTheLimitAreServedOldestFirstAsDeadlinesFreeThePlaces) {
  fixtures::LogCapture log;
  common::ManualClock clock;
  common::TimerQueue timers(clock);
  gunlink::Link::Options o;
  o.timers = &timers;
  gunlink::Link link{o};
  EXPECT_TRUE(link.id.SetId(kId).ok());
  // With 3 places for 7 shots, the rounds below have 3, 3 and 1 shots waiting.
  gunlink::RunningServer rs({.maxDeferred = 3, .clock = &clock});
  rs.server->RegisterMsgHandler(
      [ctx = link.context()](udpserver::MsgContext& mc) { gunlink::ProcessMsg(ctx, mc); });
  const int port = rs.start();
  gunlink::Peer peer;
  for (int seq = 0; seq < 7; ++seq)
    peer.sendTo(port, make(SHOT, NORMAL, "g1", seq).SerializeAsString());

  std::vector<int> answered;
  // ASSERT macros need a function returning void, and a failure leaves only this lambda, not the
  // whole test.
  auto collect = [&](std::size_t n) {
    while (answered.size() < n) {
      auto got = peer.receive();
      ASSERT_TRUE(got);
      Msg reply;
      ASSERT_TRUE(gunlink::Decode(got->first, reply).ok());
      EXPECT_EQ(reply.target().result(), 1000.0f);
      answered.push_back(reply.head().seq());
    }
  };
  for (const std::size_t open : {3u, 3u, 1u}) {
    // Waits for the exact number, because the server thread opens the next waits in its own time
    // after a round is answered. Advancing earlier would shift their deadlines.
    ASSERT_TRUE(eventually([&] { return link.results.Waiting() == open; }));
    EXPECT_FALSE(peer.receive(0ms)) << "answered before its deadline";
    // 999 ms and then 1 ms bracket the default result wait of one second. No answer at 999 ms in
    // the later rounds shows that a shot's wait starts when it gets a place, not when it was sent.
    clock.Advance(999ms);
    EXPECT_FALSE(peer.receive(0ms)) << "answered before its deadline";
    clock.Advance(1ms);
    collect(answered.size() + open);
  }
  // Replies are listed as they arrived, so this checks the order of service as well as that each
  // shot is answered once.
  EXPECT_EQ(answered, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  // Every shot reached the camera side, in the order sent.
  for (int seq = 0; seq < 7; ++seq) EXPECT_EQ(link.shots.PopShotEvent()->head().seq(), seq);
}

// The callbacks of one datagram share its decoding, and a datagram whose callbacks are interleaved
// with another's (or run again) is decoded afresh: each reply and log line belongs to its own
// datagram, never to the one decoded last or to a reply made already.
TEST(Callbacks, InterleavedDatagramsKeepTheirOwnDecoding) {
  fixtures::LogCapture log;
  gunlink::Link link;
  ASSERT_TRUE(link.id.SetId(kId).ok());
  std::vector<Msg> replies;
  // Builds a datagram's context by hand, so the test decides the exact order of the callbacks and
  // runs them all on its own thread.
  auto context = [&](const Msg& m, int port) {
    return udpserver::MsgContext(
        [&](std::string_view bytes) {
          // Every reply is appended, so an unexpected extra one shows in the size check.
          EXPECT_TRUE(gunlink::Decode(bytes, replies.emplace_back()).ok());
          return common::Status();
        },
        *udpserver::Address::FromIp("127.0.0.1", port),
        *udpserver::Address::FromIp("127.0.0.1", 10000), m.SerializeAsString());
  };
  auto a = context(make(REQUEST, NORMAL, "ga", 1), 4001);
  auto b = context(make(REQUEST, NORMAL, "gb", 2), 4002);
  gunlink::DumpMsg(a);
  gunlink::DumpMsg(b);
  // The datagram decoded last is b, so answering a from a decoding kept without checking its owner
  // would name gb.
  gunlink::ProcessMsg(link.context(), a);
  gunlink::ProcessMsg(link.context(), b);
  gunlink::ProcessMsg(link.context(), b);  // not the ACK made of it the first time
  // Processing b again on the ACK already made from it would give no reply, since ACKs are not
  // answered, and leave only two here.
  ASSERT_EQ(replies.size(), 3u);
  const std::vector<std::pair<std::string, int>> expected{{"ga", 1}, {"gb", 2}, {"gb", 2}};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].head().type(), ACK) << i;
    EXPECT_EQ(replies[i].gun().id(), expected[i].first) << i;
    EXPECT_EQ(replies[i].head().seq(), expected[i].second) << i;
  }
  // Compares the whole log, so a line that is repeated, missing or carries the other datagram's
  // address fails too.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                R"(recv msg from 127.0.0.1:4001, head { seq: 1 } gun { id: "ga" })",
                                R"(recv msg from 127.0.0.1:4002, head { seq: 2 } gun { id: "gb" })",
                                "Deal msg from 127.0.0.1:4001",
                                "Deal msg from 127.0.0.1:4002",
                                "Deal msg from 127.0.0.1:4002",
                            }));
}

}  // namespace
}  // namespace brevakt::gunlink
