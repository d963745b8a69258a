// Running programs from tests: a waited run with a limit in seconds, and a
// program started in the background and ended by the test.
#include "support/RunProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>

#include "platform/KwProcess.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace kwtest {

int System(const std::vector<std::string>& argv, std::string* out, std::string* err,
           int timeoutSec) {
  KwProcessOptions options;
  // Widened before multiplying, so large limits do not overflow int. Negative limits become 0.
  options.timeoutMs = timeoutSec > 0 ? static_cast<int64_t>(timeoutSec) * 1000 : 0;
  return KwProcess::Run(argv, options, out, err);
}

// Returns -1 for an empty argv or a failed spawn. The program runs in its own session with its
// standard streams on /dev/null, so its output is lost.
pid_t StartInBackground(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> cargv;
  // The pointers refer to argv's strings, which outlive the spawn call.
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

void EndInBackground(pid_t pid) {
  // Accepts StartInBackground's -1. This guard is vital: kill with 0 or -1 would signal whole
  // groups of processes.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status;
  // Reaps the child so no zombie remains, retrying when a signal interrupts.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kwtest
