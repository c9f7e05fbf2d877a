// brevakt-supervise: runs the program as the one process that a service manager (or the session's
// autostart) watches, keeps it running, and chooses which installed version of it runs.
//
// Every end of the program that the operator did not ask for starts it again: a crash, any exit
// status, a signal from anyone, and a hang, which the supervisor finds as its watchdog: a program
// that asked to be watched tells it every few seconds that its vital parts are alive (a pipe named
// in the program's environment); silent for too long, it is ended with its whole process group.
// Starts that keep failing are spaced out, up to one a minute, and never given up. The one end
// that keeps the program down is the operator's close of its window, which the program announces
// on the pipe before it ends with status 0; the supervisor then ends with 0 too. A stop signal to
// the supervisor (the service's stop) ends the program and then the supervisor, with 0.
//
// The program restarts (after a language change or an update) by ending with the restart status;
// the supervisor then starts the version that is to run next. With --versions it picks the newer
// of the factory copy (PROGRAM, as the package manager installed it) and the version the
// self-update installed, counts the starts of a version that has not yet proved itself and puts
// the previous version back when such a version failed twice: a program that cannot even start
// cannot do that for itself.
//
// A program that restarts itself the older way (a new copy that finds the old one's process ID in
// the restart variable, then the old copy exits 0) is followed too: the supervisor is a child
// subreaper, so the new copy becomes its child when the old one exits.
//
// Why each run ended and what was done about it goes to standard error (the service's journal)
// and to a log file in the working directory, which outlives a reboot.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/restart.h"
#include "app/watchdog.h"
#include "common/spawn.h"
#include "update/versions.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* kUsage = R"(usage: brevakt-supervise [OPTIONS] PROGRAM [ARGUMENTS...]

Runs PROGRAM with ARGUMENTS in the working directory and environment it was given, in a process
group of its own, and starts it again after every end but one: when the operator closed its window
(the program says so before it ends with status 0), the supervisor ends with status 0 as well.
A program that ends with status 75 asked to be restarted: it is started again at once. Other ends
(any status, a signal, a hang) start it again after a pause that doubles with each run shorter
than the stable time, up to the longest pause. When the program restarts itself (it starts a new
copy and exits 0), the supervisor follows the new copy.

A program that writes "watch" on the pipe named by BREVAKT_WATCHDOG_FD is watched: when it writes
no "alive" for the watchdog time, its process group gets SIGTERM, SIGKILL after the grace time,
and it is started again. SIGTERM, SIGINT, SIGHUP and SIGQUIT stop the supervisor: the program gets
SIGTERM (SIGKILL after the grace time) and the supervisor ends with status 0. SIGUSR1 and SIGUSR2
are passed on to the program.

Options (times in seconds):
  --versions DIR         the versions the program's self-update installed there take part: each
                         start runs the newer of PROGRAM and DIR's current version; a new version
                         that fails before it proved itself is started once more, then rolled
                         back to the one before it
  --log FILE             why each run ended and what followed, also written to standard error
                         (default: supervise.log in the working directory; "" for none)
  --watchdog SECONDS     silence after which a watched program is ended (default 30)
  --restart-delay SECONDS  pause before the first start after an end (default 5)
  --max-delay SECONDS    longest pause between starts (default 60)
  --stable SECONDS       a run this long starts the pauses afresh (default 120)
  --grace SECONDS        between SIGTERM and SIGKILL (default 5)
)";

struct Settings {
  std::string versions;
  std::string log = "supervise.log";
  Seconds watchdog{30};
  Seconds restartDelay{5};
  Seconds maxDelay{60};
  Seconds stable{120};
  Seconds grace{5};
};

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int kPassedOn[] = {SIGUSR1, SIGUSR2};
// A log that grows past this is moved aside to FILE.1, once: two files at most.
constexpr off_t kLogLimit = 1 << 20;

// Lines to standard error, and with the local time to the log file, each on disk before the
// next step: a power cut must not take the reason of what came before it.
class Journal {
 public:
  explicit Journal(std::string path) : path_(std::move(path)) {}

