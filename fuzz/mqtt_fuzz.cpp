// Feeds arbitrary MQTT messages to the session's dispatch. The first byte picks the topic: one of
// the six the target listens on, the same for another target, or a topic taken from the input up
// to its first line end; the rest is the payload. The printed lines and the access token are
// checked against a plain reading of the payload.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/atomic_string.h"
#include "online/messages.h"

namespace {

using brevakt::online::Incoming;

constexpr std::string_view kTargetID = "123456";
// A known starting value, so a check can tell a token that was kept from one that was replaced.
constexpr std::string_view kTokenBefore = "token before";

// Builds the topic of each kind for kTargetID and compares whole strings, so a topic made for
// another target gives nullopt.
std::optional<Incoming> incomingOf(std::string_view topic) {
  for (const Incoming which : brevakt::online::kIncoming) {
    if (topic == brevakt::online::incomingTopic(which, kTargetID)) return which;
  }
  return std::nullopt;
}

// A member as a handler shows it: a string's content, another value's JSON text.
std::string shown(const nlohmann::json& obj, const char* key) {
  // A missing member gives an empty text, so the expected line is then the label alone.
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  // The string "7" and the number 7 both come out as 7, since dump() would put quotes around the
  // string.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The "Command ID: " line must carry cmd_id without its fraction, clamped to 64 bits.
void checkCommandLine(const nlohmann::json& obj, const std::vector<std::string>& lines,
                      std::size_t at) {
  // Here at is the index the command line would have, which is also the count of lines before it.
  // Without a numeric cmd_id nothing may follow those lines.
  const auto it = obj.find("cmd_id");
  if (it == obj.end() || !it->is_number()) {
    check(lines.size() == at);
    return;
  }
  check(lines.size() == at + 1);
  constexpr std::string_view kPrefix = "Command ID: ";
  check(lines[at].starts_with(kPrefix));
  const std::string digits = lines[at].substr(kPrefix.size());
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would fail
  // the check below.
  errno = 0;
  const long long id = std::strtoll(digits.c_str(), &end, 10);
  check(errno == 0 && !digits.empty() && *end == '\0');
  const double v = it->get<double>();
  if (std::fabs(v) < 9.2e18) {
    // For 3.7 an id of 3 passes with a difference of 0.7. An integer above 2^53 is rounded alike
    // on both sides and still compares equal.
    check(std::fabs(static_cast<double>(id) - v) < 1.0);
    check(v >= 0 ? id >= 0 : id <= 0);
  } else {
    check(id == (v > 0 ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min()));
  }
}

void checkHandled(Incoming which, std::string_view topic, std::string_view payload,
                  const std::vector<std::string>& lines, const std::string& token) {
  // Must come before the parse: a list payload is echoed as it is and need not be JSON.
  if (which == Incoming::List) {
    check(lines.size() == 1);
    check(lines[0] ==
          "Received message on list topic: " + std::string(topic) + " - " + std::string(payload));
    check(token == kTokenBefore);
    return;
  }
  // With exceptions off, malformed text gives a discarded value instead of a throw that would end
  // the run.
  nlohmann::json value = nlohmann::json::parse(payload.begin(), payload.end(), nullptr,
                                               /*allow_exceptions=*/false);
  // Valid JSON such as 5 or [] also takes the error path; only an object or null goes on.
  if (value.is_discarded() || !(value.is_object() || value.is_null())) {
    check(lines.size() == 1);
    check(lines[0].starts_with("Error decoding JSON: "));
    check(token == kTokenBefore);
    return;
  }
  // A null payload counts as an object without members, so the labels are still expected, with
  // nothing after them.
  if (value.is_null()) value = nlohmann::json::object();
  check(!lines.empty());
  switch (which) {
    case Incoming::RegisterResult: {
      // Two lines whatever the payload holds: the token itself is never shown.
      check(lines.size() == 2);
      check(lines[0] == "Received Register Result:");
      check(lines[1] == "Target ID: " + shown(value, "target_id"));
      const auto it = value.find("token");
      // A number or other non-string under "token" must leave the old token in place.
      const bool taken = it != value.end() && it->is_string();
      check(token == (taken ? it->get<std::string>() : std::string(kTokenBefore)));
      return;
    }
    case Incoming::HeartbeatResult:
      check(lines.size() == 3);
      check(lines[0] == "Received HeartBeat:");
      check(lines[1] == "Code: " + shown(value, "code"));
      check(lines[2] == "Target ID: " + shown(value, "target_id"));
      break;
    case Incoming::ScoreResult:
    case Incoming::FinishResult:
      // Only a lower bound, as checkCommandLine then settles the exact count: four with a numeric
      // cmd_id, otherwise three.
      check(lines.size() >= 3);
      check(lines[0] ==
            (which == Incoming::ScoreResult ? "Received Score Result:" : "Received Finish:"));
      check(lines[1] == "Gun Name: " + shown(value, "gun_name"));
      check(lines[2] == "Gun ID: " + shown(value, "gun_id"));
      checkCommandLine(value, lines, 3);
      break;
    case Incoming::Command:
      check(lines.size() >= 3);
      check(lines[0] == "Received command:");
      check(lines[1] == "Target Name: " + shown(value, "target_name"));
      check(lines[2] == "Target ID: " + shown(value, "target_id"));
      checkCommandLine(value, lines, 3);
      break;
    case Incoming::List:
      break;
  }
  // The cases that break end here; RegisterResult returns earlier because it alone may change the
  // token.
  check(token == kTokenBefore);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte is the selector, and size - 1 would wrap around on an empty input.
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const unsigned pick = data[0] % 8;
  std::string topic;
  std::string_view payload = input;
  if (pick < brevakt::online::kIncoming.size()) {
    topic = brevakt::online::incomingTopic(brevakt::online::kIncoming[pick], kTargetID);
  } else if (pick == 6) {
    // The low three bits are used up by pick, so the higher ones choose the kind: byte 22 gives
    // pick 6 and index 22 / 8 % 6 = 2.
    topic = brevakt::online::incomingTopic(brevakt::online::kIncoming[data[0] / 8 % 6], "654321");
  } else {
    // Without a line end the whole input becomes the topic and the payload is empty.
    const auto cut = input.find('\n');
    topic = std::string(input.substr(0, cut));
    payload = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  }

  std::vector<std::string> lines;
  // Made anew for each input, so a token taken from one message cannot affect the next check.
  brevakt::common::AtomicString token{std::string(kTokenBefore)};
  brevakt::online::dispatch(kTargetID, topic, payload, token,
                            [&](const std::string& line) { lines.push_back(line); });

  // Decided by the topic text and not by pick, because a topic taken from the input may spell one
  // of the target's own.
  if (const auto which = incomingOf(topic)) {
    checkHandled(*which, topic, payload, lines, token.load());
  } else {
    check(lines.empty());
    check(token.load() == kTokenBefore);
  }
  return 0;
}
