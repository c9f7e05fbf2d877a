/*
 * Turns what the targets report into database rows, replies and live tiles for the pages.
 * onMessage() picks a handler by topic; the handler checks the payload, stores it, answers the
 * target and then updates that target's lane and sends its tile to the hub. The result goes back
 * to the MQTT link: only a failing store gives false and keeps the message with the broker, while
 * a bad message is logged and acknowledged, so that it does not come back. lanes_, guarded by
 * lock_, is a running summary that reload() can rebuild from the store. The officer's actions
 * change the store first and the lanes after it.
 */
#include "range/range.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace brevakt::range {
namespace {

using nlohmann::json;
constexpr std::size_t kRecent = 10;

std::int64_t wallNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Strings from targets may hold invalid UTF-8, on which the default dump() throws; here the bad
// bytes are replaced.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The id of a topic "<prefix><id>", when the topic has that form and one level after it.
std::optional<std::string> idAfter(const std::string& topic, std::string_view prefix) {
  // The <= also refuses a topic that ends right after the prefix, so the id is never empty.
  if (topic.size() <= prefix.size() || topic.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  std::string id = topic.substr(prefix.size());
  if (id.find('/') != std::string::npos) return std::nullopt;
  return id;
}

// Printable for a log line: cut, control characters shown as '?'.
std::string shown(std::string_view s, std::size_t max = 64) {
  std::string out;
  for (char c : s.substr(0, max)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
  if (s.size() > max) out += "...";
  return out;
}

// The cast matters: where char is signed, the bytes of a UTF-8 letter are negative and would count
// as control characters. Bytes from 0x80 up are allowed.
bool printableId(const std::string& id, std::size_t max) {
  if (id.empty() || id.size() > max) return false;
  for (char c : id)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// Gives the payload as a JSON object, or nothing with the reason in why for the caller's log line.
// Arrays, numbers and null are valid JSON but are refused too, since the handlers look up members.
std::optional<json> object(const std::string& payload, std::string& why) {
  try {
    auto j = json::parse(payload);
    if (!j.is_object()) {
      why = std::string("not a JSON object but ") + j.type_name();
      return std::nullopt;
    }
    return j;
  } catch (const json::exception& e) {
    why = e.what();
    return std::nullopt;
  }
}

// A missing member and one of another type both give an empty string, so callers treat them alike.
std::string str(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "(x,y)" as the targets write it.
bool parsePosition(const std::string& text, double& x, double& y) {
  if (text.size() > 64) return false;
  int used = 0;
  // %n stores how many characters were read, but only if the closing bracket matched. "(1.5,-2)"
  // gives 8, its full length; "(1.5,-2" leaves used at 0 and "(1,2)x" gives 5 of 6, so both are
  // refused. isfinite() is needed because %lf also accepts "inf" and "nan".
  if (std::sscanf(text.c_str(), "(%lf,%lf)%n", &x, &y, &used) != 2) return false;
  return static_cast<std::size_t>(used) == text.size() && std::isfinite(x) && std::isfinite(y);
}

// 500 and 1000 are accepted beside the ring scores; such shots are stored and counted, but
// countedScore() gives them no points. The small margin allows for 10.9 having no exact binary
// form.
bool validScore(double s) {
  return (s >= 0 && s <= 10.9 + 1e-6) || s == 500 || s == 1000;
}

json shotJson(const ShotRow& s) {
  return {{"id", s.id},       {"gun", s.gun},      {"t", s.shootTs},        {"x", s.x},
          {"y", s.y},         {"score", s.score},  {"token_ok", s.tokenOk}, {"shooter", s.shooter},
          {"phase", s.phase}, {"match", s.matchId}};
}

}  // namespace

// The band depends on the shot type: 10.3 counts for "Pistol" only, 10.7 for the other types only.
// The margins put a value meant as 10.5 on the same side despite rounding.
bool innerTen(double score, const std::string& shotType) {
  if (shotType == "Pistol") return score >= 10.0 - 1e-6 && score < 10.5 - 1e-6;
  return score >= 10.5 - 1e-6 && score <= 10.9 + 1e-6;
}

double countedScore(double score) {
  return score <= 10.9 + 1e-6 && score >= 0 ? score : 0.0;
}

// Fills the lanes from the store, so after a restart the pages show the counts and totals from
// before. Without a clock of the caller's, wall time in seconds is used.
Range::Range(Store& store, Hub& hub, Publish publish, Limits limits, Now now)
    : store_(store),
      hub_(hub),
      publish_(std::move(publish)),
      limits_(limits),
      now_(now ? std::move(now) : Now(wallNow)) {
  std::lock_guard guard(lock_);
  for (auto& row : store_.targets()) reload(row);
}

// Rebuilds a lane from the stored shots of its current phase, those with an id after phaseSince.
// Use it when the set of shots or the meaning of an inner ten may have changed; for other changes
// replacing the row is enough and spares the query. The caller holds lock_.
void Range::reload(const TargetRow& row) {
  Lane& l = lanes_[row.id];
  l.row = row;
  l.count = 0;
  l.total = 0;
  l.innerTens = 0;
  l.recent.clear();
  ShotFilter f;
  f.target = row.id;
  f.afterId = row.phaseSince;
  for (auto& s : store_.shots(f)) {
    ++l.count;
    l.total += countedScore(s.score);
    if (innerTen(s.score, row.shotType)) ++l.innerTens;
    l.recent.push_back(s);
    if (l.recent.size() > kRecent) l.recent.erase(l.recent.begin());
  }
  // shownOnline is the state the pages were last given; sweep() and onHeartbeat() compare with it
  // to find a change.
  l.shownOnline = online(l);
}

// Creates an empty lane for an unknown id. Its row.id stays empty until a stored row is put in,
// which is how the handlers tell a new lane from a loaded one. The caller holds lock_.
Range::Lane& Range::lane(const std::string& id) {
  return lanes_[id];
}

// Both must hold: the target's last word was that it is online, and it was heard recently. With a
// limit of 30 s and lastSeen 100, it is online up to and including 130. The result changes with
// time alone, which is why sweep() exists.
bool Range::online(const Lane& l) const {
  return l.row.online && now_() - l.row.lastSeen <= limits_.offlineAfter.count();
}

bool Range::admit(const std::string& id, const std::string& what) {
  if (!printableId(id, limits_.maxId)) {
    spdlog::warn("Range: {} from a target id that is empty, too long or unprintable ({}); ignored",
                 what, shown(id));
    return false;
  }
  std::lock_guard guard(lock_);
  // The limit applies to new ids only, so a full range still hears the targets it knows. Nothing
  // is added here; the lane appears once the handler has stored something.
  if (!lanes_.count(id) && lanes_.size() >= limits_.maxTargets) {
    spdlog::warn("Range: {} from a new target {} beyond the {} the range takes on; ignored", what,
                 shown(id), limits_.maxTargets);
    return false;
  }
  return true;
}

// True means the message is done with and may be acknowledged, whether it was stored or ignored;
// false asks for it to be delivered again.
bool Range::onMessage(const std::string& topic, const std::string& payload) {
  if (payload.size() > limits_.maxBody) {
    spdlog::warn("Range: a message of {} bytes on {} is over the {} a target sends; ignored",
                 payload.size(), shown(topic), limits_.maxBody);
    return true;
  }
  if (auto id = idAfter(topic, "shoot/target/register/")) {
    // A target that is not admitted makes the left side true, so its message is acknowledged and
    // dropped without reaching the handler. The other branches work the same way.
    return !admit(*id, "a registration") || onRegister(*id, payload);
  } else if (auto id = idAfter(topic, "shoot/target/heartbeat/")) {
    return !admit(*id, "a heartbeat") || onHeartbeat(*id, payload);
  } else if (auto id = idAfter(topic, "shoot/score/")) {
    return !admit(*id, "a score report") || onScore(*id, payload);
  } else if (auto id = idAfter(topic, "shoot/target/status/")) {
    return !admit(*id, "a status") || onStatus(*id, payload);
  } else {
    spdlog::warn("Range: a message on the unexpected topic {}; ignored", shown(topic, 128));
  }
  return true;
}

bool Range::onRegister(const std::string& id, const std::string& payload) {
  std::string why;
  if (!object(payload, why)) {
    spdlog::warn("Range: registration of {} is malformed ({}); ignored", shown(id), why);
    return true;
  }
  // Stored before the reply is published, so a target is not given a token that the store failed
  // to take.
  const auto token = store_.registration(id, payload, now_());
  if (!token) {
    return notStored("registration", id, token.error());
  }
  storeWorks();
  spdlog::info("Range: target {} registered", shown(id));
  publish_("shoot/target/register/result/" + id,
           common::compactJson(
               {{"target_id", common::stringText(id)}, {"token", common::stringText(*token)}}));
  {
    std::lock_guard guard(lock_);
    if (auto row = store_.target(id)) reload(*row);
  }
  showTile(id);
  return true;
}

bool Range::onHeartbeat(const std::string& id, const std::string& payload) {
  std::string why;
  const auto body = object(payload, why);
  if (!body) {
    spdlog::warn("Range: heartbeat of {} is malformed ({}); ignored", shown(id), why);
    return true;
  }
  // Two answers in one: the result itself says whether the store worked, and its value whether the
  // token was the current one. Only the first keeps the message with the broker.
  const auto ok = store_.heartbeat(id, payload, str(*body, "token"), now_());
  if (!ok) {
    return notStored("heartbeat", id, ok.error());
  }
  storeWorks();
  if (!*ok)
    spdlog::warn("Range: heartbeat of {} without its current token; kept, flagged", shown(id));
  publish_(
      "shoot/target/heartbeat/result/" + id,
      common::compactJson({{"code", *ok ? "200" : "401"}, {"target_id", common::stringText(id)}}));
  bool changed = false;
  {
    std::lock_guard guard(lock_);
    Lane& l = lane(id);
    if (auto row = store_.target(id)) {
      // A new lane needs its shots counted; a known one just takes the new row, so that a
      // heartbeat does not read the shots again.
      if (l.row.id.empty()) {
        reload(*row);
        changed = true;
      } else {
        l.row = *row;
      }
    }
    // Compared before shownOnline is overwritten in the next line. Heartbeats that change nothing
    // send no tile.
    changed = changed || l.shownOnline != online(l);
    l.shownOnline = online(l);
  }
  if (changed) showTile(id);
  return true;
}

bool Range::onStatus(const std::string& id, const std::string& payload) {
  if (payload.empty()) {
    // A retained status being cleared: nothing to keep.
    spdlog::info("Range: the retained status of {} was cleared", shown(id));
    return true;
  }
  std::string why;
  const auto body = object(payload, why);
  if (!body) {
    spdlog::warn("Range: status of {} is malformed ({}); ignored", shown(id), why);
    return true;
  }
  TargetRow reported;
  reported.id = id;
  const auto onlineIt = body->find("online");
  const auto ring = body->find("ring_width");
  // Only an explicit false means offline; a missing member or one of another type counts as
  // online.
  reported.online = onlineIt == body->end() || !onlineIt->is_boolean() || onlineIt->get<bool>();
  // These texts come from the target, so each is cut to 32 bytes before it is stored.
  reported.camera = str(*body, "camera").substr(0, 32);
  reported.scene = str(*body, "scene").substr(0, 32);
  reported.shotType = str(*body, "shot_type").substr(0, 32);
  reported.version = str(*body, "version").substr(0, 32);
  if (reported.camera.empty()) reported.camera = "ok";
  if (reported.scene.empty()) reported.scene = "ok";
  if (ring != body->end() && ring->is_number()) {
    const double w = ring->get<double>();
    // A width that is not above 0 and below 10000 is stored as 0 and does not cost the target its
    // status.
    reported.ringWidth = std::isfinite(w) && w > 0 && w < 10000 ? w : 0;
  }
  {
    std::lock_guard guard(lock_);
    const auto it = lanes_.find(id);
    // A last will keeps the health the target last reported.
    if (!reported.online && it != lanes_.end()) {
      if (str(*body, "camera").empty()) reported.camera = it->second.row.camera;
      if (str(*body, "scene").empty()) reported.scene = it->second.row.scene;
      if (ring == body->end() || !ring->is_number()) reported.ringWidth = it->second.row.ringWidth;
    }
  }
  const auto row = store_.status(reported, payload, now_());
  if (!row) {
    return notStored("status", id, row.error());
  }
  storeWorks();
  {
    std::lock_guard guard(lock_);
    Lane& l = lane(id);
    // The shot type decides what innerTen() counts, so a change means counting the phase again. It
    // has to be compared before the lane's row is replaced.
    const bool typeChanged = l.row.shotType != row->shotType;
    if (l.row.id.empty() || typeChanged) {
      reload(*row);
    } else {
      l.row = *row;
      l.shownOnline = online(l);
    }
  }
  if (!reported.online) spdlog::info("Range: target {} is offline (its last will)", shown(id));
  showTile(id);
  return true;
}

bool Range::onScore(const std::string& id, const std::string& payload) {
  std::string why;
  const auto body = object(payload, why);
  if (!body) {
    spdlog::warn("Range: score report of {} is malformed ({}); ignored", shown(id), why);
    return true;
  }
  Store::Report r;
  r.target = id;
  r.body = payload;
  const auto gun = body->find("gun_id");
  const auto pos = body->find("position");
  const auto score = body->find("score");
  const auto ts = body->find("shoot_timestamp");
  // The timestamp must be a JSON integer: 1700000000.0 is refused.
  if (gun == body->end() || !gun->is_string() || pos == body->end() || !pos->is_string() ||
      score == body->end() || !score->is_number() || ts == body->end() ||
      !ts->is_number_integer()) {
    spdlog::warn(
        "Range: score report of {} lacks gun_id, position, score or shoot_timestamp; ignored",
        shown(id));
    return true;
  }
  r.gun = gun->get<std::string>();
  r.position = pos->get<std::string>();
  r.score = score->get<double>();
  r.shootTs = ts->get<std::int64_t>();
  r.token = str(*body, "token");
  if (!printableId(r.gun, limits_.maxId) || !parsePosition(r.position, r.x, r.y) ||
      !std::isfinite(r.score) || !validScore(r.score)) {
    spdlog::warn("Range: score report of {} has a bad gun id, position or score ({}, {}); ignored",
                 shown(id), shown(r.gun), shown(r.position));
    return true;
  }
  {
    std::lock_guard guard(lock_);
    // Counts by the target's own shoot_timestamp, not by arrival, so a backlog delivered at once
    // after an outage passes as long as its shots lie in different seconds. One second is
    // remembered per target, and another timestamp starts again from zero.
    auto& [second, count] = perSecond_[id];
    if (second != r.shootTs) {
      second = r.shootTs;
      count = 0;
    }
    // With a limit of 20, reports 1 to 20 pass, the 21st logs the warning and the later ones are
    // dropped silently. They return true, or the broker would deliver them without end.
    if (++count > limits_.maxPerSecond) {
      if (count == limits_.maxPerSecond + 1)
        spdlog::warn("Range: target {} sent over {} reports for one second; the rest are ignored",
                     shown(id), limits_.maxPerSecond);
      return true;
    }
  }
  // Asked before the report is stored, so that the warning below describes the target as it was
  // before this shot.
  const bool known = store_.target(id).has_value();
  const auto stored = store_.score(r, now_());
  if (!stored) {
    {
      // It comes again from the broker: an offer that was not stored is no part of a flood.
      std::lock_guard guard(lock_);
      auto& [second, count] = perSecond_[id];
      if (second == r.shootTs && count > 0) --count;
    }
    return notStored("score report", id, stored.error());
  }
  storeWorks();
  const ShotRow& shot = stored->shot;
  if (!stored->duplicate && !shot.tokenOk) {
    spdlog::warn("Range: score report of {} {}; kept, flagged", shown(id),
                 known ? "without its current token" : "from a target that never registered");
  }
  // A duplicate is answered too, with the details of the row the store returned, but it must not
  // reach the counting below.
  publish_("shoot/score/result/" + id,
           common::compactJson(
               {{"cmd_id", std::to_string(shot.id)},
                {"gun_id", common::stringText(shot.gun)},
                {"gun_name", common::stringText(shot.shooter.empty() ? shot.gun : shot.shooter)}}));
  if (stored->duplicate) return true;
  {
    std::lock_guard guard(lock_);
    Lane& l = lane(id);
    if (l.row.id.empty()) {
      // The shot is in the store already, so reload() counts it; adding it by hand as well would
      // count it twice.
      if (auto row = store_.target(id)) reload(*row);
    } else {
      // Keeps the running summary in step with what reload() would compute, without a query for
      // each shot.
      l.row.lastSeen = shot.receivedAt;
      l.row.online = true;
      ++l.count;
      l.total += countedScore(shot.score);
      if (innerTen(shot.score, l.row.shotType)) ++l.innerTens;
      l.recent.push_back(shot);
      if (l.recent.size() > kRecent) l.recent.erase(l.recent.begin());
    }
    l.shownOnline = online(l);
  }
  showTile(id);
  return true;
}

// Returns false so that a handler can pass its result straight on to the link.
bool Range::notStored(const char* what, const std::string& id, const common::Error& error) {
  // Every message is offered again and again while the database fails: one line when it begins.
  if (!storeFailing_.exchange(true)) {
    spdlog::error(
        "Range: the database does not store ({} of {}: {}); messages stay with the broker, "
        "unacknowledged, until it does",
        what, shown(id), error.message);
  }
  return false;
}

void Range::storeWorks() {
  // Called after each successful store; exchange() makes the message appear once per outage,
  // however many reports follow.
  if (storeFailing_.exchange(false)) spdlog::info("Range: the database stores again");
}

// The caller holds lock_. The online state is computed afresh and not taken from shownOnline. The
// total is rounded to tenths because sums of values such as 10.1 pick up small binary errors.
std::string Range::tileJson(const Lane& l) const {
  json recent = json::array();
  for (auto& s : l.recent) recent.push_back(shotJson(s));
  return dump({{"id", l.row.id},
               {"online", online(l)},
               {"camera", l.row.camera},
               {"scene", l.row.scene},
               {"ring_width", l.row.ringWidth},
               {"shot_type", l.row.shotType},
               {"shooter", l.row.shooter},
               {"phase", l.row.phase},
               {"match", l.row.matchId},
               {"count", l.count},
               {"total", std::round(l.total * 10) / 10},
               {"inner_tens", l.innerTens},
               {"recent", recent}});
}

// Takes lock_ itself, so call it only after releasing the lock. The tile is copied out first, and
// the hub is served without holding up the handlers.
void Range::showTile(const std::string& id) {
  std::string tile;
  {
    std::lock_guard guard(lock_);
    const auto it = lanes_.find(id);
    if (it == lanes_.end()) return;
    tile = tileJson(it->second);
  }
  hub_.send("tile", tile);
}

// A target that falls silent sends nothing that could trigger a tile, so main calls this every few
// seconds. The ids are gathered first and shown after the guard has ended, because showTile()
// locks again.
void Range::sweep() {
  std::vector<std::string> flipped;
  {
    std::lock_guard guard(lock_);
    for (auto& [id, l] : lanes_) {
      if (l.shownOnline != online(l)) {
        l.shownOnline = online(l);
        flipped.push_back(id);
        if (!l.shownOnline) spdlog::info("Range: target {} went quiet; offline", shown(id));
      }
    }
  }
  for (auto& id : flipped) showTile(id);
}

std::string Range::lanesJson() {
  // Put together as text because tileJson() already returns finished JSON; adding it to a json
  // value would quote it as a string.
  std::string out = "{\"now\":" + std::to_string(now_()) + ",\"targets\":[";
  std::lock_guard guard(lock_);
  bool first = true;
  for (auto& [id, l] : lanes_) {
    if (!first) out += ',';
    first = false;
    out += tileJson(l);
  }
  return out + "]}";
}

// Tile and row are copied under one lock, so they belong together; the slower store queries run
// after it. An unknown target gives nothing.
std::optional<std::string> Range::laneJson(const std::string& id) {
  std::string tile;
  TargetRow row;
  {
    std::lock_guard guard(lock_);
    const auto it = lanes_.find(id);
    if (it == lanes_.end()) return std::nullopt;
    tile = tileJson(it->second);
    row = it->second.row;
  }
  ShotFilter f;
  f.target = id;
  // Match id 0 means no match; then the shots are those since the current phase began, the same
  // set the tile counts.
  if (row.matchId) {
    f.matchId = row.matchId;  // its sighters and match shots
  } else {
    f.afterId = row.phaseSince;
  }
  json shots = json::array();
  auto rows = store_.shots(f);
  // A free session of a whole day stays readable: its last 600 shots.
  const std::size_t from = rows.size() > 600 ? rows.size() - 600 : 0;
  // Of 750 rows, from is 150 and rows 150 to 749 are sent.
  for (std::size_t i = from; i < rows.size(); ++i) shots.push_back(shotJson(rows[i]));
  // Used when the lane is in no match.
  int series = 10;
  for (auto& m : store_.matches())
    if (m.id == row.matchId) series = m.series;
  return "{\"tile\":" + tile + ",\"series\":" + std::to_string(series) +
         ",\"shots\":" + dump(shots) + "}";
}

std::string Range::resultsJson(std::optional<std::int64_t> matchId) {
  const auto matches = store_.matches();
  json list = json::array();
  for (auto& m : matches)
    list.push_back({{"id", m.id},
                    {"name", m.name},
                    {"started", m.started},
                    {"ended", m.ended},
                    {"shots", m.shots},
                    {"series", m.series}});
  // Without an id, the last match in the store's list is shown. With no matches at all, the answer
  // has match 0 and an empty ranking.
  if (!matchId && !matches.empty()) matchId = matches.back().id;
  json ranking = json::array();
  if (matchId) {
    int seriesSize = 10;
    for (auto& m : matches)
      if (m.id == *matchId) seriesSize = m.series;
    std::map<std::string, std::string> shotTypes;
    for (auto& t : store_.targets()) shotTypes[t.id] = t.shotType;
    struct Entry {
      std::string shooter, target;
      int count = 0, inner = 0;
      double total = 0;
      std::vector<double> series;
    };
    std::map<std::pair<std::string, std::string>, Entry> by;
    ShotFilter f;
    f.matchId = *matchId;
    for (auto& s : store_.shots(f)) {
      // Sighters fired within a match carry its id too, but do not score.
      if (s.phase != kPhaseMatch) continue;
      // One entry per target and shooter: somebody who shot on two targets is ranked twice, and a
      // lane whose shots carry two names gives two entries.
      Entry& e = by[{s.target, s.shooter}];
      e.shooter = s.shooter;
      e.target = s.target;
      // Opens a new series before its first shot: with a size of 10, at counts 0, 10 and 20. This
      // must come before the count goes up and before back() is used, which needs at least one
      // series.
      if (e.count % seriesSize == 0) e.series.push_back(0);
      ++e.count;
      e.total += countedScore(s.score);
      e.series.back() += countedScore(s.score);
      if (innerTen(s.score, shotTypes[s.target])) ++e.inner;
    }
    std::vector<Entry> entries;
    for (auto& [k, e] : by) entries.push_back(e);
    // Ranks by total, then inner tens, then the last series. Sums are compared in whole tenths, so
    // that 98.39999 and 98.4 both become 984 and tie as they should. Entries equal in all three
    // keep the map's order, by target and then shooter.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      const double ta = std::round(a.total * 10), tb = std::round(b.total * 10);
      if (ta != tb) return ta > tb;
      if (a.inner != b.inner) return a.inner > b.inner;
      const double la = a.series.empty() ? 0 : std::round(a.series.back() * 10);
      const double lb = b.series.empty() ? 0 : std::round(b.series.back() * 10);
      return la > lb;
    });
    for (auto& e : entries) {
      json series = json::array();
      for (double s : e.series) series.push_back(std::round(s * 10) / 10);
      ranking.push_back({{"shooter", e.shooter},
                         {"target", e.target},
                         {"count", e.count},
                         {"total", std::round(e.total * 10) / 10},
                         {"inner_tens", e.inner},
                         {"series", series}});
    }
  }
  return dump({{"matches", list}, {"match", matchId ? *matchId : 0}, {"ranking", ranking}});
}

std::string Range::changesJson() {
  json out = json::array();
  for (auto& e : store_.changes(200))
    out.push_back({{"at", e.at}, {"target", e.target}, {"text", e.text}});
  return dump(out);
}

common::Result<void> Range::nameShooter(const std::string& target, const std::string& shooter) {
  auto row = store_.setShooter(target, shooter, now_());
  if (!row) return row.error();
  spdlog::info("Range: the officer named {} on {}", shown(shooter), shown(target));
  {
    std::lock_guard guard(lock_);
    // Only the row is replaced: a name does not alter which shots count.
    lane(target).row = *row;
  }
  showTile(target);
  // Carries no data, only the notice that the list of changes has grown.
  hub_.send("changes", "{}");
  return {};
}

common::Result<void> Range::startSighters(const std::string& target) {
  std::int64_t match = 0;
  {
    std::lock_guard guard(lock_);
    // Keeps the lane's match, so sighters fired during a match stay tied to it; without a match
    // the id is 0.
    if (auto it = lanes_.find(target); it != lanes_.end()) match = it->second.row.matchId;
  }
  return changePhase(target, kPhaseSighter, match, "started sighters");
}

common::Result<void> Range::joinMatch(const std::string& target, std::int64_t matchId) {
  return changePhase(target, kPhaseMatch, matchId, "started match " + std::to_string(matchId));
}

common::Result<void> Range::endPhase(const std::string& target) {
  // Match id 0 takes the lane out of its match.
  return changePhase(target, kPhaseFree, 0, "ended the sighters or match");
}

common::Result<void> Range::changePhase(const std::string& target, const char* phase,
                                        std::int64_t matchId, const std::string& what) {
  auto row = store_.setPhase(target, phase, matchId, now_());
  if (!row) return row.error();
  spdlog::info("Range: the officer {} on {}", what, shown(target));
  {
    std::lock_guard guard(lock_);
    // The new phase counts from its own phaseSince, so count, total and recent shots are rebuilt
    // and not carried over.
    reload(*row);
  }
  showTile(target);
  hub_.send("changes", "{}");
  return {};
}

// Only creates the match: no lane changes until joinMatch() is called for it.
common::Result<std::int64_t> Range::startMatch(const std::string& name, int shots, int series) {
  auto m = store_.startMatch(name, shots, series, now_());
  if (!m) return m.error();
  spdlog::info("Range: the officer started match {} ({})", m->id, shown(name));
  hub_.send("changes", "{}");
  return m->id;
}

common::Result<void> Range::endMatch(std::int64_t matchId) {
  if (auto r = store_.endMatch(matchId, now_()); !r) return r.error();
  spdlog::info("Range: the officer ended match {}", matchId);
  std::vector<std::string> ids;
  {
    std::lock_guard guard(lock_);
    for (auto& row : store_.targets()) {
      // The lane still holds its row from before the end, so the match has to be compared before
      // reload() replaces it. Only the lanes that were in this match get a new tile.
      if (lanes_[row.id].row.matchId == matchId) ids.push_back(row.id);
      reload(row);
    }
  }
  for (auto& id : ids) showTile(id);
  hub_.send("changes", "{}");
  return {};
}

}  // namespace brevakt::range
