// brevakt-range as a program, against real parts: its announcement taken by the targets' own
// decoder, the targets' own MQTT session registering and reporting through the embedded broker,
// the page's JSON over HTTP, kill -9 under load with an external broker and with the embedded one,
// and the officer's login across a restart.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures/child_process.h"
#include "fixtures/eventually.h"
#include "fixtures/mosquitto_broker.h"
#include "fixtures/temp_dir.h"
#include "online/messages.h"
#include "online/session.h"
#include "range/store.h"

namespace brevakt::range {
namespace {

using fixtures::ChildProcess;
using fixtures::eventually;
using fixtures::freePort;
using fixtures::TempDir;
using nlohmann::json;

std::unique_ptr<ChildProcess> startRange(const TempDir& dir, std::vector<std::string> args,
                                         const std::string& outName = "range.out") {
  ChildProcess::Options o;
  o.program = std::string(BREVAKT_BIN_DIR) + "/brevakt-range";
  o.args = {"--data", (dir / "data").string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.outputFile = dir / outName;
  return std::make_unique<ChildProcess>(o);
}

std::size_t storedShots(const TempDir& dir) {
  auto store = Store::open(dir / "data" / "range.db");
  return store ? (*store)->shots({}).size() : 0;
}

// Reports written as a target writes them, one file per target, for mosquitto_pub -l.
std::vector<std::filesystem::path> reportFiles(const TempDir& dir, int targets, int each) {
  std::vector<std::filesystem::path> files;
  for (int t = 0; t < targets; ++t) {
    files.push_back(dir / ("t" + std::to_string(t) + ".txt"));
    std::ofstream lines(files.back());
    for (int i = 0; i < each; ++i) {
      lines << json{{"gun_id", std::to_string(i % 4)},
                    {"position", "(" + std::to_string(i) + ".000000,1.000000)"},
                    {"score", 9.5},
                    {"shoot_timestamp", 1'800'000'000 + i},
                    {"status", 1000},
                    {"target_id", "K" + std::to_string(t)},
                    {"token", ""}}
                   .dump()
            << "\n";
    }
  }
  return files;
}

// mosquitto_pub -l of each file at QoS 1, as the targets K0, K1, ...
std::vector<std::unique_ptr<ChildProcess>> publishAll(
    const TempDir& dir, int port, const std::vector<std::filesystem::path>& files) {
  std::vector<std::unique_ptr<ChildProcess>> publishers;
  for (std::size_t t = 0; t < files.size(); ++t) {
    ChildProcess::Options o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec /usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) +
                        " -u shoot -P plume3147 -q 1 -l -t shoot/score/K" + std::to_string(t) +
                        " < " + files[t].string()};
    o.outputFile = dir / ("pub" + std::to_string(t) + ".out");
    publishers.push_back(std::make_unique<ChildProcess>(o));
  }
  return publishers;
}

// Every report stored, each once; then the program ends cleanly.
void expectEachReportOnceThenStop(const TempDir& dir, ChildProcess& range, std::size_t reports) {
  const bool all =
      eventually([&] { return storedShots(dir) >= reports; }, std::chrono::seconds(60));
  EXPECT_TRUE(all) << storedShots(dir) << " of " << reports << "\n" << range.output();
  EXPECT_EQ(storedShots(dir), reports) << "each report once";
  range.signal(SIGTERM);
  EXPECT_EQ(range.wait(std::chrono::seconds(20)), 0) << range.output();
}

TEST(RangeProgram, AnnouncesTheBrokerAndServesATargetSessionLive) {
  TempDir dir;
  const int mqtt = freePort(), http = freePort(), udp = freePort(true);
  // The announcement's receiver, bound before the program starts.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(udp));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto range = startRange(dir, {"--mqtt-port", std::to_string(mqtt), "--loopback-broker", "--http",
                                "127.0.0.1:" + std::to_string(http), "--announce-to",
                                "127.0.0.1:" + std::to_string(udp)});
  ASSERT_TRUE(range->waitForOutput("Range view: http://127.0.0.1:", std::chrono::seconds(20)))
      << range->output();

