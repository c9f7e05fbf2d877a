#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/atomic_string.h"
#include "common/result.h"
#include "common/serial_queue.h"
#include "common/timer_queue.h"
#include "online/messages.h"
#include "online/pending_reports.h"
#include "online/print.h"

namespace mqtt {
class async_client;
}  // namespace mqtt

// The MQTT session of a target: it registers once, sends a heartbeat every period and a score
// report per shot, keeps a retained status message with a last will, and listens for the range
// server's answers, taking the access token from the register result.
//
// Score reports are delivered at least once: each is kept (on disk with pendingFile) from the
// moment it is made, before, during and between connections, until the broker has acknowledged
// it, and sent in the order made; after a reconnection every report not acknowledged goes out
// again, so a subscriber may see one twice. One Session serves the whole run: online() runs one
// connection to one broker, and can run again for another broker once it returned.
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
  // Limit on the waits for the broker (subscriptions, register, disconnect).
  std::chrono::milliseconds completionWait = std::chrono::seconds(30);
  // Score reports kept until the broker acknowledged them; beyond, the oldest is dropped.
  int offlineBuffer = 10000;
  // Where they are kept across restarts; empty: in memory only.
  std::filesystem::path pendingFile;
  // Reports handed to the client and not yet acknowledged, at most. One keeps their order across
  // a lost connection: the client keeps what it had not written yet and sends it first after
  // reconnecting, ahead of earlier reports that were written and lost with the connection. A
  // report's two round trips cost about a millisecond on the range's network.
  std::size_t inFlight = 1;
  // Whether the running session takes SIGINT over; tests end it with Interrupt() instead.
  bool takeSigint = true;
  Print print = stdoutPrint();
  // Where the heartbeat is timed: the program's queue, else one of the session's own.
  common::TimerQueue* timers = nullptr;
};

// Names: the session's operations that the target's design documents name (ConnectToMQTT,
// PublishScoreMessage, SubscribeToTopic, ...) keep those names, in upper camel case, public or
// not; the helpers that are the session's own (pump, publishNow, resendAll, ...) are in lower
// camel case.
class Session {
 public:
  explicit Session(SessionOptions options = {});
  // Ends a session still running and stops the heartbeat; the thread that runs online()
  // must have returned first.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The session task: connects (retrying without end), subscribes the six incoming topics,
  // registers, publishes the status, starts the heartbeat timer and then waits for SIGINT,
  // Interrupt() or EndConnection(). Then it publishes the status offline, unsubscribes,
  // disconnects and returns: true when the end is for good (SIGINT, Interrupt), false after
  // EndConnection, when online() may run again (another broker). Renews the subscriptions and
  // sends again every report not acknowledged after each reconnection. One run at a time.
  bool online(const std::string& initialID, const std::string& server, const std::string& username,
              const std::string& password);

  // Ends the session the way SIGINT does, for good, or makes online() give up connecting. Any
  // thread.
  void Interrupt();
  // Ends the running connection cleanly (or its attempts to connect) so that online() returns
  // false; the reports wait for the next run. Asked before the run's task entered online(), it
  // ends that run as soon as it begins; once per run. Any thread.
  void EndConnection();
  // Whether a run is connected to its broker now. Any thread.
  bool Connected() const;
  // One attempt to log in to a broker with a client of its own, at most connectTimeout (or until
  // stop), then logs out again: whether a broker answers before the running one is left. Any
  // thread but Paho's.
  common::Status Probe(const std::string& server, const std::string& username,
                       const std::string& password, std::stop_token stop = {}) const;

  // The target ID of reports made before the first run (start-up, once). Any thread.
  void SetTargetID(const std::string& id);

