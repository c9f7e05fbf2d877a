#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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

#include "gunlink/udpserver/address.h"
#include "gunlink/udpserver/worker_pool.h"

// The gun link's transport: one UDP socket, one receive loop, a bounded pool of workers that
// hand each datagram to the registered callbacks. Knows nothing of the message format.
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
  // One write to dest, waiting at most until deadline for room. Returns 0 or an errno value.
  int SendTo(const Address& dest, std::string_view data,
             std::chrono::steady_clock::time_point deadline) const;
  int Close();  // returns 0 or an errno value
  Address LocalAddr() const;

 private:
  mutable std::shared_mutex lock_;
  int fd_;
};

// One received datagram, owned by its job. The reply goes to the datagram's source, from the
// server's own socket. Used by the worker that runs the job.
class MsgContext {
 public:
  MsgContext(std::shared_ptr<Socket> conn, Address peer, std::string data, RetryPolicy retry)
      : Data(std::move(data)), SendRetry(retry), conn_(std::move(conn)), peer_(peer) {}

  // A context whose replies go to reply instead of a socket (fuzzing, tests of the processing
  // alone). reply returns an error text or an empty string.
  using ReplyFn = std::function<std::string(std::string_view)>;
  MsgContext(ReplyFn reply, Address peer, Address local, std::string data)
      : Data(std::move(data)), peer_(peer), local_(local), reply_(std::move(reply)) {}

  std::string Data;  // at most 1024 bytes
  RetryPolicy SendRetry;
  // What the callbacks of this datagram derive from Data and pass on to the next one (the dump
  // callback's decoding, so that the message callback need not decode again). The server never
  // looks at it.
  std::any Shared;

  // Writes a reply to the source of the datagram. Returns an error text ("Write data failed: ...")
  // or an empty string.
  std::string Write(std::string_view bytes);
  const Address& PeerAddr() const { return peer_; }
  Address LocalAddr() const { return conn_ ? conn_->LocalAddr() : local_; }

 private:
  std::shared_ptr<Socket> conn_;
  Address peer_;
  Address local_;
  ReplyFn reply_;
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
  std::size_t maxPendingJobs = 65536;
  std::chrono::milliseconds workerIdleTime{5000};
  // Workers started with the socket and kept for the server's life (see WorkerPool::KeepReady).
  std::size_t readyWorkers = 0;
};

// A reply is written once: a gun that gets none asks again with its next message.
inline constexpr RetryPolicy kReplyRetry{};

// The worker limit when none is given.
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
  std::size_t Workers() const { return pool_.Workers(); }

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
  void sendOutbound(const Socket& conn, const SendMsgContext& item);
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
  int wakeFd_ = -1;
  WorkerPool pool_;
};

// workers: the first value, when given and 1 or more, limits the pool; else kDefaultWorkers.
std::unique_ptr<Server> NewServer(const std::string& addr, const std::string& port,
                                  const std::vector<int>& workers = {}, Options options = {});

// True for a network time-out: the error itself, or the cause nested inside a wrapping exception.
bool TimeoutErr(const std::error_code& err);
bool TimeoutErr(const std::exception& err);

}  // namespace brevakt::gunlink::udpserver