  char buf[1024];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0) << range->output();
  const auto announced =
      online::decodeAnnouncement(std::string_view(buf, static_cast<std::size_t>(n)));
  ASSERT_TRUE(announced && *announced);
  const auto& a = **announced;
  EXPECT_EQ(a.server, "tcp://127.0.0.1:" + std::to_string(mqtt));
  EXPECT_EQ(a.user, "shoot");
  ASSERT_TRUE(a.password);
  EXPECT_EQ(*a.password, "plume3147");

  // The target's own session, with what the announcement said.
  online::SessionOptions so;
  so.takeSigint = false;
  so.retryDelay = std::chrono::milliseconds(100);
  so.print = [](const std::string&) {};
  online::Session session(so);
  std::thread task([&] { session.online("LANE7", a.server, a.user, *a.password); });
  const bool registered =
      eventually([&] { return !session.accessToken().empty(); }, std::chrono::seconds(20));
  EXPECT_TRUE(registered) << range->output();
  if (registered) {
    session.PublishScoreMessage("5", 9.7f, 3.0f, -4.0f, 1'800'000'000);
    session.PublishScoreMessage("5", 1000.0f, 1000.0f, 1000.0f, 1'800'000'001);
  }

  httplib::Client client("127.0.0.1", http);
  json tile;
  const bool shown = eventually(
      [&] {
        auto res = client.Get("/api/lanes");
        if (!res || res->status != 200) return false;
        const auto j = json::parse(res->body);
        if (j["targets"].empty()) return false;
        tile = j["targets"][0];
        return tile["count"] == 2;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(shown) << tile.dump() << range->output();
  EXPECT_EQ(tile["id"], "LANE7");
  EXPECT_EQ(tile["total"], 9.7);
  EXPECT_EQ(tile["online"], true);
  const auto shots = Store::open(dir / "data" / "range.db").value()->shots({});
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_TRUE(shots[0].tokenOk) << "the session used the token the range gave it";

  // Changes need the officer.
  auto res = client.Post("/api/shooter", R"({"target":"LANE7","name":"Ann"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  session.Interrupt();
  task.join();
  range->signal(SIGTERM);
  EXPECT_EQ(range->wait(std::chrono::seconds(20)), 0) << range->output();
}

TEST(RangeProgram, KillDashNineUnderLoadLosesNoDeliveredReport) {
  // The broker keeps queueing for the range's session while the range is down; no limit on the
  // queue, so that what the test counts is the range's doing, not the broker's.
  fixtures::MosquittoBroker::Options bo;
  bo.extraConfig = "max_queued_messages 0\n";
  fixtures::MosquittoBroker broker(bo);
  TempDir dir;
  const std::vector<std::string> args = {"--broker",      broker.address(),
                                         "--http",        "127.0.0.1:" + std::to_string(freePort()),
                                         "--announce-to", "127.0.0.1:9"};
  auto range = startRange(dir, args);
  ASSERT_TRUE(range->waitForOutput("connected to the broker", std::chrono::seconds(20)))
      << range->output();

  constexpr int kTargets = 8, kEach = 250;
  const auto files = reportFiles(dir, kTargets, kEach);
  auto publishers = publishAll(dir, broker.port(), files);

  // Killed twice while reports flow in, each time once some more were stored.
  std::size_t kills = 0;
  for (std::size_t mark : {std::size_t{200}, std::size_t{900}}) {
    eventually([&] { return storedShots(dir) >= mark; }, std::chrono::seconds(30));
    range->signal(SIGKILL);
    range->wait(std::chrono::seconds(10));
    ++kills;
    range = startRange(dir, args, "range" + std::to_string(kills) + ".out");
  }
  for (auto& p : publishers) EXPECT_EQ(p->wait(std::chrono::seconds(60)), 0) << p->output();
  expectEachReportOnceThenStop(dir, *range, kTargets * kEach);
}

// The same with the embedded broker, which ends with the program (its parent's death signal) and
// writes its sessions to disk first. Every report was accepted by the broker before the range
// reads them; the range is killed twice while it works through them.
TEST(RangeProgram, KillDashNineUnderLoadWithTheEmbeddedBrokerLosesNoReport) {
  TempDir dir;
  const int mqtt = freePort();
  const std::vector<std::string> args = {"--mqtt-port",
                                         std::to_string(mqtt),
                                         "--loopback-broker",
                                         "--http",
                                         "127.0.0.1:" + std::to_string(freePort()),
                                         "--no-announce"};
  auto range = startRange(dir, args);
  ASSERT_TRUE(range->waitForOutput("connected to the broker", std::chrono::seconds(20)))
      << range->output();
  range->signal(SIGSTOP);  // the broker queues for it

  constexpr int kTargets = 8, kEach = 250;
  const auto files = reportFiles(dir, kTargets, kEach);
  auto publishers = publishAll(dir, mqtt, files);
  for (auto& p : publishers) ASSERT_EQ(p->wait(std::chrono::seconds(60)), 0) << p->output();
  range->signal(SIGCONT);

  std::size_t kills = 0;
  for (std::size_t mark : {std::size_t{300}, std::size_t{1200}}) {
    eventually([&] { return storedShots(dir) >= mark; }, std::chrono::seconds(60));
    // Only the program is killed: its broker, told by its parent's death, writes its sessions and
    // ends; the next program starts at once and waits for that. (The fixture would kill the whole
    // process group once it lets the old program go.)
    const std::string broker = fixtures::readFile(dir / "data" / "broker" / "broker.pid");
    const std::string cmdline = "/proc/" + broker.substr(0, broker.find('\n')) + "/cmdline";
    range->signal(SIGKILL);
    range->wait(std::chrono::seconds(10));
    ++kills;
    auto next = startRange(dir, args, "range" + std::to_string(kills) + ".out");
    EXPECT_TRUE(
        eventually([&] { return fixtures::readFile(cmdline).empty(); }, std::chrono::seconds(30)));
    range = std::move(next);
  }
  expectEachReportOnceThenStop(dir, *range, kTargets * kEach);
}

// Each open page holds a server thread for its live events: pages beyond the limit are refused
// their events, never the threads that load pages and take changes.
TEST(RangeProgram, ManyLivePagesLeaveThreadsForPageLoads) {
  TempDir dir;
  const int http = freePort();
  auto range = startRange(dir, {"--broker", "tcp://127.0.0.1:" + std::to_string(freePort()),
                                "--http", "127.0.0.1:" + std::to_string(http), "--no-announce"});
  ASSERT_TRUE(range->waitForOutput("Range view: http://", std::chrono::seconds(20)))
      << range->output();
  // A page's event stream: the status line of its answer.
  const auto openEvents = [&](int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(http));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::string();
    const std::string get = "GET /events HTTP/1.1\r\nHost: range\r\n\r\n";
    if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size()))
      return std::string();
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const std::string head(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return head.substr(0, head.find("\r\n"));
  };
  std::vector<int> pages(32, -1);
  for (int& fd : pages) EXPECT_EQ(openEvents(fd), "HTTP/1.1 200 OK");
  int refused = -1;
  EXPECT_EQ(openEvents(refused), "HTTP/1.1 503 Service Unavailable");
  httplib::Client client("127.0.0.1", http);
  for (int i = 0; i < 20; ++i) {
    auto res = client.Get("/api/lanes");
    ASSERT_TRUE(res) << "no thread left for a page load";
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_TRUE(range->waitForOutput("more are refused for now", std::chrono::seconds(5)));
  for (int fd : pages) ::close(fd);
  ::close(refused);
  range->signal(SIGTERM);
  EXPECT_EQ(range->wait(std::chrono::seconds(30)), 0) << range->output();
}

// A login lives in the program's memory only: a restart ends it, and the page asks again.
TEST(RangeProgram, ARestartEndsTheOfficersLogin) {
  TempDir dir;
  ChildProcess::Options set;
  set.program = "/bin/sh";
  set.args = {"-c", "echo 'a long password' | " + std::string(BREVAKT_BIN_DIR) +
                        "/brevakt-range --data " + (dir / "data").string() + " --set-password"};
  set.outputFile = dir / "set.out";
  ASSERT_EQ(ChildProcess(set).wait(std::chrono::seconds(30)), 0);

  const int http = freePort();
  const std::vector<std::string> args = {"--broker",
                                         "tcp://127.0.0.1:" + std::to_string(freePort()), "--http",
                                         "127.0.0.1:" + std::to_string(http), "--no-announce"};
  auto range = startRange(dir, args);
  ASSERT_TRUE(range->waitForOutput("Range view: http://", std::chrono::seconds(20)))
      << range->output();
  httplib::Client client("127.0.0.1", http);
  auto login = client.Post("/api/login", R"({"password":"a long password"})", "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string setCookie = login->get_header_value("Set-Cookie");
  const httplib::Headers withCookie = {{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
  const auto officer = [&] {
    auto me = client.Get("/api/me", withCookie);
    return me && json::parse(me->body)["officer"] == true;
  };
  EXPECT_TRUE(officer());

  range->signal(SIGTERM);
  ASSERT_EQ(range->wait(std::chrono::seconds(20)), 0) << range->output();
  range = startRange(dir, args, "range2.out");
  ASSERT_TRUE(range->waitForOutput("Range view: http://", std::chrono::seconds(20)))
      << range->output();
  EXPECT_FALSE(officer());
  auto change = client.Post("/api/match/start", withCookie, R"({"name":"after restart"})",
                            "application/json");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->status, 401);
  range->signal(SIGTERM);
  EXPECT_EQ(range->wait(std::chrono::seconds(20)), 0) << range->output();
}

}  // namespace
}  // namespace brevakt::range
