#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "gunlink/udpserver/address.h"
#include "gunlink/udpserver/socket.h"

// A datagram on the receive loop and its reply, at once or deferred: a callback that cannot answer
// at once (a SHOT waits up to 1 s for its score) defers its reply instead of holding the loop. The
// deferred datagram keeps one of a limited number of places open, and its reply goes out through
// the loop when it is finished from any thread.
namespace brevakt::gunlink::udpserver {

// What reaches the receive loop from other threads: the finishing of deferred replies. Shared with
// the deferred handles, which may outlive the server's run (and the server).
struct Inbox {
  Inbox();
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Wakes the loop's poll.
  void wake() const;
  // False when the loop has ended: fn is dropped.
  bool post(std::function<void()> fn);
  // Receive loop: runs everything posted so far.
  void run();
  // Receive loop, at its end: replies finished from now on have no loop to go out through, and
  // what was posted is dropped unrun.
  void close();

  const int wakeFd;
  std::mutex lock;
  std::deque<std::function<void()>> posted;
  bool open = true;
  std::atomic<std::size_t> places{0};  // changed by the receive loop only
  std::atomic<std::uint64_t> served{0};
};

class Deferred;

// One received datagram. The reply goes to the datagram's source, from the server's own socket.
// Used by the callbacks on the receive loop, and by the function that finishes a deferred reply.
class MsgContext {
 public:
  MsgContext(std::shared_ptr<Socket> conn, Address peer, std::string data)
      : Data(std::move(data)), conn_(std::move(conn)), peer_(peer) {}

  // A context whose replies go to reply instead of a socket (fuzzing, tests of the processing
  // alone).
  using ReplyFn = std::function<common::Status(std::string_view)>;
  MsgContext(ReplyFn reply, Address peer, Address local, std::string data)
      : Data(std::move(data)), peer_(peer), local_(local), reply_(std::move(reply)) {}

  std::string Data;  // at most 1024 bytes
  // When the datagram was read, or when it got its place after waiting for one, on the server's
  // clock; empty outside a server. Waits the gun sees start here, not when the loop came round to
  // it.
  common::Clock::TimePoint Received{};
  // What the callbacks of this datagram derive from Data and pass on to the next one (the dump
  // callback's decoding, so that the message callback need not decode again). The server never
  // looks at it.
  std::any Shared;

  // Writes a reply to the source of the datagram, once: a gun that gets none asks again with its
  // next message. Fails with "Write data failed: ...".
  common::Status Write(std::string_view bytes);
  const Address& PeerAddr() const { return peer_; }
  Address LocalAddr() const { return conn_ ? conn_->LocalAddr() : local_; }

  // Keeps this datagram's place open past the callbacks' return; the reply is written by the
  // function the handle is finished with. At most once per datagram.
  std::unique_ptr<Deferred> Defer();

 private:
  friend class Server;
  friend class Deferred;
  // The context a deferred reply is finished with: the same peer and socket, without the data.
  MsgContext replyContext() const;

  std::shared_ptr<Inbox> inbox_;  // null outside a server: a deferred reply is finished at once
  bool deferred_ = false;
  std::shared_ptr<Socket> conn_;
  Address peer_;
  Address local_;
  ReplyFn reply_;
};

// The open place of a deferred datagram. Finish (any thread, once) runs fn on the receive loop
// with the datagram's reply context, after everything handed to the loop before; the place is
// free after fn. Dropped unfinished, it frees the place without a reply. A server that stopped
// runs nothing any more.
class Deferred {
 public:
  ~Deferred();
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  void Finish(std::function<void(MsgContext&)> fn);

 private:
  friend class MsgContext;
  explicit Deferred(MsgContext ctx) : ctx_(std::move(ctx)) {}
  MsgContext ctx_;
  bool done_ = false;
};

using MsgHandler = std::function<void(MsgContext&)>;

}  // namespace brevakt::gunlink::udpserver