  // A score report. Any thread: kept (and synced to disk) at once, and handed to the client when
  // a run is connected, in the order made. Never waits for the broker.
  void PublishScoreMessage(const std::string& gunId, float score, float targetX, float targetY,
                           std::int64_t timestamp);
  // The same report made on the session's own lane: returns at once, so that the next shot never
  // waits for the disk. Any thread.
  void QueueScoreMessage(const std::string& gunId, float score, float targetX, float targetY,
                         std::int64_t timestamp);
  // Waits until every report queued so far has been kept and offered to the client (tests, tools).
  void FlushScoreMessages();
  // Reports made and not yet acknowledged by a broker.
  std::size_t WaitingReports() const;
  // The heartbeat's publication; does nothing before the session has connected or after it
  // ended. While the client reconnects the heartbeat is kept until it can be delivered.
  void PublishHeartbeatMessage();
  // The retained status on "shoot/target/status/<id>" (QoS 1): published at each change, at each
  // heartbeat and after each connection; the last will says the same with "online" false. Any
  // thread, never blocks.
  void SetStatus(TargetStatus status);
  // Waits until connected, then registers. The session task.
  void PublishRegisterMessage();

  std::string accessToken() const { return accessToken_.load(); }

 private:
  using Handler = std::function<void(const std::string& topic, const std::string& payload)>;
  using ClientPtr = std::shared_ptr<mqtt::async_client>;
  enum class State { NotStarted, Running, Ended };
  class Acknowledgements;

  ClientPtr ConnectToMQTT(const std::string& broker, const std::string& targetID,
                          const std::string& username, const std::string& password);
  ClientPtr createClient(const std::string& broker, const std::string& clientID);
  void SubscribeToNewTopics(const std::string& newID);
  void UnsubscribeFromOldTopics(const std::string& oldID);
  void SubscribeToTopic(const ClientPtr& client, const std::string& topic, Handler handler);
  void UnsubscribeFromTopic(const ClientPtr& client, const std::string& topic);
  void heartbeatTick();
  // Publishes at QoS 2, waits for the confirmation when wait and connected, and prints
  // "Published <what> message" or the error.
  void publishNow(const ClientPtr& client, const std::string& topic, const std::string& body,
                  std::string_view what, bool wait);
  void publishStatus(bool online, bool wait);
  void postStatus();
  void onConnected();
  void onConnectionLost(const std::string& cause);
  // Hands waiting reports to a connected client in order, at most inFlight unacknowledged.
  void pump();
  void postPump();
  // A new connection: every report not acknowledged goes out again.
  void resendAll();
  void acknowledged(std::uint64_t seq, bool ok);
  // True when the end is for good.
  bool waitForEnd(int sigintFd);

  ClientPtr client() const;
  std::string targetID() const;
  bool stopping() const;
  // Sleeps for d unless the run is asked to end first; false when it was.
  bool pause(std::chrono::milliseconds d);

  SessionOptions options_;
  common::AtomicString accessToken_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  ClientPtr client_;
  std::string targetID_ = "999";
  State state_ = State::NotStarted;
  bool endRequested_ = false;  // for good
  bool endRun_ = false;        // this run only
  bool lost_ = false;
  bool reconnected_ = false;
  bool resendDue_ = false;
  TargetStatus status_;
  std::map<std::string, Handler> handlers_;
  int wakeFd_ = -1;

  PendingReports pending_;
  std::unique_ptr<Acknowledgements> acks_;
  // pump() one at a time; sentUpTo_ is the last report offered to the present connection.
  std::mutex pumpLock_;
  std::uint64_t sentUpTo_ = 0;
  // Never held while calling the client: Paho's threads take it.
  std::mutex inFlightLock_;
  std::set<std::uint64_t> inFlight_;

  std::unique_ptr<common::TimerQueue> ownTimers_;
  // Score reports off the camera loop, the pump, the heartbeats and the status, in order; ended
  // in the destructor.
  std::unique_ptr<common::SerialQueue> reports_;
  std::atomic<bool> heartbeatQueued_{false};
  std::atomic<bool> pumpQueued_{false};
  std::atomic<bool> statusQueued_{false};
  std::unique_ptr<common::Periodic> heartbeat_;  // ended first in the destructor
};

// The broker address as the client takes it: "tcp://" in front when it has no scheme,
// "127.0.0.1" in front of a bare ":port".
std::string brokerURI(const std::string& server);

}  // namespace brevakt::online
