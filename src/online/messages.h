#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/atomic_string.h"
#include "common/result.h"
#include "online/print.h"

// What the target and the range server say to each other over MQTT: topics, the JSON bodies the
// target publishes (compared byte for byte by the server) and the handling of what arrives.
// Everything here is pure apart from the printed lines; any thread may call it.
namespace brevakt::online {

// Fixed values every target reports; "1.0" is the message version, not the program's.
inline constexpr const char* kName = "A001";
inline constexpr const char* kMessageVersion = "1.0";
inline constexpr const char* kMac = "00-00-00-00-00-01";
inline constexpr std::int32_t kLocalStatus = 1000;

std::string registerTopic(std::string_view targetID);
std::string heartbeatTopic(std::string_view targetID);
std::string scoreTopic(std::string_view targetID);
// Retained: what a range view needs to know about the target now.
std::string statusTopic(std::string_view targetID);

// Whether id can stand as one level of a topic: not empty, and without "/", the wildcards "+"
// and "#", or a NUL byte, any of which would send every message of the target elsewhere or make
// the broker refuse it.
bool validTopicLevel(std::string_view id);
// Whether topic can be published on: not empty, no wildcard, no NUL byte.
bool validPublishTopic(std::string_view topic);

// The six topics the target listens on, in the order they are subscribed and unsubscribed.
enum class Incoming { RegisterResult, HeartbeatResult, ScoreResult, FinishResult, List, Command };
inline constexpr std::array<Incoming, 6> kIncoming = {
    Incoming::RegisterResult, Incoming::HeartbeatResult,
    Incoming::ScoreResult,    Incoming::FinishResult,
    Incoming::List,           Incoming::Command};
std::string incomingTopic(Incoming which, std::string_view targetID);

// Bodies; now is the Unix time in seconds at which the body is built.
std::string registerBody(std::string_view targetID, std::int64_t now);
std::string heartbeatBody(std::string_view targetID, std::string_view token, std::int64_t now);
// Fails when the score cannot be written as a JSON number (NaN, infinity).
common::Result<std::string> scoreBody(std::string_view targetID, std::string_view token,
                                      std::string_view gunId, float score, float targetX,
                                      float targetY, std::int64_t shootTimestamp, std::int64_t now);
// The status message: camera and scene as the camera loop states them, online true while the
// session runs (false in the last will and at a clean end), ring_width in pixels, version the
// program's version. A ring width that is no finite number is written as 0.
struct TargetStatus {
  std::string camera = "ok";
  std::string scene = "ok";
  float ringWidth = 0;
  std::string shotType;
  bool operator==(const TargetStatus&) const = default;
};
std::string statusBody(std::string_view targetID, const TargetStatus& status, bool online,
                       std::int64_t now, std::string_view version);
// "(%f,%f)": six decimals each, no blank.
std::string positionText(float x, float y);

// Handlers of the incoming topics. Each prints what arrived; only the register result changes
// anything: a string "token" replaces accessToken. Malformed payloads print "Error decoding
// JSON:" and change nothing.
void HandleRegisterTopic(std::string_view payload, common::AtomicString& accessToken,
                         const Print& print);
void HandleHeartbeatTopic(std::string_view payload, const Print& print);
void HandleScoreTopic(std::string_view payload, const Print& print);
void HandleFinishTopic(std::string_view payload, const Print& print);
void HandleCommandTopic(std::string_view payload, const Print& print);
void HandleListTopic(std::string_view topic, std::string_view payload, const Print& print);

// Routes one arrived message to its handler by comparing the topic with the session's topics.
void dispatch(std::string_view targetID, std::string_view topic, std::string_view payload,
              common::AtomicString& accessToken, const Print& print);

// A broker announcement of the local network: "mqtt_srv" and "mqtt_user" are taken only when
// they are strings; "mqtt_pwd" when present and not null (a non-string is ignored).
struct Announcement {
  std::string server;
  std::string user;
  std::optional<std::string> password;
};
// Fails when the payload is no JSON object; absent when required keys are missing.
common::Result<std::optional<Announcement>> decodeAnnouncement(std::string_view payload);
// The datagram brevakt-announce sends; no "mqtt_pwd" without a password.
std::string announcementPayload(std::string_view server, std::string_view user,
                                const std::optional<std::string>& password);

}  // namespace brevakt::online
