// brevakt-range-bench: the range view under a full hall. It fills a data directory with stored
// shots, starts the real brevakt-range (embedded broker on loopback) on it, times the Lanes page's
// loads, then lets simulated targets report one shot a second each and times every report from
// its publication to its arrival on an open page's live events.
//
//   brevakt-range-bench [--targets N] [--seconds S] [--stored N] [--program PATH]

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "range/mqtt_link.h"
#include "range/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back. The socket
// is closed before returning, so that the range program can bind the number itself.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts its own copy, so the caller's order stays. The index is p percent of the size, rounded
// down: of 20 values, 50 gives index 10, the upper of the middle two, and 100 gives 20, held to
// 19, the largest. Without values it is 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * v.size()))];
}

// Resident memory as the kernel reports it in kB; 0 when the process is gone or its status has no
// such line.
long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::string report(const std::string& target, const std::string& gun, int i, long ts) {
  char pos[64];
  // x runs from -15 to 15 and y from -12 to 12 in steps of 1.5; i = 0 gives
  // (-15.000000,-12.000000). The pair repeats only after 21 * 17 = 357 shots.
  std::snprintf(pos, sizeof pos, "(%f,%f)", (i % 21 - 10) * 1.5, (i % 17 - 8) * 1.5);
  return json{{"gun_id", gun},
              {"position", pos},
              {"score", 9.0 + (i % 19) / 10.0},
              {"shoot_timestamp", ts},
              {"status", 1000},
              {"target_id", target},
              {"token", ""}}
      .dump();
}

}  // namespace

