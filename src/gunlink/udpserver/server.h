#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "common/timer_queue.h"
#include "gunlink/udpserver/address.h"

// The gun link's transport: one UDP socket and one receive loop that hands each datagram to the
// registered callbacks in turn. A callback that cannot answer at once (a SHOT waits up to 1 s for
// its score) defers its reply instead of holding the loop: the deferred datagram keeps a place
// among at most `workers` open at once, and its reply goes out through the loop when it is
// finished from any thread. While every place is taken, further datagrams wait oldest first.
// Knows nothing of the message format.
namespace brevakt::gunlink::udpserver {

// Count: retries left; Interval: pause before a retry (0 means 100 ms).
struct RetryPolicy {
  int Count = 0;
  std::chrono::milliseconds Interval{0};
};

// The server's socket, shared with the contexts of datagrams still being served; once closed,
// writes through it fail instead of reaching whatever descriptor takes its number.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }  // receive loop only
  // One write to dest, waiting at most until deadline for room. Fails with "Write data failed:
  // <reason>" and the errno as code.
  common::Status SendTo(const Address& dest, std::string_view data,
                        std::chrono::steady_clock::time_point deadline) const;
  common::Status Close();  // the reason text alone, the errno as code
  Address LocalAddr() const;

 private:
  mutable std::shared_mutex lock_;
  int fd_;
};

class Deferred;
struct Inbox;

// One received datagram. The reply goes to the datagram's source, from the server's own socket.
// Used by the callbacks on the receive loop, and by the function that finishes a deferred reply.
class MsgContext {
 public:
  MsgContext(std::shared_ptr<Socket> conn, Address peer, std::string data, RetryPolicy retry)
      : Data(std::move(data)), SendRetry(retry), conn_(std::move(conn)), peer_(peer) {}

  // A context whose replies go to reply instead of a socket (fuzzing, tests of the processing
  // alone).
  using ReplyFn = std::function<common::Status(std::string_view)>;
  MsgContext(ReplyFn reply, Address peer, Address local, std::string data)
      : Data(std::move(data)), peer_(peer), local_(local), reply_(std::move(reply)) {}

  std::string Data;  // at most 1024 bytes
  RetryPolicy SendRetry;
  // When the datagram was read, or when it got its place after waiting for one; empty outside a
  // server. Waits the gun sees start here, not when the loop came round to it.
  std::chrono::steady_clock::time_point Received{};
  // What the callbacks of this datagram derive from Data and pass on to the next one (the dump
  // callback's decoding, so that the message callback need not decode again). The server never
  // looks at it.
  std::any Shared;

  // Writes a reply to the source of the datagram. Fails with "Write data failed: ...".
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

// An outbound datagram: Host is an IP address in text form, Port a decimal port.
struct SendMsgContext {
  std::string Host;
  std::string Port;
  std::string Data;
};

struct Options {
  std::chrono::milliseconds recvTimeout{1000};
  std::size_t readSize = 1024;
  // Datagrams waiting for a place at most; more are refused rather than buffered without limit.
  std::size_t maxPendingJobs = 65536;
  // Where the pause before an outbound datagram's next attempt is timed: the program's queue,
  // else one of the server's own.
  common::TimerQueue* timers = nullptr;
};

// A reply is written once: a gun that gets none asks again with its next message.
inline constexpr RetryPolicy kReplyRetry{};

// The limit of deferred datagrams open at once when none is given.
inline constexpr std::size_t kDefaultWorkers = 1000;

class Server {
 public:
  Server(std::string addr, std::string port, std::size_t workers, Options options = {});
  ~Server();  // the thread that ran Start must have left it
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Register before Start; a running loop keeps the callbacks it started with.
  void RegisterMsgHandler(MsgHandler handler);
  void RegisterDumpMsgHandler(MsgHandler handler);

  // Opens the socket and runs the receive loop in the calling thread until stopped (Stop, a
  // stop request on parent, or a receive error). Returns at once when the socket cannot be
  // opened.
  void Start(std::stop_token parent = {});
  // Requests the stop with the given cause and returns at once. Any thread.
  void Stop(const std::string& cause);

  // Hands an outbound datagram to the receive loop and waits until the loop takes it. False when
  // the server stops first. Any thread.
  bool Send(SendMsgContext item);

  bool Running() const;
  // The bound address while running (the chosen port when bound to port "0").
  Address LocalAddr() const;
  // Deferred datagrams whose place is still open (receive loop, tests).
  std::size_t Open() const;
  // Datagrams done with: their callbacks returned and, when deferred, their reply finished or
  // dropped. For tests that wait until a datagram's reply is out. Any thread.
  std::uint64_t Served() const;

 private:
  struct Handlers {
    MsgHandler dump;
    MsgHandler msg;
  };
  struct Outbound {
    SendMsgContext item;
    bool taken = false;
  };

  void recvUDP(const std::shared_ptr<Socket>& conn, const std::shared_ptr<const Handlers>& h);
  void serve(MsgContext& ctx, const Handlers& h);
  void runInbox();
  void sendOutbound(const std::shared_ptr<Socket>& conn, const SendMsgContext& item);
  void attemptOutbound(const std::shared_ptr<Socket>& conn, const Address& dest, std::string data,
                       int attempt);
  void requestStop(const std::string& cause);  // lock_ held
  void wake();
  void closeGUdp(const std::shared_ptr<Socket>& conn);

  const std::string addr_;
  const std::string port_;
  const Options options_;

  mutable std::mutex lock_;
  std::condition_variable outboundTaken_;
  Handlers handlers_;
  bool started_ = false;  // the stop function is present
  bool stopRequested_ = false;
  std::string cause_;
  std::shared_ptr<Socket> conn_;
  std::deque<Outbound*> outbound_;
  const std::size_t maxOpen_;
  std::shared_ptr<Inbox> inbox_;
  std::deque<MsgContext> backlog_;  // receive loop only
  // An outbound datagram waits for its next attempt; later ones wait behind it. Receive loop only.
  bool outboundRetrying_ = false;
  std::unique_ptr<common::TimerQueue> ownTimers_;
  common::TimerScope timers_;  // last: cancelled before the members above go
};

// workers: the first value, when given and 1 or more, limits the deferred datagrams open at
// once; else kDefaultWorkers.
std::unique_ptr<Server> NewServer(const std::string& addr, const std::string& port,
                                  const std::vector<int>& workers = {}, Options options = {});

// True for a network time-out: the error itself, or the cause nested inside a wrapping exception.
bool TimeoutErr(const std::error_code& err);
bool TimeoutErr(const std::exception& err);

}  // namespace brevakt::gunlink::udpserver
