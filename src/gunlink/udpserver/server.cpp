#include "gunlink/udpserver/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "common/log.h"

namespace brevakt::gunlink::udpserver {
namespace {

constexpr std::size_t kBatch = 32;       // datagrams read per wake-up at most
constexpr int kReceiveBuffer = 4 << 20;  // asked of the kernel, which may grant less
// The loop's tick comes at most this often, so that a busy loop does not call it per batch.
constexpr std::chrono::milliseconds kTickEvery{500};

}  // namespace

Server::Server(std::string addr, std::string port, Options options)
    : addr_(std::move(addr)),
      port_(std::move(port)),
      options_(std::move(options)),
      inbox_(std::make_shared<Inbox>()) {}

Server::~Server() {
  std::lock_guard guard(lock_);
  if (started_) requestStop("server destroyed");
}

std::size_t Server::OpenPlaces() const {
  std::lock_guard guard(lock_);
  return inbox_->places.load();
}

std::uint64_t Server::Served() const {
  std::lock_guard guard(lock_);
  return inbox_->served.load();
}

void Server::RegisterMsgHandler(MsgHandler handler) {
  std::lock_guard guard(lock_);
  handlers_.msg = std::move(handler);
}

void Server::RegisterDumpMsgHandler(MsgHandler handler) {
  std::lock_guard guard(lock_);
  handlers_.dump = std::move(handler);
}

bool Server::Running() const {
  std::lock_guard guard(lock_);
  return started_ && conn_ != nullptr;
}

Address Server::LocalAddr() const {
  std::lock_guard guard(lock_);
  return conn_ ? conn_->LocalAddr() : Address();
}

void Server::requestStop(const std::string& cause) {
  if (stopRequested_) return;
  stopRequested_ = true;
  cause_ = cause;
  inbox_->wake();
}

void Server::Stop(const std::string& cause) {
  std::lock_guard guard(lock_);
  if (!started_ || stopRequested_) {
    spdlog::debug("server not running");
    return;
  }
  requestStop(cause);
}

void Server::Start(std::stop_token parent) {
  std::shared_ptr<const Handlers> handlers;
  {
    std::lock_guard guard(lock_);
    if (started_) {
      spdlog::debug("server already started");
      return;
    }
    started_ = true;
    stopRequested_ = false;
    cause_.clear();
    handlers = std::make_shared<const Handlers>(handlers_);
    if (!inbox_->open) {
      // Replies deferred in the last run stay with its closed inbox.
      auto next = std::make_shared<Inbox>();
      next->served = inbox_->served.load();
      inbox_ = std::move(next);
    }
  }
  auto forget = [this] {
    std::lock_guard guard(lock_);
    started_ = false;
    conn_.reset();
  };

  int port = -1;
  const auto [end, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
  std::optional<Address> bindAddr;
  if (ec == std::errc() && end == port_.data() + port_.size()) {
    bindAddr = Address::FromIp(addr_.empty() ? "0.0.0.0" : addr_, port);
  }
  if (!bindAddr) {
    spdlog::error("address {}:{}: invalid UDP address", addr_, port_);
    forget();
    return;
  }
  const int fd = ::socket(bindAddr->sa()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, bindAddr->sa(), bindAddr->len()) != 0) {
    spdlog::error("listen udp {}:{}: {}", addr_, port_, errnoText(errno));
    if (fd >= 0) ::close(fd);
    forget();
    return;
  }
  // The stop request of a parent cancels this server too.
  std::stop_callback onParentStop(parent, [this] {
    std::lock_guard guard(lock_);
    requestStop("context canceled");
  });
  // Room for a burst (1000 guns shooting at once) while the loop works through it.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  auto conn = std::make_shared<Socket>(fd);
  {
    std::lock_guard guard(lock_);
    conn_ = conn;
  }
  recvUDP(conn, handlers);
  closeGUdp(conn);
}

void Server::closeGUdp(const std::shared_ptr<Socket>& conn) {
  if (auto closed = conn->Close(); !closed) spdlog::error("{}", closed.error().message);
  inbox_->close();
  backlog_.clear();
  std::string cause;
  {
    std::lock_guard guard(lock_);
    cause = cause_;
    started_ = false;
    stopRequested_ = false;
    conn_.reset();
  }
  spdlog::warn("server stop cause, {}", cause);
}

void Server::serve(MsgContext& ctx, const Handlers& h) {
  ctx.inbox_ = inbox_;
  if (h.dump) h.dump(ctx);
  if (h.msg) h.msg(ctx);
  if (!ctx.deferred_) ++inbox_->served;
}

void Server::recvUDP(const std::shared_ptr<Socket>& conn,
                     const std::shared_ptr<const Handlers>& handlers) {
  const int fd = conn->fd();
  std::vector<char> buf(options_.readSize * kBatch);
  // The tick's own time is real time, as the watchdog's that listens to it.
  auto lastTick = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (stopRequested_) return;
    }
    if (options_.loopTick && std::chrono::steady_clock::now() - lastTick >= kTickEvery) {
      lastTick = std::chrono::steady_clock::now();
      options_.loopTick();
    }
    // Finished replies first: they free the places the waiting datagrams need.
    inbox_->run();
    while (!backlog_.empty() && inbox_->places < options_.maxDeferred) {
      MsgContext ctx = std::move(backlog_.front());
      backlog_.pop_front();
      ctx.Received = options_.clock->Now();
      serve(ctx, *handlers);
    }

