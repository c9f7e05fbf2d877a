#include "online/session.h"

#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <utility>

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

// "5 seconds", "0.1 seconds": the pause before the next attempt, as the retry lines name it.
std::string secondsText(std::chrono::milliseconds d) {
  return fmt::format("{} seconds", static_cast<double>(d.count()) / 1000.0);
}

// The broker took the report over: completed without error.
bool confirmed(const std::shared_ptr<mqtt::delivery_token>& token) {
  return token->is_complete() && token->get_return_code() == 0;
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

Session::Session(SessionOptions options) : options_(std::move(options)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reports_ = std::make_unique<common::SerialQueue>(
      static_cast<std::size_t>(std::max(options_.offlineBuffer, 1)));
  if (!options_.timers) ownTimers_ = std::make_unique<common::TimerQueue>();
}

Session::~Session() {
  Interrupt();
  heartbeat_.reset();  // no tick runs or comes after this
  // Ended after Interrupt: reports still waiting find the session ended and go nowhere.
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
    c->disable_callbacks();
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

bool Session::ended() const {
  std::lock_guard guard(lock_);
  return endRequested_;
}

bool Session::pause(std::chrono::milliseconds d) {
  std::unique_lock guard(lock_);
  return !wake_.wait_for(guard, d, [&] { return endRequested_; });
}

void Session::Interrupt() {
  {
    std::lock_guard guard(lock_);
    endRequested_ = true;
  }
  wake_.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Session::online(const std::string& initialID, const std::string& server,
                     const std::string& username, const std::string& password) {
  ClientPtr c = ConnectToMQTT(brokerURI(server), "TargetClient_" + initialID, username, password);
  if (!c) return;  // ended before any broker accepted
  {
    std::lock_guard guard(lock_);
    targetID_ = initialID;
    client_ = c;
    handlers_.clear();
    state_ = State::Running;
  }
  SubscribeToNewTopics(initialID);
  PublishRegisterMessage();
  // From here on SIGINT ends this session, not the process.
  const int sigintFd = options_.takeSigint ? takeOverSigint() : -1;
  heartbeat_ = std::make_unique<common::Periodic>(
      options_.timers ? *options_.timers : *ownTimers_,
      std::chrono::duration_cast<common::Clock::Duration>(options_.heartbeatPeriod),
      [this] { heartbeatTick(); });

  waitForEnd(sigintFd);

  {
    std::lock_guard guard(lock_);
    state_ = State::Ended;
  }
  UnsubscribeFromOldTopics(initialID);
  try {
    (void)completes(c->disconnect(std::chrono::milliseconds(250)), options_.completionWait);
  } catch (const mqtt::exception&) {
    // Already disconnected: nothing to end.
  }
  options_.print("Disconnected from MQTT broker");
}

void Session::waitForEnd(int sigintFd) {
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {sigintFd, POLLIN, 0}};
    if (::poll(fds, sigintFd >= 0 ? 2 : 1, -1) < 0) continue;
    if (sigintFd >= 0 && (fds[1].revents & POLLIN) && drainSigint(sigintFd)) return;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    bool renew = false;
    {
      std::lock_guard guard(lock_);
      if (endRequested_) return;
      renew = std::exchange(reconnected_, false);
    }
    if (renew) {
      // A clean session comes back without subscriptions; the broker would answer into the void.
      SubscribeToNewTopics(targetID());
      resendLostReports(client());
    }
  }
}

Session::ClientPtr Session::createClient(const std::string& broker, const std::string& clientID) {
  mqtt::create_options create(MQTTVERSION_3_1_1);
  // Score reports made while the connection is down wait in the client until it is back.
  create.set_send_while_disconnected(true, false);
  create.set_max_buffered_messages(options_.offlineBuffer);
  create.set_delete_oldest_messages(false);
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

Session::ClientPtr Session::ConnectToMQTT(const std::string& broker, const std::string& clientID,
                                          const std::string& username,
                                          const std::string& password) {
  mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_clean_session(true);
  opts.set_keep_alive_interval(options_.keepAlive);
  opts.set_connect_timeout(options_.connectTimeout);
  opts.set_automatic_reconnect(options_.minReconnectDelay, options_.maxReconnectDelay);
  opts.set_user_name(username);
  opts.set_password(password);
  if (isTls(broker)) opts.set_ssl(mqtt::ssl_options());

  ClientPtr c;
  for (bool first = true;; first = false) {
    std::string error;
    try {
      if (!c) c = createClient(broker, clientID);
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
    if (!pause(options_.retryDelay)) return nullptr;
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
  if (running) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

void Session::onConnectionLost(const std::string& cause) {
  options_.print(fmt::format("Connection lost: {}. Reconnecting...",
                             cause.empty() ? "connection closed" : cause));
  // A clean session drops what the broker had not confirmed; those reports go out again once
  // the client is back. Reports made from now on wait in the client's own buffer.
  std::lock_guard guard(lock_);
  lost_ = true;
  for (auto& u : unconfirmed_) {
    if (!confirmed(u.token)) u.lostInFlight = true;
  }
}

void Session::resendLostReports(const ClientPtr& c) {
  std::deque<Unconfirmed> lost;
  {
    std::lock_guard guard(lock_);
    for (auto it = unconfirmed_.begin(); it != unconfirmed_.end();) {
      if (it->lostInFlight) {
        lost.push_back(std::move(*it));
        it = unconfirmed_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& u : lost) {
    try {
      auto token = c->publish(u.topic, u.body.data(), u.body.size(), 2, false);
      std::lock_guard guard(lock_);
      unconfirmed_.push_back({u.topic, u.body, token, false});
    } catch (const mqtt::exception& e) {
      options_.print(fmt::format("Error publishing Score message: {}", e.what()));
    }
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
  publishNow(c, registerTopic(id), registerBody(id, unixNow()), "register");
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
  publishNow(c, heartbeatTopic(id), heartbeatBody(id, accessToken_.load(), unixNow()), "heartbeat");
}

void Session::publishNow(const ClientPtr& c, const std::string& topic, const std::string& body,
                         std::string_view what) {
  try {
    // While the client reconnects by itself the message waits in its offline buffer; its
    // confirmation cannot come before the client is back, so there is nothing to wait for.
    const bool connected = c->is_connected();
    auto token = c->publish(topic, body.data(), body.size(), 2, false);
    if (connected) (void)completes(token, options_.completionWait);
  } catch (const mqtt::exception& e) {
    options_.print(fmt::format("Error publishing {} message: {}", what, e.what()));
    return;
  }
  options_.print(fmt::format("Published {} message", what));
}

void Session::PublishScoreMessage(const std::string& gunId, float score, float targetX,
                                  float targetY, std::int64_t timestamp) {
  ClientPtr c;
  std::string id;
  {
    std::lock_guard guard(lock_);
    if (state_ != State::Running) return;
    c = client_;
    id = targetID_;
  }
  const auto body =
      scoreBody(id, accessToken_.load(), gunId, score, targetX, targetY, timestamp, unixNow());
  if (!body) {
    options_.print("Error encoding JSON: " + body.error().message);
    return;
  }
  const std::string topic = scoreTopic(id);
  const bool connected = c->is_connected();
  std::shared_ptr<mqtt::delivery_token> token;
  try {
    token = c->publish(topic, body->data(), body->size(), 2, false);
  } catch (const mqtt::exception& e) {
    // Only a full buffer (a long outage) refuses a report.
    options_.print(fmt::format("Error publishing Score message: {}", e.what()));
    return;
  }
  {
    std::lock_guard guard(lock_);
    std::erase_if(unconfirmed_,
                  [](const Unconfirmed& u) { return confirmed(u.token) && !u.lostInFlight; });
    if (unconfirmed_.size() >= static_cast<std::size_t>(options_.offlineBuffer))
      unconfirmed_.pop_front();
    unconfirmed_.push_back({topic, *body, token, false});
  }
  // While the client reconnects the confirmation cannot come before it is back: no wait then.
  if (connected) (void)completes(token, options_.scoreConfirmWait);
  options_.print("Published Score message");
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

void Session::heartbeatTick() {
  // The publication waits for the broker, so it goes to the report lane. A tick that finds the
  // last heartbeat still waiting there is dropped, not made up in a burst.
  if (heartbeatQueued_.exchange(true)) return;
  if (!reports_->Post([this] {
        heartbeatQueued_ = false;
        PublishHeartbeatMessage();
      })) {
    heartbeatQueued_ = false;
  }
}

}  // namespace brevakt::online
