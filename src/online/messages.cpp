/*
 * Builds topics and JSON bodies from plain arguments and turns arriving payloads into printed
 * lines. An arriving message enters through dispatch, which finds the topic it equals and calls
 * that topic's handler. The handlers that expect JSON share decodeOrSay, so a bad payload prints
 * one error line and goes no further. No state is held here: the token belongs to the caller, who
 * passes it in for a register result to replace.
 */
#include "online/messages.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace brevakt::online {
namespace {

using common::compactJson;
using common::JsonField;
using common::stringText;

// The fields of compactJson carry finished JSON text: numbers come bare from here, strings go
// through stringText.
std::string integer(std::int64_t v) {
  return std::to_string(v);
}

// The JSON object of a payload; a failure when the payload is anything else. A JSON null counts
// as an empty object, as it decodes into an empty table.
common::Result<nlohmann::json> decodeObject(std::string_view payload) {
  nlohmann::json value;
  // Parsed with exceptions on, because the parser's own message becomes the error text.
  try {
    value = nlohmann::json::parse(payload.begin(), payload.end());
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(e.what());
  }
  if (value.is_null()) return nlohmann::json::object();
  if (!value.is_object()) {
    return common::Fail(fmt::format("cannot unmarshal {} into an object", value.type_name()));
  }
  return value;
}

// A member as the handlers print it: a string's content, another value's JSON text, nothing
// when absent.
std::string text(const nlohmann::json& obj, const char* key) {
  // A "code" of 200 and one of "200" both print as 200. A null member prints as null, while a
  // missing one prints as nothing.
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// "cmd_id" as an integer, its fraction dropped; absent when it is no number.
std::optional<std::int64_t> commandId(const nlohmann::json& obj) {
  const auto it = obj.find("cmd_id");
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Converting a double outside the int64 range, which ends near 9.22e18, is undefined, so large
  // values are clamped first. Thus 1e19 becomes the largest int64, while 12.9 becomes 12 and -3.7
  // becomes -3.
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Prints the error itself, so a handler that gets nothing back just returns.
std::optional<nlohmann::json> decodeOrSay(std::string_view payload, const Print& print) {
  auto obj = decodeObject(payload);
  if (!obj) {
    print("Error decoding JSON: " + obj.error().message);
    return std::nullopt;
  }
  return std::move(obj).value();
}

// Score and finish results carry the same fields and differ only in the title. A missing name
// still prints its label, but without a numeric "cmd_id" the command line is left out.
void printGunResult(const char* title, std::string_view payload, const Print& print) {
  const auto obj = decodeOrSay(payload, print);
  if (!obj) return;
  print(title);
  print("Gun Name: " + text(*obj, "gun_name"));
  print("Gun ID: " + text(*obj, "gun_id"));
  if (const auto id = commandId(*obj)) print(fmt::format("Command ID: {}", *id));
}

// Go's %f texts for the values printf spells differently.
std::string fixed6(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6f}", static_cast<double>(v));
}

}  // namespace

std::string registerTopic(std::string_view id) {
  return fmt::format("shoot/target/register/{}", id);
}
std::string heartbeatTopic(std::string_view id) {
  return fmt::format("shoot/target/heartbeat/{}", id);
}
std::string scoreTopic(std::string_view id) {
  return fmt::format("shoot/score/{}", id);
}

std::string statusTopic(std::string_view id) {
  return fmt::format("shoot/target/status/{}", id);
}

bool validTopicLevel(std::string_view id) {
  // The explicit length 4 keeps the NUL byte in the set; a view made from the literal alone would
  // end before it.
  return !id.empty() && id.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos;
}

// The slash is allowed here, as a whole topic has several levels: "shoot/score/7" passes this
// check but not validTopicLevel.
bool validPublishTopic(std::string_view topic) {
  return !topic.empty() &&
         topic.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}

std::string incomingTopic(Incoming which, std::string_view id) {
  switch (which) {
    case Incoming::RegisterResult:
      return fmt::format("shoot/target/register/result/{}", id);
    case Incoming::HeartbeatResult:
      return fmt::format("shoot/target/heartbeat/result/{}", id);
    case Incoming::ScoreResult:
      return fmt::format("shoot/score/result/{}", id);
    case Incoming::FinishResult:
      return fmt::format("shoot/finish/result/{}", id);
    case Incoming::List:
      return fmt::format("shoot/list/{}", id);
    case Incoming::Command:
      return fmt::format("shoot/command/{}", id);
  }
  // Each enumerator returns above, so only a value outside the enum gets here. The switch has no
  // default, which lets a compiler warn when a new enumerator lacks its case.
  return {};
}

std::string registerBody(std::string_view targetID, std::int64_t now) {
  // The keys stand in alphabetical order, as in the other bodies below. The server compares bodies
  // byte for byte, so a new field belongs in its sorted place.
  return compactJson({{"mac", stringText(kMac)},
                      {"name", stringText(kName)},
                      {"target_id", stringText(targetID)},
                      {"timestamp", integer(now)},
                      {"version", stringText(kMessageVersion)}});
}

std::string heartbeatBody(std::string_view targetID, std::string_view token, std::int64_t now) {
  return compactJson({{"name", stringText(kName)},
                      {"target_id", stringText(targetID)},
                      {"timestamp", integer(now)},
                      {"token", stringText(token)},
                      {"version", stringText(kMessageVersion)}});
}

std::string statusBody(std::string_view targetID, const TargetStatus& status, bool online,
                       std::int64_t now, std::string_view version) {
  return compactJson({{"camera", stringText(status.camera)},
                      {"online", online ? "true" : "false"},
                      {"ring_width", common::float32Text(status.ringWidth).value_or("0")},
                      {"scene", stringText(status.scene)},
                      {"shot_type", stringText(status.shotType)},
                      {"target_id", stringText(targetID)},
                      {"timestamp", integer(now)},
                      {"version", stringText(version)}});
}

// 1.5 and -2 give "(1.500000,-2.000000)". The pair travels as a JSON string, so a coordinate that
// is NaN or infinite still leaves the score body valid JSON.
std::string positionText(float x, float y) {
  return "(" + fixed6(x) + "," + fixed6(y) + ")";
}

common::Result<std::string> scoreBody(std::string_view targetID, std::string_view token,
                                      std::string_view gunId, float score, float targetX,
                                      float targetY, std::int64_t shootTimestamp,
                                      std::int64_t now) {
  const auto scoreText = common::float32Text(score);
  // A score that JSON cannot express fails the whole body, whereas statusBody writes 0 for such a
  // ring width; a 0 here would read as a real result.
  if (!scoreText) return common::Fail("json: unsupported value: " + fixed6(score));
  return compactJson({{"gun_id", stringText(gunId)},
                      {"position", stringText(positionText(targetX, targetY))},
                      {"score", *scoreText},
                      {"shoot_timestamp", integer(shootTimestamp)},
                      {"status", integer(kLocalStatus)},
                      {"target_id", stringText(targetID)},
                      {"target_name", stringText(kName)},
                      {"timestamp", integer(now)},
                      {"token", stringText(token)}});
}

void HandleRegisterTopic(std::string_view payload, common::AtomicString& accessToken,
                         const Print& print) {
  const auto obj = decodeOrSay(payload, print);
  if (!obj) return;
  print("Received Register Result:");
  print("Target ID: " + text(*obj, "target_id"));
  // The token is a credential of the range server: kept, never printed.
  if (const auto it = obj->find("token"); it != obj->end() && it->is_string()) {
    // An empty string is stored like any other; a missing or non-string token leaves the earlier
    // one in place.
    accessToken.store(it->get<std::string>());
  }
}

void HandleHeartbeatTopic(std::string_view payload, const Print& print) {
  const auto obj = decodeOrSay(payload, print);
  if (!obj) return;
  print("Received HeartBeat:");
  print("Code: " + text(*obj, "code"));
  print("Target ID: " + text(*obj, "target_id"));
}

void HandleScoreTopic(std::string_view payload, const Print& print) {
  printGunResult("Received Score Result:", payload, print);
}

void HandleFinishTopic(std::string_view payload, const Print& print) {
  printGunResult("Received Finish:", payload, print);
}

// Commands name the target instead of a gun, so they do not go through printGunResult; the
// "cmd_id" rule is the same.
void HandleCommandTopic(std::string_view payload, const Print& print) {
  const auto obj = decodeOrSay(payload, print);
  if (!obj) return;
  print("Received command:");
  print("Target Name: " + text(*obj, "target_name"));
  print("Target ID: " + text(*obj, "target_id"));
  if (const auto id = commandId(*obj)) print(fmt::format("Command ID: {}", *id));
}

// The payload is printed as it came and never decoded, so this handler has no JSON error to
// report.
void HandleListTopic(std::string_view topic, std::string_view payload, const Print& print) {
  print(fmt::format("Received message on list topic: {} - {}", topic, payload));
}

void dispatch(std::string_view targetID, std::string_view topic, std::string_view payload,
              common::AtomicString& accessToken, const Print& print) {
  // Topics are compared whole, so a message for another target matches nothing and is passed over
  // without a line. For target "7", "shoot/score/result/7" reaches HandleScoreTopic, but
  // "shoot/score/result/70" reaches no handler.
  for (const Incoming which : kIncoming) {
    if (topic != incomingTopic(which, targetID)) continue;
    switch (which) {
      case Incoming::RegisterResult:
        return HandleRegisterTopic(payload, accessToken, print);
      case Incoming::HeartbeatResult:
        return HandleHeartbeatTopic(payload, print);
      case Incoming::ScoreResult:
        return HandleScoreTopic(payload, print);
      case Incoming::FinishResult:
        return HandleFinishTopic(payload, print);
      case Incoming::List:
        return HandleListTopic(topic, payload, print);
      case Incoming::Command:
        return HandleCommandTopic(payload, print);
    }
  }
}

common::Result<std::optional<Announcement>> decodeAnnouncement(std::string_view payload) {
  const auto obj = decodeObject(payload);
  // An error means the payload was no JSON object; an empty optional means it was one, but not an
  // announcement. A JSON null decodes as an empty object, so it ends as the second case.
  if (!obj) return obj.error();
  const auto server = obj->find("mqtt_srv");
  const auto user = obj->find("mqtt_user");
  if (server == obj->end() || !server->is_string() || user == obj->end() || !user->is_string())
    return std::optional<Announcement>();
  Announcement a{server->get<std::string>(), user->get<std::string>(), std::nullopt};
  // A password of the wrong type leaves the announcement valid but without one, while an empty
  // string counts as a password.
  if (const auto pwd = obj->find("mqtt_pwd"); pwd != obj->end() && pwd->is_string()) {
    a.password = pwd->get<std::string>();
  }
  return std::optional<Announcement>(std::move(a));
}

std::string announcementPayload(std::string_view server, std::string_view user,
                                const std::optional<std::string>& password) {
  std::vector<JsonField> fields;
  // Uses the keys that decodeAnnouncement reads. The optional password comes first because that is
  // its alphabetical place.
  if (password) fields.push_back({"mqtt_pwd", stringText(*password)});
  fields.push_back({"mqtt_srv", stringText(server)});
  fields.push_back({"mqtt_user", stringText(user)});
  return compactJson(fields);
}

}  // namespace brevakt::online
