// Load figures of the gun link on loopback:
//  1. REQUEST->ACK round trips per second through the real server and message processing, next to
//     a bare single-threaded UDP echo server driven by the same client (the ceiling), the two
//     taking turns for a few rounds; also the server side's CPU time per round trip;
//  2. 1000 guns each sending one SHOT that nobody scores: every answer must be 1000 after about
//     the result wait, and the process's resident memory must stay bounded;
//  3. one gun sending 10000 SHOTs at once: the first 1000 answered after the wait, the rest in
//     order, 1000 a wait;
//  4. a flood of garbage datagrams while a gun sends REQUESTs: how long they wait for the ACK.
// With --serve PORT it instead runs a target on that port whose camera side scores every shot
// 9.5 at (1.25, -2), for trying brevakt-gun by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "gunlink/codec.h"
#include "gunlink/link.h"
#include "gunlink/processmsg.h"
#include "gunlink/udpserver/server.h"

namespace {

FILE* report = stdout;  // the terminal, while standard output takes the log's echo

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int udpSocket(int port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

long residentKb() {
  return statusField("VmRSS");
}

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
  double perSecond = 0;
  double serverCpuUs = 0;  // CPU time of the process outside the client, per round trip
};

// Closed loop: each client socket keeps one request outstanding; counts answered round trips.
Run roundTrips(int port, int clients, std::chrono::seconds duration) {
  std::vector<int> fds;
  std::vector<pollfd> polls;
  std::vector<std::string> wires;
  for (int c = 0; c < clients; ++c) {
    fds.push_back(udpSocket());
    polls.push_back({fds.back(), POLLIN, 0});
    Msg m;
    m.mutable_head()->set_type(REQUEST);
    m.mutable_head()->set_seq(1);
    m.mutable_gun()->set_id("bench" + std::to_string(c));
    wires.push_back(m.SerializeAsString());
  }
  const auto dest = loopback(port);
  auto send = [&](int c) {
    ::sendto(fds[c], wires[c].data(), wires[c].size(), 0, reinterpret_cast<const sockaddr*>(&dest),
             sizeof(dest));
  };
  for (int c = 0; c < clients; ++c) send(c);
  long long answered = 0;
  std::vector<Clock::time_point> sentAt(clients, Clock::now());
  const auto start = Clock::now();
  const double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double clientCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const auto end = start + duration;
  char buf[2048];
  while (Clock::now() < end) {
    if (::poll(polls.data(), polls.size(), 100) <= 0) {
      // A lost datagram must not stall its client for good.
      const auto now = Clock::now();
      for (int c = 0; c < clients; ++c) {
        if (now - sentAt[c] > 500ms) {
          send(c);
          sentAt[c] = now;
        }
      }
      continue;
    }
    for (int c = 0; c < clients; ++c) {
      if (!(polls[c].revents & POLLIN)) continue;
      while (::recv(fds[c], buf, sizeof(buf), MSG_DONTWAIT) > 0) ++answered;
      send(c);
      sentAt[c] = Clock::now();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double serverCpu = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processCpu) -
                           (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - clientCpu);
  for (int fd : fds) ::close(fd);
  return {static_cast<double>(answered) / seconds,
          answered > 0 ? 1e6 * serverCpu / static_cast<double>(answered) : 0.0};
}

struct EchoServer {
  int fd = udpSocket();
  std::jthread thread{[this](std::stop_token st) {
    char buf[1024];
    pollfd p{fd, POLLIN, 0};
    while (!st.stop_requested()) {
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      const auto n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0)
        ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }};
  ~EchoServer() {
    thread.request_stop();
    thread.join();
    ::close(fd);
  }
};

struct Target {
  explicit Target(brevakt::gunlink::Link& link, const std::string& port = "0")
      : server(brevakt::gunlink::udpserver::NewServer("127.0.0.1", port)) {
    server->RegisterDumpMsgHandler(brevakt::gunlink::DumpMsg);
    server->RegisterMsgHandler([ctx = link.context()](brevakt::gunlink::udpserver::MsgContext& mc) {
      brevakt::gunlink::ProcessMsg(ctx, mc);
    });
    thread = std::thread([this] { server->Start(); });
    while (!server->Running()) std::this_thread::sleep_for(1ms);
  }
  ~Target() {
    server->Stop("bench over");
    thread.join();
  }
  int port() const { return server->LocalAddr().port(); }
  std::unique_ptr<brevakt::gunlink::udpserver::Server> server;
  std::thread thread;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The two servers take turns, so that other load on the machine weighs on both alike. The CPU
// time per round trip spent outside the client (in the server under test) does not depend on how
// the machine's cores are shared out.
void throughput(int clients, std::chrono::seconds duration, int rounds) {
  std::vector<Run> echo, link;
  std::vector<double> ratio;
  {
    EchoServer e;
    brevakt::gunlink::Link l;
    Target t(l);
    for (int r = 0; r < rounds; ++r) {
      echo.push_back(roundTrips(portOf(e.fd), clients, duration));
      link.push_back(roundTrips(t.port(), clients, duration));
      ratio.push_back(
          echo.back().perSecond > 0 ? 100.0 * link.back().perSecond / echo.back().perSecond : 0.0);
    }
  }
  std::fprintf(report, "REQUEST->ACK, %d clients, %d rounds of %lld s per server:\n", clients,
               rounds, static_cast<long long>(duration.count()));
  auto medianOf = [](const std::vector<Run>& runs, double Run::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return median(v);
  };
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(
        report,
        "  round %d: echo %8.0f rt/s %5.1f us cpu, gun link %8.0f rt/s %5.1f us cpu (%.0f%%)\n",
        r + 1, echo[r].perSecond, echo[r].serverCpuUs, link[r].perSecond, link[r].serverCpuUs,
        ratio[r]);
  }
  std::fprintf(report,
               "  bare echo server     %10.0f round trips/s, %5.1f us server cpu each (median)\n",
               medianOf(echo, &Run::perSecond), medianOf(echo, &Run::serverCpuUs));
  std::fprintf(report,
               "  gun-link server      %10.0f round trips/s, %5.1f us server cpu each (median)\n",
               medianOf(link, &Run::perSecond), medianOf(link, &Run::serverCpuUs));
  std::fprintf(report, "  gun link / echo      %10.0f%%  (median of the rounds)\n", median(ratio));
}

void unscoredShots(int guns) {
  brevakt::gunlink::Link l;
  const long unstarted = residentKb();
  Target t(l);
  const auto dest = loopback(t.port());
  std::vector<int> fds;
  for (int g = 0; g < guns; ++g) fds.push_back(udpSocket());
  const long before = residentKb();
  std::atomic<long> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), residentKb());
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<Clock::time_point> sentAt(guns);
  long threads = 0;
  const auto start = Clock::now();
  for (int g = 0; g < guns; ++g) {
    Msg m;
    m.mutable_head()->set_type(SHOT);
    m.mutable_head()->set_seq(g);
    m.mutable_gun()->set_id("shooter" + std::to_string(g));
    const auto wire = m.SerializeAsString();
    sentAt[g] = Clock::now();
    ::sendto(fds[g], wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
             sizeof(dest));
  }
  const double sendMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  threads = statusField("Threads");
  std::vector<double> latency;
  int wrong = 0;
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  std::vector<bool> done(guns, false);
  const auto deadline = Clock::now() + 5s;
  char buf[2048];
  while (static_cast<int>(latency.size()) < guns && Clock::now() < deadline) {
    if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
    const auto now = Clock::now();
    for (int g = 0; g < guns; ++g) {
      if (done[g] || !(polls[g].revents & POLLIN)) continue;
      const auto n = ::recv(fds[g], buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) continue;
      Msg reply;
      if (!brevakt::gunlink::Decode(std::string_view(buf, static_cast<size_t>(n)), reply).ok() ||
          reply.target().result() != 1000.0f || reply.target().x() != 1000.0f ||
          reply.target().y() != 1000.0f || reply.head().seq() != g) {
        ++wrong;
      }
      latency.push_back(std::chrono::duration<double, std::milli>(now - sentAt[g]).count());
      done[g] = true;
    }
  }
  sampling = false;
  sampler.join();
  std::sort(latency.begin(), latency.end());
  const auto late =
      std::count_if(latency.begin(), latency.end(), [](double ms) { return ms > 1020; });
  std::fprintf(report, "%d guns, one unscored SHOT each (sent in %.1f ms):\n", guns, sendMs);
  std::fprintf(report, "  answered %zu, wrong answers %d, answered after 1020 ms %ld\n",
               latency.size(), wrong, static_cast<long>(late));
  if (!latency.empty()) {
    std::fprintf(report, "  latency ms: min %.1f  p50 %.1f  p99 %.1f  max %.1f\n", latency.front(),
                 latency[latency.size() / 2], latency[latency.size() * 99 / 100], latency.back());
  }
  std::fprintf(report,
               "  resident memory: %.1f MB without the server, %.1f MB with it, "
               "%.1f MB peak (+%.1f MB in the burst), %ld threads in the burst\n",
               unstarted / 1024.0, before / 1024.0, peak / 1024.0, (peak - before) / 1024.0,
               threads);
  for (int fd : fds) ::close(fd);
}

