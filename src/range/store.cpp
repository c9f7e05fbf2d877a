/*
 * Keeps targets, shots, matches and an event log in one SQLite database. Changes go through the
 * connection write_ under writeLock_, views through the read-only connection read_ under
 * readLock_, so a view sees committed rows and need not wait for a change in progress. A change
 * that touches several rows runs as a body inside transaction(), which keeps its updates and its
 * event together or drops them all. The helpers event, ensureTarget, run and changedTarget take no
 * lock themselves and count on the caller holding writeLock_.
 */
#include "range/store.h"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <cstdio>

namespace brevakt::range {

// A prepared statement, finalised on scope exit.
class Stmt {
 public:
  // A statement that fails to prepare stays null. Binding to it does nothing and step then returns
  // SQLITE_ERROR, so callers need to check only the result of step.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  // Parameters are numbered from 1, while the columns read below are numbered from 0.
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary string may be gone by the
  // time the statement runs.
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  // A NULL column reads as an empty string. The length comes from SQLite and not from a
  // terminator, so zero bytes inside the text survive.
  std::string text(int c) const {
    const auto* p = sqlite3_column_text(s_, c);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(s_, c)))
             : std::string();
  }
  std::int64_t integer(int c) const { return sqlite3_column_int64(s_, c); }
  double real(int c) const { return sqlite3_column_double(s_, c); }
  std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

namespace {

// Runs at each open; IF NOT EXISTS leaves existing tables as they are, so a column added here does
// not reach a database that already has the table. The UNIQUE key of shots is what makes two
// reports the same shot, and score looks up the same four columns. phase_since holds a shot id,
// not a time. Match ids start at 1, which leaves match_id 0 free to mean no match.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS targets(
  id TEXT PRIMARY KEY, token TEXT NOT NULL DEFAULT '', registered_at INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER NOT NULL DEFAULT 0, online INTEGER NOT NULL DEFAULT 1,
  camera TEXT NOT NULL DEFAULT 'ok', scene TEXT NOT NULL DEFAULT 'ok',
  ring_width REAL NOT NULL DEFAULT 0, shot_type TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '', shooter TEXT NOT NULL DEFAULT '',
  phase TEXT NOT NULL DEFAULT 'free', match_id INTEGER NOT NULL DEFAULT 0,
  phase_since INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY, target TEXT NOT NULL, kind TEXT NOT NULL, at INTEGER NOT NULL,
  body TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_kind ON events(kind, id);
CREATE TABLE IF NOT EXISTS shots(
  id INTEGER PRIMARY KEY, target TEXT NOT NULL, gun TEXT NOT NULL, shoot_ts INTEGER NOT NULL,
  position TEXT NOT NULL, x REAL NOT NULL, y REAL NOT NULL, score REAL NOT NULL,
  received_at INTEGER NOT NULL, token_ok INTEGER NOT NULL, shooter TEXT NOT NULL,
  phase TEXT NOT NULL, match_id INTEGER NOT NULL, body TEXT NOT NULL,
  UNIQUE(target, gun, shoot_ts, position));
CREATE INDEX IF NOT EXISTS shots_target ON shots(target, id);
CREATE INDEX IF NOT EXISTS shots_match ON shots(match_id, id);
CREATE TABLE IF NOT EXISTS matches(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, started INTEGER NOT NULL,
  ended INTEGER NOT NULL DEFAULT 0, shots INTEGER NOT NULL, series INTEGER NOT NULL);
)sql";

// SQLite keeps only the latest error of a connection, so call this before anything else uses db.
common::Error dbError(sqlite3* db, const std::string& what) {
  return common::Error{what + ": " + sqlite3_errmsg(db)};
}