  void line(const std::string& text) const {
    std::fprintf(stderr, "brevakt-supervise: %s\n", text.c_str());
    std::fflush(stderr);
    if (path_.empty()) return;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_size > kLogLimit) {
      ::rename(path_.c_str(), (path_ + ".1").c_str());
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string out = std::string(stamp) + " " + text + "\n";
    [[maybe_unused]] const auto n = ::write(fd, out.data(), out.size());
    ::fdatasync(fd);
    ::close(fd);
  }

 private:
  std::string path_;
};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The parent of process pid as /proc tells it, or -1.
pid_t parentOf(const std::string& pid) {
  const std::string status = readWhole("/proc/" + pid + "/status");
  const auto at = status.find("\nPPid:");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(status.c_str() + at + 6));
}

// Among this process's children, the one whose environment names old as the copy it replaces.
// A copy reads and removes the variable only in its own memory: the environment it was started
// with stays readable in /proc.
std::optional<pid_t> successorOf(pid_t old) {
  const std::string marker =
      std::string(brevakt::app::kRestartVariable) + "=" + std::to_string(old);
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (const dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parentOf(name) != ::getpid()) continue;
    const std::string env = readWhole("/proc/" + name + "/environ");
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t end = std::min(env.find('\0', at), env.size());
      if (env.compare(at, end - at, marker) == 0) {
        found = static_cast<pid_t>(std::atol(name.c_str()));
        break;
      }
      at = end + 1;
    }
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 1;
}

std::string describeStatus(int wstatus) {
  if (WIFSIGNALED(wstatus)) {
    const char* name = ::sigabbrev_np(WTERMSIG(wstatus));
    return std::string("was killed by ") +
           (name ? std::string("SIG") + name : "signal " + std::to_string(WTERMSIG(wstatus)));
  }
  return "ended with status " + std::to_string(statusOf(wstatus));
}

std::string seconds(Seconds s) {
  char text[32];
  std::snprintf(text, sizeof text, s.count() < 10 ? "%.1f s" : "%.0f s", s.count());
  return text;
}

// How long a run lasted: "3.2 s", "4 min 12 s", "3 h 2 min".
std::string duration(Seconds s) {
  if (s.count() < 60) return seconds(s);
  const long total = static_cast<long>(s.count());
  char text[48];
  if (total < 3600) {
    std::snprintf(text, sizeof text, "%ld min %ld s", total / 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld h %ld min", total / 3600, total % 3600 / 60);
  }
  return text;
}

// How one run ended.
struct End {
  int status = 0;     // 128 + n for signal n, 127 when it could not start
  std::string how;    // "ended with status 1", "was killed by SIGKILL", "cannot start ..."
  std::string words;  // its last lines on standard error, when it failed
  Seconds ran{0};
  bool byOperator = false;  // ended with 0 after it said "quit"
  bool stopped = false;     // the supervisor was asked to stop
  bool watchdog = false;    // ended by the watchdog
};

// Lines that come in pieces on a pipe.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // Reads what is there; every complete line goes to onLine. False at the end of the pipe.
  template <class F>
  bool read(F&& onLine) {
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      if (!pending_.empty()) onLine(pending_), pending_.clear();
      return false;
    }
    if (n < 0) return true;
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      onLine(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    if (pending_.size() > 4096) onLine(pending_), pending_.clear();
    return true;
  }

 private:
  int fd_;
  std::string pending_;
};

class Supervisor {
 public:
  Supervisor(Settings s, const Journal& journal, int signals)
      : s_(std::move(s)), journal_(journal), signals_(signals) {}

  // Runs exe with args (and every copy that replaces it the older way) until it ends.
  End run(const std::string& exe, std::vector<char*> args);

  // Waits for the pause before the next start; false when a stop signal came meanwhile.
  bool pause(Seconds length);

 private:
  void onWord(const std::string& word);
  // Handles the signals that came; true when the watched copy ended (end_ is then set).
  bool onSignals();
  void endGroup(const std::string& why, bool watchdog);

  const Settings s_;
  const Journal& journal_;
  const int signals_;

