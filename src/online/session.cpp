#include "online/session.h"

#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <utility>

#include "brevakt/build_settings.h"
#include "common/log.h"
#include "online/interrupt.h"
#include "online/messages.h"

namespace brevakt::online {
namespace {

std::int64_t unixNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

bool isTls(const std::string& uri) {
  for (const char* scheme : {"ssl://", "wss://"}) {
    if (uri.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

// Waits for a completion at most limit; fails when it failed or did not come in time.
template <class Token>
common::Status completes(const Token& token, std::chrono::milliseconds limit) {
  try {
    if (token->wait_for(limit)) return {};
    return common::Fail("timed out");
  } catch (const mqtt::exception& e) {
    return common::Fail(e.what());
  }
}

// Stops the client's calls into the session. The client refuses while it is connecting or
// connected (its automatic reconnection may have begun since the last look): it is told to
// disconnect until it lets go. Never throws, as it runs on ends and in the destructor.
void detachCallbacks(mqtt::async_client& c) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    try {
      c.disable_callbacks();
      return;
    } catch (const mqtt::exception&) {
    }
    try {
      c.disconnect(0)->wait_for(std::chrono::milliseconds(100));
    } catch (const mqtt::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The client's destruction, which follows, ends its calls as well.
  spdlog::warn("MQTT: the client would not let go of its callbacks");
}

// "5 seconds", "0.1 seconds": the pause before the next attempt, as the retry lines name it.
std::string secondsText(std::chrono::milliseconds d) {
  return fmt::format("{} seconds", static_cast<double>(d.count()) / 1000.0);
}

void wakeUp(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

mqtt::connect_options connectOptions(const SessionOptions& o, const std::string& uri,
                                     const std::string& username, const std::string& password) {
  mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_clean_session(true);
  opts.set_keep_alive_interval(o.keepAlive);
  opts.set_connect_timeout(o.connectTimeout);
  opts.set_user_name(username);
  opts.set_password(password);
  if (isTls(uri)) opts.set_ssl(mqtt::ssl_options());
  return opts;
}

}  // namespace

std::string brokerURI(const std::string& server) {
  std::string uri = server;
  if (uri.rfind(':', 0) == 0) uri = "127.0.0.1" + uri;
  if (uri.find("://") == std::string::npos) return "tcp://" + uri;
  // The client knows plain TCP as "tcp" and TLS as "ssl".
  for (const char* scheme : {"mqtt://"}) {
    if (uri.rfind(scheme, 0) == 0) return "tcp://" + uri.substr(std::string_view(scheme).size());
  }
  for (const char* scheme : {"tls://", "tcps://", "mqtts://"}) {
    if (uri.rfind(scheme, 0) == 0) return "ssl://" + uri.substr(std::string_view(scheme).size());
  }
  return uri;
}

// Paho calls it on its own thread when a score report's exchange with the broker has ended.
class Session::Acknowledgements : public mqtt::iaction_listener {
 public:
  explicit Acknowledgements(Session& session) : session_(session) {}
  static void* context(std::uint64_t seq) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(seq));
  }

 private:
  static std::uint64_t seqOf(const mqtt::token& t) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(t.get_user_context()));
  }
  void on_success(const mqtt::token& t) override { session_.acknowledged(seqOf(t), true); }
  void on_failure(const mqtt::token& t) override { session_.acknowledged(seqOf(t), false); }