// Begins a transaction and rolls it back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the database's write lock now instead of at the first write, so a busy
    // database shows up here, before the body has read or changed anything.
    ok_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Covers each early return of a body that failed: without a commit, leaving the scope undoes its
  // changes.
  ~Transaction() {
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }
  bool commit() {
    done_ = true;
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

// Turns 16 random bytes into 32 hex digits. Empty means no random bytes were to be had;
// registration must refuse that, since an empty token in a row stands for a target that has not
// registered.
std::string freshToken() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  std::string out;
  char hex[3];
  for (unsigned char b : raw) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// targetFrom reads these by position, so a column added or moved here needs the same change there.
constexpr const char* kTargetColumns =
    "id, token, registered_at, last_seen, online, camera, scene, ring_width, shot_type, version, "
    "shooter, phase, match_id, phase_since";

TargetRow targetFrom(const Stmt& s) {
  TargetRow t;
  t.id = s.text(0);
  t.token = s.text(1);
  t.registeredAt = s.integer(2);
  t.lastSeen = s.integer(3);
  t.online = s.integer(4) != 0;
  t.camera = s.text(5);
  t.scene = s.text(6);
  t.ringWidth = s.real(7);
  t.shotType = s.text(8);
  t.version = s.text(9);
  t.shooter = s.text(10);
  t.phase = s.text(11);
  t.matchId = s.integer(12);
  t.phaseSince = s.integer(13);
  return t;
}

// shotFrom reads these by position, so keep both in step. The body column is left out, so a
// ShotRow does not carry the original message.
constexpr const char* kShotColumns =
    "id, target, gun, shoot_ts, position, x, y, score, received_at, token_ok, shooter, phase, "
    "match_id";

ShotRow shotFrom(const Stmt& s) {
  ShotRow r;
  r.id = s.integer(0);
  r.target = s.text(1);
  r.gun = s.text(2);
  r.shootTs = s.integer(3);
  r.position = s.text(4);
  r.x = s.real(5);
  r.y = s.real(6);
  r.score = s.real(7);
  r.receivedAt = s.integer(8);
  r.tokenOk = s.integer(9) != 0;
  r.shooter = s.text(10);
  r.phase = s.text(11);
  r.matchId = s.integer(12);
  return r;
}

}  // namespace

common::Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
  std::unique_ptr<Store> store(new Store());
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  // SQLite normally hands back a connection even when opening fails, which lets dbError read the
  // reason from it; the Store's destructor then closes it on the way out.
  if (sqlite3_open_v2(file.c_str(), &store->write_, flags, nullptr) != SQLITE_OK) {
    return dbError(store->write_, "cannot open " + file.string());
  }
  sqlite3_busy_timeout(store->write_, 5000);
  // The write-ahead log keeps readers off the writer's back; NORMAL syncing keeps every
  // committed row through a crash of this process (the log is in the system's cache), FULL would
  // also keep it through a power cut at the cost of a disk flush per report.
  for (const char* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    if (auto r = store->exec(store->write_, sql); !r) return r.error();
  }
  // The tables must exist before the second connection opens, because a read-only one can create
  // neither the file nor the tables.
  if (auto r = store->exec(store->write_, kSchema); !r) return r.error();
  if (sqlite3_open_v2(file.c_str(), &store->read_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    return dbError(store->read_, "cannot open " + file.string() + " for reading");
  }
  sqlite3_busy_timeout(store->read_, 5000);
  return store;
}

// Either connection may still be null when open gave up early; closing null does nothing.
Store::~Store() {
  sqlite3_close_v2(read_);
  sqlite3_close_v2(write_);
}

common::Result<void> Store::exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite's allocator, so it is copied into the error before it is
    // freed.
    common::Error e{std::string("database: ") + (err ? err : "error")};
    sqlite3_free(err);
    return e;
  }
  return {};
}

common::Result<void> Store::event(const std::string& target, const char* kind,
                                  const std::string& body, std::int64_t now) {
  Stmt s(write_, "INSERT INTO events(target, kind, at, body) VALUES(?,?,?,?)");
  s.bind(1, target).bind(2, std::string(kind)).bind(3, now).bind(4, body);
  return run(s, "storing an event");
}

