// An accelerated season against the real program, run the way a board runs it: brevakt under
// brevakt-supervise, a real mosquitto, stand-in device programs, the camera reading a synthetic
// face. Several guns shoot at a steady rate for the whole run while faults come one after the
// other: the camera goes away and comes back, the broker stops and starts again, the program is
// killed with SIGKILL, a device program hangs, the program is stopped with SIGSTOP, and the wall
// clock jumps (libfaketime). It prints what came through and how fast the target came back.
//
// Figures and how to read them: bench/README.md.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/child_process.h"
#include "fixtures/fake_tool.h"
#include "fixtures/mosquitto_broker.h"
#include "fixtures/temp_dir.h"
#include "gunlink/codec.h"
#include "synth/target_render.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using brevakt::fixtures::ChildProcess;

const fs::path kBinDir = BREVAKT_BIN_DIR;
constexpr const char* kTargetId = "SOAK";

// libfaketime for programs with threads, from Debian's faketime package; empty when missing.
fs::path fakeTimeLibrary() {
  for (const auto& e : fs::directory_iterator("/usr/lib")) {
    const fs::path lib = e.path() / "faketime/libfaketimeMT.so.1";
    if (fs::exists(lib)) return lib;
  }
  return {};
}

constexpr const char* kUsage = R"(usage: soak [OPTIONS]

Runs the built program under the built supervisor with a real mosquitto for a set time, shooting
with several guns at a steady rate while faults come one after the other, and prints what came
through. Needs UDP ports 10000 and 12345: as root it takes a network namespace of its own.

  --duration SECONDS   how long the guns shoot (default 1800); the faults are spread over it,
                       each after the target came back from the one before
  --rate SHOTS         shots a second, all guns together (default 2)
  --guns N             guns taking turns (default 4)
  --watchdog SECONDS   the supervisor's watchdog time (default 30, as installed)
  --keep DIR           work in DIR and leave it (default: a temporary directory, removed)
  --require GOALS      end with status 1 when one of these goals (a comma-separated list) is
                       missed: back (the target scores again within 60 s of each fault),
                       device (the hung device program's lane runs again within 60 s),
                       reports (no score report lost), growth (the last process's descriptors
                       and threads did not grow after its warm-up); all for every goal
)";

struct Options {
  double duration = 1800;
  double rate = 2;
  int guns = 4;
  double watchdog = 30;
  std::string keep;
  std::set<std::string> require;
};

double since(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration<double>(to - from).count();
}

// The whole of a file; what could be read of it when reading fails (a process's /proc file once
// it has ended).
std::string readFile(const fs::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A network namespace of the soak's own with its loopback up, so that the program's fixed ports
// meet nobody else's. False when the system does not allow it (not root).
bool privateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

// The save directory in memory, as the package mounts it on the board; false when it cannot.
bool memorySaveDirectory(const fs::path& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755") == 0;
}

// One process's figures from /proc.
struct Sample {
  double at = 0;  // seconds since the soak began
  long rssKb = 0;
  int threads = 0;
  int fds = 0;
  long long wchar = 0;
  long long writeBytes = 0;
  long answered = 0;  // shots answered by then
};

std::optional<Sample> sample(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string status = readFile(dir + "/status");
  if (status.empty()) return std::nullopt;
  Sample s;
  const auto field = [&](const std::string& text, const std::string& name) -> long long {
    const auto at = text.find("\n" + name);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size() + 1);
  };
  s.rssKb = field(status, "VmRSS:");
  s.threads = static_cast<int>(field(status, "Threads:"));
  const std::string io = "\n" + readFile(dir + "/io");
  s.wchar = field(io, "wchar:");
  s.writeBytes = field(io, "write_bytes:");
  if (DIR* d = ::opendir((dir + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) s.fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  return s;
}

// The program: the supervisor's child named brevakt.
std::optional<pid_t> programOf(pid_t supervisor) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (const dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(brevakt)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == supervisor && state != "Z") found = std::atoi(name.c_str());
  }
  ::closedir(proc);
  return found;
}

