#include "app/restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/files.h"
#include "common/runner.h"
#include "common/spawn.h"

extern char** environ;

namespace brevakt::app {
namespace {

// The argument and environment lists of a new image of path: the arguments as this process
// received them, named by path (an installed version runs from another directory), and this
// process's environment without the restart variable.
struct Image {
  Image(const std::filesystem::path& path, const std::vector<std::string>& args) {
    argStore = args.empty() ? std::vector<std::string>{path} : args;
    argStore[0] = path.string();
    const std::string marker = std::string(kRestartVariable) + "=";
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, marker.c_str(), marker.size()) != 0) envStore.emplace_back(*e);
    }
  }
  // Pointer lists for exec; valid while this lives and the lists are not changed.
  static std::vector<char*> pointers(std::vector<std::string>& list) {
    std::vector<char*> out;
    for (auto& s : list) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }
  std::vector<std::string> argStore, envStore;
};

// Starts path with args in dir, this process's environment plus the restart variable, and only
// the standard streams; the new process's id.
common::Result<pid_t> spawnCopy(const std::filesystem::path& path,
                                const std::vector<std::string>& args,
                                const std::filesystem::path& dir) {
  Image image(path, args);
  image.envStore.push_back(std::string(kRestartVariable) + "=" + std::to_string(::getpid()));
  std::vector<char*> argv = Image::pointers(image.argStore);
  std::vector<char*> envp = Image::pointers(image.envStore);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The new copy starts clean: no signal blocked, none ignored.
  common::cleanSignals(attr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return common::Fail("fork/exec " + path.string() + ": " + std::strerror(err), err);
  return pid;
}

// Whether the child ends with a failure within watch; a child that is still running then, or
// that ended with status 0, has started.
bool endedWithFailure(pid_t pid, std::chrono::milliseconds watch) {
  const auto deadline = std::chrono::steady_clock::now() + watch;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Replaces this process's image by path with args and this process's environment (without the
// restart variable), with no signal blocked or ignored and only the standard streams open.
// Returns only on failure.
common::Status execInPlace(const std::filesystem::path& path,
                           const std::vector<std::string>& args) {
  Image image(path, args);
  std::vector<char*> argv = Image::pointers(image.argStore);
  std::vector<char*> envp = Image::pointers(image.envStore);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      ::signal(sig, SIG_DFL);
    }
  }
  // Marked rather than closed: should the exec fail, this process goes on with what it has.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path.c_str(), argv.data(), envp.data());
  const int err = errno;
  return common::Fail("exec " + path.string() + ": " + std::strerror(err), err);
}

}  // namespace

bool supervised() {
  const char* value = std::getenv(kSupervisedVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

common::Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::Fail(ec.message(), ec.value());
  return path;
}

common::Status restart(const RestartOptions& o, const std::string& executable) {
  std::error_code ec;
  const auto dir = std::filesystem::current_path(ec);
  if (ec) return common::Fail(ec.message(), ec.value());
  std::filesystem::path program = executable;
  if (program.empty()) {
    common::Result<std::filesystem::path> self = executablePath();
    if (!self) return self.error();
    program = *self;
  }

  o.stopServer();
  std::this_thread::sleep_for(o.pause);
  o.hideWindow();
  o.stopCamera();
  std::this_thread::sleep_for(o.pause);

  if (common::FileExists(o.monitor)) {
    if (auto r = common::runProgram(o.monitor, {"brevakt"}, common::Capture::None, o.toolTimeLimit);
        !r.ok()) {
      spdlog::debug("Error: {}", r.error());
    }
  }
  if (o.supervised) {
    o.beforeExit();
    if (o.exit) {
      o.exit(kRestartStatus);
      return {};
    }
    ::_exit(kRestartStatus);
  }
  common::Status error;
  for (;;) {
    const common::Result<pid_t> pid = spawnCopy(program, o.args, dir);
    if (!pid) {
      error = pid.error();
      break;
    }
    if (o.watch.count() > 0 && endedWithFailure(*pid, o.watch)) {
      spdlog::warn("The new copy {} ended at its start", program.string());
      program = o.afterFailedStart ? o.afterFailedStart() : std::filesystem::path();
      if (program.empty()) {
        error = common::Fail("the new copy ended at its start");
        break;
      }
      // Back to this very program: it replaces its own image and keeps its process, so that no
      // copy has to wait for another to end.
      if (std::error_code ec; std::filesystem::equivalent(
              program, executablePath().value_or(std::filesystem::path()), ec)) {
        o.beforeExit();
        if (o.exit) {
          o.exit(0);
          return {};
        }
        error = execInPlace(program, o.args);
        break;
      }
      continue;
    }
    o.beforeExit();
    if (o.exit) {
      o.exit(0);
      return {};
    }
    ::_exit(0);
  }
  if (common::FileExists(o.systemctl)) {
    if (auto r = common::runProgram(o.systemctl, {"restart", "sddm"}, common::Capture::None,
                                    o.toolTimeLimit);
        !r.ok()) {
      spdlog::debug("Restart Error: {}", r.error());
    }
  }
  return error;
}

void awaitReplacedProcess(std::chrono::milliseconds timeout) {
  const char* value = std::getenv(kRestartVariable);
  if (!value) return;
  const pid_t old = static_cast<pid_t>(std::atol(value));
  ::unsetenv(kRestartVariable);
  if (old <= 1) return;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The old copy is our parent until it exits; a process that no longer exists (or is a zombie
  // waiting for its own parent) holds no lock.
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(old, 0) != 0 && errno == ESRCH) return;
    if (::getppid() != old) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace brevakt::app