// Any message counts as a sign of life: an unknown target gets a row with the schema's defaults
// (phase 'free', no token), and a known one only has last_seen and online changed.
common::Result<void> Store::ensureTarget(const std::string& id, std::int64_t now) {
  Stmt s(write_,
         "INSERT INTO targets(id, last_seen) VALUES(?, ?) ON CONFLICT(id) DO UPDATE SET "
         "last_seen = excluded.last_seen, online = 1");
  s.bind(1, id).bind(2, now);
  return run(s, "storing a target");
}

// The connection decides what is seen: write_ inside a transaction shows that transaction's own
// changes, read_ only what is committed. A failed read gives nullopt just as an unknown id does.
std::optional<TargetRow> Store::readTarget(sqlite3* db, const std::string& id) {
  Stmt s(db, (std::string("SELECT ") + kTargetColumns + " FROM targets WHERE id = ?").c_str());
  s.bind(1, id);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return targetFrom(s);
}

// Runs body as one transaction under the write lock; committed only when it succeeded.
template <class T, class Body>
common::Result<T> Store::transaction(const char* what, Body&& body) {
  // The lock is declared before the transaction, so it is released after the commit or rollback. A
  // body must not call another method that comes through here: SQLite does not nest BEGIN.
  std::lock_guard guard(writeLock_);
  Transaction tx(write_);
  if (!tx.ok()) return dbError(write_, std::string("beginning ") + what);
  common::Result<T> out = body();
  // A body that returned an error skips the commit, and tx rolls back when it leaves scope.
  if (out && !tx.commit()) return dbError(write_, std::string("committing ") + what);
  return out;
}

// Only for statements that return no rows: a row from step would be taken for an error.
common::Result<void> Store::run(Stmt& statement, const char* what) {
  if (statement.step() != SQLITE_DONE) return dbError(write_, what);
  return {};
}

// Reads the row back inside the same transaction, so the caller gets it as stored, including the
// columns its change did not touch.
common::Result<TargetRow> Store::changedTarget(const std::string& id) {
  auto row = readTarget(write_, id);
  if (!row) return dbError(write_, "reading a target");
  return *row;
}

common::Result<std::string> Store::registration(const std::string& target, const std::string& body,
                                                std::int64_t now) {
  // Made before the transaction starts, so a lack of random bytes leaves the database untouched.
  // The new token replaces the old one; messages that still carry the old one no longer match.
  const std::string token = freshToken();
  if (token.empty()) return common::Error{"no random bytes for a token"};
  return transaction<std::string>("a registration", [&]() -> common::Result<std::string> {
    if (auto r = ensureTarget(target, now); !r) return r.error();
    Stmt s(write_, "UPDATE targets SET token = ?, registered_at = ? WHERE id = ?");
    s.bind(1, token).bind(2, now).bind(3, target);
    if (auto r = run(s, "storing a registration"); !r) return r.error();
    if (auto r = event(target, "register", body, now); !r) return r.error();
    return token;
  });
}

common::Result<bool> Store::heartbeat(const std::string& target, const std::string& body,
                                      const std::string& token, std::int64_t now) {
  return transaction<bool>("a heartbeat", [&]() -> common::Result<bool> {
    if (auto r = ensureTarget(target, now); !r) return r.error();
    const auto row = readTarget(write_, target);
    // A target without a stored token does not match, even when the message's token is empty too.
    // A mismatch is a result and not an error: the transaction still commits, the target counts as
    // seen, and the event goes under its own kind.
    const bool tokenOk = row && !row->token.empty() && row->token == token;
    if (auto r = event(target, tokenOk ? "heartbeat" : "heartbeat_bad_token", body, now); !r)
      return r.error();
    return tokenOk;
  });
}

