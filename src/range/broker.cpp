#include "range/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace brevakt::range {
namespace {

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs a program with an argument list, its output to a file; its exit status.
int runTool(const std::vector<std::string>& args, const std::filesystem::path& output) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether pid is a broker started with this configuration file (not a process that took over a
// recycled pid).
bool brokerOf(pid_t pid, const std::string& conf) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cmdline.find(conf) != std::string::npos;
}

// The broker of a range program that was killed gets its parent's death signal and writes its
// sessions to disk before it ends; a new one must not load them before that, nor find the port
// still taken.
void awaitEarlierBroker(const std::filesystem::path& pidFile, const std::string& conf) {
  std::ifstream in(pidFile);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool said = false;
  while (brokerOf(static_cast<pid_t>(pid), conf)) {
    if (std::chrono::steady_clock::now() > deadline) {
      spdlog::error("Range: the earlier broker (pid {}) does not end; starting anyway", pid);
      return;
    }
    if (!said) {
      spdlog::info("Range: waiting for the earlier broker (pid {}) to save its sessions", pid);
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

EmbeddedBroker::EmbeddedBroker(Options options) : options_(std::move(options)) {}

EmbeddedBroker::~EmbeddedBroker() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

common::Result<void> EmbeddedBroker::start() {
  namespace fs = std::filesystem;
  const fs::path dir = options_.directory;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::Error{"cannot create " + dir.string() + ": " + ec.message()};
  ::chmod(dir.c_str(), 0700);

  // The password file is written in the clear only for the moment mosquitto_passwd takes to hash
  // it in place, readable by this user alone.
  const fs::path passwdFile = dir / "passwd";
  {
    const int fd = ::open(passwdFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return common::Error{"cannot write " + passwdFile.string()};
    const std::string line = options_.user + ":" + options_.password + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok) return common::Error{"cannot write " + passwdFile.string()};
  }
  if (const int rc =
          runTool({options_.passwdTool.string(), "-U", passwdFile.string()}, dir / "passwd.out");
      rc != 0) {
    fs::remove(passwdFile, ec);
    return common::Error{"mosquitto_passwd failed (status " + std::to_string(rc) + ")"};
  }

  // mosquitto started by root switches to its own account unless told to stay; the data
  // directory belongs to the range program's user.
  const struct passwd* pw = ::getpwuid(::geteuid());
  std::ofstream conf(dir / "mosquitto.conf", std::ios::trunc);
  conf << "# Written by brevakt-range at every start; changes here are lost.\n"
       << "per_listener_settings false\n"
       << "listener " << options_.port << (options_.loopbackOnly ? " 127.0.0.1" : "") << "\n"
       << "allow_anonymous false\n"
       << "password_file " << passwdFile.string() << "\n"
       << "persistence true\n"
       << "persistence_location " << dir.string() << "/\n"
       << "autosave_interval 30\n"
       << "persistent_client_expiration 14d\n"
       << "max_queued_messages 100000\n"
       // A target's message is a few hundred bytes; anything near this is refused by the broker.
       << "max_packet_size 65536\n"
       << "log_dest file " << (dir / "mosquitto.log").string()
       << "\n"
       // Errors and warnings only: a line per target connection would grow the file all season.
       << "log_type error\nlog_type warning\n"
       << "user " << (pw ? pw->pw_name : "root") << "\n";
  conf.close();
  if (!conf) return common::Error{"cannot write " + (dir / "mosquitto.conf").string()};

  awaitEarlierBroker(dir / "broker.pid", (dir / "mosquitto.conf").string());
  // Forks from a thread that lives as long as the broker: the child's parent-death signal is tied
  // to the thread that forked it.
  thread_ = std::thread([this] { supervise(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(options_.port)) return {};
    {
      std::lock_guard guard(lock_);
      if (startFailed_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return common::Error{"the embedded broker did not start on port " +
                       std::to_string(options_.port) + "; see " + (dir / "mosquitto.log").string()};
}

pid_t EmbeddedBroker::spawn() {
  const std::string program = options_.program.string();
  const std::string conf = (options_.directory / "mosquitto.conf").string();
  const std::string out = (options_.directory / "mosquitto.out").string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                  const_cast<char*>(conf.c_str()), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(0);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  return pid;
}

void EmbeddedBroker::supervise() {
  int quickEnds = 0;
  while (true) {
    const auto began = std::chrono::steady_clock::now();
    {
      std::lock_guard guard(lock_);
      if (stopping_) return;
      pid_ = spawn();
      if (pid_ < 0) {
        spdlog::error("Range: cannot start the embedded broker");
        startFailed_ = true;
        return;
      }
    }
    {
      std::ofstream pidFile(options_.directory / "broker.pid", std::ios::trunc);
      pidFile << pid_ << "\n";
    }
    spdlog::info("Range: embedded broker running on port {}", options_.port);
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    std::unique_lock guard(lock_);
    pid_ = -1;
    if (stopping_) return;
    const bool quick = std::chrono::steady_clock::now() - began < std::chrono::seconds(5);
    quickEnds = quick ? quickEnds + 1 : 0;
    spdlog::error("Range: the embedded broker ended (status {}); starting it again, see {}",
                  WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                  (options_.directory / "mosquitto.log").string());
    if (quickEnds >= 3) startFailed_ = true;
    // Back off while it keeps failing at once (port taken, broken configuration).
    changed_.wait_for(guard, std::chrono::seconds(quick ? std::min(30, 1 << quickEnds) : 1),
                      [&] { return stopping_; });
  }
}

}  // namespace brevakt::range
