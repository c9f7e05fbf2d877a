#pragma once

#include <optional>

#include "gun.pb.h"
#include "gunlink/link.h"
#include "gunlink/udpserver/server.h"

// The gun link's logic: the two callbacks the UDP server runs for every datagram (DumpMsg first,
// then ProcessMsg), the handlers per message type and the reply builders. Every reply is the
// received message changed in place. All of it runs on the server's receive loop; a SHOT defers
// its reply, which the loop sends once the score is filed or the result wait has run out.
namespace brevakt::gunlink {

// Logs what arrived.
void DumpMsg(udpserver::MsgContext& mc);
// Decodes, decides whether this target serves the message, runs its handler and sends the reply.
// Run after DumpMsg on the same context, it takes DumpMsg's decoding instead of decoding again.
void ProcessMsg(const gunlink::Context& ctx, udpserver::MsgContext& mc);

// Return the reply (msg itself, changed) or null for none.
Msg* HandlerRequest(const gunlink::Context& ctx, udpserver::MsgContext& mc, Msg& msg);
void HandlerAck(const gunlink::Context& ctx, udpserver::MsgContext& mc, Msg& msg);
// Hands the shot to the camera side and defers the reply until its result is filed or the result
// wait (1 s) runs out.
void HandlerShot(const gunlink::Context& ctx, udpserver::MsgContext& mc, Msg& msg);
Msg* HandlerKeepalive(const gunlink::Context& ctx, udpserver::MsgContext& mc, Msg& msg);

Msg& GenAck(const gunlink::Context& ctx, Msg& msg);
// The RESULT for a shot: the filed result's score, x and y, or 1000 in all three without one.
Msg& GenResult(const gunlink::Context& ctx, Msg& msg, const std::optional<::Target>& found);
Msg& GenKeepalive(const gunlink::Context& ctx, Msg& msg);

// True when msg names no target or names this one.
bool sameTargetId(const gunlink::Context& ctx, const Msg& msg);

// Score, x and y of a shot without a hit.
inline constexpr float kNoHit = 1000.0f;

}  // namespace brevakt::gunlink
