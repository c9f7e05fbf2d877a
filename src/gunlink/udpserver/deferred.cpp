#include "gunlink/udpserver/deferred.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace brevakt::gunlink::udpserver {

Inbox::Inbox() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Inbox::~Inbox() {
  if (wakeFd >= 0) ::close(wakeFd);
}

void Inbox::wake() const {
  if (wakeFd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof(one));
}

bool Inbox::post(std::function<void()> fn) {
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

void Inbox::run() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard guard(lock);
    batch.swap(posted);
  }
  for (auto& fn : batch) {
    fn();
    fn = nullptr;
  }
}

void Inbox::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard guard(lock);
    open = false;
    dropped.swap(posted);
  }
  // Outside the lock: what a dropped job holds may post again, and is refused.
}

MsgContext MsgContext::replyContext() const {
  MsgContext c(reply_, peer_, local_, std::string());
  c.conn_ = conn_;
  return c;
}

std::unique_ptr<Deferred> MsgContext::Defer() {
  deferred_ = true;
  if (inbox_) ++inbox_->places;
  auto d = std::unique_ptr<Deferred>(new Deferred(replyContext()));
  d->ctx_.inbox_ = inbox_;
  return d;
}

common::Status MsgContext::Write(std::string_view bytes) {
  if (reply_) return reply_(bytes);
  if (!conn_) return common::Fail("Write data failed: no connection");
  return conn_->SendTo(peer_, bytes, std::chrono::seconds(1));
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

}  // namespace brevakt::gunlink::udpserver
