#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

// The range program's MQTT connection. It is a small MQTT 3.1.1 client of its own because the
// range must decide when the broker learns that a message has arrived: the acknowledgement of a
// report goes out only after the handler has stored it, so a crash at any instant leaves every
// report that was not stored with the broker, which delivers it again to the persistent session.
// Client libraries acknowledge on receipt, before the application sees the message.
namespace brevakt::range {

struct BrokerAddress {
  std::string host;
  int port = 1883;
};
// "tcp://host:port", "mqtt://host:port", "host:port" or "host"; TLS and WebSocket are not spoken.
common::Result<BrokerAddress> parseBrokerUrl(const std::string& url);

class MqttLink {
 public:
  struct Options {
    BrokerAddress broker;
    std::string clientId = "brevakt-range";
    std::string user;
    std::string password;
    std::chrono::seconds keepAlive{30};
    std::chrono::milliseconds retryDelay{1000};
    // Topic filters subscribed at QoS 1 after every connection.
    std::vector<std::string> subscriptions;
  };
  // Called on the link's thread, one message at a time, in arrival order; the message is
  // acknowledged to the broker when the handler returns true. False (it could not be kept) drops
  // the connection unacknowledged, so that the broker delivers the message again after the retry
  // delay.
  using Handler = std::function<bool(const std::string& topic, const std::string& payload)>;

  MqttLink(Options options, Handler handler);
  ~MqttLink();  // stops
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Starts the link's thread, which connects and reconnects without end until stop().
  void start();
  void stop();

  // Queues a QoS 1 publication; sent in order, kept and sent again after a reconnection until the
  // broker confirms it. Any thread.
  void publish(const std::string& topic, const std::string& payload);

  bool connected() const { return connected_.load(); }
  // Publications the broker has not confirmed yet (tests, benchmarks).
  std::size_t unconfirmed() const;

 private:
  struct Outgoing {
    std::uint16_t id;
    std::string topic;
    std::string payload;
    bool sent = false;
  };
  void run();
  bool session(int fd);
  std::uint16_t nextId();

  Options options_;
  Handler handler_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  int wakeFd_ = -1;
  bool refusing_ = false;  // the handler refused the last message (link thread only)

  mutable std::mutex lock_;
  std::condition_variable idle_;
  std::deque<Outgoing> outgoing_;  // in publication order; confirmed ones are removed
  std::uint16_t lastId_ = 0;
};

}  // namespace brevakt::range