// A gun: its own UDP socket on loopback.
class Gun {
 public:
  explicit Gun(std::string id) : id_(std::move(id)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Gun() { ::close(fd_); }
  const std::string& id() const { return id_; }

  // Sends a message of type and waits for the answer of type reply with the same seq.
  std::optional<Msg> ask(TYPE type, TYPE reply, std::int32_t seq, std::chrono::milliseconds wait) {
    Msg m;
    m.mutable_head()->set_type(type);
    m.mutable_head()->set_mode(NORMAL);
    m.mutable_head()->set_seq(seq);
    m.mutable_gun()->set_id(id_);
    const auto wire = brevakt::gunlink::Encode(m);
    if (!wire) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(10000);
    ::sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const auto deadline = Clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[2048];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      Msg got;
      if (n <= 0 || !brevakt::gunlink::Decode(std::string_view(buf, n), got).ok()) continue;
      if (got.head().type() == reply && got.head().seq() == seq) return got;
    }
  }

 private:
  std::string id_;
  int fd_ = -1;
};

struct Shot {
  double at;  // when it was sent, seconds since the soak began
  bool answered = false;
  bool scored = false;  // answered with a hit on the face (below 1000)
};

struct Fault {
  Fault(std::string n, double when) : name(std::move(n)), at(when) {}
  std::string name;
  double at = 0;    // when the target was disturbed
  double from = 0;  // where its come-back is counted from (the fault's end)
  std::optional<double> back;
  std::string note;
};

class Soak {
 public:
  Soak(Options o, fs::path work) : o_(std::move(o)), work_(std::move(work)) {}
  int run();

 private:
  void shooter(std::stop_token stop);
  void announcer(std::stop_token stop);
  void sampler(std::stop_token stop);
  void showFrame(const std::vector<brevakt::synth::Hit>& hits);
  double now() const { return since(begin_); }
  // Waits until cond holds, at most timeout seconds; the seconds it took.
  template <class F>
  std::optional<double> waitFor(F cond, double timeout) {
    const double start = now();
    while (now() - start < timeout) {
      if (cond()) return now() - start;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  std::optional<double> lastScoredAfter(double t) {
    std::lock_guard g(lock_);
    for (const auto& s : shots_) {
      if (s.at >= t && s.scored) return s.at;
    }
    return std::nullopt;
  }
  // Waits for the first scored shot sent at or after from; its time since from.
  std::optional<double> scoredAgain(double from, double timeout = 120) {
    std::optional<double> when;
    waitFor([&] { return (when = lastScoredAfter(from)).has_value(); }, timeout);
    if (!when) return std::nullopt;
    return *when - from;
  }
  std::vector<std::string> reports() const { return subscriber_->messages(); }

  const Options o_;
  const fs::path work_;
  const Clock::time_point begin_ = Clock::now();
  std::unique_ptr<brevakt::fixtures::MosquittoBroker> broker_;
  std::unique_ptr<brevakt::fixtures::MqttSubscriber> subscriber_;
  std::unique_ptr<ChildProcess> supervisor_;
  std::unique_ptr<brevakt::fixtures::FakeTool> button_;

  std::mutex lock_;
  std::vector<Shot> shots_;
  std::map<pid_t, std::vector<Sample>> samples_;
  std::map<pid_t, double> firstSeen_;
  std::mutex frameLock_;
  std::atomic<bool> cameraAway_{false};
};

void Soak::showFrame(const std::vector<brevakt::synth::Hit>& hits) {
  std::lock_guard g(frameLock_);
  brevakt::synth::Scene scene;
  scene.hits = hits;
  const fs::path next = work_ / ".frame.next.png";
  cv::imwrite(next.string(), brevakt::synth::render(scene), {cv::IMWRITE_PNG_COMPRESSION, 1});
  // Away means the camera reads nothing: the picture waits beside it.
  fs::rename(next, work_ / (cameraAway_ ? "frame.away.png" : "frame.png"));
}

void Soak::shooter(std::stop_token stop) {
  std::vector<std::unique_ptr<Gun>> guns;
  for (int g = 0; g < o_.guns; ++g)
    guns.push_back(std::make_unique<Gun>("soak-" + std::to_string(g + 1)));
  std::vector<std::int32_t> seq(guns.size(), 0);
  std::vector<double> announced(guns.size(), -100);
  std::mt19937 gen(7);
  std::normal_distribution<float> spread(0, 40);
  const auto period = std::chrono::duration<double>(1.0 / o_.rate);
  auto next = Clock::now();
  for (std::size_t turn = 0; !stop.stop_requested(); ++turn) {
    std::this_thread::sleep_until(next);
    // A steady rate, without a burst to catch up after the shots that waited for no answer.
    next = std::max(next + std::chrono::duration_cast<Clock::duration>(period), Clock::now());
    const std::size_t g = turn % guns.size();
    // A gun tells the target it is there every few seconds, as a real one does.
    if (now() - announced[g] > 5) {
      announced[g] = now();
      guns[g]->ask(REQUEST, ACK, ++seq[g], 300ms);
    }
    showFrame({{640 + spread(gen), 400 + spread(gen), 18}});
    Shot shot{now()};
    const auto reply = guns[g]->ask(SHOT, RESULT, ++seq[g], 1500ms);
    shot.answered = reply.has_value();
    shot.scored = reply && reply->target().result() < 1000;
    std::lock_guard guard(lock_);
    shots_.push_back(shot);
  }
}

// The range PC's announcement of its broker, every second, as long as the soak runs.
void Soak::announcer(std::stop_token stop) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::string body = nlohmann::json({{"mqtt_srv", broker_->address()},
                                           {"mqtt_user", broker_->user()},
                                           {"mqtt_pwd", broker_->password()}})
                               .dump();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(12345);
  while (!stop.stop_requested()) {
    ::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(1s);
  }
  ::close(fd);
}

void Soak::sampler(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (const auto pid = programOf(supervisor_->pid())) {
      if (auto s = sample(*pid)) {
        std::lock_guard g(lock_);
        s->at = now();
        s->answered = static_cast<long>(
            std::count_if(shots_.begin(), shots_.end(), [](const Shot& x) { return x.answered; }));
        firstSeen_.emplace(*pid, s->at);
        samples_[*pid].push_back(*s);
      }
    }
    std::this_thread::sleep_for(1s);
  }
}

