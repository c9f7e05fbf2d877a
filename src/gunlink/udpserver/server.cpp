#include "gunlink/udpserver/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "common/log.h"

namespace brevakt::gunlink::udpserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 32;       // datagrams read per wake-up at most
constexpr int kReceiveBuffer = 4 << 20;  // asked of the kernel, which may grant less
constexpr int kOutboundAttempts = 4;
constexpr std::chrono::milliseconds kOutboundPause{100};  // between two attempts

std::string errnoText(int err) {
  return std::error_code(err, std::system_category()).message();
}

int pollMs(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms > 60000 ? 60000 : static_cast<int>(ms);
}

std::chrono::milliseconds retryPause(const RetryPolicy& p) {
  return p.Interval.count() > 0 ? p.Interval : std::chrono::milliseconds(100);
}

}  // namespace

// What reaches the receive loop from other threads: the finishing of deferred replies. Shared with
// the deferred handles, which may outlive the server's run (and the server).
struct Inbox {
  Inbox() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Inbox() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void wake() const {
    if (wakeFd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof(one));
  }
  // False when the loop has ended: fn is dropped.
  bool post(std::function<void()> fn) {
    bool first = false;
    {
      std::lock_guard guard(lock);
      if (!open) return false;
      first = posted.empty();
      posted.push_back(std::move(fn));
    }
    // The loop takes everything posted at once: one wake-up for a burst of finished replies.
    if (first) wake();
    return true;
  }

  const int wakeFd;
  std::mutex lock;
  std::deque<std::function<void()>> posted;
  bool open = true;
  std::atomic<std::size_t> places{0};  // changed by the receive loop only
  std::atomic<std::uint64_t> served{0};
};

Socket::~Socket() {
  (void)Close();
}

common::Status Socket::SendTo(const Address& dest, std::string_view data,
                              Clock::time_point deadline) const {
  constexpr const char* kFailed = "Write data failed";
  std::shared_lock guard(lock_);
  if (fd_ < 0) return common::FailErrno(kFailed, EBADF);
  for (;;) {
    const ssize_t n =
        ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, dest.sa(), dest.len());
    if (n >= 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return common::FailErrno(kFailed, err);
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return common::FailErrno(kFailed, EAGAIN);
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, pollMs(left));
  }
}

common::Status Socket::Close() {
  std::unique_lock guard(lock_);
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  const int err = errno;
  fd_ = -1;
  if (rc == 0) return {};
  return common::Fail(errnoText(err), err);
}

Address Socket::LocalAddr() const {
  std::shared_lock guard(lock_);
  if (fd_ < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return Address(reinterpret_cast<sockaddr*>(&ss), len);
}

MsgContext MsgContext::replyContext() const {
  MsgContext c(reply_, peer_, local_, std::string());
  c.conn_ = conn_;
  c.SendRetry = SendRetry;
  return c;
}

std::unique_ptr<Deferred> MsgContext::Defer() {
  deferred_ = true;
  if (inbox_) ++inbox_->places;
  auto d = std::unique_ptr<Deferred>(new Deferred(replyContext()));
  d->ctx_.inbox_ = inbox_;
  return d;
}

Deferred::~Deferred() {
  if (done_ || !ctx_.inbox_) return;
  Inbox* inbox = ctx_.inbox_.get();
  inbox->post([inbox] {
    --inbox->places;
    ++inbox->served;
  });
}

void Deferred::Finish(std::function<void(MsgContext&)> fn) {
  if (done_) return;
  done_ = true;
  if (!ctx_.inbox_) {
    fn(ctx_);
    return;
  }
  Inbox* inbox = ctx_.inbox_.get();
  auto ctx = ctx_.replyContext();
  // The loop runs what its own inbox holds: the raw pointer stays valid for the call.
  inbox->post([inbox, ctx = std::move(ctx), fn = std::move(fn)]() mutable {
    fn(ctx);
    --inbox->places;
    ++inbox->served;
  });
}

common::Status MsgContext::Write(std::string_view bytes) {
  if (reply_) return reply_(bytes);
  if (!conn_) return common::Fail("Write data failed: no connection");
  RetryPolicy retry = SendRetry;
  for (;;) {
    auto sent = conn_->SendTo(peer_, bytes, Clock::now() + std::chrono::seconds(1));
    if (sent || retry.Count <= 0 || sent.error().code == EBADF) return sent;
    --retry.Count;
    std::this_thread::sleep_for(retryPause(retry));
  }
}

Server::Server(std::string addr, std::string port, std::size_t workers, Options options)
    : addr_(std::move(addr)),
      port_(std::move(port)),
      options_(options),
      maxOpen_(workers == 0 ? 1 : workers),
      inbox_(std::make_shared<Inbox>()),
      ownTimers_(options.timers ? nullptr : std::make_unique<common::TimerQueue>()),
      timers_(options.timers ? *options.timers : *ownTimers_) {}

Server::~Server() {
  std::lock_guard guard(lock_);
  if (started_) requestStop("server destroyed");
}

std::size_t Server::Open() const {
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

void Server::wake() {
  inbox_->wake();
}

void Server::requestStop(const std::string& cause) {
  if (stopRequested_) return;
  stopRequested_ = true;
  cause_ = cause;
  outboundTaken_.notify_all();
  wake();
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
    outboundTaken_.notify_all();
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
  // Replies finished from now on have no loop to go out through.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard guard(inbox_->lock);
    inbox_->open = false;
    dropped.swap(inbox_->posted);
  }
  dropped.clear();
  backlog_.clear();
  std::string cause;
  {
    std::lock_guard guard(lock_);
    cause = cause_;
    started_ = false;
    stopRequested_ = false;
    outboundRetrying_ = false;  // its next attempt went with the inbox
    conn_.reset();
    // Senders still waiting give up: nobody takes their items any more.
    outbound_.clear();
    outboundTaken_.notify_all();
  }
  spdlog::warn("server stop cause, {}", cause);
}

void Server::runInbox() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard guard(inbox_->lock);
    batch.swap(inbox_->posted);
  }
  for (auto& fn : batch) {
    fn();
    fn = nullptr;
  }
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
  for (;;) {
    std::optional<SendMsgContext> item;
    {
      std::lock_guard guard(lock_);
      if (stopRequested_) return;
      if (!outboundRetrying_ && !outbound_.empty()) {
        // The sender returns once its item is taken: move it out first.
        Outbound* out = outbound_.front();
        outbound_.pop_front();
        item = std::move(out->item);
        out->taken = true;
        outboundTaken_.notify_all();
      }
    }
    if (item) {
      sendOutbound(conn, *item);
      continue;
    }
    // Finished replies first: they free the places the waiting datagrams need.
    runInbox();
    while (!backlog_.empty() && inbox_->places < maxOpen_) {
      MsgContext ctx = std::move(backlog_.front());
      backlog_.pop_front();
      ctx.Received = Clock::now();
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
      if (!TimeoutErr(err)) {
        std::lock_guard guard(lock_);
        requestStop("read udp " + conn->LocalAddr().String() + ": " + err.message());
        continue;
      }
      // Nothing waiting: sleep until a datagram, an outbound item or the stop arrives, at most
      // the receive deadline.
      const int wakeFd = inbox_->wakeFd;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, pollMs(options_.recvTimeout));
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
    const auto received = Clock::now();
    for (int i = 0; i < got; ++i) {
      const std::size_t n = msgs[i].msg_len;
      if (n == 0) {
        spdlog::debug("recv data len 0");
        continue;
      }
      MsgContext ctx(conn,
                     Address(reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen),
                     std::string(buf.data() + i * options_.readSize, n), kReplyRetry);
      ctx.Received = received;
      if (backlog_.empty() && inbox_->places < maxOpen_) {
        serve(ctx, *handlers);
      } else if (backlog_.size() < options_.maxPendingJobs) {
        backlog_.push_back(std::move(ctx));
      } else {
        spdlog::error("add process msg job fail, {}", "too many jobs waiting");
      }
    }
  }
}

