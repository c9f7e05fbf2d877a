#include "gunlink/processmsg.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/log.h"
#include "gunlink/codec.h"

namespace brevakt::gunlink {

namespace {

// One decoding of a datagram, shared by DumpMsg and ProcessMsg through the context. The decoded
// message lives in one slot per thread, on an arena reset for each datagram: decoding and making
// the reply allocate nothing once the arena's first block holds a message. The context holds only
// the number of its decoding; a context whose number is no longer the slot's (another datagram
// was decoded on this thread in between, or its reply was made from it) decodes again.
struct Decoded {
  Decoded() : arena(block, sizeof(block)) {}
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;

  // Kept by the arena's resets; room for any datagram (at most 1024 bytes) and its reply.
  alignas(std::max_align_t) char block[16 * 1024];
  google::protobuf::Arena arena;
  Msg* msg = nullptr;
  common::Status decoded;
  // The source as log lines show it, made once for both callbacks.
  std::string from;
  bool fromMade = false;
  std::uint64_t number = 0;
};

struct DecodingNumber {
  std::uint64_t value;
};

Decoded& slot() {
  // Made on first use: only the threads that serve datagrams carry one.
  thread_local std::unique_ptr<Decoded> d;
  if (!d) d = std::make_unique<Decoded>();
  return *d;
}

Decoded& decodeOnce(udpserver::MsgContext& mc) {
  Decoded& d = slot();
  if (const auto* n = std::any_cast<DecodingNumber>(&mc.Shared); n && n->value == d.number) {
    return d;
  }
  d.msg = nullptr;
  d.arena.Reset();
  d.msg = google::protobuf::Arena::CreateMessage<Msg>(&d.arena);
  d.decoded = gunlink::Decode(mc.Data, *d.msg);
  d.fromMade = false;
  mc.Shared = DecodingNumber{++d.number};
  return d;
}

// The decoding is changed into the reply or moved away: no later callback may take it.
void spend(Decoded& d) {
  ++d.number;
}

const std::string& peerText(const udpserver::MsgContext& mc, Decoded& d) {
  if (!d.fromMade) {
    d.from = mc.PeerAddr().String();
    d.fromMade = true;
  }
  return d.from;
}

void sendReply(udpserver::MsgContext& mc, const Msg& reply) {
  // The wire form is written into one buffer per thread, kept from reply to reply.
  thread_local std::string bytes;
  if (auto encoded = gunlink::EncodeInto(reply, bytes); !encoded) {
    spdlog::debug("marshal msg fail {}", encoded.error().message);
    return;
  }
  if (auto sent = mc.Write(bytes); !sent) spdlog::debug("send data fail {}", sent.error().message);
}

// The reply to a shot once its result is known (or known to be missing).
Msg* answerShot(const gunlink::Context& ctx, udpserver::MsgContext& mc, Msg& msg,
                const std::optional<::Target>& found) {
  if (msg.head().mode() == NORMAL) return &GenResult(ctx, msg, found);
  // Counted as the gun sent it: GenResult turns the head into the RESULT's (type, pkt).
  const Head sent = msg.head();
  GenResult(ctx, msg, found);
  // No hit found (1000), or anything else above a scored hit: no answer in these modes.
  if (!(msg.target().result() <= 500.0f)) return nullptr;
  auto gun = ctx.guns.AddIfNotExist(msg.gun().id(), mc.PeerAddr(), ctx.onlineWindow);
  gun->IncCount(sent);
  gun->StartOnlineCheckTimer();
  gun->SetKeepalive(msg);
  return &msg;
}

}  // namespace

void DumpMsg(udpserver::MsgContext& mc) {
  Decoded& d = decodeOnce(mc);
  if (!d.decoded) {
    spdlog::error("unmarshal msg fail, {}", d.decoded.error().message);
    return;
  }
  if (spdlog::should_log(spdlog::level::info)) {
    spdlog::info("recv msg from {}, {}", peerText(mc, d), gunlink::TextForm(*d.msg));
  }
}

bool sameTargetId(const gunlink::Context& ctx, const Msg& msg) {
  return !msg.has_target() || msg.target().id() == ctx.id.Get();
}

void ProcessMsg(const gunlink::Context& ctx, udpserver::MsgContext& mc) {
  Decoded& d = decodeOnce(mc);
  if (!d.decoded) {
    spdlog::debug("unmarshal msg fail {}", d.decoded.error().message);
    return;
  }
  // Changed in place into the reply: nothing reads the decoding after this callback.
  spend(d);
  Msg& msg = *d.msg;
  // Only log lines at debug and info level show the source.
  static const std::string none;
  const std::string& from = spdlog::should_log(spdlog::level::info) ? peerText(mc, d) : none;
  if (!msg.has_head()) {
    spdlog::debug("recv msg no head field from {}", from);
    return;
  }
  const auto& head = msg.head();
  if (head.pkt() == UNICAST && !sameTargetId(ctx, msg)) {
    spdlog::debug("recv unicast msg from {} to {} has diff target id", from,
                  mc.LocalAddr().String());
    return;
  }
  if (head.pkt() == BROADCAST && !sameTargetId(ctx, msg)) {
    spdlog::debug("recv broadcast msg from {} to {} has diff target id", from,
                  mc.LocalAddr().String());
    return;
  }
  if (!msg.has_gun()) {
    spdlog::debug("recv msg no gun field from {}", from);
    return;
  }
  const MODE running = ctx.mode.Get();
  if (head.mode() != running) {
    spdlog::debug("recv msg mode {}, running mode {}, not match", ModeName(head.mode()),
                  ModeName(running));
    return;
  }
  spdlog::info("Deal msg from {}", from);
  if (head.ver() != V1) {
    spdlog::debug("recv msg not support version {} {}", gunlink::VerName(head.ver()), from);
    return;
  }

  Msg* reply = nullptr;
  switch (head.type()) {
    case REQUEST:
      reply = HandlerRequest(ctx, mc, msg);
      break;
    case ACK:
      HandlerAck(ctx, mc, msg);
      break;
    case SHOT:
      HandlerShot(ctx, mc, msg);
      return;
    case KEEPALIVE:
      reply = HandlerKeepalive(ctx, mc, msg);
      break;
    default:
      spdlog::debug("recv msg not support type {} {}", gunlink::TypeName(head.type()), from);
      return;
  }
  if (reply) sendReply(mc, *reply);
}

Msg* HandlerRequest(const gunlink::Context& ctx, udpserver::MsgContext& mc, Msg& msg) {
  if (msg.head().mode() == MATCH) {
    spdlog::debug("recv request msg in match mode, do nothing");
    return nullptr;
  }
  auto gun = ctx.guns.AddIfNotExist(msg.gun().id(), mc.PeerAddr(), ctx.onlineWindow);
  gun->IncCount(msg);
  gun->StartOnlineCheckTimer();
  return &GenAck(ctx, msg);
}

void HandlerAck(const gunlink::Context& ctx, udpserver::MsgContext& mc, Msg& msg) {
  if (msg.head().mode() == MATCH) {
    spdlog::debug("recv ack msg in match mode, do nothing");
    return;
  }
  auto gun = ctx.guns.AddIfNotExist(msg.gun().id(), mc.PeerAddr(), ctx.onlineWindow);
  if (gun->Addr().String() != mc.PeerAddr().String()) gun->SetAddr(mc.PeerAddr());
  gun->IncCount(msg);
  gun->StartOnlineCheckTimer();
}

void HandlerShot(const gunlink::Context& ctx, udpserver::MsgContext& mc, Msg& msg) {
  // The wait counts from the datagram's reading (on the server's clock, which is the timer
  // queue's): time spent behind other datagrams of the same burst is not added to what the gun
  // sees. Datagrams read together share their deadline, so their answers keep the order they came
  // in.
  auto& timers = ctx.results.timers();
  const auto deadline =
      (mc.Received != common::Clock::TimePoint{} ? mc.Received : timers.Now()) + ctx.resultWait;
  auto shot = std::make_shared<Msg>(std::move(msg));
  // The camera side gets the shot as it came; the reply is made from the same message later, on
  // the loop, after the camera side is done reading it.
  // A queue that stays full (no camera loop taking events) costs the shot its score, never the
  // loop: the shot is answered 1000 at its deadline.
  ctx.shots.TryPush(std::make_shared<const Msg>(*shot));
  std::shared_ptr<udpserver::Deferred> later = mc.Defer();
  const std::string gunId = shot->gun().id();
  const std::int32_t seq = shot->head().seq();
  ctx.results.Await(gunId, seq, deadline, [ctx, later, shot](std::optional<::Target> found) {
    later->Finish([ctx, shot, found = std::move(found)](udpserver::MsgContext& reply) {
      if (Msg* out = answerShot(ctx, reply, *shot, found)) sendReply(reply, *out);
    });
  });
}

Msg* HandlerKeepalive(const gunlink::Context& ctx, udpserver::MsgContext&, Msg& msg) {
  if (msg.head().mode() != NORMAL) return nullptr;
  auto gun = ctx.guns.Get(msg.gun().id());
  if (!gun) {
    spdlog::error("gun {} not exist", msg.gun().id());
    return nullptr;
  }
  GenKeepalive(ctx, msg);
  gun->IncCount(msg);
  gun->UpdateKeepaliveTS();
  return &msg;
}

Msg& GenAck(const gunlink::Context& ctx, Msg& msg) {
  msg.mutable_target()->set_id(ctx.id.Get());
  msg.mutable_head()->set_type(ACK);
  msg.mutable_head()->set_pkt(UNICAST);
  return msg;
}

Msg& GenResult(const gunlink::Context& ctx, Msg& msg, const std::optional<::Target>& found) {
  auto* t = msg.mutable_target();
  if (found) {
    t->set_result(found->result());
    t->set_x(found->x());
    t->set_y(found->y());
  } else {
    t->set_result(kNoHit);
    t->set_x(kNoHit);
    t->set_y(kNoHit);
  }
  t->set_id(ctx.id.Get());
  msg.mutable_head()->set_type(RESULT);
  msg.mutable_head()->set_pkt(UNICAST);
  return msg;
}

Msg& GenKeepalive(const gunlink::Context& ctx, Msg& msg) {
  msg.mutable_target()->set_id(ctx.id.Get());
  msg.mutable_head()->set_type(KEEPALIVE);
  msg.mutable_head()->set_pkt(UNICAST);
  if (msg.has_params()) {
    msg.mutable_params()->set_keepalive_duration(99);
    msg.mutable_params()->set_keepalive_times(99);
  } else {
    spdlog::error("gun keepalive {} Params not exist", msg.gun().id());
  }
  return msg;
}

}  // namespace brevakt::gunlink
