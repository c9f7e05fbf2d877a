#include "common/runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "common/files.h"
#include "common/spawn.h"

extern char** environ;

namespace brevakt::common {
namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attrReady = false;
  bool actionsReady = false;

  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

struct Pipe {
  int read = -1;
  int write = -1;

  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (!d) return fmt::format("signal {}", sig);
  std::string name(d);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

std::string startError(const std::filesystem::path& program, int err) {
  return fmt::format("fork/exec {}: {}", program.string(), ::strerrordesc_np(err));
}

// Sets up the child's signals and standard streams; returns 0 or an errno value.
int prepare(SpawnSetup& s, Capture capture, int outFd) {
  if (int e = posix_spawnattr_init(&s.attr)) return e;
  s.attrReady = true;
  // A task of this process may block or ignore signals; the tool must not inherit that. Its own
  // process group lets a run past its time limit end with everything it started.
  if (int e = posix_spawnattr_setpgroup(&s.attr, 0)) return e;
  if (int e = cleanSignals(s.attr, POSIX_SPAWN_SETPGROUP)) return e;

  if (int e = posix_spawn_file_actions_init(&s.actions)) return e;
  s.actionsReady = true;
  if (int e = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) return e;
  if (capture == Capture::None) {
    if (int e = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0)) return e;
  } else {
    if (int e = posix_spawn_file_actions_adddup2(&s.actions, outFd, 1)) return e;
  }
  if (capture == Capture::OutputAndError) {
    if (int e = posix_spawn_file_actions_adddup2(&s.actions, outFd, 2)) return e;
  } else {
    if (int e = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0)) return e;
  }
  // A descriptor opened elsewhere without close-on-exec (the instance lock, a socket) must not
  // live on in the tool or in what the tool leaves running.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return e;
  return 0;
}

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// A run's time limit. It is real time that a child program takes, so it is read from the steady
// clock itself, never from a clock a test could move.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : limited_(limit > std::chrono::milliseconds::zero()),
        at_(std::chrono::steady_clock::now() + limit) {}

  // Waits until fd can be read (or has reached its end); false once the limit has passed.
  bool waitReadable(int fd) const {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, timeout());
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return true;  // the read reports it
    }
  }

  // Waits until the process has ended, leaving it to be reaped; false once the limit has passed.
  bool waitExit(pid_t pid) const {
    if (!limited_) return true;  // the caller's waitpid waits as long as it takes
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      const bool readable = waitReadable(fd);
      ::close(fd);
      return readable;
    }
    // A kernel without process descriptors: look again every few milliseconds.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        return true;
      }
      if (timeout() == 0) return false;
      ::usleep(5000);
    }
  }

 private:
  // poll's timeout: -1 without a limit, else what is left of it in milliseconds, rounded up.
  int timeout() const {
    if (!limited_) return -1;
    const auto left = at_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  bool limited_;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace

RunResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     Capture capture, std::chrono::milliseconds timeLimit) {
  RunResult result;
  if (!FileExists(program)) {
    result.absent = true;
    return result;
  }

  Pipe out;
  if (capture != Capture::None) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.status = Fail(startError(program, errno), errno);
      return result;
    }
    out.read = fds[0];
    out.write = fds[1];
  }

  SpawnSetup setup;
  if (int e = prepare(setup, capture, out.write)) {
    result.status = Fail(startError(program, e), e);
    return result;
  }

  std::vector<std::string> argStrings;
  argStrings.reserve(args.size() + 1);
  argStrings.push_back(program.string());
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int e =
          ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)) {
    result.status = Fail(startError(program, e), e);
    return result;
  }
  // Only the child may hold the writing end, so that reading ends when the child (and whatever it
  // left running with its output) is done.
  out.closeWrite();

  Deadline deadline(timeLimit);
  bool overflowed = false;
  if (out.read >= 0) {
    char buf[4096];
    while (!result.timedOut) {
      if (!deadline.waitReadable(out.read)) {
        result.timedOut = true;
        break;
      }
      const ssize_t n = ::read(out.read, buf, sizeof buf);
      if (n > 0) {
        const auto room = kMaxCapturedOutput - result.output.size();
        result.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) {
          overflowed = true;
          break;
        }
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    // Whatever the program left running with its output gets a broken pipe from here on.
    out.closeRead();
  }
  if (overflowed) {
    spdlog::error("{}: output past {} bytes, run ended", program.string(), kMaxCapturedOutput);
    ::kill(-pid, SIGKILL);
  }
  if (!result.timedOut && !overflowed) result.timedOut = !deadline.waitExit(pid);
  if (result.timedOut) {
    spdlog::error("{}: no end within {}, killed with its process group", program.string(),
                  limitText(timeLimit));
    ::kill(-pid, SIGKILL);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.status =
          Fail(fmt::format("wait {}: {}", program.string(), ::strerrordesc_np(errno)), errno);
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
    if (result.exitStatus != 0) {
      result.status = Fail(fmt::format("exit status {}", result.exitStatus), result.exitStatus);
    }
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exitStatus = 128 + result.signal;
    result.status = Fail("signal: " + signalName(result.signal), result.exitStatus);
  }
  if (overflowed) {
    result.status =
        Fail(fmt::format("output past {} bytes", kMaxCapturedOutput), result.exitStatus);
  }
  if (result.timedOut) {
    result.status = Fail(fmt::format("no end within {}", limitText(timeLimit)), result.exitStatus);
  }
  return result;
}

}  // namespace brevakt::common