  pid_t current_ = -1;
  pid_t group_ = -1;
  bool armed_ = false;
  Clock::time_point lastAlive_{};
  std::string lastWord_;
  bool quit_ = false;
  bool stopping_ = false;
  bool watchdogEnded_ = false;
  std::optional<Clock::time_point> killAt_;
  bool killed_ = false;
  std::optional<int> endStatus_;
  std::deque<std::string> lastErrors_;
};

bool Supervisor::pause(Seconds length) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    pollfd p{signals_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGCHLD) {
        int ws = 0;
        while (::waitpid(-1, &ws, WNOHANG) > 0) {
        }
        continue;
      }
      if (std::find(std::begin(kStopSignals), std::end(kStopSignals),
                    static_cast<int>(info.ssi_signo)) != std::end(kStopSignals)) {
        return false;
      }
    }
  }
}

void Supervisor::onWord(const std::string& word) {
  if (word == "watch") {
    armed_ = true;
    lastAlive_ = Clock::now();
  } else if (word == "alive") {
    lastAlive_ = Clock::now();
    lastWord_.clear();
  } else if (word == "quit") {
    quit_ = true;
  } else if (word.rfind("silent", 0) == 0) {
    lastWord_ = word;
  }
}

void Supervisor::endGroup(const std::string& why, bool watchdog) {
  if (killAt_) return;
  if (!why.empty()) journal_.line(why);
  watchdogEnded_ = watchdog;
  ::kill(-group_, SIGTERM);
  // A stopped program takes the signal only once it goes on.
  ::kill(-group_, SIGCONT);
  killAt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(s_.grace);
}

bool Supervisor::onSignals() {
  signalfd_siginfo info{};
  bool ended = false;
  while (::read(signals_, &info, sizeof info) == sizeof info) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD) {
      // Signals of ended children merge: every ended child is collected, orphans of the program
      // included, which are of no further interest.
      int wstatus = 0;
      for (pid_t pid; (pid = ::waitpid(-1, &wstatus, WNOHANG)) > 0;) {
        if (pid != current_) continue;
        // The old copy's children were handed to this process before its end was reported, and
        // the old copy ends only after its spawn of the new one returned, that is after the new
        // copy started with the restart variable: its successor is found here if there is one.
        if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && !quit_) {
          if (const auto next = successorOf(pid)) {
            journal_.line(std::to_string(pid) + " restarted as " + std::to_string(*next));
            current_ = *next;
            // The new copy was started without the watchdog's pipe.
            armed_ = false;
            continue;
          }
        }
        endStatus_ = wstatus;
        ended = true;
      }
    } else if (std::find(std::begin(kStopSignals), std::end(kStopSignals), sig) !=
               std::end(kStopSignals)) {
      if (!stopping_) {
        stopping_ = true;
        const char* name = ::sigabbrev_np(sig);
        journal_.line(std::string("stopping on SIG") + (name ? name : "?"));
        killAt_.reset();
        endGroup("", false);
      }
    } else {
      ::kill(current_, sig);
    }
  }
  return ended;
}