int main(int argc, char** argv) {
  int targets = 100, seconds = 30, stored = 60000;
  // By default the program beside this binary, whatever the working directory is.
  fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "brevakt-range";
  // Options are read in pairs: a last one without a value is ignored, and so is an unknown name
  // together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--targets") targets = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--stored") stored = std::atoi(argv[i + 1]);
    if (a == "--program") program = argv[i + 1];
  }
  const fs::path dir =
      fs::temp_directory_path() / ("brevakt-range-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "data");

  // The stored shots, as the program would have kept them: the schema made by the store, the rows
  // written in one transaction (the program commits each report on its own).
  {
    auto store = brevakt::range::Store::open(dir / "data" / "range.db");
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().message.c_str());
      return 1;
    }
  }
  {
    const auto t0 = Clock::now();
    sqlite3* db = nullptr;
    sqlite3_open((dir / "data" / "range.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO shots(target, gun, shoot_ts, position, x, y, score, "
                       "received_at, token_ok, shooter, phase, match_id, body) "
                       "VALUES(?, 'old', ?, ?, ?, 1, 9.5, ?, 1, '', 'free', 0, '{}')",
                       -1, &ins, nullptr);
    for (int i = 0; i < stored; ++i) {
      // The same names the live targets use later, so their lanes already have a history: 600
      // shots each with the defaults.
      const std::string target = "LANE-" + std::to_string(i % targets);
      const std::string pos = "(" + std::to_string(i) + ",1)";
      sqlite3_bind_text(ins, 1, target.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 2, 1'700'000'000 + i);
      sqlite3_bind_text(ins, 3, pos.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 4, i % 30);
      sqlite3_bind_int64(ins, 5, 1'700'000'000 + i);
      sqlite3_step(ins);
      // A stepped statement must be reset before it can be bound and run again; all five
      // parameters are bound anew in each round.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "INSERT OR IGNORE INTO targets(id) SELECT DISTINCT target FROM shots", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::printf("stored %d shots of %d targets beforehand in %.1f s\n", stored, targets,
                ms(Clock::now() - t0) / 1000);
    // Must come before the fork: the child would inherit unwritten text, and its freopen would
    // print it a second time.
    std::fflush(stdout);
  }

  const int http = freePort(), mqtt = freePort();
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string out = (dir / "range.out").string();
    freopen(out.c_str(), "w", stdout);
    dup2(fileno(stdout), 2);
    execl(program.c_str(), program.c_str(), "--data", (dir / "data").c_str(), "--http",
          ("127.0.0.1:" + std::to_string(http)).c_str(), "--mqtt-port",
          std::to_string(mqtt).c_str(), "--loopback-broker", "--no-announce", nullptr);
    // Reached only when execl failed. _exit leaves the exit handlers and buffers copied from the
    // parent alone; the parent notices through its 60 s limit below.
    _exit(127);
  }
  httplib::Client client("127.0.0.1", http);
  const auto started = Clock::now();
  // Any HTTP answer ends the wait, whatever its status; only a failed request is tried again.
  while (!client.Get("/api/me")) {
    if (Clock::now() - started > std::chrono::seconds(60)) {
      std::fprintf(stderr, "the range program did not start; see %s\n",
                   (dir / "range.out").c_str());
      kill(pid, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("program ready %.0f ms after its start, resident %ld kB\n",
              ms(Clock::now() - started), rssKb(pid));

  // The Lanes page as a browser loads it: the page, its files, then the lanes.
  std::vector<double> loads;
  for (int i = 0; i < 20; ++i) {
    httplib::Client fresh("127.0.0.1", http);
    const auto t0 = Clock::now();
    std::size_t bytes = 0;
    // Fetched one after the other, so a load's time is the sum of the five requests.
    for (const char* path : {"/index.html", "/range.css", "/range.js", "/lanes.js", "/api/lanes"}) {
      auto res = fresh.Get(path);
      if (!res || res->status != 200) {
        std::fprintf(
            stderr, "GET %s failed: %s\n", path,
            res ? std::to_string(res->status).c_str() : httplib::to_string(res.error()).c_str());
        kill(pid, SIGKILL);
        return 1;
      }
      bytes += res->body.size();
    }
    loads.push_back(ms(Clock::now() - t0));
    if (i == 0) std::printf("lanes page: %zu bytes\n", bytes);
  }
  std::printf("lanes page load with %d targets and %d stored shots: median %.1f ms, max %.1f ms\n",
              targets, stored, percentile(loads, 50), percentile(loads, 100));

  // An open page's live events.
  std::mutex lock;
  // Publication time by gun id, guarded by lock like latencies. An entry goes when its shot is
  // seen, so what is left at the end is what never arrived.
  std::map<std::string, Clock::time_point> sent;
  std::vector<double> latencies;
  std::atomic<bool> running{true};
  std::thread page([&] {
    httplib::Client events("127.0.0.1", http);
    // On a silent stream the read gives up after 5 s, so the loop gets to look at running again.
    events.set_read_timeout(5, 0);
    std::string buffer;
    while (running) {
      events.Get("/events", [&](const char* data, std::size_t len) {
        buffer.append(data, len);
        // A chunk may end inside a frame or hold several: each frame up to its blank line is taken
        // out, and the rest waits for the next chunk.
        for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
          const std::string frame = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          const auto at = frame.find("data: ");
          if (frame.rfind("event: tile", 0) != 0 || at == std::string::npos) continue;
          // Taken before parsing and locking, so that neither counts as latency.
          const auto now = Clock::now();
          const auto tile = json::parse(frame.substr(at + 6), nullptr, false);
          if (tile.is_discarded() || tile["recent"].empty()) continue;
          // Only the last entry is matched: a shot that is never last in a frame counts as not
          // seen. Stored shots have the gun 'old', which is never in sent.
          const std::string gun = tile["recent"].back()["gun"];
          std::lock_guard guard(lock);
          if (const auto it = sent.find(gun); it != sent.end()) {
            latencies.push_back(ms(now - it->second));
            sent.erase(it);
          }
        }
        // Returning false makes the client end the request, which otherwise stays open.
        return running.load();
      });
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The targets: one shot a second each, spread over the second.
  brevakt::range::MqttLink::Options lo;
  lo.broker = {"127.0.0.1", mqtt};
  lo.clientId = "bench-targets";
  lo.user = "shoot";
  lo.password = "plume3147";
  brevakt::range::MqttLink targetsLink(lo,
                                       [](const std::string&, const std::string&) { return true; });
  targetsLink.start();
  while (!targetsLink.connected()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const long rssBefore = rssKb(pid);
  const auto t0 = Clock::now();
  int published = 0;
  for (int s = 0; s < seconds; ++s) {
    for (int t = 0; t < targets; ++t) {
      // Each time is reckoned from t0, so delays do not add up: of 100 targets, number 25 shoots
      // 3.25 s after t0 in second 3. The long long factor keeps the product from overflowing an
      // int.
      std::this_thread::sleep_until(t0 + std::chrono::seconds(s) +
                                    std::chrono::microseconds(1'000'000LL * t / targets));
      // Unique for each shot, such as "3-25"; this is how an event is traced back to its
      // publication.
      const std::string gun = std::to_string(s) + "-" + std::to_string(t);
      {
        std::lock_guard guard(lock);
        // Noted before publishing, or the event could arrive first and find no entry.
        sent[gun] = Clock::now();
      }
      targetsLink.publish("shoot/score/LANE-" + std::to_string(t),
                          report("LANE-" + std::to_string(t), gun, s, 1'800'000'000 + s));
      ++published;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  running = false;
  std::size_t missing;
  std::vector<double> got;
  {
    // The page thread may still be in its callback, so the results are copied under the lock.
    std::lock_guard guard(lock);
    missing = sent.size();
    got = latencies;
  }
  std::printf(
      "%d reports from %d targets at 1 a second each for %d s: %zu seen on the page, "
      "%zu not\n",
      published, targets, seconds, got.size(), missing);
  std::printf("report to page: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(got, 50),
              percentile(got, 99), percentile(got, 100));
  std::printf("resident memory of the range program: %ld kB before the load, %ld kB after\n",
              rssBefore, rssKb(pid));

  kill(pid, SIGTERM);
  int status = 0;
  // The program must have ended before its data directory is removed.
  waitpid(pid, &status, 0);
  targetsLink.stop();
  // The thread uses locals of main by reference, so it must end before they do.
  page.join();
  fs::remove_all(dir);
  // Success needs every report seen and a 99th percentile under one second.
  return missing == 0 && percentile(got, 99) < 1000 ? 0 : 1;
}