common::Result<TargetRow> Store::status(const TargetRow& reported, const std::string& body,
                                        std::int64_t now) {
  return transaction<TargetRow>("a status", [&]() -> common::Result<TargetRow> {
    // Must be read before the upsert below, or the comparison would find the new values on both
    // sides.
    const auto before = readTarget(write_, reported.id);
    Stmt s(
        write_,
        "INSERT INTO targets(id, last_seen, online, camera, scene, ring_width, shot_type, version) "
        "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET last_seen = excluded.last_seen, "
        "online = excluded.online, camera = excluded.camera, scene = excluded.scene, "
        "ring_width = excluded.ring_width, shot_type = excluded.shot_type, "
        "version = excluded.version");
    s.bind(1, reported.id)
        .bind(2, now)
        .bind(3, std::int64_t{reported.online ? 1 : 0})
        .bind(4, reported.camera)
        .bind(5, reported.scene)
        .bind(6, reported.ringWidth)
        .bind(7, reported.shotType)
        .bind(8, reported.version);
    if (auto r = run(s, "storing a status"); !r) return r.error();
    // Only a first status or a changed field adds an event, so a target repeating the same status
    // moves last_seen and leaves the log alone. The token, shooter and phase are not part of a
    // status and stay as they are.
    const bool changed =
        !before || before->online != reported.online || before->camera != reported.camera ||
        before->scene != reported.scene || before->ringWidth != reported.ringWidth ||
        before->shotType != reported.shotType || before->version != reported.version;
    if (changed) {
      if (auto r = event(reported.id, "status", body, now); !r) return r.error();
    }
    return changedTarget(reported.id);
  });
}

