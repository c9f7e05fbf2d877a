// brevakt-supervise: runs the program as the one process that a service manager watches, and
// chooses which installed version of it runs.
//
// Under this supervisor the program restarts (after a language change or an update) by ending
// with the restart status; the supervisor then starts the version that is to run next. With
// --versions it picks the newer of the factory copy (PROGRAM, as the package manager installed
// it) and the version the self-update installed, counts the starts of a version that has not yet
// proved itself and puts the previous version back when such a version failed twice: a program
// that cannot even start cannot do that for itself.
//
// A program that restarts itself the older way (a new copy that finds the old one's process ID in
// the restart variable, then the old copy exits 0) is followed too: the supervisor is a child
// subreaper, so the new copy becomes its child when the old one exits. The supervisor ends with
// the last copy's status (128 + n for a death by signal n), so that a restart-on-failure policy
// sees a failure of any copy.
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
#include <vector>

#include "app/restart.h"
#include "common/spawn.h"
#include "update/versions.h"

extern char** environ;

namespace {

constexpr const char* kUsage = R"(usage: brevakt-supervise [--versions DIR] PROGRAM [ARGUMENTS...]

Runs PROGRAM with ARGUMENTS in the working directory and environment it was given, and ends with
its exit status (128 + n when signal n ended it). A program that ends with status 75 asked to be
restarted: it is started again at once. When the program restarts itself (it starts a new copy
and exits 0), the supervisor follows the new copy instead and ends with the last copy's status.
SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 are passed on to the running copy.

--versions DIR   the versions the program's self-update installed there take part: each start
                 runs the newer of PROGRAM and DIR's current version; a new version that fails
                 before it proved itself is started once more, then rolled back to the one
                 before it.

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

// Runs exe with args until the last copy that follows it ends; its status.
int follow(const std::string& exe, std::vector<char*> args, const sigset_t& watched,
           bool& stopping) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  brevakt::common::cleanSignals(attr);
  pid_t current = -1;
  std::string arg0 = exe;
  args[0] = arg0.data();
  const int err = ::posix_spawnp(&current, exe.c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "brevakt-supervise: cannot start %s: %s\n", exe.c_str(),
                 std::strerror(err));
    return 127;
  }

  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&watched, &info);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      stopping = true;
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

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  std::string versions;
  if (argc > 2 && std::strcmp(argv[1], "--versions") == 0) {
    versions = argv[2];
    first = 3;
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
  // The program learns that its restarts are this supervisor's job.
  ::setenv(brevakt::app::kSupervisedVariable, "1", 1);

  // Signals are taken one at a time in the loop below; the program starts with none blocked.
  sigset_t watched, previous;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  for (int sig : kForwarded) sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, &previous);

  const std::string factory = argv[first];
  std::vector<char*> args(argv + first, argv + argc);
  args.push_back(nullptr);
  std::optional<brevakt::update::VersionStore> store;
  std::string factoryVersion;
  if (!versions.empty()) {
    store.emplace(versions, std::filesystem::path(factory).filename().string());
    const auto probed = brevakt::update::probeVersion(factory);
    if (probed.ok()) {
      factoryVersion = *probed;
    } else {
      std::fprintf(stderr, "brevakt-supervise: %s\n", probed.error().message.c_str());
    }
  }

  for (;;) {
    brevakt::update::Launch launch{factory, factoryVersion, false, {}};
    if (store) launch = store->next(factory, factoryVersion);
    if (!launch.rolledBack.empty()) {
      std::fprintf(stderr, "brevakt-supervise: %s\n", launch.rolledBack.c_str());
    }
    if (launch.trial) {
      std::fprintf(stderr, "brevakt-supervise: starting %s on trial\n", launch.exe.c_str());
    }
    bool stopping = false;
    const int status = follow(launch.exe.string(), args, watched, stopping);
    if (stopping) return status;
    if (status == brevakt::app::kRestartStatus) continue;
    // A new version that fails before it proved itself gets its second start at once, and then
    // gives way to the version before it.
    if (status != 0 && launch.trial) {
      std::fprintf(stderr, "brevakt-supervise: %s ended with status %d on trial\n",
                   launch.exe.c_str(), status);
      ::sleep(1);
      continue;
    }
    return status;
  }
}