  Session& session_;
};

Session::Session(SessionOptions options)
    : options_(std::move(options)),
      pending_({.file = options_.pendingFile,
                .capacity = static_cast<std::size_t>(std::max(options_.offlineBuffer, 1))}),
      acks_(std::make_unique<Acknowledgements>(*this)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reports_ = std::make_unique<common::SerialQueue>(
      static_cast<std::size_t>(std::max(options_.offlineBuffer, 1)));
  if (!options_.timers) ownTimers_ = std::make_unique<common::TimerQueue>();
}

Session::~Session() {
  Interrupt();
  heartbeat_.reset();  // no tick runs or comes after this
  // Ended after Interrupt: reports still queued are kept, and offered to nobody.
  reports_.reset();
  ClientPtr c;
  {
    std::lock_guard guard(lock_);
    state_ = State::Ended;
    c = std::move(client_);
  }
  if (c) {
    try {
      if (c->is_connected()) c->disconnect(0)->wait_for(options_.completionWait);
    } catch (const mqtt::exception&) {
    }
    detachCallbacks(*c);
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Session::ClientPtr Session::client() const {
  std::lock_guard guard(lock_);
  return client_;
}

std::string Session::targetID() const {
  std::lock_guard guard(lock_);
  return targetID_;
}

bool Session::stopping() const {
  std::lock_guard guard(lock_);
  return endRequested_ || endRun_;
}

bool Session::pause(std::chrono::milliseconds d) {
  std::unique_lock guard(lock_);
  return !wake_.wait_for(guard, d, [&] { return endRequested_ || endRun_; });
}

void Session::Interrupt() {
  {
    std::lock_guard guard(lock_);
    endRequested_ = true;
  }
  wake_.notify_all();
  wakeUp(wakeFd_);
}

void Session::EndConnection() {
  {
    std::lock_guard guard(lock_);
    endRun_ = true;
  }
  wake_.notify_all();
  wakeUp(wakeFd_);
}

bool Session::Connected() const {
  ClientPtr c;
  {
    std::lock_guard guard(lock_);
    if (state_ != State::Running) return false;
    c = client_;
  }
  // Outside the lock: Paho calls onConnected holding its own, which then takes ours.
  return c && c->is_connected();
}

void Session::SetTargetID(const std::string& id) {
  std::lock_guard guard(lock_);
  if (state_ != State::Running) targetID_ = id;
}

bool Session::online(const std::string& initialID, const std::string& server,
                     const std::string& username, const std::string& password) {
  {
    std::lock_guard guard(lock_);
    if (endRequested_) return true;
    // An end asked for before this run began ends it: the caller may ask before the run's task
    // got here. Each end is taken by the run it ends.
    if (std::exchange(endRun_, false)) return false;
    // Reports made before this run already carry the ID the run is started with.
    targetID_ = initialID;
  }
  ClientPtr c = ConnectToMQTT(brokerURI(server), initialID, username, password);
  if (!c) {
    std::lock_guard guard(lock_);
    endRun_ = false;
    return endRequested_;  // ended before any broker accepted
  }
  {
    std::lock_guard guard(lock_);
    client_ = c;
    handlers_.clear();
    lost_ = false;
    reconnected_ = false;
    state_ = State::Running;
  }
  SubscribeToNewTopics(initialID);
  PublishRegisterMessage();
  publishStatus(true, false);
  resendAll();
  // From here on SIGINT ends this session, not the process.
  const int sigintFd = options_.takeSigint ? takeOverSigint() : -1;
  heartbeat_ = std::make_unique<common::Periodic>(
      options_.timers ? *options_.timers : *ownTimers_,
      std::chrono::duration_cast<common::Clock::Duration>(options_.heartbeatPeriod),
      [this] { heartbeatTick(); });

  const bool forGood = waitForEnd(sigintFd);

  heartbeat_.reset();
  {
    std::lock_guard guard(lock_);
    state_ = State::Ended;
  }
  // A clean end sends no last will: the range learns that the target left from the status.
  if (c->is_connected()) {
    const TargetStatus s = [&] {
      std::lock_guard guard(lock_);
      return status_;
    }();
    try {
      const std::string body = statusBody(initialID, s, false, unixNow(), build::kVersion);
      (void)completes(c->publish(statusTopic(initialID), body.data(), body.size(), 1, true),
                      std::min(options_.completionWait, std::chrono::milliseconds(2000)));
    } catch (const mqtt::exception&) {
    }
  }
  UnsubscribeFromOldTopics(initialID);
  try {
    (void)completes(c->disconnect(std::chrono::milliseconds(250)), options_.completionWait);
  } catch (const mqtt::exception&) {
    // Already disconnected: nothing to end.
  }
  options_.print("Disconnected from MQTT broker");
  // The client goes with its threads, so that it never reconnects behind the next run's back.
  detachCallbacks(*c);
  {
    std::lock_guard guard(lock_);
    client_.reset();
    if (!forGood) state_ = State::NotStarted;
    endRun_ = false;
  }
  return forGood;
}

bool Session::waitForEnd(int sigintFd) {
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {sigintFd, POLLIN, 0}};
    if (::poll(fds, sigintFd >= 0 ? 2 : 1, -1) < 0) continue;
    if (sigintFd >= 0 && (fds[1].revents & POLLIN) && drainSigint(sigintFd)) {
      std::lock_guard guard(lock_);
      endRequested_ = true;
      return true;
    }
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    bool renew = false;
    {
      std::lock_guard guard(lock_);
      if (endRequested_) return true;
      if (endRun_) return false;
      renew = std::exchange(reconnected_, false);
    }
    if (renew) {
      // A clean session comes back without subscriptions; the broker would answer into the void.
      SubscribeToNewTopics(targetID());
      // The last will may have told the range that the target went.
      publishStatus(true, false);
      resendAll();
    }
  }
}

Session::ClientPtr Session::createClient(const std::string& broker, const std::string& clientID) {
  mqtt::create_options create(MQTTVERSION_3_1_1);
  // Heartbeats made while the connection is down wait in the client until it is back; score
  // reports wait in pending_ instead.
  create.set_send_while_disconnected(true, false);
  create.set_max_buffered_messages(options_.offlineBuffer);
  create.set_delete_oldest_messages(true);
  auto c = std::make_shared<mqtt::async_client>(broker, clientID, create, nullptr);
  c->set_connected_handler([this](const std::string&) { onConnected(); });
  c->set_connection_lost_handler([this](const std::string& cause) { onConnectionLost(cause); });
  // Handlers run on the client's one delivery thread, one message at a time in arrival order.
  c->set_message_callback([this](mqtt::const_message_ptr msg) {
    Handler h;
    {
      std::lock_guard guard(lock_);
      if (const auto it = handlers_.find(msg->get_topic()); it != handlers_.end()) h = it->second;
    }
    if (h) h(msg->get_topic(), msg->get_payload_str());
  });
  return c;
}

Session::ClientPtr Session::ConnectToMQTT(const std::string& broker, const std::string& id,
                                          const std::string& username,
                                          const std::string& password) {
  mqtt::connect_options opts = connectOptions(options_, broker, username, password);
  opts.set_automatic_reconnect(options_.minReconnectDelay, options_.maxReconnectDelay);

  ClientPtr c;
  for (bool first = true;; first = false) {
    std::string error;
    try {
      if (!c) c = createClient(broker, "TargetClient_" + id);
      // The will tells the range that the target went without a word, with the status it had.
      const TargetStatus s = [&] {
        std::lock_guard guard(lock_);
        return status_;
      }();
      opts.set_will(mqtt::will_options(
          statusTopic(id), statusBody(id, s, false, unixNow(), build::kVersion), 1, true));
      // The client's own connect time-out ends every attempt; the margin only guards a hang.
      auto connected =
          completes(c->connect(opts), options_.connectTimeout + std::chrono::seconds(5));
      if (connected) return c;
      error = connected.error().message;
    } catch (const mqtt::exception& e) {
      error = e.what();
    }
    options_.print(fmt::format("Error {} to MQTT broker: {}. Retrying in {}...",
                               first ? "connecting" : "reconnecting", error,
                               secondsText(options_.retryDelay)));
    if (!pause(options_.retryDelay)) {
      if (c) detachCallbacks(*c);
      return nullptr;
    }
  }
}

common::Status Session::Probe(const std::string& server, const std::string& username,
                              const std::string& password, std::stop_token stop) const {
  const std::string uri = brokerURI(server);
  try {
    mqtt::async_client c(uri, "TargetClient_" + targetID(), mqtt::create_options(MQTTVERSION_3_1_1),
                         nullptr);
    auto token = c.connect(connectOptions(options_, uri, username, password));
    const auto deadline =
        std::chrono::steady_clock::now() + options_.connectTimeout + std::chrono::seconds(1);
    while (!token->wait_for(std::chrono::milliseconds(100))) {
      if (stop.stop_requested()) return common::Fail("stopped");
      if (std::chrono::steady_clock::now() >= deadline) {
        detachCallbacks(c);
        return common::Fail("no answer");
      }
    }
    try {
      c.disconnect(0)->wait_for(std::chrono::seconds(1));
    } catch (const mqtt::exception&) {
    }
    return {};
  } catch (const mqtt::exception& e) {
    return common::Fail(e.what());
  }
}

void Session::onConnected() {
  options_.print("Connected to MQTT broker");
  bool running = false;
  {
    std::lock_guard guard(lock_);
    // The first connection's callback may come after the session started: only a connection
    // that follows a lost one needs the subscriptions renewed.
    running = state_ == State::Running && std::exchange(lost_, false);
    if (running) reconnected_ = true;
  }
  if (running) wakeUp(wakeFd_);
}

void Session::onConnectionLost(const std::string& cause) {
  options_.print(fmt::format("Connection lost: {}. Reconnecting...",
                             cause.empty() ? "connection closed" : cause));
  // A clean session drops what the broker had not acknowledged; those reports go out again once
  // the client is back.
  std::lock_guard guard(lock_);
  lost_ = true;
  resendDue_ = true;
}

void Session::resendAll() {
  {
    std::lock_guard pump(pumpLock_);
    sentUpTo_ = 0;
  }
  {
    std::lock_guard guard(inFlightLock_);
    inFlight_.clear();
  }
  {
    std::lock_guard guard(lock_);
    resendDue_ = false;
  }
  postPump();
}

void Session::acknowledged(std::uint64_t seq, bool ok) {
  if (ok) pending_.Acknowledge(seq);
  {
    std::lock_guard guard(inFlightLock_);
    inFlight_.erase(seq);
  }
  // Not from Paho's thread: the next reports are handed over on the lane.
  postPump();
}

void Session::postPump() {
  if (pumpQueued_.exchange(true)) return;
  if (!reports_ || !reports_->Post([this] {
        pumpQueued_ = false;
        pump();
      })) {
    pumpQueued_ = false;
  }
}

void Session::pump() {
  std::lock_guard pumping(pumpLock_);
  ClientPtr c;
  {
    std::lock_guard guard(lock_);
    // After a lost connection nothing newer goes out before the unacknowledged ones again:
    // reports keep their order.
    if (state_ != State::Running || endRequested_ || endRun_ || resendDue_) return;
    c = client_;
  }
  if (!c || !c->is_connected()) return;
  for (;;) {
    {
      std::lock_guard guard(inFlightLock_);
      if (inFlight_.size() >= std::max<std::size_t>(options_.inFlight, 1)) return;
    }
    const auto next = pending_.After(sentUpTo_);
    if (!next) return;
    sentUpTo_ = next->seq;
    if (!validPublishTopic(next->topic)) {
      spdlog::error("MQTT: a score report for the topic \"{}\" cannot be sent and is dropped",
                    next->topic);
      pending_.Acknowledge(next->seq);
      continue;
    }
    {
      std::lock_guard guard(inFlightLock_);
      inFlight_.insert(next->seq);
    }
    try {
      auto msg = mqtt::make_message(next->topic, next->body, 2, false);
      c->publish(msg, Acknowledgements::context(next->seq), *acks_);
    } catch (const mqtt::exception& e) {
      // The connection went meanwhile: the next connection sends it again.
      {
        std::lock_guard guard(inFlightLock_);
        inFlight_.erase(next->seq);
      }
      options_.print(fmt::format("Error publishing Score message: {}", e.what()));
      return;
    }
    options_.print("Published Score message");
  }
}

void Session::SubscribeToNewTopics(const std::string& newID) {
  ClientPtr c;
  while (!(c = client()) || !c->is_connected()) {
    if (!pause(options_.retryDelay)) return;
  }
  for (const Incoming which : kIncoming) {
    SubscribeToTopic(c, incomingTopic(which, newID),
                     [this](const std::string& topic, const std::string& payload) {
                       dispatch(targetID(), topic, payload, accessToken_, options_.print);
                     });
  }
}

void Session::SubscribeToTopic(const ClientPtr& c, const std::string& topic, Handler handler) {
  {
    std::lock_guard guard(lock_);
    handlers_[topic] = std::move(handler);
  }
  if (c->is_connected()) {
    std::string error;
    bool ok = false;
    try {
      auto done = completes(c->subscribe(topic, 2), options_.completionWait);
      ok = done.ok();
      if (!ok) error = done.error().message;
    } catch (const mqtt::exception& e) {
      error = e.what();
    }
    if (!ok) options_.print(fmt::format("Subscribed to topic: {} failed! {}", topic, error));
    // Printed after a failure too: the range's tools read these lines as they always came, and
    // the failure line before it says what happened.
    options_.print(fmt::format("Subscribed to topic: {}", topic));
    return;
  }
  if (!pause(options_.subscribeWait) || c->is_connected()) return;
  options_.print(fmt::format("Failed to connect to MQTT broker. Retrying in {}...",
                             secondsText(options_.retryDelay)));
  // The client reconnects by itself; its return renews the subscriptions.
  pause(options_.retryDelay);
}

void Session::UnsubscribeFromOldTopics(const std::string& oldID) {
  const ClientPtr c = client();
  for (const Incoming which : kIncoming) UnsubscribeFromTopic(c, incomingTopic(which, oldID));
}

void Session::UnsubscribeFromTopic(const ClientPtr& c, const std::string& topic) {
  std::string error;
  bool ok = false;
  try {
    // A client that is away holds nothing on the broker: no reason to wait for its return.
    if (!c->is_connected()) throw mqtt::exception(MQTTASYNC_DISCONNECTED);
    auto done = completes(c->unsubscribe(topic), options_.completionWait);
    ok = done.ok();
    if (!ok) error = done.error().message;
  } catch (const mqtt::exception& e) {
    error = e.what();
  }
  if (!ok) options_.print(fmt::format("Unsubscribed from topic: {} failed! {}", topic, error));
  options_.print(fmt::format("Unsubscribed from topic: {}", topic));
}

void Session::PublishRegisterMessage() {
  ClientPtr c;
  while (!(c = client()) || !c->is_connected()) {
    if (!pause(options_.retryDelay)) return;
  }
  const std::string id = targetID();
  publishNow(c, registerTopic(id), registerBody(id, unixNow()), "register", true);
}

void Session::PublishHeartbeatMessage() {
  ClientPtr c;
  {
    std::lock_guard guard(lock_);
    if (state_ != State::Running) return;
    c = client_;
  }
  if (!c) return;
  const std::string id = targetID();
  publishNow(c, heartbeatTopic(id), heartbeatBody(id, accessToken_.load(), unixNow()), "heartbeat",
             false);
}

void Session::publishNow(const ClientPtr& c, const std::string& topic, const std::string& body,
                         std::string_view what, bool wait) {
  try {
    // While the client reconnects by itself the message waits in its offline buffer; its
    // confirmation cannot come before the client is back, so there is nothing to wait for.
    const bool connected = c->is_connected();
    auto token = c->publish(topic, body.data(), body.size(), 2, false);
    if (wait && connected) (void)completes(token, options_.completionWait);
  } catch (const mqtt::exception& e) {
    options_.print(fmt::format("Error publishing {} message: {}", what, e.what()));
    return;
  }
  options_.print(fmt::format("Published {} message", what));
}

void Session::SetStatus(TargetStatus status) {
  {
    std::lock_guard guard(lock_);
    if (status == status_) return;
    status_ = std::move(status);
  }
  postStatus();
}

void Session::postStatus() {
  if (statusQueued_.exchange(true)) return;
  if (!reports_ || !reports_->Post([this] {
        statusQueued_ = false;
        publishStatus(true, false);
      })) {
    statusQueued_ = false;
  }
}

void Session::publishStatus(bool online, bool wait) {
  ClientPtr c;
  std::string id;
  TargetStatus s;
  {
    std::lock_guard guard(lock_);
    if (state_ != State::Running) return;
    c = client_;
    id = targetID_;
    s = status_;
  }
  // Retained: a connection that comes back publishes it anew, so nothing waits for one.
  if (!c || !c->is_connected()) return;
  const std::string body = statusBody(id, s, online, unixNow(), build::kVersion);
  try {
    auto token = c->publish(statusTopic(id), body.data(), body.size(), 1, true);
    if (wait) (void)completes(token, options_.completionWait);
  } catch (const mqtt::exception& e) {
    spdlog::warn("MQTT: status not published: {}", e.what());
  }
}

void Session::PublishScoreMessage(const std::string& gunId, float score, float targetX,
                                  float targetY, std::int64_t timestamp) {
  const std::string id = targetID();
  const auto body =
      scoreBody(id, accessToken_.load(), gunId, score, targetX, targetY, timestamp, unixNow());
  if (!body) {
    options_.print("Error encoding JSON: " + body.error().message);
    return;
  }
  // Kept before anything else: from here on a power cut does not lose it.
  pending_.Add(scoreTopic(id), *body);
  pump();
}

void Session::QueueScoreMessage(const std::string& gunId, float score, float targetX, float targetY,
                                std::int64_t timestamp) {
  if (!reports_->Post([this, gunId, score, targetX, targetY, timestamp] {
        PublishScoreMessage(gunId, score, targetX, targetY, timestamp);
      })) {
    options_.print("Error publishing Score message: too many reports waiting");
  }
}

void Session::FlushScoreMessages() {
  reports_->Flush();
}

std::size_t Session::WaitingReports() const {
  return pending_.Size();
}

void Session::heartbeatTick() {
  // Handed to the lane, as everything that touches the client off the session task. A tick that
  // finds the last heartbeat still waiting there is dropped, not made up in a burst.
  if (heartbeatQueued_.exchange(true)) return;
  if (!reports_->Post([this] {
        heartbeatQueued_ = false;
        PublishHeartbeatMessage();
        publishStatus(true, false);
      })) {
    heartbeatQueued_ = false;
  }
}

}  // namespace brevakt::online
