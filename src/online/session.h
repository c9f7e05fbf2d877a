#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/atomic_string.h"
#include "common/serial_queue.h"
#include "common/timer_queue.h"
#include "online/print.h"

namespace mqtt {
class async_client;
class delivery_token;
}  // namespace mqtt

// The MQTT session of a target: it registers once, sends a heartbeat every period and a score
// report per shot, and listens for the range server's answers, taking the access token from the
// register result.
namespace brevakt::online {

struct SessionOptions {
  // Pause between connection attempts that failed.
  std::chrono::milliseconds retryDelay = std::chrono::seconds(5);
  // How long a subscription request waits for the client to come back before giving up on it.
  std::chrono::milliseconds subscribeWait = std::chrono::seconds(10);
  std::chrono::seconds connectTimeout{30};
  std::chrono::seconds keepAlive{30};
  // Bounds of the client's own reconnection back-off (whole seconds).
  std::chrono::seconds minReconnectDelay{1};
  std::chrono::seconds maxReconnectDelay{600};
  std::chrono::milliseconds heartbeatPeriod = std::chrono::seconds(30);
  // How long a score report waits for the broker's confirmation, on the session's report lane; a
  // QoS 2 exchange is two round trips, a few ms on a LAN and rarely over 150 ms on 4G. A report
  // that is not confirmed in time is still delivered by the client in the background.
  std::chrono::milliseconds scoreConfirmWait{200};
  // Limit on the other waits for the broker (subscriptions, register, heartbeat, disconnect).
  std::chrono::milliseconds completionWait = std::chrono::seconds(30);
  // Score reports kept while the connection is down, delivered once it is back.
  int offlineBuffer = 10000;
  // Whether the running session takes SIGINT over; tests end it with Interrupt() instead.
  bool takeSigint = true;
  Print print = stdoutPrint();
  // Where the heartbeat is timed: the program's queue, else one of the session's own.
  common::TimerQueue* timers = nullptr;
};

class Session {
 public:
  explicit Session(SessionOptions options = {});
  // Ends a session still running and stops the heartbeat; the thread that runs online()
  // must have returned first.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The session task: connects (retrying without end), subscribes the six incoming topics,
  // registers, starts the heartbeat timer and then waits for SIGINT or Interrupt(). Then it
  // unsubscribes, disconnects and returns. Renews the subscriptions, and re-sends score reports
  // that the broker had not confirmed, after each reconnection. Called once per instance.
  void online(const std::string& initialID, const std::string& server, const std::string& username,
              const std::string& password);

  // Ends the session the way SIGINT does, or makes online() give up connecting. Any thread.
  void Interrupt();

  // A score report. Any thread (the camera loop): does nothing before the session has connected
  // or after it ended; waits at most scoreConfirmWait for the broker's confirmation while
  // connected, not at all while the client reconnects (the report is then kept until it can be
  // delivered).
  void PublishScoreMessage(const std::string& gunId, float score, float targetX, float targetY,
                           std::int64_t timestamp);
  // The same report handed to the session's own lane: returns at once, so that the next shot
  // never waits for the broker. Reports go out in the order queued; at most offlineBuffer wait,
  // further ones are dropped with an error line. Any thread.
  void QueueScoreMessage(const std::string& gunId, float score, float targetX, float targetY,
                         std::int64_t timestamp);
  // Waits until every report queued so far has been handed to the client (tests, tools).
  void FlushScoreMessages();
  // The heartbeat's publication (on the report lane); does nothing before the session has
  // connected or after it ended. While the client reconnects the heartbeat is kept until it can
  // be delivered.
  void PublishHeartbeatMessage();
  // Waits until connected, then registers. The session task.
  void PublishRegisterMessage();

  std::string accessToken() const { return accessToken_.load(); }

 private:
  using Handler = std::function<void(const std::string& topic, const std::string& payload)>;
  using ClientPtr = std::shared_ptr<mqtt::async_client>;
  struct Unconfirmed {
    std::string topic;
    std::string body;
    std::shared_ptr<mqtt::delivery_token> token;
    bool lostInFlight = false;
  };
  enum class State { NotStarted, Running, Ended };

  ClientPtr ConnectToMQTT(const std::string& broker, const std::string& clientID,
                          const std::string& username, const std::string& password);
  ClientPtr createClient(const std::string& broker, const std::string& clientID);
  void SubscribeToNewTopics(const std::string& newID);
  void UnsubscribeFromOldTopics(const std::string& oldID);
  void SubscribeToTopic(const ClientPtr& client, const std::string& topic, Handler handler);
  void UnsubscribeFromTopic(const ClientPtr& client, const std::string& topic);
  void heartbeatTick();
  // Publishes at QoS 2, waits for the confirmation a while (not while the client reconnects), and
  // prints "Published <what> message" or the error.
  void publishNow(const ClientPtr& client, const std::string& topic, const std::string& body,
                  std::string_view what);
  void onConnected();
  void onConnectionLost(const std::string& cause);
  void resendLostReports(const ClientPtr& client);
  void waitForEnd(int sigintFd);

  ClientPtr client() const;
  std::string targetID() const;
  bool ended() const;
  // Sleeps for d unless the session is asked to end first; false when it was.
  bool pause(std::chrono::milliseconds d);

  SessionOptions options_;
  common::AtomicString accessToken_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  ClientPtr client_;
  std::string targetID_ = "999";
  State state_ = State::NotStarted;
  bool endRequested_ = false;
  bool lost_ = false;
  bool reconnected_ = false;
  std::map<std::string, Handler> handlers_;
  std::deque<Unconfirmed> unconfirmed_;
  int wakeFd_ = -1;

  std::unique_ptr<common::TimerQueue> ownTimers_;
  // Score reports off the camera loop, and the heartbeats, in order; ended in the destructor.
  std::unique_ptr<common::SerialQueue> reports_;
  std::atomic<bool> heartbeatQueued_{false};
  std::unique_ptr<common::Periodic> heartbeat_;  // ended first in the destructor
};

// The broker address as the client takes it: "tcp://" in front when it has no scheme,
// "127.0.0.1" in front of a bare ":port".
std::string brokerURI(const std::string& server);

}  // namespace brevakt::online