End Supervisor::run(const std::string& exe, std::vector<char*> args) {
  current_ = -1;
  armed_ = false;
  lastWord_.clear();
  quit_ = false;
  watchdogEnded_ = false;
  killAt_.reset();
  killed_ = false;
  endStatus_.reset();
  lastErrors_.clear();

  int words[2] = {-1, -1};
  int errors[2] = {-1, -1};
  if (::pipe2(words, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(errors, O_CLOEXEC | O_NONBLOCK) != 0) {
    End failed;
    failed.status = 127;
    failed.how = std::string("cannot make a pipe: ") + std::strerror(errno);
    return failed;
  }
  // The program writes its standard error as it likes: blocking.
  ::fcntl(errors[1], F_SETFL, 0);
  ::setenv(brevakt::app::kWatchdogVariable, std::to_string(words[1]).c_str(), 1);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The same number in the program, without close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, words[1], words[1]);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that ending it ends the programs it started too.
  brevakt::common::cleanSignals(attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string arg0 = exe;
  args[0] = arg0.data();
  const auto started = Clock::now();
  const int err = ::posix_spawnp(&current_, exe.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(words[1]);
  ::close(errors[1]);
  ::unsetenv(brevakt::app::kWatchdogVariable);
  if (err != 0) {
    ::close(words[0]);
    ::close(errors[0]);
    End failed;
    failed.status = 127;
    failed.how = std::string("cannot start: ") + std::strerror(err);
    return failed;
  }
  group_ = current_;

  LineReader wordReader(words[0]);
  LineReader errorReader(errors[0]);
  bool wordsOpen = true;
  bool errorsOpen = true;
  const auto onError = [&](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    if (line.empty()) return;
    lastErrors_.push_back(line.substr(0, 300));
    if (lastErrors_.size() > 3) lastErrors_.pop_front();
  };
  for (;;) {
    // The next moment something is due: the watchdog's limit or the SIGKILL.
    std::optional<Clock::time_point> due;
    if (armed_ && !killAt_) {
      due = lastAlive_ + std::chrono::duration_cast<Clock::duration>(s_.watchdog);
    }
    if (killAt_ && !killed_) due = due ? std::min(*due, *killAt_) : *killAt_;
    int timeout = -1;
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd fds[3] = {{signals_, POLLIN, 0},
                     {wordsOpen ? words[0] : -1, POLLIN, 0},
                     {errorsOpen ? errors[0] : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) break;
    // Words and errors first: a "quit" just before the end belongs to that end.
    if (wordsOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      wordsOpen = wordReader.read([&](const std::string& w) { onWord(w); });
    }
    if (errorsOpen && (fds[2].revents & (POLLIN | POLLHUP))) {
      errorsOpen = errorReader.read(onError);
    }
    if ((fds[0].revents & POLLIN) && onSignals()) break;
    const auto now = Clock::now();
    if (armed_ && !killAt_ &&
        now - lastAlive_ >= std::chrono::duration_cast<Clock::duration>(s_.watchdog)) {
      endGroup(std::to_string(current_) + " gave no sign of life for " + seconds(s_.watchdog) +
                   (lastWord_.empty() ? "" : " (its last word: " + lastWord_ + ")") + ": ending it",
               true);
    }
    if (killAt_ && !killed_ && now >= *killAt_) {
      killed_ = true;
      ::kill(-group_, SIGKILL);
    }
  }
  // What is left of its group goes with it; what it still had to say is read.
  ::kill(-group_, SIGKILL);
  while (wordsOpen && wordReader.read([&](const std::string& w) { onWord(w); })) {
    pollfd p{words[0], POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }
  while (errorsOpen && errorReader.read(onError)) {
    pollfd p{errors[0], POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }
  ::close(words[0]);
  ::close(errors[0]);

  End end;
  const int wstatus = endStatus_.value_or(0);
  end.status = statusOf(wstatus);
  end.ran = Clock::now() - started;
  end.stopped = stopping_;
  end.watchdog = watchdogEnded_;
  end.byOperator = quit_ && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  end.how = describeStatus(wstatus);
  // Its last words tell why it failed by itself; not when it was stopped or killed from outside.
  const bool ownFailure = WIFEXITED(wstatus)
                              ? WEXITSTATUS(wstatus) != 0 && WEXITSTATUS(wstatus) != 128 + SIGTERM
                              : WTERMSIG(wstatus) != SIGKILL && WTERMSIG(wstatus) != SIGTERM;
  if (ownFailure && !end.byOperator && !end.stopped && !end.watchdog) {
    for (const auto& l : lastErrors_) end.words += (end.words.empty() ? "" : " | ") + l;
  }
  return end;
}

std::optional<Seconds> parseSeconds(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v) || v < 0) return std::nullopt;
  return Seconds(v);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  int first = 1;
  while (first + 1 < argc && std::strncmp(argv[first], "--", 2) == 0 &&
         std::strcmp(argv[first], "--help") != 0) {
    const std::string option = argv[first];
    const char* value = argv[first + 1];
    Seconds* time = option == "--watchdog"        ? &s.watchdog
                    : option == "--restart-delay" ? &s.restartDelay
                    : option == "--max-delay"     ? &s.maxDelay
                    : option == "--stable"        ? &s.stable
                    : option == "--grace"         ? &s.grace
                                                  : nullptr;
    if (option == "--versions") {
      s.versions = value;
    } else if (option == "--log") {
      s.log = value;
    } else if (time) {
      const auto parsed = parseSeconds(value);
      if (!parsed) {
        std::fprintf(stderr, "brevakt-supervise: %s needs a number of seconds, not %s\n",
                     option.c_str(), value);
        return 2;
      }
      *time = *parsed;
    } else {
      std::fprintf(stderr, "brevakt-supervise: unknown option %s\n%s", option.c_str(), kUsage);
      return 2;
    }
    first += 2;
  }
  if (argc <= first || std::strcmp(argv[first], "--help") == 0 ||
      std::strcmp(argv[first], "-h") == 0) {
    std::fputs(kUsage, argc <= first ? stderr : stdout);
    return argc <= first ? 2 : 0;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "brevakt-supervise: cannot adopt restarted copies: %s\n",
                 std::strerror(errno));
    return 1;
  }
  // A journal or terminal that went away must not end the supervisor; the program starts with
  // every signal at its default.
  ::signal(SIGPIPE, SIG_IGN);
  // The program learns that its restarts are this supervisor's job.
  ::setenv(brevakt::app::kSupervisedVariable, "1", 1);

  // Signals are read from a descriptor in the loop; the program starts with none blocked.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  for (int sig : kStopSignals) sigaddset(&watched, sig);
  for (int sig : kPassedOn) sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    std::fprintf(stderr, "brevakt-supervise: no signal descriptor: %s\n", std::strerror(errno));
    return 1;
  }
  // The log's file is named from where the supervisor started, whatever the program does.
  if (!s.log.empty() && s.log.front() != '/') {
    std::error_code ec;
    const auto dir = std::filesystem::current_path(ec);
    if (!ec) s.log = (dir / s.log).string();
  }
  const Journal journal(s.log);

  const std::string factory = argv[first];
  std::vector<char*> args(argv + first, argv + argc);
  args.push_back(nullptr);
  std::optional<brevakt::update::VersionStore> store;
  std::string factoryVersion;
  if (!s.versions.empty()) {
    store.emplace(s.versions, std::filesystem::path(factory).filename().string());
    const auto probed = brevakt::update::probeVersion(factory);
    if (probed.ok()) {
      factoryVersion = *probed;
    } else {
      journal.line(probed.error().message);
    }
  }

  Supervisor supervisor(s, journal, signals);
  int shortRuns = 0;  // runs in a row that ended before the stable time
  for (;;) {
    brevakt::update::Launch launch{factory, factoryVersion, false, {}};
    if (store) launch = store->next(factory, factoryVersion);
    if (!launch.rolledBack.empty()) journal.line(launch.rolledBack);
    if (launch.trial) {
      journal.line("starting " + launch.exe.string() + " on trial");
    }
    const End end = supervisor.run(launch.exe.string(), args);
    const std::string what = launch.exe.string() + " " + end.how +
                             (launch.trial && end.status != 127 ? " on trial" : "") + " after " +
                             duration(end.ran) +
                             (end.words.empty() ? "" : " (its last words: " + end.words + ")");
    if (end.stopped) {
      journal.line(what + "; stopped as asked");
      return 0;
    }
    if (end.byOperator) {
      journal.line(what +
                   ": the operator closed the window; it stays down until the next "
                   "login or \"systemctl --user start brevakt\"");
      return 0;
    }
    shortRuns = end.ran >= s.stable ? 1 : shortRuns + 1;
    Seconds delay = std::min(s.maxDelay, s.restartDelay * std::pow(2.0, shortRuns - 1));
    std::string why = what;
    if (end.status == brevakt::app::kRestartStatus && !end.watchdog) {
      // Asked for: at once, unless it keeps asking right after its start.
      why += ", asking to be restarted";
      if (shortRuns == 1) delay = Seconds(0);
    } else if (launch.trial) {
      // A new version that fails before it proved itself gets its second start at once, and then
      // gives way to the version before it.
      delay = std::min(delay, Seconds(1));
    }
    journal.line(why + "; starting it again in " + seconds(delay));
    if (!supervisor.pause(delay)) {
      journal.line("stopped as asked while waiting");
      return 0;
    }
  }
}
