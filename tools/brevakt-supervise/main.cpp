// brevakt-supervise: runs the program as the one process that a service manager watches.
//
// The program replaces itself on a language change and after an update: it starts a new copy,
// which finds the old one's process ID in the restart variable, and the old copy exits 0. A
// service manager that sees its main process exit would end the whole service with it, the new
// copy included. This supervisor is a child subreaper, so the new copy becomes its child when the
// old one exits; it adopts the copy that names the old one and ends only with the last copy, with
// that copy's status (128 + n for a death by signal n), so that a restart-on-failure policy sees
// a failure of any copy.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app/restart.h"

extern char** environ;

namespace {

constexpr const char* kUsage = R"(usage: brevakt-supervise PROGRAM [ARGUMENTS...]

Runs PROGRAM with ARGUMENTS in the working directory and environment it was given, and ends with
its exit status (128 + n when signal n ended it). When the program restarts itself (it starts a
new copy and exits 0), the supervisor follows the new copy instead and ends with the last copy's
status. SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 are passed on to the running copy.
Meant as the command of a service: systemd's Restart=on-failure then sees a failure of any copy.
)";

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "brevakt-supervise: cannot adopt restarted copies: %s\n",
                 std::strerror(errno));
    return 1;
  }

  // Signals are taken one at a time in the loop below; the program starts with none blocked.
  sigset_t watched, previous;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  for (int sig : kForwarded) sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, &previous);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t current = -1;
  const int err = ::posix_spawnp(&current, argv[1], nullptr, &attr, argv + 1, environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "brevakt-supervise: cannot start %s: %s\n", argv[1], std::strerror(err));
    return 127;
  }

  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&watched, &info);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      ::kill(current, sig);
      continue;
    }
    // Signals of ended children merge: every ended child is collected, orphans of the program
    // included, which are of no further interest.
    int wstatus = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &wstatus, WNOHANG)) > 0;) {
      if (pid != current) continue;
      // The old copy's children were handed to this process before its end was reported, and
      // the old copy ends only after its spawn of the new one returned, that is after the new
      // copy started with the restart variable: its successor is found here if there is one.
      if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) {
        if (const auto next = successorOf(pid)) {
          std::fprintf(stderr, "brevakt-supervise: %d restarted as %d\n", static_cast<int>(pid),
                       static_cast<int>(*next));
          current = *next;
          continue;
        }
      }
      return statusOf(wstatus);
    }
  }
}