bool Server::Send(SendMsgContext item) {
  Outbound out{std::move(item)};
  std::unique_lock guard(lock_);
  if (!started_ || stopRequested_) return false;
  outbound_.push_back(&out);
  wake();
  outboundTaken_.wait(guard, [&] { return out.taken || !started_ || stopRequested_; });
  if (!out.taken) {
    std::erase(outbound_, &out);
    return false;
  }
  return true;
}

void Server::sendOutbound(const std::shared_ptr<Socket>& conn, const SendMsgContext& item) {
  if (item.Data.empty()) {
    spdlog::debug("recv zero data, not send");
    return;
  }
  if (!Address::FromIp(item.Host, 0)) {
    spdlog::error("parse ip fail {}", item.Host);
    return;
  }
  long long port = 0;
  const auto [end, ec] =
      std::from_chars(item.Port.data(), item.Port.data() + item.Port.size(), port);
  if (ec != std::errc() || end != item.Port.data() + item.Port.size()) {
    spdlog::error("convert port fail parsing \"{}\": {}", item.Port,
                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return;
  }
  if (port < 1 || port > 65535) {
    spdlog::error("port range error {}", port);
    return;
  }
  const auto dest = Address::FromIp(item.Host, static_cast<int>(port));
  attemptOutbound(conn, *dest, item.Data, 1);
}

// The pause before another attempt runs on the timer queue, which hands the attempt back to the
// loop: the loop serves guns meanwhile instead of sleeping.
void Server::attemptOutbound(const std::shared_ptr<Socket>& conn, const Address& dest,
                             std::string data, int attempt) {
  const auto sent = conn->SendTo(dest, data, Clock::now() + std::chrono::seconds(1));
  if (sent || sent.error().code == EBADF || attempt >= kOutboundAttempts) {
    if (!sent) spdlog::error("send msg fail {}", sent.error().message);
    if (outboundRetrying_) {
      outboundRetrying_ = false;
      wake();  // outbound items that came meanwhile
    }
    return;
  }
  outboundRetrying_ = true;
  timers_.Schedule(kOutboundPause,
                   [this, inbox = inbox_, conn, dest, data = std::move(data), attempt]() mutable {
                     // A loop that ended drops it: the inbox is closed then.
                     inbox->post([this, conn, dest, data = std::move(data), attempt]() mutable {
                       attemptOutbound(conn, dest, std::move(data), attempt + 1);
                     });
                   });
}

std::unique_ptr<Server> NewServer(const std::string& addr, const std::string& port,
                                  const std::vector<int>& workers, Options options) {
  const std::size_t limit = !workers.empty() && workers.front() >= 1
                                ? static_cast<std::size_t>(workers.front())
                                : kDefaultWorkers;
  return std::make_unique<Server>(addr, port, limit, options);
}

bool TimeoutErr(const std::error_code& err) {
  return err == std::errc::resource_unavailable_try_again ||
         err == std::errc::operation_would_block || err == std::errc::timed_out;
}

bool TimeoutErr(const std::exception& err) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&err); se && TimeoutErr(se->code())) {
    return true;
  }
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&err);
      nested && nested->nested_ptr()) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      return TimeoutErr(inner);
    } catch (...) {
    }
  }
  return false;
}

}  // namespace brevakt::gunlink::udpserver