    // Everything waiting is read in one go. The socket is asked first and polled only when
    // empty: under load the poll would find it ready.
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iovs{};
    std::array<sockaddr_storage, kBatch> from{};
    for (std::size_t i = 0; i < kBatch; ++i) {
      iovs[i] = {buf.data() + i * options_.readSize, options_.readSize};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
    }
    const int got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      const std::error_code err(errno, std::system_category());
      if (err.value() == EINTR) continue;
      if (err.value() != EAGAIN && err.value() != EWOULDBLOCK) {
        std::lock_guard guard(lock_);
        requestStop("read udp " + conn->LocalAddr().String() + ": " + err.message());
        continue;
      }
      // Nothing waiting: sleep until a datagram, a finished reply or the stop arrives, at most
      // the receive deadline (and no longer than the next tick is due).
      auto wait = std::chrono::steady_clock::duration(options_.recvTimeout);
      if (options_.loopTick) {
        wait =
            std::min(wait, lastTick + std::chrono::seconds(1) - std::chrono::steady_clock::now());
      }
      const int wakeFd = inbox_->wakeFd;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, pollMs(wait));
      if (ready < 0 && errno != EINTR) {
        std::lock_guard guard(lock_);
        requestStop("read udp: " + errnoText(errno));
        continue;
      }
      if (ready > 0 && wakeFd >= 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t n = 0;
        [[maybe_unused]] const auto r = ::read(wakeFd, &n, sizeof(n));
      }
      continue;
    }
    const auto received = options_.clock->Now();
    for (int i = 0; i < got; ++i) {
      const std::size_t n = msgs[i].msg_len;
      if (n == 0) {
        spdlog::debug("recv data len 0");
        continue;
      }
      MsgContext ctx(conn,
                     Address(reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen),
                     std::string(buf.data() + i * options_.readSize, n));
      ctx.Received = received;
      if (backlog_.empty() && inbox_->places < options_.maxDeferred) {
        serve(ctx, *handlers);
      } else if (backlog_.size() < options_.maxPendingJobs) {
        backlog_.push_back(std::move(ctx));
      } else {
        spdlog::error("add process msg job fail, {}", "too many jobs waiting");
      }
    }
  }
}

std::unique_ptr<Server> NewServer(const std::string& addr, const std::string& port,
                                  Options options) {
  return std::make_unique<Server>(addr, port, std::move(options));
}

}  // namespace brevakt::gunlink::udpserver
