/*
 * Serves the range's web pages, JSON API, CSV download and live event stream, and takes the
 * officer's changes. Construction registers every handler; start() then binds the port and hands
 * the accept loop to its own thread, and stop() ends the streams before it joins that thread.
 * Handlers run on pool threads. A read passes mayLook and fetches its data from the range or the
 * store, while a change passes mayChange, which also parses the body, before it reaches the range.
 * Both checks write the refusal themselves, so a handler must return at once when they yield
 * false.
 */
#include "range/web.h"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

namespace brevakt::range {
namespace {

using nlohmann::json;
constexpr const char* kCookie = "range_session";
// Compared with std::string::size(), so it counts bytes: a name in two-byte UTF-8 letters may have
// 32 of them.
constexpr std::size_t kMaxName = 64;
// httplib serves a connection on one pool thread until it closes, so each open page holds a thread
// for its live events. The pool is sized for the pages a hall has open at once (the big screens,
// the officer, coaches' phones); beyond that many live pages a page is refused its events (it tries
// again) rather than the threads that load pages, answer JSON and take the officer's changes.
constexpr std::size_t kEventStreams = 32;
// With all 32 streams taken, eight of the 40 threads are still there for pages, JSON and changes.
// Raising kEventStreams keeps that margin because this is derived from it.
constexpr std::size_t kThreads = kEventStreams + 8;

// Accepts a decimal integer only if it fills the whole string. "12" gives 12 and "-5" gives -5,
// while "", "12a" and a value beyond 64 bits give nullopt.
std::optional<std::int64_t> number(const std::string& s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Walks the header pair by pair: in "a=1; range_session=abc" the first pair does not match, the
// separators are skipped, and the second yields "abc". Without the cookie the result is empty.
std::string cookie(const httplib::Request& req) {
  const std::string all = req.get_header_value("Cookie");
  // The "=" is part of the key so that a cookie whose name only begins with kCookie does not
  // match.
  const std::string key = std::string(kCookie) + "=";
  for (std::size_t at = 0; at < all.size();) {
    while (at < all.size() && (all[at] == ' ' || all[at] == ';')) ++at;
    // The last pair has no ';' after it, so find returns npos and the minimum turns that into the
    // end of the header.
    const auto end = std::min(all.find(';', at), all.size());
    if (all.compare(at, key.size(), key) == 0)
      return all.substr(at + key.size(), end - at - key.size());
    at = end;
  }
  return {};
}

// Midnight of a "YYYY-MM-DD" day in the range PC's time zone.
std::optional<std::int64_t> dayStart(const std::string& day) {
  // Zeroed, because the format fills only the date and the hour, minute and second must stay 0 for
  // midnight.
  std::tm tm{};
  if (day.size() != 10 || !strptime(day.c_str(), "%Y-%m-%d", &tm)) return std::nullopt;
  // Makes mktime work out whether daylight saving applies on that day; a fixed 0 would put a
  // summer midnight an hour off in zones that have it.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// The replace handler swaps invalid UTF-8 in the message for a substitute character. By default
// dump would throw on it, and the client would not get this answer.
void reply(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace),
                  "application/json");
}

// Always quotes the field and doubles the quotes inside it, so commas and line breaks stay within
// the cell: a"b becomes "a""b", and =1+1 becomes "'=1+1".
std::string csvText(const std::string& s) {
  std::string v = s;
  // A spreadsheet runs a cell that begins with one of these as a formula.
  if (!v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos)
    v.insert(v.begin(), '\'');
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string localTime(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // The reentrant form is used because several pool threads can format times at once, and plain
  // localtime shares one buffer.
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  return buf;
}

// The fields of a row must stay in the order of the header line. Scores are rounded to one
// decimal, so 9.96 is written as 10.0.
std::string shotsCsv(const std::vector<ShotRow>& shots) {
  std::string out = "target,gun,shooter,time,score,position,kind,match,token_ok\r\n";
  char score[32];
  for (auto& s : shots) {
    std::snprintf(score, sizeof score, "%.1f", s.score);
    out += csvText(s.target) + ',' + csvText(s.gun) + ',' + csvText(s.shooter) + ',' +
           localTime(s.shootTs) + ',' + score + ',' + csvText(s.position) + ',' + s.phase + ',' +
           std::to_string(s.matchId) + ',' + (s.tokenOk ? "1" : "0") + "\r\n";
  }
  return out;
}

WebServer::WebServer(Options options, Range& range, Store& store, Hub& hub, Officer& officer)
    : options_(std::move(options)),
      range_(range),
      store_(store),
      hub_(hub),
      officer_(officer),
      server_(std::make_unique<httplib::Server>()) {
  // Needs server_, which the initialiser list has already made. Handlers capture this, so the
  // object must stay where it is while the server runs.
  routes();
}

WebServer::~WebServer() {
  stop();
}

// The hub closes first so that the stream providers see closed() and return false; a stream still
// running would hold its pool thread and delay the join. A second call, or one without a
// successful start(), finds nothing to join.
void WebServer::stop() {
  hub_.close();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Binds on the caller's thread, so a port in use comes back as an error before any thread exists.
// Port 0 lets the system choose, and the returned value is the port really bound.
common::Result<int> WebServer::start() {
  int port = options_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(options_.address);
  } else if (!server_->bind_to_port(options_.address, port)) {
    port = -1;
  }
  if (port <= 0) {
    return common::Error{"cannot listen on " + options_.address + ":" +
                         std::to_string(options_.port)};
  }
  // httplib's accept loop blocks; it runs on a thread of its own.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return port;
}

void WebServer::routes() {
  auto& s = *server_;
  // httplib takes ownership of the pool and deletes it when listening ends.
  s.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // Counts the request body: above 65536 bytes httplib refuses it before a handler sees it.
  s.set_payload_max_length(64 * 1024);
  s.set_keep_alive_max_count(100);
  // An idle kept-alive connection holds its thread too: let it go soon.
  s.set_keep_alive_timeout(2);
  // Sent with every response. The policy allows scripts and styles only from this server's own
  // files, so inline ones in a page will not run.
  s.set_default_headers({
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
       "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });
  // A missing directory is only logged; the API routes below work without the static pages.
  if (!options_.webDir.empty() && !s.set_mount_point("/", options_.webDir.string())) {
    spdlog::error("Range: no web files in {}", options_.webDir.string());
  }

  const auto officerIn = [this](const httplib::Request& req) {
    return officer_.valid(cookie(req));
  };
  const auto mayLook = [this, officerIn](const httplib::Request& req, httplib::Response& res) {
    if (!options_.settings.loginToView || officerIn(req)) return true;
    reply(res, 401, "login required");
    return false;
  };
  // A change: the officer's session, and a JSON body (which a page of another site cannot send
  // without the browser asking first).
  const auto mayChange = [officerIn](const httplib::Request& req, httplib::Response& res,
                                     json& body) {
    if (!officerIn(req)) {
      spdlog::warn("Range: a change ({}) without the officer's login from {}; refused", req.path,
                   req.remote_addr);
      reply(res, 401, "login required");
      return false;
    }
    // A prefix test, so "application/json; charset=utf-8" passes as well.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      reply(res, 415, "JSON expected");
      return false;
    }
    try {
      body = json::parse(req.body);
      // Valid JSON such as [1] is thrown into the same catch as a syntax error, since the handlers
      // look up members by key.
      if (!body.is_object()) throw std::runtime_error("not an object");
    } catch (const std::exception&) {
      spdlog::warn("Range: a change ({}) with a malformed body from {}; refused", req.path,
                   req.remote_addr);
      reply(res, 400, "malformed request");
      return false;
    }
    return true;
  };
  // A missing key and a value of another type both read as an empty string, so {"name": 5} counts
  // as an empty name.
  const auto text = [](const json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto done = [](httplib::Response& res, const common::Result<void>& r) {
    if (r) {
      res.set_content("{}", "application/json");
    } else {
      spdlog::warn("Range: an officer's change failed: {}", r.error().message);
      reply(res, 400, r.error().message);
    }
  };

  // Answers without mayLook, because a page has to learn from it whether a login is needed at all.
  s.Get("/api/me", [this, officerIn](const httplib::Request& req, httplib::Response& res) {
    res.set_content(json{{"officer", officerIn(req)},
                         {"has_password", officer_.hasPassword()},
                         {"login_to_view", options_.settings.loginToView},
                         {"match_shots", options_.settings.matchShots},
                         {"series_shots", options_.settings.seriesShots}}
                        .dump(),
                    "application/json");
  });
  s.Get("/api/lanes", [this, mayLook](const httplib::Request& req, httplib::Response& res) {
    if (mayLook(req, res)) res.set_content(range_.lanesJson(), "application/json");
  });
  s.Get("/api/lane", [this, mayLook](const httplib::Request& req, httplib::Response& res) {
    if (!mayLook(req, res)) return;
    if (auto lane = range_.laneJson(req.get_param_value("id"))) {
      res.set_content(*lane, "application/json");
    } else {
      reply(res, 404, "no such lane");
    }
  });
  s.Get("/api/results", [this, mayLook](const httplib::Request& req, httplib::Response& res) {
    if (!mayLook(req, res)) return;
    // A missing or non-numeric match becomes nullopt and is passed on, not refused as in the CSV
    // download.
    res.set_content(range_.resultsJson(number(req.get_param_value("match"))), "application/json");
  });
  s.Get("/api/changes", [this, mayLook](const httplib::Request& req, httplib::Response& res) {
    if (mayLook(req, res)) res.set_content(range_.changesJson(), "application/json");
  });
  s.Get("/shots.csv", [this, mayLook](const httplib::Request& req, httplib::Response& res) {
    if (!mayLook(req, res)) return;
    ShotFilter f;
    if (req.has_param("lane")) f.target = req.get_param_value("lane");
    if (req.has_param("day")) {
      f.dayStart = dayStart(req.get_param_value("day"));
      // A filter that was given but cannot be read is refused; leaving it unset would export the
      // shots of all days.
      if (!f.dayStart) return reply(res, 400, "day must be YYYY-MM-DD");
    }
    if (req.has_param("match")) {
      f.matchId = number(req.get_param_value("match"));
      if (!f.matchId) return reply(res, 400, "match must be a number");
    }
    res.set_header("Content-Disposition", "attachment; filename=\"shots.csv\"");
    res.set_content(shotsCsv(store_.shots(f)), "text/csv; charset=utf-8");
  });
  s.Get("/events", [this, mayLook](const httplib::Request& req, httplib::Response& res) {
    if (!mayLook(req, res)) return;
    auto listener = hub_.join(kEventStreams);
    if (!listener) {
      // exchange returns the previous value, so only the first refusal in a row is logged. The
      // next page that gets a stream resets the flag.
      if (!eventsFull_.exchange(true)) {
        spdlog::warn("Range: {} pages follow the live events already; more are refused for now",
                     kEventStreams);
      }
      res.set_header("Retry-After", "10");
      return reply(res, 503, "too many live pages");
    }
    eventsFull_ = false;
    res.set_header("X-Accel-Buffering", "no");
    // httplib calls the provider again and again until it returns false, and each call waits at
    // most idlePing for a frame. The last lambda runs when the response ends for whatever reason
    // and gives the place in the hub back.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, listener](std::size_t, httplib::DataSink& sink) {
          if (listener->closed()) return false;
          const auto frame = listener->next(options_.idlePing);
          // Checked again because the hub may have closed during the wait.
          if (listener->closed()) return false;
          // A line that starts with a colon is a comment in an event stream, so the page ignores
          // it, but writing it reveals a client that has gone.
          const std::string out = frame ? *frame : std::string(": ping\n\n");
          return sink.write(out.data(), out.size());
        },
        [this, listener](bool) { hub_.leave(listener); });
  });

  s.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    std::string password;
    try {
      password = json::parse(req.body).at("password").get<std::string>();
    } catch (const std::exception&) {
      spdlog::warn("Range: a login with a malformed body from {}; refused", req.remote_addr);
      return reply(res, 400, "malformed request");
    }
    if (!officer_.hasPassword()) return reply(res, 403, "no officer password is set yet");
    auto session = officer_.login(password, req.remote_addr);
    // The error's code becomes the HTTP status, so the codes login() returns must be valid
    // statuses.
    if (!session) return reply(res, session.error().code, session.error().message);
    // The browser drops the cookie after 43200 seconds, which is 12 hours.
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + *session +
                                     "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200");
    res.set_content("{}", "application/json");
  });
  s.Post("/api/logout", [this](const httplib::Request& req, httplib::Response& res) {
    officer_.logout(cookie(req));
    // Max-Age=0 makes the browser delete the cookie. Name and path must equal those set at login,
    // or the old one would remain.
    res.set_header("Set-Cookie",
                   std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    res.set_content("{}", "application/json");
  });
  s.Post("/api/shooter",
         [this, mayChange, text, done](const httplib::Request& req, httplib::Response& res) {
           json body;
           if (!mayChange(req, res, body)) return;
           const std::string name = text(body, "name");
           if (name.size() > kMaxName) {
             spdlog::warn("Range: a shooter's name of {} bytes is over {}; refused", name.size(),
                          kMaxName);
             return reply(res, 400, "the name is too long");
           }
           done(res, range_.nameShooter(text(body, "target"), name));
         });
  s.Post("/api/sighters",
         [this, mayChange, text, done](const httplib::Request& req, httplib::Response& res) {
           json body;
           if (mayChange(req, res, body)) done(res, range_.startSighters(text(body, "target")));
         });
  s.Post("/api/lane/end",
         [this, mayChange, text, done](const httplib::Request& req, httplib::Response& res) {
           json body;
           if (mayChange(req, res, body)) done(res, range_.endPhase(text(body, "target")));
         });
  s.Post("/api/match/start", [this, mayChange, text](const httplib::Request& req,
                                                     httplib::Response& res) {
    json body;
    if (!mayChange(req, res, body)) return;
    const std::string name = text(body, "name");
    if (name.size() > kMaxName) return reply(res, 400, "the name is too long");
    // The shot counts come from the settings; the request supplies just the name and the lanes.
    auto id = range_.startMatch(name, options_.settings.matchShots, options_.settings.seriesShots);
    if (!id) return reply(res, 400, id.error().message);
    // The lanes named join it at once.
    if (const auto lanes = body.find("targets"); lanes != body.end() && lanes->is_array()) {
      for (auto& t : *lanes)
        if (t.is_string()) (void)range_.joinMatch(t.get<std::string>(), *id);
    }
    res.set_content(json{{"match", *id}}.dump(), "application/json");
  });
  s.Post("/api/match/join",
         [this, mayChange, text, done](const httplib::Request& req, httplib::Response& res) {
           json body;
           if (!mayChange(req, res, body)) return;
           const auto m = body.find("match");
           // Without the type check, get would throw on "3" and cut 3.5 down to 3, which could
           // name another match.
           if (m == body.end() || !m->is_number_integer()) return reply(res, 400, "match expected");
           done(res, range_.joinMatch(text(body, "target"), m->get<std::int64_t>()));
         });
  s.Post("/api/match/end",
         [this, mayChange, done](const httplib::Request& req, httplib::Response& res) {
           json body;
           if (!mayChange(req, res, body)) return;
           const auto m = body.find("match");
           if (m == body.end() || !m->is_number_integer()) return reply(res, 400, "match expected");
           done(res, range_.endMatch(m->get<std::int64_t>()));
         });
}

}  // namespace brevakt::range