int Soak::run() {
  const bool privateNet = privateNetwork();
  fs::create_directories(work_ / "save");
  const bool memorySave = memorySaveDirectory(work_ / "save");
  const fs::path fakeTime = fakeTimeLibrary();
  const bool faketime = !fakeTime.empty();
  std::printf("soak in %s: %.0f s, %d guns, %.1f shots/s, watchdog %.0f s\n", work_.c_str(),
              o_.duration, o_.guns, o_.rate, o_.watchdog);
  std::printf("network namespace of its own: %s; save directory in memory: %s; libfaketime: %s\n",
              privateNet ? "yes" : "no (ports 10000 and 12345 must be free)",
              memorySave ? "yes" : "no", faketime ? "yes" : "no (the clock does not jump)");
  std::fflush(stdout);

  for (const char* f : {"active.en.toml", "active.zh_CN.toml"}) {
    fs::copy_file(kBinDir / f, work_ / f, fs::copy_options::overwrite_existing);
  }
  fs::create_directories(work_ / "devices");
  const brevakt::fixtures::FakeTool strip(work_ / "devices", "ws2812b");
  const brevakt::fixtures::FakeTool script(work_ / "devices", "netcli.sh");
  script.setOutput("ip=192.168.1.20,mac=02:00:00:00:00:01");
  button_ = std::make_unique<brevakt::fixtures::FakeTool>(work_ / "devices", "pairgpio");
  button_->setOutput("1");  // not held: normal mode
  fs::create_directories(work_ / "config");
  std::ofstream(work_ / "config/com.quorvel.shotting.conf")
      << "[General]\nAutoUpdate=false\nTargetId=" << kTargetId << "\ncurrentShotting=record\n";
  // The board starts with an old time until the network sets it.
  std::ofstream(work_ / "faketime") << "-400d\n";
  showFrame({});

  broker_ = std::make_unique<brevakt::fixtures::MosquittoBroker>();
  subscriber_ = std::make_unique<brevakt::fixtures::MqttSubscriber>(
      *broker_, std::string("shoot/score/") + kTargetId, true);

  std::map<std::string, std::string> env = {
      {"QT_QPA_PLATFORM", "offscreen"},
      {"XDG_CONFIG_HOME", (work_ / "config").string()},
      {"BREVAKT_SAVE_DIR", (work_ / "save").string()},
      {"BREVAKT_CAMERA", (work_ / "frame.png").string()},
      {"BREVAKT_CAMERA_FPS", "15"},
      {"BREVAKT_DEVICE_PROGRAMS", (work_ / "devices").string()},
      {"BREVAKT_DISCOVERY_START_DELAY", "0"},
      {"BREVAKT_DISCOVERY_WINDOW", "3"},
      {"BREVAKT_WATCHDOG_BEAT", std::to_string(std::min(5.0, o_.watchdog / 3))}};
  // The program alone runs on the moved clock: libfaketime shares a lock between the processes
  // it is loaded into, which a stopped program would hold for the supervisor too. Deadlines run
  // on the steady clock, which a clock jump leaves alone.
  fs::path program = kBinDir / "brevakt";
  if (faketime) {
    program = work_ / "brevakt-on-faketime";
    std::ofstream(program) << "#!/bin/sh\n"
                           << "export LD_PRELOAD=" << fakeTime.string() << "\n"
                           << "export FAKETIME_TIMESTAMP_FILE=" << (work_ / "faketime").string()
                           << "\n"
                           << "export FAKETIME_CACHE_DURATION=1 FAKETIME_DONT_FAKE_MONOTONIC=1 "
                              "NO_FAKE_STAT=1\n"
                           << "exec " << (kBinDir / "brevakt").string() << " \"$@\"\n";
    fs::permissions(program, fs::perms(0755));
  }
  supervisor_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{.program = kBinDir / "brevakt-supervise",
                            .args = {"--watchdog", std::to_string(o_.watchdog), program.string()},
                            .workDir = work_,
                            .env = env,
                            .outputFile = work_ / "program.out"});

  std::jthread sampling([this](std::stop_token s) { sampler(s); });
  std::jthread announcing([this](std::stop_token s) { announcer(s); });
  std::jthread shooting([this](std::stop_token s) { shooter(s); });

  // Warm-up: the target calibrated itself and scores.
  const auto up = scoredAgain(0, 180);
  std::printf("first scored shot after %.1f s\n", up.value_or(-1));
  std::fflush(stdout);
  if (!up) {
    std::printf("the target never scored: see %s\n", (work_ / "program.out").c_str());
    return 1;
  }
  const double warm = now();

  std::vector<Fault> faults;
  const int kFaults = 6;
  const double spacing = std::max(5.0, (o_.duration - warm) / (kFaults + 1));
  double nextAt = warm + spacing;
  const auto pause = [&] {
    while (now() < nextAt) std::this_thread::sleep_for(100ms);
  };
  const auto done = [&](Fault f) {
    std::printf(
        "%-26s at %6.1f s: %s%s\n", f.name.c_str(), f.at,
        f.back ? ("back after " + std::to_string(*f.back).substr(0, 5) + " s").c_str() : "NOT back",
        f.note.empty() ? "" : ("; " + f.note).c_str());
    std::fflush(stdout);
    faults.push_back(std::move(f));
    nextAt = std::max(nextAt + spacing, now() + 5);
  };

  // A crash: SIGKILL.
  pause();
  {
    Fault f{"program SIGKILL", now()};
    if (const auto pid = programOf(supervisor_->pid())) ::kill(*pid, SIGKILL);
    f.from = now();
    f.back = scoredAgain(f.from);
    done(f);
  }
  // A hang: SIGSTOP, which only the watchdog can tell.
  pause();
  {
    Fault f{"program SIGSTOP", now()};
    if (const auto pid = programOf(supervisor_->pid())) ::kill(*pid, SIGSTOP);
    f.from = now();
    f.back = scoredAgain(f.from, 120 + o_.watchdog);
    done(f);
  }
  // The camera goes away for 10 s (its device gone) and comes back.
  pause();
  {
    Fault f{"camera away 10 s", now()};
    {
      std::lock_guard g(frameLock_);
      cameraAway_ = true;
      fs::rename(work_ / "frame.png", work_ / "frame.away.png");
    }
    std::this_thread::sleep_for(10s);
    {
      std::lock_guard g(frameLock_);
      cameraAway_ = false;
      fs::rename(work_ / "frame.away.png", work_ / "frame.png");
    }
    f.from = now();
    f.back = scoredAgain(f.from);
    done(f);
  }
  // The broker stops for 10 s and starts again; reports made meanwhile must follow.
  pause();
  {
    Fault f{"broker down 10 s", now()};
    const std::size_t before = reports().size();
    broker_->stop();
    std::this_thread::sleep_for(10s);
    broker_->start();
    f.from = now();
    f.back = waitFor([&] { return reports().size() > before; }, 120);
    f.note = "counted to the first report the subscriber got";
    done(f);
  }
  // The button's program hangs for 20 s: the gun link must go on, the button's lane come back.
  pause();
  {
    Fault f{"pairgpio hangs 20 s", now()};
    button_->setDelay(3600s);
    const std::size_t calls = button_->callCount();
    const double hangAt = now();
    std::this_thread::sleep_for(20s);
    long during = 0, scoredDuring = 0;
    {
      std::lock_guard g(lock_);
      for (const auto& s : shots_) {
        if (s.at >= hangAt) during += 1, scoredDuring += s.scored;
      }
    }
    button_->setDelay(0ms);
    f.from = now();
    const std::size_t hungCalls = button_->callCount();
    f.back = waitFor([&] { return button_->callCount() > hungCalls; }, 60);
    f.note = std::to_string(scoredDuring) + " of " + std::to_string(during) +
             " shots scored during the hang; runs of pairgpio during it: " +
             std::to_string(hungCalls - calls) + "; counted to its next run";
    done(f);
  }
  // The network sets the clock: a jump of 400 days forward.
  pause();
  if (faketime) {
    Fault f{"wall clock +400 days", now()};
    std::ofstream(work_ / "faketime") << "+0\n";
    f.from = now();
    f.back = scoredAgain(f.from);
    done(f);
  }
  while (now() < o_.duration) {
    std::this_thread::sleep_for(200ms);
  }
  shooting.request_stop();
  shooting.join();
  // Reports still on their way get their moment.
  std::this_thread::sleep_for(5s);
  sampling.request_stop();
  sampling.join();
  announcing.request_stop();
  announcing.join();

  // Figures.
  long sent = 0, answered = 0, scored = 0;
  for (const auto& s : shots_) sent += 1, answered += s.answered, scored += s.scored;
  std::map<std::string, long> journalled;  // gun: scored lines
  {
    std::istringstream csv(readFile(work_ / "shots.csv"));
    for (std::string line; std::getline(csv, line);) {
      std::vector<std::string> f;
      std::istringstream in(line);
      for (std::string field; std::getline(in, field, ',');) f.push_back(field);
      if (f.size() >= 5 && f[2].rfind("soak-", 0) == 0 && f[4] == "scored") ++journalled[f[2]];
    }
  }
  std::map<std::string, std::set<std::string>> distinct;
  long received = 0, duplicated = 0;
  for (const auto& m : reports()) {
    const auto space = m.find(' ');
    try {
      const auto j = nlohmann::json::parse(m.substr(space + 1));
      ++received;
      const std::string key = j.value("position", "") + "/" + j["score"].dump() + "/" +
                              std::to_string(j.value("shoot_timestamp", 0LL));
      if (!distinct[j.value("gun_id", "")].insert(key).second) ++duplicated;
    } catch (const std::exception&) {
    }
  }
  long journalTotal = 0, lost = 0;
  for (const auto& [gun, n] : journalled) {
    journalTotal += n;
    lost += std::max<long>(0, n - static_cast<long>(distinct[gun].size()));
  }
  std::printf("\nshots: %ld sent, %ld answered, %ld scored\n", sent, answered, scored);
  std::printf("score reports: %ld journalled, %ld received (%ld duplicated), %ld lost\n",
              journalTotal, received, duplicated, lost);

  long long wchar = 0, writeBytes = 0;
  bool grew = false;
  // Every process's counters as last read (a killed one's from its last second); the figures of
  // growth from the process that ran at the end, from 20 s into its life.
  std::printf("processes of the program:\n");
  for (const auto& [pid, list] : samples_) {
    if (list.empty()) continue;
    wchar += list.back().wchar;
    writeBytes += list.back().writeBytes;
    std::printf("  pid %d: %.0f s, %ld shots answered\n", pid, list.back().at - list.front().at,
                list.back().answered - list.front().answered);
  }
  if (!samples_.empty()) {
    const auto& list = samples_.rbegin()->second;
    const Sample* warmS = nullptr;
    for (const auto& s : list) {
      if (s.at - list.front().at >= 20) {
        warmS = &s;
        break;
      }
    }
    if (warmS) {
      const Sample& end = list.back();
      const long shotsIn = end.answered - warmS->answered;
      std::printf(
          "the last process, warm-up -> end (%.0f s, %ld shots): RSS %ld -> %ld kB, "
          "fds %d -> %d, threads %d -> %d",
          end.at - warmS->at, shotsIn, warmS->rssKb, end.rssKb, warmS->fds, end.fds, warmS->threads,
          end.threads);
      // Fewer shots say nothing of a growth per 10000: memory still settles after the start.
      if (shotsIn >= 1000) {
        std::printf(", RSS %+.2f MB per 10000 shots",
                    (end.rssKb - warmS->rssKb) / 1024.0 * 10000.0 / shotsIn);
      }
      std::printf("\n");
      grew = end.fds > warmS->fds || end.threads > warmS->threads;
    } else {
      std::printf("the last process ran less than 20 s: no warm-up figures\n");
    }
  }
  if (answered > 0) {
    std::printf(
        "bytes written per answered shot: %.0f to files and pipes (wchar), %.0f to the "
        "disk (write_bytes)\n",
        double(wchar) / answered, double(writeBytes) / answered);
  }
  const std::string supervised = readFile(work_ / "supervise.log");
  std::printf("\nthe supervisor's log (%s):\n%s", (work_ / "supervise.log").c_str(),
              supervised.c_str());

  supervisor_->signal(SIGTERM);
  const auto status = supervisor_->wait(60s);
  std::printf("supervisor ended with %d on SIGTERM\n", status.value_or(-1));
  if (memorySave) ::umount2((work_ / "save").c_str(), MNT_DETACH);
  if (o_.require.empty()) return 0;
  std::vector<std::string> missed;
  const auto goal = [&](const std::string& name, bool met) {
    if (o_.require.count(name) && !met) missed.push_back(name);
  };
  bool back = status.value_or(-1) == 0, device = true;
  for (const auto& f : faults) {
    const bool ok = f.back && *f.back <= 60;
    (f.name.rfind("pairgpio", 0) == 0 ? device : back) &= ok;
  }
  goal("back", back);
  goal("device", device);
  goal("reports", lost == 0);
  goal("growth", !grew);
  std::string list;
  for (const auto& m : missed) list += " " + m;
  std::printf("goals required: %s\n", missed.empty() ? "met" : ("MISSED:" + list).c_str());
  return missed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--duration") {
      o.duration = std::stod(value());
    } else if (a == "--rate") {
      o.rate = std::stod(value());
    } else if (a == "--guns") {
      o.guns = std::max(1, std::stoi(value()));
    } else if (a == "--watchdog") {
      o.watchdog = std::stod(value());
    } else if (a == "--keep") {
      o.keep = value();
    } else if (a == "--require") {
      std::istringstream in(value());
      for (std::string goal; std::getline(in, goal, ',');) {
        if (goal == "all") {
          o.require.insert({"back", "device", "reports", "growth"});
        } else {
          o.require.insert(goal);
        }
      }
    } else {
      std::fputs(kUsage, a == "--help" ? stdout : stderr);
      return a == "--help" ? 0 : 2;
    }
  }
  std::optional<brevakt::fixtures::TempDir> temp;
  fs::path work = o.keep;
  if (work.empty()) {
    temp.emplace();
    work = temp->path();
  } else {
    fs::create_directories(work);
    work = fs::absolute(work);
  }
  return Soak(o, work).run();
}