// One gun sends shots SHOTs at once, nobody scores them: the first 1000 take the places and are
// answered 1000 after the result wait, the rest wait their turn and come in order, 1000 a wait.
void onePeerBurst(int shots) {
  brevakt::gunlink::Link l;
  Target t(l);
  const auto dest = loopback(t.port());
  const int fd = udpSocket();
  const int room = 4 << 20;  // 1000 answers at once must fit the socket's queue
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
  const long before = residentKb();
  std::vector<Clock::time_point> sentAt(static_cast<std::size_t>(shots));
  for (int i = 0; i < shots; ++i) {
    Msg m;
    m.mutable_head()->set_type(SHOT);
    m.mutable_head()->set_seq(i);
    m.mutable_gun()->set_id("rapid");
    const auto wire = m.SerializeAsString();
    sentAt[static_cast<std::size_t>(i)] = Clock::now();
    ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
             sizeof(dest));
  }
  std::vector<int> order;
  double firstMax = 0, allMax = 0;
  long peak = before;
  const auto deadline = Clock::now() + std::chrono::seconds(shots / 1000 + 5);
  char buf[2048];
  pollfd p{fd, POLLIN, 0};
  while (static_cast<int>(order.size()) < shots && Clock::now() < deadline) {
    if (::poll(&p, 1, 50) <= 0) continue;
    const auto now = Clock::now();
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
      Msg reply;
      if (!brevakt::gunlink::Decode(std::string_view(buf, static_cast<size_t>(n)), reply).ok())
        continue;
      const int seq = reply.head().seq();
      order.push_back(seq);
      if (seq < 0 || seq >= shots) continue;
      const double ms =
          std::chrono::duration<double, std::milli>(now - sentAt[static_cast<std::size_t>(seq)])
              .count();
      if (seq < 1000) firstMax = std::max(firstMax, ms);
      allMax = std::max(allMax, ms);
    }
    peak = std::max(peak, residentKb());
  }
  const bool inOrder = std::is_sorted(order.begin(), order.end());
  std::fprintf(report, "one gun, %d unscored SHOTs at once:\n", shots);
  std::fprintf(report,
               "  answered %zu, in the order sent: %s; first 1000 answered within %.1f ms, "
               "the last after %.1f ms\n",
               order.size(), inOrder ? "yes" : "no", firstMax, allMax);
  std::fprintf(report, "  resident memory: +%.1f MB at the peak\n", (peak - before) / 1024.0);
  ::close(fd);
}