common::Result<Store::Stored> Store::score(const Report& report, std::int64_t now) {
  return transaction<Stored>("a score report", [&]() -> common::Result<Stored> {
    {
      // A report may arrive again, for example when the broker redelivers it. If the shot was
      // first stored with id 41, the repeat returns that row with true and adds nothing. Looking
      // first also spares the INSERT from failing on the UNIQUE key. The inner scope finalises
      // this query before the writes begin.
      Stmt s(write_, (std::string("SELECT ") + kShotColumns +
                      " FROM shots WHERE target = ? AND gun = ? AND shoot_ts = ? AND position = ?")
                         .c_str());
      s.bind(1, report.target).bind(2, report.gun).bind(3, report.shootTs).bind(4, report.position);
      if (s.step() == SQLITE_ROW) return Stored{shotFrom(s), true};
    }
    if (auto r = ensureTarget(report.target, now); !r) return r.error();
    // Comes after ensureTarget, so there is a row to read even when a score is the first thing
    // heard from a target.
    const auto lane = changedTarget(report.target);
    if (!lane) return lane.error();
    ShotRow shot;
    shot.target = report.target;
    shot.gun = report.gun;
    shot.shootTs = report.shootTs;
    shot.position = report.position;
    shot.x = report.x;
    shot.y = report.y;
    shot.score = report.score;
    shot.receivedAt = now;
    // A report with a wrong or missing token is stored all the same and only marked.
    shot.tokenOk = !lane->token.empty() && lane->token == report.token;
    // The lane's shooter, phase and match are copied into the shot, so changing them later leaves
    // earlier shots as they were.
    shot.shooter = lane->shooter;
    shot.phase = lane->phase;
    shot.matchId = lane->matchId;
    Stmt s(write_,
           "INSERT INTO shots(target, gun, shoot_ts, position, x, y, score, received_at, token_ok, "
           "shooter, phase, match_id, body) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
    s.bind(1, shot.target)
        .bind(2, shot.gun)
        .bind(3, shot.shootTs)
        .bind(4, shot.position)
        .bind(5, shot.x)
        .bind(6, shot.y)
        .bind(7, shot.score)
        .bind(8, now)
        .bind(9, std::int64_t{shot.tokenOk ? 1 : 0})
        .bind(10, shot.shooter)
        .bind(11, shot.phase)
        .bind(12, shot.matchId)
        .bind(13, report.body);
    if (auto r = run(s, "storing a score report"); !r) return r.error();
    // The id belongs to the insert just above, because writeLock_ keeps other inserts off this
    // connection.
    shot.id = sqlite3_last_insert_rowid(write_);
    return Stored{shot, false};
  });
}

common::Result<TargetRow> Store::setShooter(const std::string& target, const std::string& shooter,
                                            std::int64_t now) {
  return transaction<TargetRow>("a change", [&]() -> common::Result<TargetRow> {
    // An UPDATE that matches no row still ends in SQLITE_DONE, so an unknown target has to be
    // caught here.
    if (!readTarget(write_, target)) return common::Error{"no target " + target};
    Stmt s(write_, "UPDATE targets SET shooter = ? WHERE id = ?");
    s.bind(1, shooter).bind(2, target);
    if (auto r = run(s, "naming a shooter"); !r) return r.error();
    if (auto r = event(target, "officer", "shooter: " + shooter, now); !r) return r.error();
    return changedTarget(target);
  });
}

common::Result<TargetRow> Store::setPhase(const std::string& target, const std::string& phase,
                                          std::int64_t matchId, std::int64_t now) {
  return transaction<TargetRow>("a change", [&]() -> common::Result<TargetRow> {
    if (!readTarget(write_, target)) return common::Error{"no target " + target};
    // Marks where the phase begins by the highest shot id of all lanes, not just this one. If that
    // is 120, a query with afterId 120 returns the lane's shots from 121 on; with no shots yet the
    // mark is 0. Unlike a time, an id still separates two shots of the same second.
    Stmt last(write_, "SELECT COALESCE(MAX(id), 0) FROM shots");
    last.step();
    const std::int64_t since = last.integer(0);
    Stmt s(write_, "UPDATE targets SET phase = ?, match_id = ?, phase_since = ? WHERE id = ?");
    s.bind(1, phase).bind(2, matchId).bind(3, since).bind(4, target);
    if (auto r = run(s, "changing a lane's phase"); !r) return r.error();
    const std::string text =
        "phase: " + phase + (matchId ? " match " + std::to_string(matchId) : "");
    if (auto r = event(target, "officer", text, now); !r) return r.error();
    return changedTarget(target);
  });
}

common::Result<MatchRow> Store::startMatch(const std::string& name, int shots, int series,
                                           std::int64_t now) {
  return transaction<MatchRow>("a match", [&]() -> common::Result<MatchRow> {
    Stmt s(write_, "INSERT INTO matches(name, started, shots, series) VALUES(?,?,?,?)");
    s.bind(1, name).bind(2, now).bind(3, std::int64_t{shots}).bind(4, std::int64_t{series});
    if (auto r = run(s, "starting a match"); !r) return r.error();
    // The id is taken before the event is stored, since that insert changes
    // sqlite3_last_insert_rowid. An ended of 0 marks a match still running.
    MatchRow m{sqlite3_last_insert_rowid(write_), name, now, 0, shots, series};
    if (auto r = event("", "officer", "match started: " + std::to_string(m.id) + " " + name, now);
        !r)
      return r.error();
    return m;
  });
}

common::Result<void> Store::endMatch(std::int64_t matchId, std::int64_t now) {
  return transaction<void>("a change", [&]() -> common::Result<void> {
    // The condition on ended keeps the first end time when a match is ended twice.
    Stmt s(write_, "UPDATE matches SET ended = ? WHERE id = ? AND ended = 0");
    s.bind(1, now).bind(2, matchId);
    if (auto r = run(s, "ending a match"); !r) return r;
    // Frees the match's lanes in the same transaction, so no lane is left in a match that has
    // ended. phase_since gets the same kind of mark as in setPhase, so the free phase starts
    // without the match's shots.
    Stmt lanes(write_,
               "UPDATE targets SET phase = 'free', match_id = 0, phase_since = "
               "(SELECT COALESCE(MAX(id), 0) FROM shots) WHERE match_id = ?");
    lanes.bind(1, matchId);
    if (auto r = run(lanes, "ending a match"); !r) return r;
    return event("", "officer", "match ended: " + std::to_string(matchId), now);
  });
}

common::Result<void> Store::note(const std::string& target, const std::string& kind,
                                 const std::string& text, std::int64_t now) {
  // One INSERT is a transaction of its own in SQLite, so the lock is enough here.
  std::lock_guard guard(writeLock_);
  if (auto r = event(target, kind.c_str(), text, now); !r) return r.error();
  return {};
}

void Store::limitPages(std::int64_t pages) {
  std::lock_guard guard(writeLock_);
  const std::string sql =
      "PRAGMA max_page_count = " + std::to_string(pages > 0 ? pages : 4294967294LL);
  (void)exec(write_, sql.c_str());
}

std::optional<TargetRow> Store::target(const std::string& id) {
  std::lock_guard guard(readLock_);
  return readTarget(read_, id);
}

std::vector<TargetRow> Store::targets() {
  std::lock_guard guard(readLock_);
  std::vector<TargetRow> out;
  Stmt s(read_, (std::string("SELECT ") + kTargetColumns + " FROM targets ORDER BY id").c_str());
  while (s.step() == SQLITE_ROW) out.push_back(targetFrom(s));
  return out;
}

std::vector<ShotRow> Store::shots(const ShotFilter& f) {
  // The condition on id is always there, so each optional one can simply be added with AND. Ids
  // grow as shots are stored, so the result is in order of arrival.
  std::string sql = std::string("SELECT ") + kShotColumns + " FROM shots WHERE id > ?";
  if (f.target) sql += " AND target = ?";
  if (f.dayStart) sql += " AND received_at >= ? AND received_at < ?";
  if (f.matchId) sql += " AND match_id = ?";
  sql += " ORDER BY id";
  std::lock_guard guard(readLock_);
  Stmt s(read_, sql.c_str());
  // The values must be bound in the order the conditions were added above. With a target and a
  // match but no day, afterId is parameter 1, the target 2 and the match 3.
  int i = 1;
  s.bind(i++, f.afterId);
  if (f.target) s.bind(i++, *f.target);
  if (f.dayStart) {
    // The day is half open: a start of 1000 takes in 1000 to 87399, and 87400 belongs to the next
    // day. It is always 86400 seconds long, also when the clocks change.
    s.bind(i, *f.dayStart).bind(i + 1, *f.dayStart + 86400);
    i += 2;
  }
  if (f.matchId) s.bind(i++, *f.matchId);
  std::vector<ShotRow> out;
  while (s.step() == SQLITE_ROW) out.push_back(shotFrom(s));
  return out;
}

std::vector<MatchRow> Store::matches() {
  std::lock_guard guard(readLock_);
  std::vector<MatchRow> out;
  Stmt s(read_, "SELECT id, name, started, ended, shots, series FROM matches ORDER BY id");
  while (s.step() == SQLITE_ROW) {
    out.push_back({s.integer(0), s.text(1), s.integer(2), s.integer(3),
                   static_cast<int>(s.integer(4)), static_cast<int>(s.integer(5))});
  }
  return out;
}

// Newest first, so the limit keeps the latest ones. Only events of kind 'officer' are returned,
// the kind used for names, phases and matches; those about a match as a whole have an empty
// target.
std::vector<Store::Event> Store::changes(int limit) {
  std::lock_guard guard(readLock_);
  std::vector<Event> out;
  Stmt s(read_,
         "SELECT id, at, target, kind, body FROM events WHERE kind = 'officer' ORDER BY id DESC "
         "LIMIT ?");
  s.bind(1, std::int64_t{limit});
  while (s.step() == SQLITE_ROW)
    out.push_back({s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4)});
  return out;
}

// The kind must match exactly: counting "heartbeat" leaves out "heartbeat_bad_token". A failed
// query counts as 0.
std::int64_t Store::countEvents(const std::string& kind) {
  std::lock_guard guard(readLock_);
  Stmt s(read_, "SELECT COUNT(*) FROM events WHERE kind = ?");
  s.bind(1, kind);
  return s.step() == SQLITE_ROW ? s.integer(0) : 0;
}

}  // namespace brevakt::range
