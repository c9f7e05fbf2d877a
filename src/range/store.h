#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

struct sqlite3;

// Everything the range hears, kept in one SQLite file (write-ahead log) in the data directory:
// targets with their current token and health, every registration, heartbeat and status change as
// an event, and every score report once. A call returns when its rows are committed, so the caller
// may acknowledge the message after it. Any thread; writes are serialised by one lock, reads use a
// connection of their own and never wait for a write.
namespace brevakt::range {

// What a lane is doing: free shooting until the officer starts sighters or a match.
inline constexpr const char* kPhaseFree = "free";
inline constexpr const char* kPhaseSighter = "sighter";
inline constexpr const char* kPhaseMatch = "match";

class Stmt;  // a prepared statement of the store's

struct TargetRow {
  std::string id;
  std::string token;
  std::int64_t registeredAt = 0;
  std::int64_t lastSeen = 0;  // Unix seconds of the last message of any kind
  bool online = false;        // false after its last will, true after any other message
  std::string camera = "ok";
  std::string scene = "ok";
  double ringWidth = 0;
  std::string shotType;
  std::string version;
  std::string shooter;
  std::string phase = kPhaseFree;
  std::int64_t matchId = 0;
  std::int64_t phaseSince = 0;  // the shots of the current phase have ids above this
};

struct ShotRow {
  std::int64_t id = 0;
  std::string target;
  std::string gun;
  std::int64_t shootTs = 0;
  std::string position;  // as the target wrote it
  double x = 0, y = 0;
  double score = 0;
  std::int64_t receivedAt = 0;
  bool tokenOk = true;
  std::string shooter;
  std::string phase;
  std::int64_t matchId = 0;
};

struct ShotFilter {
  std::optional<std::string> target;
  std::optional<std::int64_t> dayStart;  // Unix seconds; the day is [dayStart, dayStart + 86400)
  std::optional<std::int64_t> matchId;
  std::int64_t afterId = 0;
};

struct MatchRow {
  std::int64_t id = 0;
  std::string name;
  std::int64_t started = 0;
  std::int64_t ended = 0;  // 0 while it runs
  int shots = 60;
  int series = 10;
};

class Store {
 public:
  static common::Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A registration: the event, and a fresh token that becomes the target's current one.
  common::Result<std::string> registration(const std::string& target, const std::string& body,
                                           std::int64_t now);
  // A heartbeat; tokenOk tells whether it carried the target's current token.
  common::Result<bool> heartbeat(const std::string& target, const std::string& body,
                                 const std::string& token, std::int64_t now);
  // A status message; an event only when something in it changed. The new row.
  common::Result<TargetRow> status(const TargetRow& reported, const std::string& body,
                                   std::int64_t now);

  struct Report {
    std::string target, gun, position, token, body;
    double x = 0, y = 0, score = 0;
    std::int64_t shootTs = 0;
  };
  struct Stored {
    ShotRow shot;
    bool duplicate = false;
  };
  // A score report, kept once per target, gun, shot time and position; flagged when its token is
  // not the target's current one. Stamped with the lane's shooter, phase and match.
  common::Result<Stored> score(const Report& report, std::int64_t now);

  // The officer's changes, each logged as an event with who and what.
  common::Result<TargetRow> setShooter(const std::string& target, const std::string& shooter,
                                       std::int64_t now);
  common::Result<TargetRow> setPhase(const std::string& target, const std::string& phase,
                                     std::int64_t matchId, std::int64_t now);
  common::Result<MatchRow> startMatch(const std::string& name, int shots, int series,
                                      std::int64_t now);
  common::Result<void> endMatch(std::int64_t matchId, std::int64_t now);
  // A free-text note for the change log (the officer's manual changes).
  common::Result<void> note(const std::string& target, const std::string& kind,
                            const std::string& text, std::int64_t now);

  // A ceiling on the file's size in pages; a write beyond fails as on a full disk. Pages: 0 lifts
  // it. (Tests of a full disk.)
  void limitPages(std::int64_t pages);

  // Reads.
  std::optional<TargetRow> target(const std::string& id);
  std::vector<TargetRow> targets();
  std::vector<ShotRow> shots(const ShotFilter& filter);
  std::vector<MatchRow> matches();
  struct Event {
    std::int64_t id, at;
    std::string target, kind, text;
  };
  // The officer's changes, newest first.
  std::vector<Event> changes(int limit);
  std::int64_t countEvents(const std::string& kind);

 private:
  Store() = default;
  common::Result<void> exec(sqlite3* db, const char* sql);
  common::Result<void> event(const std::string& target, const char* kind, const std::string& body,
                             std::int64_t now);
  std::optional<TargetRow> readTarget(sqlite3* db, const std::string& id);
  common::Result<void> ensureTarget(const std::string& id, std::int64_t now);
  template <class T, class Body>
  common::Result<T> transaction(const char* what, Body&& body);
  common::Result<void> run(Stmt& statement, const char* what);
  // The target's row as the write connection sees it (within a transaction).
  common::Result<TargetRow> changedTarget(const std::string& id);

  std::mutex writeLock_;
  sqlite3* write_ = nullptr;
  std::mutex readLock_;
  sqlite3* read_ = nullptr;
};

}  // namespace brevakt::range
