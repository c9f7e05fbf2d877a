#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "gunlink/udpserver/address.h"
#include "gunlink/udpserver/deferred.h"
#include "gunlink/udpserver/socket.h"

// The gun link's transport: one UDP socket and one receive loop that hands each datagram to the
// registered callbacks in turn and sends the replies. A deferred reply (deferred.h) keeps a place
// among at most maxDeferred open at once; while every place is taken, further datagrams wait
// oldest first. Knows nothing of the message format.
namespace brevakt::gunlink::udpserver {

struct Options {
  std::chrono::milliseconds recvTimeout{1000};
  std::size_t readSize = 1024;
  // Deferred datagrams open at once at most (1 or more).
  std::size_t maxDeferred = 1000;
  // Datagrams waiting for a place at most; more are refused rather than buffered without limit.
  std::size_t maxPendingJobs = 65536;
  // What the datagrams' Received stamps are read from: the clock their replies' deadlines run on.
  common::Clock* clock = &common::Clock::System();
  // Called on the receive loop at least once a second while it runs, busy or idle (the loop is
  // alive: a watchdog listens).
  std::function<void()> loopTick{};
};

class Server {
 public:
  Server(std::string addr, std::string port, Options options = {});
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

  bool Running() const;
  // The bound address while running (the chosen port when bound to port "0").
  Address LocalAddr() const;
  // Deferred datagrams whose place is still open (receive loop, tests).
  std::size_t OpenPlaces() const;
  // Datagrams done with: their callbacks returned and, when deferred, their reply finished or
  // dropped. For tests that wait until a datagram's reply is out. Any thread.
  std::uint64_t Served() const;

 private:
  struct Handlers {
    MsgHandler dump;
    MsgHandler msg;
  };

  void recvUDP(const std::shared_ptr<Socket>& conn, const std::shared_ptr<const Handlers>& h);
  void serve(MsgContext& ctx, const Handlers& h);
  void requestStop(const std::string& cause);  // lock_ held
  void closeGUdp(const std::shared_ptr<Socket>& conn);

  const std::string addr_;
  const std::string port_;
  const Options options_;

  mutable std::mutex lock_;
  Handlers handlers_;
  bool started_ = false;  // the stop function is present
  bool stopRequested_ = false;
  std::string cause_;
  std::shared_ptr<Socket> conn_;
  std::shared_ptr<Inbox> inbox_;
  std::deque<MsgContext> backlog_;  // receive loop only
};

std::unique_ptr<Server> NewServer(const std::string& addr, const std::string& port,
                                  Options options = {});

}  // namespace brevakt::gunlink::udpserver