// Garbage datagrams at full rate from one socket while a gun sends a REQUEST every 10 ms: how
// long the REQUESTs wait for their ACKs, and what the flood costs in memory.
void hostileFlood(std::chrono::seconds duration) {
  brevakt::gunlink::Link l;
  Target t(l);
  const auto dest = loopback(t.port());
  const long before = residentKb();
  std::atomic<bool> flooding{true};
  std::atomic<long> sent{0};
  std::thread flooder([&] {
    const int fd = udpSocket();
    std::string junk(200, '\0');
    unsigned x = 12345;
    while (flooding) {
      for (auto& c : junk) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
      }
      ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
               sizeof(dest));
      ++sent;
    }
    ::close(fd);
  });
  const int gun = udpSocket();
  Msg m;
  m.mutable_head()->set_type(REQUEST);
  m.mutable_gun()->set_id("honest");
  std::vector<double> rtt;
  int lost = 0;
  long peak = before;
  const auto end = Clock::now() + duration;
  char buf[2048];
  for (int seq = 0; Clock::now() < end; ++seq) {
    m.mutable_head()->set_seq(seq);
    const auto wire = m.SerializeAsString();
    const auto at = Clock::now();
    ::sendto(gun, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
             sizeof(dest));
    pollfd p{gun, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0 && ::recv(gun, buf, sizeof(buf), 0) > 0) {
      rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
    } else {
      ++lost;
    }
    peak = std::max(peak, residentKb());
    std::this_thread::sleep_for(10ms);
  }
  flooding = false;
  flooder.join();
  ::close(gun);
  std::sort(rtt.begin(), rtt.end());
  std::fprintf(report, "hostile flood, %lld s (%ld garbage datagrams sent):\n",
               static_cast<long long>(duration.count()), sent.load());
  if (!rtt.empty()) {
    std::fprintf(report, "  REQUEST->ACK ms: p50 %.2f  p99 %.2f  max %.2f; unanswered %d of %zu\n",
                 rtt[rtt.size() / 2], rtt[rtt.size() * 99 / 100], rtt.back(), lost,
                 rtt.size() + static_cast<std::size_t>(lost));
  }
  std::fprintf(report, "  resident memory: +%.1f MB at the peak\n", (peak - before) / 1024.0);
}

std::atomic<bool> interrupted{false};

int serve(const std::string& port) {
  brevakt::common::useStdoutLogger();
  brevakt::gunlink::Link l;
  (void)l.id.SetId("123456");
  std::jthread camera([&](std::stop_token st) {
    while (!st.stop_requested()) {
      if (auto shot = l.shots.PopShotEvent()) {
        ::Target t;
        t.set_result(9.5f);
        t.set_x(1.25f);
        t.set_y(-2.0f);
        l.results.AddResult(shot->gun().id(), shot->head().seq(), t);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
  });
  auto server = brevakt::gunlink::udpserver::NewServer("0.0.0.0", port);
  server->RegisterDumpMsgHandler(brevakt::gunlink::DumpMsg);
  server->RegisterMsgHandler([ctx = l.context()](brevakt::gunlink::udpserver::MsgContext& mc) {
    brevakt::gunlink::ProcessMsg(ctx, mc);
  });
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::thread stopper([&] {
    while (!interrupted) std::this_thread::sleep_for(50ms);
    server->Stop("manual shutdown");
  });
  server->Start();
  interrupted = true;
  stopper.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 32, guns = 1000, rounds = 3, burst = 10000;
  long flood = 5;
  long seconds = 2;
  std::string logMode = "file";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--serve") return serve(next());
    if (a == "--clients")
      clients = std::stoi(next());
    else if (a == "--guns")
      guns = std::stoi(next());
    else if (a == "--burst")
      burst = std::stoi(next());
    else if (a == "--flood")
      flood = std::stol(next());
    else if (a == "--seconds")
      seconds = std::stol(next());
    else if (a == "--rounds")
      rounds = std::max(1, std::stoi(next()));
    else if (a == "--log")
      logMode = next();
    else {
      std::fprintf(
          stderr,
          "usage: brevakt-gunlink-bench [--clients N] [--guns N] [--seconds S] [--rounds R] "
          "[--burst N] [--flood S] [--log file|null|off] | --serve PORT\n");
      return 2;
    }
  }
  // The report goes to the terminal; the target's own logger (file and echo on standard output)
  // writes to a scratch directory, so that the figures include its whole cost.
  report = fdopen(::dup(STDOUT_FILENO), "w");
  std::setvbuf(report, nullptr, _IOLBF, 0);
  const std::filesystem::path logDir = "/tmp/brevakt-gunlink-bench";
  if (logMode == "off" || logMode == "null") {
    // "null": every line is made, then dropped, which tells making lines from writing them.
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(logMode == "off" ? spdlog::level::off : spdlog::level::trace);
    spdlog::set_default_logger(logger);
  } else if (logMode == "file") {
    // Standard output is redirected first: the logger sets up the stream it finds, as the
    // program's does with the one it is started with.
    std::error_code ec;
    std::filesystem::create_directories(logDir, ec);
    if (!std::freopen((logDir / "stdout.log").c_str(), "w", stdout)) {
      std::fprintf(stderr, "log: cannot redirect standard output\n");
      return 1;
    }
    if (auto err = brevakt::common::makeLog({.directory = logDir}); !err) {
      std::fprintf(stderr, "log: %s\n", err.error().message.c_str());
      return 1;
    }
  } else {
    std::fprintf(stderr, "--log: file, null or off\n");
    return 2;
  }
  // As in the program: the decoder's complaints about garbage go to the log, not the terminal.
  brevakt::gunlink::routeProtobufLog();
  std::fprintf(report, "log: %s\n",
               logMode == "off"    ? "off"
               : logMode == "null" ? "every line made and dropped"
                                   : "the target's logger, to /tmp/brevakt-gunlink-bench/ "
                                     "(brevakt.log, and stdout.log for the echo)");
  throughput(clients, std::chrono::seconds(seconds), rounds);
  unscoredShots(guns);
  if (burst > 0) onePeerBurst(burst);
  if (flood > 0) hostileFlood(std::chrono::seconds(flood));
  return 0;
}
